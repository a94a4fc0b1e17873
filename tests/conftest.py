import pytest

# The shared checks assert inside a helper module: let pytest explain their
# failures as it does in the test modules themselves.
pytest.register_assert_rewrite("support.results")
