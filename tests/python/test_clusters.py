"""Cage clusters on real frames: a perfect crystal, sI slabs beside liquid water, liquid water."""

from __future__ import annotations

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from support import interface_frames as itf
from zelcore.analyses.clusters import find_clusters

needs_liquid = pytest.mark.skipif(not itf.liquid_available(), reason="the liquid water comes from MDAnalysisTests")


@pytest.mark.parametrize(
    "reps,options,clusters,cages,waters,composition",
    [
        # every cage of the crystal shares faces with its neighbours
        ((2, 2, 2), {}, 1, 64, 368, {"512": 16, "51262": 48}),
        # in sI every face of a 5^12 cage is shared with a 5^12 6^2 cage: alone they are 16 islands
        ((2, 2, 2), {"cage_report_types": "512"}, 16, 1, 20, {"512": 1}),
        ((3, 3, 3), {}, 1, 216, 1242, {"512": 54, "51262": 162}),
    ],
)
def test_crystal_clusters(reps, options, clusters, cages, waters, composition):
    built = hf.build_frame("sI", reps, seed=1, shift=(0.31, 0.52, 0.77), guests="all")
    result = _zel_cpp.analyze(built.frame, options)
    found = find_clusters(result)
    assert found.count == clusters
    assert found.largest_cages == cages
    assert found.largest_waters == waters
    assert found.largest_composition == composition
    assert np.all(found.cluster_cages == cages)
    np.testing.assert_array_equal(np.bincount(found.cage_cluster), found.cluster_cages)
    # each water carries the best (smallest) id of the clusters holding it
    best: dict[int, int] = {}
    for cage, cluster in zip(result["cages"], found.cage_cluster.tolist()):
        for water in cage["waters"]:
            best[water] = min(best.get(water, cluster), cluster)
    expected = [best.get(water["oxygen"], -1) for water in built.frame["waters"]]
    np.testing.assert_array_equal(found.water_cluster, expected)
    assert len(best) == waters * clusters


@pytest.fixture(scope="module")
def slab():
    trajectory = itf.slab_trajectory((("hydrate", 2), ("liquid", 2.0), ("hydrate", 3), ("liquid", 1.5)), seed=3)
    frame = trajectory.frames[0]
    return trajectory, frame, _zel_cpp.analyze(frame, {})


@needs_liquid
def test_slab_has_one_cluster_per_hydrate_layer(slab):
    trajectory, frame, result = slab
    found = find_clusters(result)
    hydrate_layers = [(low, high) for kind, low, high in trajectory.layers if kind == "hydrate"]
    assert found.count == len(hydrate_layers) == 2
    z = np.array([cage["center"][2] for cage in result["cages"]]) % trajectory.box[2]
    for cluster in range(found.count):
        centres = z[found.cage_cluster == cluster]
        inside = [np.all((centres > low) & (centres < high)) for low, high in hydrate_layers]
        assert sum(inside) == 1
    # the thicker layer (3 cells) is cluster 0
    thick_low, thick_high = hydrate_layers[1]
    assert np.all((z[found.cage_cluster == 0] > thick_low) & (z[found.cage_cluster == 0] < thick_high))
    assert found.cluster_cages[0] > found.cluster_cages[1]
    # liquid waters belong to no cluster
    oxygens_z = frame["positions"][[w["oxygen"] for w in frame["waters"]], 2]
    liquid = np.zeros(len(oxygens_z), dtype=bool)
    for kind, low, high in trajectory.layers:
        if kind == "liquid":
            liquid |= (oxygens_z > low + 0.3) & (oxygens_z < high - 0.3)
    assert liquid.sum() > 500
    assert np.all(found.water_cluster[liquid] == -1)


@needs_liquid
@pytest.mark.parametrize("index", [0, 5, 10])
def test_liquid_water_has_no_cluster(index):
    frame = itf.liquid_frame(index)
    result = _zel_cpp.analyze(frame, {})
    assert len(result["rings"]) > 500  # a real hydrogen-bond network, with rings but no cages
    found = find_clusters(result)
    assert (found.count, found.largest_cages, found.largest_waters) == (0, 0, 0)
    assert found.summary() == {"clusters": 0, "largest_cluster_cages": 0, "largest_cluster_waters": 0,
                               "largest_cluster_composition": {}}
    assert np.all(found.water_cluster == -1) and len(found.water_cluster) == 1500
