"""Profiles along an axis: sI slabs beside real liquid water, and crystals whose cages straddle the box edge."""

from __future__ import annotations

import csv

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from support import interface_frames as itf
from zelcore.analyses.profiles import PROFILE_COLUMNS, average_profile, axis_profile, write_profiles

needs_liquid = pytest.mark.skipif(not itf.liquid_available(), reason="the liquid water comes from MDAnalysisTests")


@pytest.fixture(scope="module")
def slab():
    trajectory = itf.slab_trajectory(frames=3, amplitude=0.008, seed=1)
    results = [_zel_cpp.analyze(frame, {}) for frame in trajectory.frames]
    return trajectory, results


def bins_inside(profile, layers, kind, margin=0.4):
    """Bins lying wholly inside a layer of `kind`, `margin` nm away from its interfaces."""
    chosen = np.zeros(profile.bins, dtype=bool)
    for layer_kind, low, high in layers:
        if layer_kind == kind:
            chosen |= (profile.edges[:-1] >= low + margin) & (profile.edges[1:] <= high - margin)
    return chosen


@needs_liquid
def test_slab_profile_shows_hydrate_and_melt(slab):
    trajectory, results = slab
    profile = axis_profile(results[0], trajectory.frames[0], "z", bins=44)
    np.testing.assert_allclose(profile.edges[[0, -1]], [0.0, trajectory.box[2]])
    hydrate = bins_inside(profile, trajectory.layers, "hydrate")
    liquid = bins_inside(profile, trajectory.layers, "liquid")
    assert hydrate.sum() >= 10 and liquid.sum() >= 10

    assert np.all(profile.f4_mean[hydrate] > 0.8)
    assert np.all(np.abs(profile.f4_mean[liquid]) < 0.25)
    assert abs(np.mean(profile.f4_mean[liquid])) < 0.05
    assert np.all(profile.cages[liquid] == 0) and np.all(profile.enclathrated[liquid] == 0)
    assert profile.cages[hydrate].sum() > 0.8 * len(results[0]["cages"])
    # SPC/E water at 1 g/cm^3 is 33.4 waters/nm^3 (32.5 here, stretched 1.4 % in x and y)
    assert np.mean(profile.water_density[liquid]) == pytest.approx(32.5, abs=1.5)

    frame = trajectory.frames[0]
    enclathrated = {g for cage in results[0]["cages"] for g in cage["guest_indices"]}
    assert (profile.waters.sum(), profile.f4_waters.sum()) == (len(frame["waters"]), results[0]["f3f4"]["f4_valid"])
    assert (profile.cages.sum(), profile.guests.sum()) == (len(results[0]["cages"]), len(frame["guests"]))
    assert profile.enclathrated.sum() == len(enclathrated)


@needs_liquid
def test_average_profile_and_table(slab, tmp_path):
    trajectory, results = slab
    profiles = [axis_profile(result, frame, "z", bins=22) for result, frame in zip(results, trajectory.frames)]
    mean = average_profile(profiles)
    np.testing.assert_allclose(mean.cages, np.mean([p.cages for p in profiles], axis=0))
    weights = np.array([p.f4_waters for p in profiles])
    values = np.array([p.f4_mean for p in profiles])
    np.testing.assert_allclose(mean.f4_mean, (weights * values).sum(axis=0) / weights.sum(axis=0))

    path = tmp_path / "profile.csv"
    write_profiles(path, [(k, t, p) for k, (t, p) in enumerate(zip(trajectory.times_ps, profiles))], mean)
    with open(path, encoding="utf-8") as handle:
        rows = list(csv.DictReader(handle))
    assert list(rows[0]) == ["frame", "time_ps", *PROFILE_COLUMNS]
    assert [row["frame"] for row in rows] == [str(k) for k in range(3) for _ in range(22)] + ["mean"] * 22
    assert [int(row["cages"]) for row in rows[22:44]] == profiles[1].cages.tolist()
    assert float(rows[66 + 5]["f4_mean"]) == pytest.approx(mean.f4_mean[5], rel=1e-5)


@pytest.mark.parametrize("axis", ["x", "y", "z"])
def test_cage_centres_are_wrapped_into_the_box(axis):
    # shifted so that cages straddle the box edge and report centres outside the box
    built = hf.build_frame("sI", (2, 2, 3), seed=2, shift=(0.47, 0.53, 0.41), guests="all")
    result = _zel_cpp.analyze(built.frame, {})
    index = "xyz".index(axis)
    centres = np.array([cage["center"] for cage in result["cages"]])
    assert np.any((centres[:, index] < 0) | (centres[:, index] >= built.box_lengths[index]))
    profile = axis_profile(result, built.frame, axis, bins=8)
    # the crystal's cage sites, binned directly, give the same counts
    sites = np.floor(built.cage_centres[:, index] / built.box_lengths[index] * 8).astype(int)
    np.testing.assert_array_equal(profile.cages, np.bincount(sites, minlength=8))
    np.testing.assert_array_equal(profile.enclathrated, profile.guests)
    assert np.all(profile.f4_mean > 0.85)


def test_open_axis_spans_the_waters():
    built = hf.build_frame("sI", (2, 2, 2), seed=3, periodic=False)
    result = _zel_cpp.analyze(built.frame, {})
    profile = axis_profile(result, built.frame, "z", bins=5)
    oxygens = built.frame["positions"][[w["oxygen"] for w in built.frame["waters"]], 2]
    np.testing.assert_allclose(profile.edges[[0, -1]], [oxygens.min(), oxygens.max()])
    assert profile.waters.sum() == len(oxygens)
    assert profile.cages.sum() == len(result["cages"])


@pytest.mark.parametrize("axis,bins,message", [("w", 4, "axis must be x, y or z"), ("z", 0, "bins must be"),
                                               ("z", 2.5, "bins must be")])
def test_bad_arguments(axis, bins, message):
    built = hf.build_frame("sI", (1, 1, 1))
    result = _zel_cpp.analyze(built.frame, {"cage_enabled": False})
    with pytest.raises(ValueError, match=message):
        axis_profile(result, built.frame, axis, bins)
