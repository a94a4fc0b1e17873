"""The `threads` option: one frame's work shared over threads gives the
sequential result to the byte, limits and warnings included."""

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf

UNLIMITED = {"max_total_states": 2**31 - 1, "max_states_per_seed": 2**31 - 1}


def liquid(count, seed, length):
    rng = np.random.default_rng(seed)
    return {
        "positions": rng.uniform(0.0, length, size=(count, 3)),
        "waters": [{"oxygen": i, "hydrogens": []} for i in range(count)],
        "box": np.array([length] * 3),
    }


@pytest.fixture(scope="module")
def hydrate():
    # More waters and rings than one chunk of the rings and F3/F4 stages.
    return hf.build_frame("sI", (5, 5, 4), seed=11, jitter=0.003, shuffle=True, guests="all").frame


@pytest.fixture(scope="module")
def small_hydrate():
    return hf.build_frame("sI", (2, 2, 2), seed=3, jitter=0.003, guests="all").frame


def test_large_hydrate_is_the_same_on_every_thread_count(hydrate):
    sequential = repr(_zel_cpp.analyze(hydrate, UNLIMITED))
    for threads in (2, 3, 8):
        assert repr(_zel_cpp.analyze(hydrate, {**UNLIMITED, "threads": threads})) == sequential


@pytest.mark.parametrize(
    "limits",
    [
        {"max_total_states": 1},
        {"max_total_states": 37},
        {"max_total_states": 1234},  # runs out inside a seed
        {"max_total_states": 5000},
        {"max_states_per_seed": 3},
        {"max_states_per_seed": 30, "max_total_states": 4000},
        {"max_boundary_candidates": 1},
        {"cage_target_types": ["II"], "cage_report_types": ["512"]},
    ],
)
def test_limits_and_warnings_are_the_same_on_threads(small_hydrate, limits):
    sequential = _zel_cpp.analyze(small_hydrate, limits)
    assert sequential["warnings"] or limits.get("cage_target_types")
    for threads in (2, 5):
        assert repr(_zel_cpp.analyze(small_hydrate, {**limits, "threads": threads})) == repr(sequential)


@pytest.mark.parametrize("seed", [1, 2])
def test_liquid_under_the_total_limit_is_the_same_on_threads(seed):
    frame = liquid(300, seed, 2.1)
    options = {"bond_mode": "oo", "max_total_states": 20000, "max_states_per_seed": 700}
    sequential = repr(_zel_cpp.analyze(frame, options))
    assert repr(_zel_cpp.analyze(frame, {**options, "threads": 2})) == sequential


@pytest.mark.parametrize("threads", [1, 2])
def test_failures_while_recording_cages_are_the_same_on_threads(hydrate, threads):
    # The occupancy mode is read when the first cage is recorded.
    with pytest.raises(ValueError, match="^occupancy_mode must be polyhedron, radius/center, or auto$"):
        _zel_cpp.analyze(hydrate, {"occupancy_mode": "inside", "threads": threads})
    no_guests = {**hydrate, "guests": []}
    with pytest.raises(ValueError, match="^occupancy_mode must be polyhedron"):
        _zel_cpp.analyze(no_guests, {"occupancy_mode": "inside", "threads": threads})
    # Without a cage to record, the mode is never read.
    result = _zel_cpp.analyze(hydrate, {"occupancy_mode": "inside", "threads": threads, "cage_target_types": ["51264"]})
    assert result["cages"] == []


def test_any_positive_thread_count_is_served(small_hydrate):
    # More threads than there is work or cores start only the useful ones.
    sequential = repr(_zel_cpp.analyze(small_hydrate))
    assert repr(_zel_cpp.analyze(small_hydrate, {"threads": 2**31 - 1})) == sequential


def test_cage_warnings_come_before_the_f4_warning_on_threads(small_hydrate):
    # Without hydrogens F4 is unavailable; the cage search runs out of
    # states. With threads F3/F4 and the cages are computed apart and in
    # another order, and the warnings must still come in the result's order.
    bare = {**small_hydrate, "waters": [{"oxygen": w["oxygen"], "hydrogens": []} for w in small_hydrate["waters"]]}
    options = {"bond_mode": "oo", "max_total_states": 500}
    sequential = _zel_cpp.analyze(bare, options)
    assert sequential["warnings"][0].startswith("Cage search reached")
    assert sequential["warnings"][-1] == "F4 is unavailable because usable water-hydrogen coordinates are missing."
    for threads in (2, 3):
        assert repr(_zel_cpp.analyze(bare, {**options, "threads": threads})) == repr(sequential)
