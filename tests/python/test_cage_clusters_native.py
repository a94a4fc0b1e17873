"""The native cage clusters against the sparse-matrix formulation they replace.

The reference below is the earlier `find_clusters`: the cage-by-ring incidence
M, the cages sharing a face as the non-zeros of M @ M.T, and scipy's connected
components, then the same ranking (most cages, most waters, earliest cage).
Both must agree entry by entry on real frames: the MD runs of tests/data/md
(melting slabs give many small clusters and ties in size) and perfect crystals.
"""

from __future__ import annotations

from collections import Counter

import numpy as np
import pytest
from scipy.sparse import coo_matrix, csr_matrix  # type: ignore[import-untyped]
from scipy.sparse.csgraph import connected_components  # type: ignore[import-untyped]

import _zel_cpp
from support import hydrate_frames as hf
from support import md_trajectories as md
from zelcore import Result, _native
from zelcore._cages import cage_arrays, ring_count, water_oxygens, water_positions
from zelcore.analyses.clusters import CageClusters, find_clusters


def sparse_clusters(result) -> CageClusters:
    cages = cage_arrays(result)
    oxygens = water_oxygens(result)
    faces = csr_matrix((np.ones(len(cages.rings.values), dtype=np.int32), cages.rings.values, cages.rings.offsets),
                       shape=(cages.count, ring_count(result)))
    _, component = connected_components(faces @ faces.T, directed=False)
    water_rows = cages.waters.row_of_value()
    water_cols = water_positions(cages.waters.values, oxygens)
    components = int(component.max()) + 1
    members = coo_matrix((np.ones(len(water_cols), dtype=np.int32), (component[water_rows], water_cols)),
                         shape=(components, len(oxygens))).tocsr()
    waters_per_component = np.diff(members.indptr)
    cages_per_component = np.bincount(component, minlength=components)
    first_cage = np.full(components, cages.count, dtype=np.int64)
    np.minimum.at(first_cage, component, np.arange(cages.count))
    order = np.lexsort((first_cage, -waters_per_component, -cages_per_component))
    rank = np.empty(components, dtype=np.int64)
    rank[order] = np.arange(components)
    cage_cluster = rank[component]
    water_cluster = np.full(len(oxygens), components, dtype=np.int64)
    np.minimum.at(water_cluster, water_cols, cage_cluster[water_rows])
    water_cluster[water_cluster == components] = -1
    composition = Counter(cages.types[i] for i in np.flatnonzero(cage_cluster == 0))
    return CageClusters(cage_cluster, cages_per_component[order], waters_per_component[order], water_cluster,
                        dict(sorted(composition.items())))


def assert_same(found: CageClusters, expected: CageClusters) -> None:
    for name in ("cage_cluster", "cluster_cages", "cluster_waters", "water_cluster"):
        got, want = getattr(found, name), getattr(expected, name)
        assert got.dtype == np.int64, name
        np.testing.assert_array_equal(got, want, err_msg=name)
    assert found.largest_composition == expected.largest_composition


def md_options(name: str) -> dict:
    # mW has no hydrogens: its graph is the O-O one.
    return {"bond_mode": "oo"} if md.RUNS[name].hydrogens_per_water == 0 else {}


MD_CASES = [
    # the whole slab, one cluster of a few hundred cages
    ("mw_grow_270K", -1, {}),
    ("tip4pice_300K", 0, {}),
    # the melting slab: a few small clusters, several of one cage, ranked by their waters
    ("mw_melt_320K", 40, {}),
    ("mw_melt_320K", 50, {}),
    ("mw_grow_270K", 50, {}),
    # only the 5^12 cages: a face-sharing pair among many single cages of 20 waters, ranked by the
    # earliest cage
    ("mw_melt_320K", 30, {"cage_report_types": "512"}),
    ("mw_grow_270K", 0, {"cage_report_types": "512"}),
    ("tip4pice_300K", -1, {"cage_report_types": "512"}),
]


@pytest.mark.skipif(not md.available(), reason="needs MDAnalysis and tests/data/md")
@pytest.mark.parametrize("arrays", [False, True], ids=["dict", "arrays"])
@pytest.mark.parametrize(("name", "index", "options"), MD_CASES, ids=[f"{n}[{i}]{o}" for n, i, o in MD_CASES])
def test_native_clusters_match_the_sparse_formulation_on_md_frames(name, index, options, arrays):
    frame = md.frame(name, index).frame
    options = {**md_options(name), **options}
    result = Result(_native.analyze(frame, options)) if arrays else _zel_cpp.analyze(frame, options)
    expected = sparse_clusters(result)
    assert expected.count >= 1
    assert_same(find_clusters(result), expected)


CRYSTAL_CASES = [
    ("sI", (2, 2, 2), {}),
    ("sI", (2, 2, 2), {"cage_report_types": "512"}),
    ("sII", (1, 1, 1), {"cage_report_types": "512"}),
    ("sH", (2, 2, 1), {}),
    ("sH", (2, 2, 1), {"cage_report_types": "435663"}),
]


@pytest.mark.parametrize(("structure", "reps", "options"), CRYSTAL_CASES,
                         ids=[f"{s}{r}{o}" for s, r, o in CRYSTAL_CASES])
def test_native_clusters_match_the_sparse_formulation_on_crystals(structure, reps, options):
    built = hf.build_frame(structure, reps, seed=2, shift=(0.21, 0.43, 0.65), guests="all")
    result = _zel_cpp.analyze(built.frame, options)
    assert result["cages"]
    assert_same(find_clusters(result), sparse_clusters(result))


# Three cages over rings 0..4: cages 0 and 2 share ring 3, cage 1 is alone; waters 0..5.
RING_OFFSETS = [0, 2, 3, 5]
RINGS = [0, 3, 1, 2, 3]
WATER_OFFSETS = [0, 3, 5, 8]
WATERS = [0, 1, 2, 2, 5, 1, 3, 4]


def test_cage_clusters_of_a_small_table():
    cage_cluster, cluster_cages, cluster_waters, water_cluster = _native.cage_clusters(
        RING_OFFSETS, RINGS, 5, WATER_OFFSETS, WATERS, 7)
    np.testing.assert_array_equal(cage_cluster, [0, 1, 0])
    np.testing.assert_array_equal(cluster_cages, [2, 1])
    np.testing.assert_array_equal(cluster_waters, [5, 2])
    # water 2 is in both clusters and takes the larger (id 0); water 6 is in none
    np.testing.assert_array_equal(water_cluster, [0, 0, 0, 0, 0, 1, -1])


@pytest.mark.parametrize(
    ("ring_offsets", "rings", "ring_total", "water_offsets", "waters", "water_total", "message"),
    [
        (RING_OFFSETS, RINGS, 3, WATER_OFFSETS, WATERS, 7, "ring index 3"),
        (RING_OFFSETS, RINGS, 5, WATER_OFFSETS, WATERS, 5, "water index 5"),
        (RING_OFFSETS, [0, 3, 1, 2, -1], 5, WATER_OFFSETS, WATERS, 7, "ring index -1"),
        ([0, 3, 2, 5], RINGS, 5, WATER_OFFSETS, WATERS, 7, "must not decrease"),
        ([0, 2, 3, 4], RINGS, 5, WATER_OFFSETS, WATERS, 7, "ring offsets"),
        (RING_OFFSETS, RINGS, 5, [0, 3, 8], WATERS, 7, "water offsets"),
        ([], [], 0, [], [], 0, "one entry per cage"),
    ],
)
def test_cage_clusters_refuses_malformed_tables(ring_offsets, rings, ring_total, water_offsets, waters, water_total,
                                                message):
    with pytest.raises(ValueError, match=message):
        _native.cage_clusters(ring_offsets, rings, ring_total, water_offsets, waters, water_total)
