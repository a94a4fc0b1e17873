"""Profiles along an axis: sI slabs beside real liquid water, and crystals whose cages straddle the box edge."""

from __future__ import annotations

import csv

import numpy as np
import pytest

import _zel_cpp
import zelcore
from support import hydrate_frames as hf
from support import interface_frames as itf
from support import md_trajectories as md
from zelcore.analyses import structure
from zelcore.analyses.profiles import (
    CHILLPLUS_COLUMNS,
    PROFILE_COLUMNS,
    TABLE_CAGE_TYPES,
    TYPE_COLUMNS,
    average_profile,
    axis_profile,
    write_profiles,
)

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
    assert list(rows[0]) == ["frame", "time_ps", *PROFILE_COLUMNS, *TYPE_COLUMNS]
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


@pytest.fixture(scope="module")
def melting_frames():
    """Frames 0 and 6 (0 and 120 ps) of the mW slab melting at 320 K, analysed, with CHILL+ classes."""
    if not md.available("mw_melt_320K"):
        pytest.skip("needs MDAnalysis")
    found = []
    for item in md.iter_frames("mw_melt_320K", slice(0, 7, 6)):
        # one-site water: bonds by O-O distance, as the command chooses for it; the complete cage search
        found.append((item.frame, zelcore.analyze(item.frame, {"bond_mode": "oo"}), structure.chillplus(item.frame)))
    return found


def test_cage_types_and_chillplus_classes_per_bin(melting_frames):
    frame, result, labels = melting_frames[0]
    profile = axis_profile(result, frame, "z", bins=20, labels=labels)
    # every cage counted once, in the bin of its own type, and every water once in its class
    types = {name: sum(cage["cage_type"] == name for cage in result["cages"]) for name in profile.cage_types}
    assert sum(types.values()) == len(result["cages"]) > 150
    assert {name: int(counts.sum()) for name, counts in profile.cage_types.items()} == types
    np.testing.assert_array_equal(sum(profile.cage_types.values()), profile.cages)
    np.testing.assert_array_equal(profile.chillplus.sum(axis=0), profile.waters)
    np.testing.assert_array_equal(profile.chillplus.sum(axis=1), np.bincount(labels, minlength=6))
    in_cages = {w for cage in result["cages"] for w in cage["waters"]}
    assert profile.cage_waters.sum() == len(in_cages) and np.all(profile.cage_waters <= profile.waters)
    # the slab (its waters are the first 1188) is hydrate-like and caged; the liquid is neither
    oxygens = np.asarray(frame["positions"])[[w["oxygen"] for w in frame["waters"]], 2] % frame["box"][2]
    slab_bins = np.unique(np.floor(oxygens[:1188] / frame["box"][2] * 20).astype(int))
    inside, outside = np.zeros(20, dtype=bool), np.ones(20, dtype=bool)
    inside[slab_bins[1:-1]] = True
    outside[slab_bins] = False
    outside[[(slab_bins.min() - 1) % 20, (slab_bins.max() + 1) % 20]] = False  # the grown layer
    hydrate = profile.chillplus[4:].sum(axis=0) / profile.waters
    assert np.all(hydrate[inside] > 0.9) and np.all(hydrate[outside] < 0.15)
    assert np.all(profile.cage_waters[inside] / profile.waters[inside] > 0.9)


def test_table_columns_per_type_and_class_and_their_mean(melting_frames, tmp_path):
    profiles = [axis_profile(result, frame, "z", bins=10, labels=labels) for frame, result, labels in melting_frames]
    mean = average_profile(profiles)
    np.testing.assert_allclose(mean.chillplus, (profiles[0].chillplus + profiles[1].chillplus) / 2)
    np.testing.assert_allclose(mean.cage_types["51262"],
                               (profiles[0].cage_types["51262"] + profiles[1].cage_types["51262"]) / 2)
    path = tmp_path / "profile.csv"
    write_profiles(path, [(0, 0.0, profiles[0]), (6, 120.0, profiles[1])], mean)
    with open(path, encoding="utf-8") as handle:
        rows = list(csv.DictReader(handle))
    assert list(rows[0]) == ["frame", "time_ps", *PROFILE_COLUMNS, *TYPE_COLUMNS, *CHILLPLUS_COLUMNS]
    for row in rows:
        # types without a column of their own are in cages_other; classes add up to the waters
        named = sum(float(row[f"cages_{name}"]) for name in TABLE_CAGE_TYPES) + float(row["cages_other"])
        assert named == pytest.approx(float(row["cages"]))
        assert sum(float(row[column]) for column in CHILLPLUS_COLUMNS) == pytest.approx(float(row["waters"]))
    other = [name for name in profiles[0].cage_types if name not in TABLE_CAGE_TYPES]
    assert other and sum(int(row["cages_other"]) for row in rows[:10]) == sum(
        profiles[0].cage_types[name].sum() for name in other)


def test_labels_must_match_the_waters(melting_frames):
    frame, result, labels = melting_frames[0]
    with pytest.raises(ValueError, match="one CHILL\\+ class per water"):
        axis_profile(result, frame, "z", bins=4, labels=labels[:-1])
