"""The cage search on real MD runs of sI methane hydrate beside liquid water
(tests/data/md: one-site mW-M melting at 320 K and staying at 270 K in
LAMMPS, all-atom TIP4P/Ice slowly melting at 300 K in GROMACS).

These are the frames on which the bounded search spends its budget in the
liquid and loses most of the hydrate's cages: the product's default, the
complete search, must give every cage on every frame, as the bounded search
does once its limits are raised until it runs to its end.
"""

from __future__ import annotations

import csv
import pickle
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import _zel_cpp
import zelcore
from support import md_trajectories as md

pytestmark = pytest.mark.skipif(not md.available(), reason="needs MDAnalysis")

UNLIMITED = 2**31 - 1
RAISED = {"max_total_states": UNLIMITED, "max_states_per_seed": UNLIMITED, "max_boundary_candidates": UNLIMITED}
SI_TYPES = ("512", "51262")


def base_options(name: str) -> dict:
    # mW has no hydrogens: its graph is the O-O one.
    return {"bond_mode": "oo"} if md.RUNS[name].hydrogens_per_water == 0 else {}


def cage_keys(result: dict) -> list[tuple[str, tuple[int, ...]]]:
    return sorted((c["cage_type"], tuple(c["waters"])) for c in result["cages"])


def without_ids(result: dict) -> list[dict]:
    cages = [{k: v for k, v in c.items() if k != "object_id"} for c in result["cages"]]
    return sorted(cages, key=lambda c: (c["cage_type"], c["waters"]))


FRAMES = [(name, index) for name in md.NAMES for index in (0, md.RUNS[name].frames // 2, -1)]


@pytest.mark.parametrize(("name", "index"), FRAMES, ids=[f"{n}[{i}]" for n, i in FRAMES])
def test_sI_cages_of_the_bounded_search_run_to_its_end(name, index):
    frame = md.frame(name, index).frame
    options = {**base_options(name), "cage_target_types": "I"}
    complete = zelcore.analyze(frame, options)
    bounded = _zel_cpp.analyze(frame, {**options, **RAISED})
    assert zelcore.cage_search_complete(bounded) and zelcore.cage_search_complete(complete)
    assert without_ids(complete) == without_ids(bounded)
    assert len(complete["cages"]) > 30, "the slab keeps many of its cages on every frame of these runs"


@pytest.mark.parametrize("name", ["mw_melt_320K", "tip4pice_300K"])
def test_every_target_type_as_the_bounded_search_run_to_its_end(name):
    """All 84 targets: the bounded search needs seconds to end on a one-site frame, the complete one
    milliseconds; both find the cages of other types at the slab's melting faces too."""
    frame = md.frame(name, -1).frame
    complete = zelcore.analyze(frame, base_options(name))
    bounded = _zel_cpp.analyze(frame, {**base_options(name), **RAISED})
    assert zelcore.cage_search_complete(bounded)
    assert without_ids(complete) == without_ids(bounded)
    assert {c["cage_type"] for c in complete["cages"]} >= set(SI_TYPES)
    assert pickle.dumps(zelcore.analyze(frame, {**base_options(name), "threads": 2})) == pickle.dumps(complete)


def test_default_bounded_search_loses_the_melting_slab_and_says_so():
    """What researchers saw: at its default limits the bounded search reports cages only where its
    budget lasted, and warns; the complete search reports them all on every frame."""
    frame = md.frame("mw_melt_320K", -1).frame
    bounded = _zel_cpp.analyze(frame, base_options("mw_melt_320K"))
    complete = zelcore.analyze(frame, base_options("mw_melt_320K"))
    assert not zelcore.cage_search_complete(bounded)
    assert len(bounded["cages"]) < len(complete["cages"]) / 2
    assert set(cage_keys(bounded)) <= set(cage_keys(complete))


def test_melting_series_of_the_command_counts_every_cage():
    """zel-analyze on the LAMMPS run as a user gives it: the table has the complete search's cage
    counts on every frame, and every frame's search is complete."""
    run = md.RUNS["mw_melt_320K"]
    trajectory, topology = run.paths
    expected = []
    for item in md.iter_frames("mw_melt_320K", slice(None, None, 6)):
        result = _zel_cpp.analyze(item.frame, {"bond_mode": "oo", "cage_search": "complete"})
        expected.append({t: sum(c["cage_type"] == t for c in result["cages"]) for t in SI_TYPES})
    with tempfile.TemporaryDirectory() as folder:
        table = Path(folder) / "series.csv"
        done = subprocess.run(
            [sys.executable, "-m", "zelcore", "analyze", str(trajectory), "--topology", str(topology),
             "--water", "type 1", "--guests", "type 2", "--options", '{"bond_mode": "oo"}', "--frames", "::6",
             "--table", str(table), "--strict"],
            capture_output=True, text=True, timeout=600, check=False)
        assert done.returncode == 0, done.stderr[-3000:]
        assert "cage search incomplete" not in done.stderr
        with open(table, newline="") as handle:
            rows = list(csv.DictReader(handle))
    assert len(rows) == len(expected)
    for row, counts in zip(rows, expected):
        assert row["cage_search_complete"] == "1"
        for cage_type in SI_TYPES:
            assert int(row[f"cages_{cage_type}"]) == counts[cage_type], row
