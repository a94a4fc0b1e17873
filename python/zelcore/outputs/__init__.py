"""Outputs: time-series tables, files for viewers (extended XYZ, PDB) and figures."""
