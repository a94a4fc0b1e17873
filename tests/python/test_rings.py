"""Rings as analyze reports them: which rings, in which form and order."""

import math

import numpy as np
import pytest

import _zel_cpp


def pair_frame(ids, pair_edges):
    """Waters whose oxygens are the atoms `ids`, bonded by explicit pairs."""
    return {
        "positions": np.zeros((max(ids, default=0) + 1, 3)),
        "waters": [{"oxygen": i} for i in ids],
        "pair_edges": pair_edges,
    }


def rings(frame, **options):
    options = {"cage_enabled": False, "bond_mode": "pairs", **options}
    return _zel_cpp.analyze(frame, options)["rings"]


SQUARE = pair_frame([40, 10, 30, 20], [(10, 20), (20, 30), (30, 40), (40, 10)])
SQUARE_WITH_CHORD = pair_frame([40, 10, 30, 20], [(10, 20), (20, 30), (30, 40), (40, 10), (10, 30)])
HEXAGON = pair_frame([3, 8, 1, 7, 2, 9], [(3, 8), (8, 1), (1, 7), (7, 2), (2, 9), (9, 3)])
# Two pentagons through 1 and 4; 1-4 is a chord of the second.
PENTAGONS = pair_frame([1, 2, 3, 4, 5, 6, 7, 9],
                       [(1, 2), (2, 9), (9, 5), (5, 4), (4, 1), (1, 3), (3, 4), (4, 6), (6, 7), (7, 1)])


@pytest.mark.parametrize(
    "frame,options,expected",
    [
        (SQUARE, {"ring_sizes": [4]}, [[10, 20, 30, 40]]),
        (SQUARE_WITH_CHORD, {"ring_sizes": [4]}, []),
        (SQUARE_WITH_CHORD, {"ring_sizes": [4], "chordless": False}, [[10, 20, 30, 40]]),
        (SQUARE_WITH_CHORD, {"ring_sizes": [4], "chordless": 0}, [[10, 20, 30, 40]]),
        (HEXAGON, {"ring_sizes": [4, 5]}, []),
        (HEXAGON, {}, [[1, 7, 2, 9, 3, 8]]),
        (HEXAGON, {"ring_sizes": [6, 4, 6]}, [[1, 7, 2, 9, 3, 8]]),
        (PENTAGONS, {"ring_sizes": [5], "chordless": False}, [[1, 2, 9, 5, 4], [1, 3, 4, 6, 7]]),
        (PENTAGONS, {}, [[1, 4, 6, 7], [1, 2, 9, 5, 4]]),
        (pair_frame([1, 2, 3, 4, 5], [(1, 2), (2, 3), (2, 4), (4, 5)]), {}, []),
        (pair_frame([], []), {}, []),
    ],
)
def test_ring_nodes_in_canonical_form_and_order(frame, options, expected):
    assert [ring["nodes"] for ring in rings(frame, **options)] == expected


def test_ring_record_shape():
    (ring,) = rings(SQUARE)
    assert list(ring) == ["index", "size", "nodes", "edges"]
    assert ring["index"] == 0 and ring["size"] == 4
    assert ring["edges"] == [(10, 20), (10, 40), (20, 30), (30, 40)]
    assert all(type(edge) is tuple for edge in ring["edges"])


def test_rings_of_a_geometric_graph():
    # A planar hexagon of oxygens 0.28 nm apart next to a square, bonded by distance.
    hexagon = [[0.28 * math.cos(k * math.pi / 3), 0.28 * math.sin(k * math.pi / 3), 0] for k in range(6)]
    square = [[2 + x, y, 0] for x, y in [(0, 0), (0.28, 0), (0.28, 0.28), (0, 0.28)]]
    frame = {"positions": np.array(hexagon + square), "waters": [{"oxygen": k} for k in range(10)]}
    result = rings(frame, bond_mode="oo", oo_cutoff_nm=0.3)
    assert [(ring["index"], ring["nodes"]) for ring in result] == [(0, [6, 7, 8, 9]), (1, [0, 1, 2, 3, 4, 5])]
