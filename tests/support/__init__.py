"""Helpers shared by the Python tests and the benchmarks (crystal frame generator)."""
