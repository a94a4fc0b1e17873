"""Cages tracked through trajectories: a static crystal, crystals at rising temperature, exchanged waters."""

from __future__ import annotations

import csv

import numpy as np
import pytest

import _zel_cpp
from support import interface_frames as itf
from zelcore.analyses.tracking import TRACK_COLUMNS, CageTracker, track_cages

needs_liquid = pytest.mark.skipif(not itf.liquid_available(), reason="the liquid water comes from MDAnalysisTests")


def analyse(frames):
    return [_zel_cpp.analyze(frame, {}) for frame in frames]


@pytest.mark.parametrize("tolerance", [0, 6])
def test_static_frame_repeated_gives_one_track_per_cage(tolerance, tmp_path):
    crystal = itf.vibrating_crystal("sI", (2, 2, 2), [0.0] * 5, seed=2)
    results = analyse(crystal.frames)
    tracks = track_cages(results, frames=[10, 20, 30, 40, 50], times_ps=[0.0, 2.5, 5.0, 7.5, 10.0],
                         tolerance=tolerance)
    # with a tolerance, neighbouring cages of the same type are candidates too; the exact match wins
    for ids in tracks.track_ids:
        np.testing.assert_array_equal(ids, np.arange(64))
    tracker = tracks.tracker
    assert tracker.born == [0] * 5 and tracker.died == [0] * 5
    rows = tracker.tracks()
    assert len(rows) == 64
    assert {(r["first_frame"], r["last_frame"], r["frames"], r["lifetime_ps"], r["mean_occupancy"]) for r in rows} == {
        (10, 50, 5, 10.0, 1.0)}
    assert [r["cage_type"] for r in rows] == [cage["cage_type"] for cage in results[0]["cages"]]

    tracker.write_tracks(tmp_path / "tracks.csv")
    with open(tmp_path / "tracks.csv", encoding="utf-8") as handle:
        table = list(csv.reader(handle))
    assert tuple(table[0]) == TRACK_COLUMNS
    assert table[1] == ["0", "512", "10", "50", "5", "10", "1.0000"]
    assert len(table) == 65


def test_lifetimes_shrink_with_temperature():
    """A melting series: the same crystal at rising temperature (rms displacement per axis in nm)."""
    mean_lifetimes = []
    for amplitude in (0.005, 0.015, 0.02, 0.024, 0.028):
        crystal = itf.vibrating_crystal("sI", (2, 2, 2), [amplitude] * 12, dt_ps=0.5, seed=4)
        tracker = track_cages(analyse(crystal.frames), times_ps=crystal.times_ps).tracker
        mean_lifetimes.append(float(np.mean(tracker.lifetimes_ps())))
    assert mean_lifetimes[0] == pytest.approx(5.5)  # cold: every cage lives through all 12 frames
    assert all(a > b for a, b in zip(mean_lifetimes, mean_lifetimes[1:])), mean_lifetimes


def test_births_and_deaths_balance_the_counts():
    # cold, hot enough to break every cage, cold again: the cages come back as new tracks
    crystal = itf.vibrating_crystal("sI", (2, 2, 2), [0.0, 0.02, 0.05, 0.05, 0.0, 0.0], seed=5)
    tracker = CageTracker()
    ids = [tracker.add(result, time_ps=t) for result, t in zip(analyse(crystal.frames), crystal.times_ps)]
    cages, born, died = tracker.cages, tracker.born, tracker.died
    assert cages[0] == 64 and cages[2] == cages[3] == 0 and cages[4] == 64
    assert died[2] == cages[1] and born[4] == 64
    for k in range(1, len(cages)):
        assert cages[k] == cages[k - 1] + born[k] - died[k]
    assert sum(row["frames"] for row in tracker.tracks()) == sum(cages)
    assert set(ids[4].tolist()).isdisjoint(ids[0].tolist())
    np.testing.assert_array_equal(ids[4], ids[5])


@needs_liquid
@pytest.mark.parametrize("tolerance,continued", [(0, False), (1, True), (2, True)])
def test_tolerance_lets_a_cage_keep_its_track_when_a_water_is_replaced(tolerance, continued):
    slab = itf.slab_trajectory((("hydrate", 2), ("liquid", 2.0)), seed=6)
    before = slab.frames[0]
    after = {**before, "positions": before["positions"].copy()}
    first = _zel_cpp.analyze(before, {})
    # a hydrate water trades places with a liquid water: the cages keep their shape, one water id changes
    hydrate_water = first["cages"][0]["waters"][0] // 3
    liquid_water = len(before["waters"]) - 1
    a, b = slice(3 * hydrate_water, 3 * hydrate_water + 3), slice(3 * liquid_water, 3 * liquid_water + 3)
    after["positions"][a], after["positions"][b] = before["positions"][b], before["positions"][a]
    second = _zel_cpp.analyze(after, {})
    changed = sum(3 * hydrate_water in cage["waters"] for cage in first["cages"])
    assert changed >= 2 and len(second["cages"]) == len(first["cages"])

    tracks = track_cages([first, second], tolerance=tolerance)
    expected = 0 if continued else changed
    assert (tracks.tracker.born[1], tracks.tracker.died[1]) == (expected, expected)
    assert tracks.tracker.track_count == len(first["cages"]) + expected
