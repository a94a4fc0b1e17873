"""Cages tracked through trajectories: a static crystal, crystals at rising temperature, exchanged waters."""

from __future__ import annotations

import csv

import numpy as np
import pytest

import _zel_cpp
import zelcore
from support import flicker_frames as ff
from support import interface_frames as itf
from zelcore.analyses.tracking import (
    DEFAULT_FACES,
    DEFAULT_GAP,
    TRACK_COLUMNS,
    CageTracker,
    track_cages,
    write_track_rows,
)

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
    # present from the first frame to the last: censored at both ends, one continuous run cut by the end
    assert table[1] == ["0", "512", "10", "50", "5", "0", "10", "10", "both", "1.0000", "10+"]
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
    # cold, hot enough to break every cage, cold again: without a gap the cages come back as new tracks
    crystal = itf.vibrating_crystal("sI", (2, 2, 2), [0.0, 0.02, 0.05, 0.05, 0.0, 0.0], seed=5)
    tracker = CageTracker(gap=0)
    ids = [tracker.add(result, time_ps=t) for result, t in zip(analyse(crystal.frames), crystal.times_ps)]
    cages, born, died = tracker.cages, tracker.born, tracker.died
    assert cages[0] == 64 and cages[2] == cages[3] == 0 and cages[4] == 64
    assert died[2] == cages[1] and born[4] == 64
    for k in range(1, len(cages)):
        assert cages[k] == cages[k - 1] + born[k] - died[k]
    assert sum(row["frames"] for row in tracker.tracks()) == sum(cages)
    assert set(ids[4].tolist()).isdisjoint(ids[0].tolist())
    np.testing.assert_array_equal(ids[4], ids[5])


@pytest.mark.parametrize("gap", [2, 3])
def test_a_gap_as_long_as_the_absence_brings_the_same_cages_back(gap):
    # the same crystal frames: the cages missing from frame 1 are gone for three frames, the others for two
    crystal = itf.vibrating_crystal("sI", (2, 2, 2), [0.0, 0.02, 0.05, 0.05, 0.0, 0.0], seed=5)
    results = analyse(crystal.frames)
    tracker = CageTracker(gap=gap)
    ids = [tracker.add(result, time_ps=t) for result, t in zip(results, crystal.times_ps)]
    in_frame_1 = {tuple(cage["waters"]) for cage in results[1]["cages"]}
    gone_three = np.array([tuple(cage["waters"]) not in in_frame_1 for cage in results[0]["cages"]])
    assert 0 < gone_three.sum() < 64
    back = ids[4] == ids[0]
    np.testing.assert_array_equal(back, np.ones(64, bool) if gap == 3 else ~gone_three)
    assert tracker.born[4] == 64 - back.sum() and tracker.returned[4] == back.sum()
    for k in range(1, len(tracker.cages)):
        assert tracker.cages[k] == tracker.cages[k - 1] + tracker.born[k] + tracker.returned[k] - tracker.vanished[k]
    rows = tracker.finish()
    assert sum(row["frames"] for row in rows) == sum(tracker.cages)
    kept = set(ids[4][back].tolist())
    assert all(row["gaps"] == 1 and row["censored"] == "both" for row in rows if row["track_id"] in kept)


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

    tracks = track_cages([first, second], tolerance=tolerance, gap=0)
    expected = 0 if continued else changed
    assert (tracks.tracker.born[1], tracks.tracker.died[1]) == (expected, expected)
    assert tracks.tracker.track_count == len(first["cages"]) + expected


# ---------------------------------------------------------------- flickering cages

TIMES = [2.0 * k for k in range(12)]
# cage -> frames it is missing from: one- and two-frame flickers inside the run, and one at its start
FLICKERS = {0: [3], 5: [2, 3], 9: [1], 9 + 1: [7, 8], 20: [4], 33: [0], 40: [5, 9], 63: [10]}


def flicker_tracks(gap: int, tolerance: int = 0):
    results = ff.flickering(ff.crystal_result(), len(TIMES), FLICKERS)
    return track_cages(results, times_ps=TIMES, gap=gap, tolerance=tolerance)


@pytest.mark.parametrize("gap,split", [(0, 8), (1, 2), (2, 0), (5, 0)])
def test_a_gap_bridges_flickers_no_longer_than_itself(gap, split):
    """Every absence inside the run longer than `gap` splits its cage's track; the others are bridged."""
    tracks = flicker_tracks(gap)
    tracker = tracks.tracker
    assert tracker.track_count == 64 + split
    rows = tracker.finish()
    assert [row["track_id"] for row in rows] == list(range(64 + split))
    if split == 0:  # one track per cage through the whole run
        for ids in tracks.track_ids:
            assert set(ids.tolist()) <= set(range(64))
        # every cage is present in the last frame, listed in crystal order
        by_cage = dict(enumerate(rows[track] for track in tracks.track_ids[-1].tolist()))
        assert by_cage[5]["gaps"] == 1 and by_cage[5]["frames"] == 10 and by_cage[5]["lifetime_ps"] == 22.0
        assert by_cage[5]["runs_ps"] == "2 14+" and by_cage[5]["longest_continuous_ps"] == 14.0
        assert by_cage[40]["gaps"] == 2 and by_cage[40]["runs_ps"] == "8 4 2+"
        assert by_cage[33]["first_frame"] == 1 and by_cage[33]["censored"] == "end"
        assert by_cage[1]["runs_ps"] == "22+" and by_cage[1]["censored"] == "both"
    for row in rows:
        assert row["frames"] + row["gaps"] >= 1
    assert sum(row["frames"] for row in rows) == sum(tracker.cages)


def test_a_warm_crystal_whose_search_flickers_keeps_one_track_per_cage():
    """At 0.015 nm rms the core misses about 2 of the 64 cages per frame, each for a frame or two: without a
    gap that makes dozens of short tracks (what a user of a real run saw), with the default one per cage."""
    crystal = itf.vibrating_crystal("sI", (2, 2, 2), [0.015] * 30, seed=4)
    results = analyse(crystal.frames)
    assert 0 < sum(64 - len(result["cages"]) for result in results)
    assert track_cages(results, gap=0).tracker.track_count > 100
    tracker = track_cages(results, times_ps=crystal.times_ps).tracker
    assert tracker.gap == DEFAULT_GAP and tracker.track_count == 64
    # through the whole run, but for a flicker in its first or last frames
    assert all(row["first_frame"] <= 2 and row["last_frame"] >= 27 for row in tracker.finish())


@pytest.mark.parametrize("tolerance", [0, 2, 5, 10])
def test_a_tolerance_on_waters_cannot_bridge_a_missing_cage(tolerance):
    """Without a gap every tolerance gives the same split tracks: a cage missing from a frame has no partner."""
    assert flicker_tracks(0, tolerance).tracker.tracks() == flicker_tracks(0, 0).tracker.tracks()
    assert flicker_tracks(2, tolerance).tracker.track_count == 64


@pytest.mark.parametrize("gap", [0, 1])
def test_a_hydrogen_bond_missing_for_one_frame_through_the_core(gap):
    """Bond mode "pairs": one bond left out of frame 2 and another out of frame 4; the core misses the
    cages around each, and a gap of one frame keeps their tracks."""
    bonds = ff.crystal_bonds()
    frames = ff.pair_frames(6, {2: [bonds[0]], 4: [bonds[200]]})
    results = [zelcore.analyze(frame, {"bond_mode": "pairs"}) for frame in frames]
    counts = [len(result["cages"]) for result in results]
    assert counts[0] == 64 and counts[2] < 64 and counts[4] < 64 and counts[1] == counts[3] == counts[5] == 64
    tracks = track_cages(results, gap=gap)
    lost = (64 - counts[2]) + (64 - counts[4])
    assert tracks.tracker.track_count == (64 + lost if gap == 0 else 64)
    if gap:
        np.testing.assert_array_equal(tracks.track_ids[5], tracks.track_ids[0])
        assert sum(row["gaps"] for row in tracks.tracker.tracks()) == lost


@pytest.mark.parametrize("gap", [0, 1, 2, 4])
def test_the_counts_per_frame_balance_with_gaps(gap):
    rng = np.random.default_rng(gap)
    presence = rng.random((40, 64)) < 0.8
    presence[:, :8] = rng.random((40, 8)) < 0.3  # a few cages mostly gone
    tracker = track_cages(ff.presence_results(ff.crystal_result(), presence), gap=gap).tracker
    for k in range(1, 40):
        assert tracker.cages[k] == tracker.cages[k - 1] + tracker.born[k] + tracker.returned[k] - tracker.vanished[k]
        assert tracker.open[k] == tracker.open[k - 1] + tracker.born[k] - tracker.died[k]
        if gap == 0:
            assert tracker.cages[k] == tracker.cages[k - 1] + tracker.born[k] - tracker.died[k]
    assert tracker.open[0] == tracker.cages[0] == presence[0].sum()
    # every track dies once or is still open at the end
    assert sum(tracker.died) + tracker.open[-1] == tracker.track_count
    assert [row["frame"] for row in tracker.frame_rows()] == list(range(40))


def test_the_same_input_twice_gives_the_same_tracks():
    rng = np.random.default_rng(7)
    presence = rng.random((30, 64)) < 0.7
    results = ff.presence_results(ff.crystal_result(), presence)
    first, second = (track_cages(results, times_ps=range(30), gap=1, tolerance=3) for _ in range(2))
    for a, b in zip(first.track_ids, second.track_ids):
        np.testing.assert_array_equal(a, b)
    assert first.tracker.finish() == second.tracker.finish()


def test_face_persistence_on_results_without_rings_holds_nothing():
    # reduced results carry their cages' ring indices but no rings: no face can be checked, so the tracks
    # are those of the gap alone, and the tracker must not look the faces up in the missing ring table
    rng = np.random.default_rng(3)
    presence = rng.random((20, 64)) < 0.7
    results = ff.presence_results(ff.crystal_result(), presence)
    assert "rings" not in results[0] and any(cage["ring_indices"] for cage in results[0]["cages"])
    plain, faced = (track_cages(results, times_ps=range(20), faces=faces) for faces in (None, DEFAULT_FACES))
    for a, b in zip(plain.track_ids, faced.track_ids):
        np.testing.assert_array_equal(a, b)
    assert plain.tracker.finish() == faced.tracker.finish()


def synthetic_cage(waters):
    return {"cage_type": "512", "ring_indices": [], "waters": list(waters), "guest_indices": [], "center": [0, 0, 0]}


@pytest.mark.parametrize("seen_in_frame_1,winner", [("a", 0), ("b", 1)])
def test_of_two_equally_good_tracks_the_more_recently_seen_continues(seen_in_frame_1, winner):
    a, b, c = [1, 2, 3, 4], [1, 2, 3, 5], [1, 2, 3, 6]
    frames = [{"cages": [synthetic_cage(a), synthetic_cage(b)]},
              {"cages": [synthetic_cage(a if seen_in_frame_1 == "a" else b)]},
              {"cages": [synthetic_cage(c)]}]  # one water off both
    tracks = track_cages(frames, tolerance=1, gap=1)
    assert tracks.track_ids[1].tolist() == [winner] and tracks.track_ids[2].tolist() == [winner]


def test_rows_stream_out_once_each_and_finish_keeps_what_a_cut_run_holds(tmp_path):
    results = ff.flickering(ff.crystal_result(), len(TIMES), FLICKERS)
    tracker = CageTracker(gap=0)
    streamed = []
    with open(tmp_path / "streamed.csv", "w", encoding="utf-8", newline="") as handle:
        for k, (result, time) in enumerate(zip(results[:8], TIMES)):
            tracker.add(result, time_ps=time)
            rows = tracker.ended()
            assert [row["track_id"] for row in rows] == sorted(row["track_id"] for row in rows)
            write_track_rows(handle, rows, header=k == 0)
            streamed += rows
        # the run is cut after frame 7: the open tracks are closed as censored
        rest = tracker.finish()
        write_track_rows(handle, rest, header=False)
    assert all(row["censored"] in ("end", "both") for row in rest)
    assert not any(row["censored"] in ("end", "both") for row in streamed)
    ids = [row["track_id"] for row in streamed + rest]
    assert sorted(ids) == list(range(tracker.track_count))
    assert tracker.ended() == [] and tracker.finish() == []
    with pytest.raises(RuntimeError, match="finished"):
        tracker.add(results[8])
    tracker.write_tracks(tmp_path / "whole.csv")
    streamed_table = sorted(list(csv.reader(open(tmp_path / "streamed.csv", encoding="utf-8")))[1:],
                            key=lambda row: int(row[0]))
    whole = list(csv.reader(open(tmp_path / "whole.csv", encoding="utf-8")))
    assert tuple(whole[0]) == TRACK_COLUMNS and whole[1:] == streamed_table


@pytest.mark.parametrize("option,value", [("gap", -1), ("gap", 1.5), ("gap", True), ("max_lag", -2)])
def test_gap_and_lag_must_be_whole_numbers_of_frames(option, value):
    with pytest.raises(ValueError, match=option):
        CageTracker(**{option: value})


# ---------------------------------------------------------------- gap in ps, face persistence

# a 6 ps hole in the output between frames 2 and 3, 2 ps spacing elsewhere
UNEVEN_TIMES = [0.0, 2.0, 4.0, 10.0, 12.0, 14.0, 16.0]


@pytest.mark.parametrize("gap_ps,split", [(5.9, True), (6.0, False), (8.0, False), (0.0, True)])
def test_a_gap_in_ps_counts_the_time_since_the_cage_was_last_seen(gap_ps, split):
    """Cage 0 is missing from frame 3 only, 6 ps after it was last seen (frame 2): a 6 ps gap bridges that,
    whatever the frames count."""
    results = ff.flickering(ff.crystal_result(), len(UNEVEN_TIMES), {0: [3]})
    tracker = track_cages(results, times_ps=UNEVEN_TIMES, gap_ps=gap_ps).tracker
    assert tracker.track_count == 64 + split
    assert tracker.died[3] == (1 if split else 0)


def test_a_gap_in_ps_needs_the_times_of_the_frames():
    results = ff.flickering(ff.crystal_result(), 3, {})
    tracker = CageTracker(gap_ps=4.0)
    tracker.add(results[0], time_ps=0.0)
    with pytest.raises(ValueError, match="--track-gap"):
        tracker.add(results[1])


def faces_broken(result, cage: int, broken: int, frames: int, missing: list[int]) -> list[dict]:
    """`frames` copies of the crystal result with `cage` left out of the frames `missing`, where `broken` of
    its faces are no rings either (one water of each replaced by a water that does not exist)."""
    cages = result["cages"]
    faces = cages[cage]["ring_indices"][:broken]
    frames_out = []
    for k in range(frames):
        rings = result["rings"]
        if k in missing:
            rings = [dict(ring, nodes=[*ring["nodes"][:-1], 10**6]) if ring["index"] in faces else ring
                     for ring in rings]
        frames_out.append({"cages": [c for j, c in enumerate(cages) if j != cage or k not in missing],
                           "rings": rings})
    return frames_out


@pytest.mark.parametrize("fraction,broken,held", [
    (0.5, 0, True), (0.5, 6, True), (0.5, 7, False), (0.75, 3, True), (0.75, 4, False), (1.0, 0, True),
    (1.0, 1, False), (None, 0, False)])
def test_a_missing_cage_whose_waters_still_close_its_faces_keeps_its_track(fraction, broken, held):
    """A 5^12 cage (12 faces) missing from frames 2-4 with `broken` of its faces gone as rings: with no gap,
    its track is held through the absence while at least `fraction` of its faces are still rings."""
    crystal = ff.crystal_result()
    assert len(crystal["cages"][0]["ring_indices"]) == 12
    results = faces_broken(crystal, 0, broken, 7, [2, 3, 4])
    tracks = track_cages(results, times_ps=[2.0 * k for k in range(7)], gap=0, faces=fraction)
    tracker = tracks.tracker
    assert tracker.track_count == (64 if held else 65)
    assert (tracks.track_ids[6][0] == tracks.track_ids[0][0]) == held
    # held is not present: the cage counts and its continuous runs are those of the cage search
    assert tracker.cages == [64, 64, 63, 63, 63, 64, 64]
    row = tracker.tracks()[int(tracks.track_ids[0][0])]
    assert row["frames"] == (4 if held else 2) and (row["runs_ps"] == "2 2+") == held
    assert tracker.died[2] == (0 if held else 1)


def test_held_tracks_spend_no_gap_but_end_when_their_faces_go():
    """Held in frames 2-4 and missing without faces from frame 5 on: with a gap of one frame the track dies
    in frame 6, two frames after it was last held, whatever the frames it was held."""
    crystal = ff.crystal_result()
    held = faces_broken(crystal, 0, 0, 5, [2, 3, 4])
    gone = faces_broken(crystal, 0, 12, 4, [0, 1, 2, 3])
    tracker = track_cages(held + gone, gap=1, faces=0.5).tracker
    assert tracker.died == [0] * 6 + [1, 0, 0]
    assert tracker.open[5] == 64 and tracker.open[6] == 63


@pytest.mark.parametrize("option,value", [("gap_ps", -1.0), ("gap_ps", float("nan")), ("gap_ps", float("inf")),
                                          ("gap_ps", "2"), ("faces", 0.0), ("faces", 1.5), ("faces", True)])
def test_gap_in_ps_and_face_share_are_checked(option, value):
    with pytest.raises(ValueError, match=option):
        CageTracker(**{option: value})


def test_unknown_times_are_empty_cells_in_the_track_table(tmp_path):
    rows = flicker_tracks(0).tracker.tracks()
    unknown = track_cages(ff.flickering(ff.crystal_result(), len(TIMES), FLICKERS), gap=0).tracker.tracks()
    assert [row["frames"] for row in unknown] == [row["frames"] for row in rows]
    with open(tmp_path / "tracks.csv", "w", encoding="utf-8", newline="") as handle:
        write_track_rows(handle, unknown, header=True)
    table = list(csv.DictReader(open(tmp_path / "tracks.csv", encoding="utf-8")))
    assert {(row["lifetime_ps"], row["longest_continuous_ps"], row["runs_ps"]) for row in table} == {("", "", "")}
