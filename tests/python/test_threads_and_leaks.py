"""Threads under load and memory over thousands of calls.

Eight threads analyse different frames at once and must get exactly the
results of sequential calls, also while other threads' calls fail at every
stage. Repeated calls, failing ones included, must keep resident memory flat.
"""

from __future__ import annotations

import gc
import os
import threading

import numpy as np
import pytest

import _zel_cpp
from support.fragments import FRAGMENTS
from support.results import same

THREADS = 8
CALLS_PER_THREAD = 300


def fragment_frame(k: int, seed: int, box: bool, guests: bool) -> dict:
    atoms, centres = FRAGMENTS[k % len(FRAGMENTS)]
    rng = np.random.default_rng(seed)
    points = np.concatenate([atoms, centres]) + rng.normal(0.0, 0.01, size=(len(atoms) + len(centres), 3))
    n = len(atoms) // 3
    frame = {"positions": points,
             "waters": [{"oxygen": 3 * w, "hydrogens": [3 * w + 1, 3 * w + 2]} for w in range(n)]}
    if box:
        side = float(np.ptp(points, axis=0).max()) + 0.8
        frame["box"] = [side] * 3
        frame["positions"] = np.mod(points + rng.uniform(0, side, size=3), side)
    if guests:
        frame["guests"] = [{"resid": i, "resname": "THF", "center_atom": len(atoms) + i} for i in range(len(centres))]
    return frame


OPTION_SETS = [
    {},
    {"bond_mode": "oo", "scientific_validation": True, "occupancy_mode": "auto"},
    {"cage_target_types": "I", "max_boundary_candidates": 3},
    {"ring_sizes": [5, 6], "compute_f4": False, "occupancy_mode": "radius"},
]


# Failing calls, one per stage that can raise: (frame, options, exception, message or None).
def failing_calls() -> list:
    good = fragment_frame(0, 1, box=False, guests=True)
    bad_utf8 = fragment_frame(0, 1, box=False, guests=True)
    bad_utf8["guests"] = [dict(g, resname=b"\xff") for g in bad_utf8["guests"]]
    return [
        (dict(good, waters=[{"oxygen": 10**6}]), {}, ValueError, "water oxygen index is outside positions"),
        (dict(good, positions=np.zeros((2, 4))), {}, ValueError, "frame.positions must have shape (N, 3)"),
        (good, {"chordless": "no"}, RuntimeError, None),
        (good, {"bond_mode": "pairs"}, None, None),  # no pairs: empty graph, succeeds
        (dict(good, pair_edges=[(0, 10**6)]), {"bond_mode": "pairs"}, ValueError,
         "pair_edges contains an unknown water identifier"),
        (good, {"cage_target_types": "5^99999999999"}, IndexError, "stoi argument out of range"),
        (good, {"cage_report_types": "nonsense"}, ValueError, "unsupported cage type: nonsense"),
        (good, {"occupancy_mode": "bogus"}, ValueError, "occupancy_mode must be polyhedron, radius/center, or auto"),
        (bad_utf8, {}, UnicodeDecodeError, None),
        (dict(good, waters=[{"hydrogens": [1]}]), {}, KeyError, None),
        (dict(good, guests=5), {}, TypeError, None),
    ]


def call(frame, options):
    try:
        return _zel_cpp.analyze(frame, options)
    except Exception as error:  # noqa: BLE001 - compared with the expected outcome
        return error


def check_failure(got, exception, message):
    if exception is None:
        assert isinstance(got, dict), got
        return
    assert type(got) is exception, repr(got)
    if message is not None:
        assert str(got) == message


def test_threads_give_sequential_results_while_others_fail():
    work = []
    for t in range(THREADS):
        frame = fragment_frame(t, seed=t, box=t % 2 == 1, guests=t % 3 != 2)
        options = OPTION_SETS[t % len(OPTION_SETS)]
        work.append((frame, options))
    expected = [_zel_cpp.analyze(frame, options) for frame, options in work]
    failures = failing_calls()
    problems: list[str] = []
    barrier = threading.Barrier(THREADS)

    def run(t):
        frame, options = work[t]
        barrier.wait()
        for i in range(CALLS_PER_THREAD):
            # Half of the threads put failing calls between their own.
            if t % 2 == 0 and i % 3 == 0:
                bad_frame, bad_options, exception, message = failures[(t + i) % len(failures)]
                try:
                    check_failure(call(bad_frame, bad_options), exception, message)
                except AssertionError as error:
                    problems.append(f"thread {t} call {i} failing case: {error}")
            got = call(frame, options)
            if not same(got, expected[t]):
                problems.append(f"thread {t} call {i}: result differs from the sequential one")

    threads = [threading.Thread(target=run, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []
    # Nothing was left behind: a sequential call still gives the same result.
    assert [_zel_cpp.analyze(f, o) for f, o in work] == expected


def test_each_failure_kind_is_stable_under_threads():
    failures = failing_calls()
    problems: list[str] = []
    barrier = threading.Barrier(THREADS)

    def run(t):
        barrier.wait()
        for i in range(CALLS_PER_THREAD // 3):
            frame, options, exception, message = failures[(t * 7 + i) % len(failures)]
            try:
                check_failure(call(frame, options), exception, message)
            except AssertionError as error:
                problems.append(f"thread {t} call {i}: {error}")

    threads = [threading.Thread(target=run, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []


# --------------------------------------------------------------------------
# memory


def resident_bytes() -> int:
    with open("/proc/self/statm", encoding="ascii") as handle:
        return int(handle.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def repeat_calls(rounds: int, calls: list) -> None:
    for _ in range(rounds):
        for frame, options, exception, message in calls:
            check_failure(call(frame, options), exception, message)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer allocator quarantines freed memory, so RSS grows by design")
def test_repeated_calls_keep_memory_flat():
    frames = [fragment_frame(k, seed=k, box=k % 2 == 0, guests=True) for k in range(len(FRAGMENTS))]
    calls = [(f, o, None, None) for f in frames for o in OPTION_SETS[:2]] + failing_calls()
    repeat_calls(30, calls)  # warm-up: allocator pools, NumPy and pybind11 caches
    gc.collect()
    before = resident_bytes()
    rounds = 150  # ~3,500 calls, a third of them failing
    repeat_calls(rounds, calls)
    gc.collect()
    grown = resident_bytes() - before
    # A leak of even one small record per call (a few hundred bytes) would
    # exceed this; allocator noise stays well below it.
    assert grown < 6 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB over {rounds * len(calls)} calls"


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer allocator quarantines freed memory, so RSS grows by design")
def test_large_failing_call_releases_its_records():
    # A failure after the records were built (here in the cage report step)
    # must free them: the graph, rings and cages of 4,000 waters, kept 30
    # times over, would show.
    rng = np.random.default_rng(5)
    n, side = 4_000, 4.93  # the density of liquid water
    frame = {"positions": rng.uniform(0, side, size=(n, 3)), "waters": [{"oxygen": i} for i in range(n)],
             "box": [side] * 3}
    options = {"cage_report_types": "nonsense", "cage_target_types": "512", "compute_f3": False}
    for _ in range(3):
        with pytest.raises(ValueError):
            _zel_cpp.analyze(frame, options)
    gc.collect()
    before = resident_bytes()
    for _ in range(30):
        with pytest.raises(ValueError, match="^unsupported cage type: nonsense$"):
            _zel_cpp.analyze(frame, options)
    gc.collect()
    grown = resident_bytes() - before
    assert grown < 8 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB over 30 failing calls"
