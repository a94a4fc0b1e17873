"""Cage tracks through flicker on real MD runs with a frame every 2 ps (tests/data/md, 'Runs with a frame
every 2 ps'): the mW-M slab melting at 330 K and the sI CO2 hydrate melting at 320 K in a triclinic cell.

A stable cage is one of the first frame whose waters are a cage of the same type in the last frame too;
it stays whole when its last-frame cage carries the track it started. The counts below were measured on
these files (bench/bench_track_gap.py gives them for the 250-340 K runs as well)."""

from __future__ import annotations

import csv
import importlib.util
from functools import cache
from pathlib import Path

import numpy as np
import pytest

import zelcore
from zelcore.analyses.tracking import DEFAULT_FACES, track_cages
from zelcore.cli import main
from zelcore.readers import open_frames

DATA = Path(__file__).resolve().parents[1] / "data" / "md"
MW = {"water_atoms": "type 1", "guest_atoms": "type 2"}
RUNS = {
    "mw_melt_330K": (DATA / "mw_melt_330K.xtc", DATA / "mw.data", MW),
    "co2_sI_320K": (DATA / "co2_sI_320K.xtc", DATA / "co2_sI_320K.gro", {}),
}
HEAD = DATA / "mw_melt_330K_head.lammpstrj"

pytestmark = pytest.mark.skipif(importlib.util.find_spec("MDAnalysis") is None, reason="reading needs MDAnalysis")


@cache
def analysed(name: str) -> tuple[list, list[float]]:
    trajectory, topology, selection = RUNS[name]
    results, times = [], []
    for item in open_frames(str(trajectory), str(topology), **selection).frames(slice(None)):
        results.append(zelcore.analyze(item.frame, {}))
        times.append(float(item.time))
    return results, times


def key(cage) -> tuple[str, tuple[int, ...]]:
    return cage["cage_type"], tuple(cage["waters"])


def stable_and_whole(name: str, **options) -> tuple[int, int, int, int, int]:
    """(stable cages, of them whole, crystal tracks (present in the first frame), of them ended in the run,
    of them held: still open at the end without their cage in the last frame)."""
    results, times = analysed(name)
    last = {key(cage): k for k, cage in enumerate(results[-1]["cages"])}
    first = results[0]["cages"]
    stable = [(k, last[key(cage)]) for k, cage in enumerate(first) if key(cage) in last]
    tracks = track_cages(results, times_ps=times, **options)
    start, end = tracks.track_ids[0], tracks.track_ids[-1]
    whole = sum(int(start[k] == end[j]) for k, j in stable)
    rows = tracks.tracker.tracks()
    crystal = [row for row in rows if row["first_frame"] == 0]
    ended = sum(row["last_frame"] < len(results) - 1 for row in crystal)
    held = sum(row["censored"] == "both" and row["last_frame"] < len(results) - 1 for row in crystal)
    return len(stable), whole, len(crystal), ended, held


# (run, tracking options, stable cages, whole, crystal tracks ended, held at the end): the gap in frames
# alone loses the stable cages of the TIP4P/Ice run to flicker (hydrogen bonds break far more often than
# 0.35 nm O-O contacts); a gap of 10 ps mends most. Face persistence at half the faces keeps every stable
# cage but also holds dead cages open to the end (their faces shared with surviving neighbours stay
# rings), which the first frame's survival would count as survivors; at the default 0.8 with the gap it
# keeps nearly every stable cage and holds about as few as the gap alone.
MEASURED = [
    ("co2_sI_320K", {"gap": 0}, 22, 0, 65, 0),
    ("co2_sI_320K", {"gap": 2}, 22, 4, 61, 0),
    ("co2_sI_320K", {"gap_ps": 10.0}, 22, 19, 46, 2),
    ("co2_sI_320K", {"gap": 0, "faces": 0.5}, 22, 22, 43, 8),
    ("co2_sI_320K", {"faces": 0.5}, 22, 22, 43, 10),
    ("co2_sI_320K", {"faces": DEFAULT_FACES}, 22, 20, 45, 2),
    ("mw_melt_330K", {"gap": 0}, 84, 2, 178, 0),
    ("mw_melt_330K", {"gap": 2}, 84, 80, 100, 6),
    ("mw_melt_330K", {"gap_ps": 10.0}, 84, 84, 96, 7),
    ("mw_melt_330K", {"gap": 0, "faces": 0.5}, 84, 84, 96, 20),
    ("mw_melt_330K", {"faces": DEFAULT_FACES}, 84, 84, 96, 6),
]


@pytest.mark.parametrize(("name", "options", "stable", "whole", "ended", "held"), MEASURED,
                         ids=[f"{row[0]}-{'-'.join(f'{k}={v}' for k, v in row[1].items())}" for row in MEASURED])
def test_stable_cages_stay_one_track(name, options, stable, whole, ended, held):
    found_stable, found_whole, crystal, found_ended, found_held = stable_and_whole(name, **options)
    assert found_stable == stable
    # the search is deterministic, so the counts only move when tracking does; one either way is allowed
    assert abs(found_whole - whole) <= 1 and abs(found_ended - ended) <= 1 and abs(found_held - held) <= 1
    if options.get("faces") == 0.5:
        # every stable cage whole, and the crystal tracks that end are the cages that did not last
        assert found_whole == stable and found_ended == crystal - stable


@pytest.mark.parametrize("name", sorted(RUNS))
def test_the_default_face_share_holds_no_more_dead_cages_than_the_gap(name):
    # the first frame's survival counts the open tracks: the default must not inflate it
    _, whole_gap, _, _, held_gap = stable_and_whole(name, gap=2)
    _, whole, _, _, held = stable_and_whole(name, faces=DEFAULT_FACES)
    _, _, _, _, held_half = stable_and_whole(name, faces=0.5)
    assert whole > whole_gap and held <= held_gap + 2 and held_half >= held + 4


@pytest.mark.parametrize("name", sorted(RUNS))
def test_a_gap_in_ps_is_the_gap_in_frames_of_2_ps_frames(name):
    results, times = analysed(name)
    assert np.allclose(np.diff(times), 2.0, atol=1e-3)
    for gap_ps, gap in ((0.0, 0), (3.0, 1), (4.0, 2), (10.0, 5)):
        by_time = track_cages(results, times_ps=times, gap_ps=gap_ps).tracker
        by_frames = track_cages(results, times_ps=times, gap=gap).tracker
        assert by_time.tracks() == by_frames.tracks() and by_time.died == by_frames.died


def read_csv(path: Path) -> list[dict[str, str]]:
    with open(path, encoding="utf-8") as handle:
        return list(csv.DictReader(handle))


def test_the_command_keeps_the_co2_crystal_cages_whole_by_default(tmp_path):
    trajectory, topology, _ = RUNS["co2_sI_320K"]
    tracks = {}
    for label, extra in (("default", []), ("gap only", ["--track-faces", "0"]),
                         ("gap 10 ps", ["--track-faces", "0", "--track-gap-ps", "10"])):
        path = tmp_path / f"{label}.csv"
        assert main([str(trajectory), "--topology", str(topology), "--tracks", str(path), *extra]) == 0
        tracks[label] = read_csv(path)
    # tracks of the crystal (present at 0 ps) whose cage is there at 250 ps: the stable cages kept whole
    through = {label: sum(row["first_frame"] == "0" and row["last_frame"] == "125" for row in rows)
               for label, rows in tracks.items()}
    assert through == {"default": 20, "gap only": 4, "gap 10 ps": 19}
    assert len(tracks["default"]) == 103 and len(tracks["gap only"]) == 184


def test_unknown_times_leave_the_time_cells_of_the_tracks_empty(tmp_path, capsys):
    """A LAMMPS text dump stores steps, not times: the track table gives frames and leaves times empty."""
    path = tmp_path / "tracks.csv"
    code = main([str(HEAD), "--topology", str(DATA / "mw.data"), "--water", "type 1", "--guests", "type 2",
                 "--tracks", str(path), "--track-faces", "0", "--track-gap", "0"])
    assert code == 0
    capsys.readouterr()
    text = path.read_text(encoding="utf-8")
    assert "nan" not in text and "inf" not in text
    rows = read_csv(path)
    assert len(rows) > 180  # the 180 cages of frame 0, and the flicker of 6 frames without a gap
    for row in rows:
        assert row["lifetime_ps"] == row["longest_continuous_ps"] == row["runs_ps"] == ""
        assert int(row["first_frame"]) <= int(row["last_frame"]) <= 5 and int(row["frames"]) >= 1
    assert {row["censored"] for row in rows} == {"", "start", "end", "both"}


@pytest.mark.parametrize("options,message", [
    (["--track-gap-ps", "10"], "give the gap in frames instead (gap, --track-gap)"),
    (["--track-gap", "2", "--track-gap-ps", "4"], "give one of them"),
    (["--track-faces", "1.5"], "expected a fraction between 0 and 1"),
    (["--track-gap-ps", "-2"], "expected a finite time of at least 0 ps"),
])
def test_tracking_options_that_cannot_work_are_refused(options, message, capsys):
    command = [str(HEAD), "--topology", str(DATA / "mw.data"), "--water", "type 1", "--guests", "type 2", *options]
    try:
        code = main(command)
    except SystemExit as stop:  # argparse refuses malformed values itself
        code = stop.code
    assert code != 0
    assert message in capsys.readouterr().err
