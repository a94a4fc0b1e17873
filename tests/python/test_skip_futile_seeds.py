"""The opt-in skip_futile_seeds: the seed loop stops where no walk can close
a cage any more. Cages stay those of the full walk; the states counted and
the limit warnings change, and a warning says that seeds were skipped."""

import pytest

import _zel_cpp
from support import hydrate_frames as hf

SKIPPED = "seed rings from which no cage can close (skip_futile_seeds)"


def _cages(result):
    return [(cage["cage_type"], tuple(cage["waters"])) for cage in result["cages"]]


@pytest.mark.parametrize("structure, reps, jitter", [("sI", (2, 2, 2), 0.0), ("sII", (1, 1, 1), 0.01),
                                                     ("sH", (2, 2, 1), 0.01)])
def test_cages_are_those_of_the_full_walk(structure, reps, jitter):
    frame = hf.build_frame(structure, reps, guests="all", jitter=jitter, seed=3).frame
    full = _zel_cpp.analyze(frame, {})
    skipping = _zel_cpp.analyze(frame, {"skip_futile_seeds": True, "threads": 2})
    assert full["cages"] and _cages(skipping) == _cages(full)
    assert skipping["cages"] == full["cages"]


def test_ice_walks_nothing_and_says_so():
    # Every ring of ice Ih is a hexagon: no seed can close a cage, so no seed
    # is walked and the state limits are never reached.
    frame = hf.build_frame("Ih", (4, 2, 2), jitter=0.005, seed=1).frame
    result = _zel_cpp.analyze(frame, {"skip_futile_seeds": True})
    assert result["cages"] == []
    assert any(SKIPPED in warning for warning in result["warnings"])
    assert not any("max_total_states" in warning or "max_states_per_seed" in warning
                   for warning in result["warnings"])


def test_default_walks_every_seed():
    frame = hf.build_frame("Ih", (2, 2, 2), seed=1).frame
    result = _zel_cpp.analyze(frame, {"max_total_states": 1000})
    assert not any(SKIPPED in warning for warning in result["warnings"])
    assert any("max_total_states=1000" in warning for warning in result["warnings"])
