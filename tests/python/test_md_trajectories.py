"""The MD trajectories of tests/data/md are what their README says: frames, times, atoms, boxes,
water geometry, and cages in the starting slab (read through zelcore's readers by support.md_trajectories)."""

from __future__ import annotations

from collections import Counter

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from support import md_trajectories as mt

pytestmark = pytest.mark.skipif(not mt.available(), reason="reading the trajectories needs MDAnalysis")

RAISED_LIMITS = {"bond_mode": "oo", "max_states_per_seed": 10**7, "max_total_states": 2**31 - 1}
# Box lengths (nm) over each run: x and y stay equal (the barostats move them together).
BOX_RANGES = {
    "mw_melt_320K": ((3.45, 3.65), (7.4, 8.0)),
    "mw_grow_270K": ((3.45, 3.65), (7.6, 8.1)),
    "tip4pice_300K": ((3.55, 3.65), (7.1, 7.6)),
}
# The TIP4P/Ice O-H bond (rigid), to the 0.001 nm of the .xtc.
OH_NM = 0.09572


@pytest.fixture(scope="module", params=mt.NAMES)
def run(request) -> tuple[mt.Run, list[mt.MDFrame]]:
    return mt.RUNS[request.param], mt.frames(request.param)


def test_frames_and_times(run):
    info, frames = run
    assert [item.index for item in frames] == list(range(info.frames))
    assert [item.time_ps for item in frames] == pytest.approx(info.times_ps, abs=1e-3)


def test_atoms(run):
    info, frames = run
    for item in frames:
        frame = item.frame
        positions = frame["positions"]
        assert positions.dtype == np.float64 and positions.shape == (info.atoms, 3)
        assert np.isfinite(positions).all()
        waters, guests = frame["waters"], frame["guests"]
        assert len(waters) == info.waters and len(guests) == info.methane
        assert {len(water["hydrogens"]) for water in waters} == {info.hydrogens_per_water}
        assert all(guest["resname"] == "CH4" and guest["atoms"] == [guest["center_atom"]] for guest in guests)
        assert len({guest["resid"] for guest in guests}) == info.methane
        used = [water["oxygen"] for water in waters] + [h for water in waters for h in water["hydrogens"]]
        used += [guest["center_atom"] for guest in guests]
        assert len(set(used)) == len(used)
    # Every atom is a water's or a methane's, but the TIP4P/Ice M sites, which the readers leave out.
    sites = info.waters * (1 + info.hydrogens_per_water) + info.methane
    assert info.atoms - sites == (info.waters if info.water_model == "TIP4P/Ice" else 0)


def test_boxes(run):
    info, frames = run
    (side_low, side_high), (z_low, z_high) = BOX_RANGES[info.name]
    for item in frames:
        x, y, z = item.frame["box"]
        assert x == pytest.approx(y, abs=1e-3)
        assert side_low < x < side_high and z_low < z < z_high


def oxygen_pairs(frame: dict, cutoff: float) -> tuple[np.ndarray, np.ndarray, np.ndarray, int, np.ndarray]:
    """(i, j, distance) of the water oxygen pairs within `cutoff` (minimum image), the oxygen count
    and the box lengths."""
    oxygens = frame["positions"][[water["oxygen"] for water in frame["waters"]]]
    lengths = np.asarray(frame["box"], dtype=float)
    first, second, distance = hf.close_pairs(oxygens, lengths, cutoff)
    return first, second, distance, len(oxygens), lengths


@pytest.mark.parametrize("name", mt.NAMES)
@pytest.mark.parametrize("index", [0, -1])
def test_oxygen_first_neighbours(name, index):
    first, second, distance, count, lengths = oxygen_pairs(mt.frame(name, index).frame, 0.6)
    nearest = np.full(count, np.inf)
    np.minimum.at(nearest, first, distance)
    np.minimum.at(nearest, second, distance)
    # Every water has its nearest neighbour in the first shell and none overlaps another.
    assert nearest.max() < 0.35 and nearest.min() > 0.20
    assert 0.25 < float(np.median(nearest)) < 0.29
    # The first peak of the O-O g(r) sits at the 0.27-0.29 nm of liquid water and hydrate.
    counts, edges = np.histogram(distance, bins=120, range=(0.0, 0.6))
    shells = 4.0 / 3.0 * np.pi * (edges[1:] ** 3 - edges[:-1] ** 3)
    peak = int(np.argmax(counts / shells))
    assert 0.265 < 0.5 * (edges[peak] + edges[peak + 1]) < 0.29


@pytest.mark.parametrize("index", [0, -1])
def test_rigid_water_geometry(index):
    frame = mt.frame("tip4pice_300K", index).frame
    positions, lengths = frame["positions"], np.asarray(frame["box"])
    oxygens = np.array([water["oxygen"] for water in frame["waters"]])
    hydrogens = np.array([water["hydrogens"] for water in frame["waters"]])
    bonds = hf.minimum_image(positions[hydrogens] - positions[oxygens, None, :], lengths)
    assert np.abs(np.linalg.norm(bonds, axis=2) - OH_NM).max() < 0.002


@pytest.mark.parametrize("name", mt.NAMES)
def test_first_frame_has_cages(name):
    """The slab starts as 45 whole 5^12 and 126 whole 5^12 6^2 cages; two thirds or more are found in frame 0."""
    result = _zel_cpp.analyze(mt.frame(name, 0).frame, RAISED_LIMITS)
    counts = Counter(cage["cage_type"] for cage in result["cages"])
    assert counts["512"] >= 30 and counts["51262"] >= 84
