"""Scripts that made the MD trajectories of tests/data/md (run by hand, never by the tests)."""
