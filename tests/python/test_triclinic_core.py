"""Triclinic cells in the core: the same crystal in any cell gives the same answer.

Invariance is the oracle. A frame written in a skewed but equivalent cell (the
same lattice, another basis; or rotated into the lower-triangular form) must
give the same edges, rings, cages, guests and F3/F4 as in its orthorhombic
box; a crystal built in its hexagonal or rhombic dodecahedron cell must give,
per copy, what the orthorhombic cell holding several copies gives.
"""

from __future__ import annotations

from collections import Counter

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from support import triclinic_frames as tf

RHOMBIC_DODECAHEDRON = [[2, 2, 0], [2, 0, 2], [0, 2, 2]]  # FCC cell of the cube side 4a, in cubic cells


def canonical(result: dict, atoms: int | None = None, guests: int | None = None):
    """Edges, rings, cages and F3/F4 keyed by water ids (folded modulo `atoms` for tiled frames)."""
    water = (lambda w: w) if atoms is None else (lambda w: w % atoms)
    guest = (lambda g: g) if guests is None else (lambda g: g % guests)
    edges = Counter(tuple(sorted((water(a), water(b)))) for a, b in result["edges"])
    rings = Counter(tuple(sorted(water(n) for n in ring["nodes"])) for ring in result["rings"])
    cages = Counter((cage["cage_type"], tuple(sorted(water(w) for w in cage["waters"])),
                     tuple(sorted(guest(g) for g in cage["guest_indices"]))) for cage in result["cages"])
    order = {}
    for entry in result["f3f4"]["per_water"]:
        order.setdefault(water(entry["oxygen"]), []).append((entry["f3"], entry["f4"]))
    return edges, rings, cages, order


def assert_same_order(ours: dict, theirs: dict) -> None:
    assert ours.keys() == theirs.keys()
    for key, values in ours.items():
        for (f3, f4) in values + theirs[key]:
            (g3, g4) = theirs[key][0]
            for a, b in ((f3, g3), (f4, g4)):
                assert (a is None) == (b is None)
                if a is not None:
                    assert a == pytest.approx(b, abs=1e-9), key


def assert_equivalent(ours: dict, theirs: dict, copies: int = 1, atoms: int | None = None,
                      guests: int | None = None) -> None:
    """`theirs` holds `copies` copies of the crystal `ours` holds once."""
    mine = canonical(ours)
    other = canonical(theirs, atoms, guests)
    for a, b in zip(mine[:3], other[:3]):
        assert Counter({key: copies * count for key, count in a.items()}) == b
    assert_same_order(mine[3], other[3])


OPTIONS = {"occupancy_mode": "auto"}


@pytest.fixture(scope="module")
def si_frame() -> dict:
    # Jittered, shifted so that cages straddle every face, a guest in every cage.
    return hf.build_frame("sI", (2, 2, 2), seed=5, jitter=0.01, shift=(0.31, 0.17, 0.53), guests="all").frame


@pytest.fixture(scope="module")
def si_result(si_frame) -> dict:
    return _zel_cpp.analyze(si_frame, OPTIONS)


@pytest.mark.parametrize("combination", [
    [[1, 0, 0], [1, 1, 0], [0, 0, 1]],     # b' = b + a: monoclinic
    [[1, 0, 0], [3, 1, 0], [0, 0, 1]],     # b' = b + 3a: strongly skewed
    [[1, 0, 0], [1, 1, 0], [-1, 1, 1]],    # every vector skewed, lower-triangular
    [[1, 0, 1], [0, 1, 0], [2, -1, 1]],    # neither reduced nor lower-triangular
])
@pytest.mark.parametrize("rotate", [False, True])
def test_the_same_lattice_in_a_skewed_cell_gives_the_same_answer(si_frame, si_result, combination, rotate):
    frame = tf.reexpressed(si_frame, combination)
    if rotate:
        frame = tf.lower_triangular(frame)
    result = _zel_cpp.analyze(frame, OPTIONS)
    assert_equivalent(si_result, result)
    assert Counter(c["cage_type"] for c in result["cages"]) == {"512": 16, "51262": 48}
    assert sum(len(c["guest_indices"]) for c in result["cages"]) == 64


def test_cell_dimensions_read_like_the_vectors(si_frame, si_result):
    # b' = b + a of a cube of side L: lengths L, L sqrt 2, L and gamma 45 degrees.
    side = float(si_frame["box"][0])
    frame = {k: v for k, v in si_frame.items() if k != "box"}
    frame["box"] = [side, side * np.sqrt(2.0), side, 90.0, 90.0, 45.0]
    result = _zel_cpp.analyze(frame, OPTIONS)
    assert_equivalent(si_result, result)
    vectors = {k: v for k, v in frame.items() if k != "box"}
    vectors["box_vectors"] = np.array([[side, 0, 0], [side, side, 0], [0, 0, side]], dtype=float)
    again = _zel_cpp.analyze(vectors, OPTIONS)
    assert canonical(again)[:3] == canonical(result)[:3]


def test_a_small_shear_keeps_rings_and_cages(si_frame, si_result):
    # Anisotropic pressure coupling leaves cells sheared by fractions of a degree.
    result = _zel_cpp.analyze(tf.sheared(si_frame, 0.1), OPTIONS)
    ours, theirs = canonical(result), canonical(si_result)
    assert ours[:3] == theirs[:3]
    assert result["f3f4"]["f4_mean"] == pytest.approx(si_result["f3f4"]["f4_mean"], abs=1e-3)


def test_rhombic_dodecahedron_cell_of_si_matches_its_cube():
    frame = tf.crystal_frame("sI", RHOMBIC_DODECAHEDRON, seed=2, jitter=0.005)
    side = 4 * tf.conventional_vectors("sI")[0, 0]
    cube = tf.tiled(frame, np.eye(3) * side)
    gromacs = tf.lower_triangular(frame)
    # GROMACS' rhombic dodecahedron (xy-hexagon) of side d.
    d = side / np.sqrt(2.0)
    expected = [[d, 0, 0], [d / 2, d * np.sqrt(3) / 2, 0], [d / 2, d * np.sqrt(3) / 6, d * np.sqrt(6) / 3]]
    np.testing.assert_allclose(gromacs["box_vectors"], expected, atol=1e-12)
    ours = _zel_cpp.analyze(gromacs, OPTIONS)
    theirs = _zel_cpp.analyze(cube, OPTIONS)
    assert Counter(c["cage_type"] for c in ours["cages"]) == {"512": 32, "51262": 96}
    assert_equivalent(ours, theirs, copies=4, atoms=len(frame["positions"]), guests=len(frame["guests"]))


# Hexagonal crystals: 2 x 2 hexagonal cells in the plane. Doubling one
# vector's partner (a, a + 2b) gives the rectangular cell of the same crystal,
# which holds two copies.
@pytest.mark.parametrize("structure, supercell, per_cell", [
    ("sH", [[2, 0, 0], [0, 2, 0], [0, 0, 2]], {"512": 3, "435663": 2, "51268": 1}),
    ("Ih", [[4, 0, 0], [0, 4, 0], [0, 0, 3]], {}),
])
def test_hexagonal_cells_match_the_crystal_and_the_rectangular_cell(structure, supercell, per_cell):
    frame = tf.crystal_frame(structure, supercell, seed=4, jitter=0.005)
    cells = round(abs(np.linalg.det(supercell)))
    vectors = frame["box_vectors"]
    rectangle = tf.tiled(frame, np.array([vectors[0], vectors[0] + 2 * vectors[1], vectors[2]]))
    assert "box" in rectangle  # orthorhombic: the trusted path
    # Ice has no cages: its search would only run into the state limits.
    options = OPTIONS if per_cell else {"cage_enabled": False}
    ours = _zel_cpp.analyze(frame, options)
    theirs = _zel_cpp.analyze(rectangle, options)
    assert Counter(c["cage_type"] for c in ours["cages"]) == {k: v * cells for k, v in per_cell.items()}
    assert_equivalent(ours, theirs, copies=2, atoms=len(frame["positions"]), guests=len(frame["guests"]))
    if structure == "Ih":
        # Ice Ih: every ring a chair or boat hexagon, two per water.
        assert Counter(r["size"] for r in ours["rings"]) == {6: 2 * len(frame["waters"])}
        assert ours["f3f4"]["f4_mean"] == pytest.approx(theirs["f3f4"]["f4_mean"], abs=1e-9)
    # The cell as dimensions [a, b, c, 90, 90, 120] reads the same.
    a, c = np.linalg.norm(vectors[0]), np.linalg.norm(vectors[2])
    dims = {k: v for k, v in frame.items() if k != "box_vectors"}
    dims["box"] = [a, a, c, 90.0, 90.0, 120.0]
    assert canonical(_zel_cpp.analyze(dims, options))[:3] == canonical(ours)[:3]


# ---------------------------------------------------------------------------
# how the frame gives its cell

PAIR = [[1.0, 0.05, 1.0], [1.0, 2.95, 1.0]]  # 0.1 nm apart across the y faces of a 3 nm cube


def pair_frame(**cell) -> dict:
    frame = {"positions": np.array(PAIR), "waters": [{"oxygen": 0}, {"oxygen": 1}]}
    frame.update(cell)
    return frame


def edges(**cell):
    return _zel_cpp.analyze(pair_frame(**cell))["edges"]


@pytest.mark.parametrize("cell, bonded", [
    ({"box_vectors": np.diag([3.0, 3.0, 3.0])}, True),
    ({"box_vectors": np.diag([3.0, 0.0, 3.0])}, False),            # diagonal: the lengths, y open
    ({"box_vectors": np.diag([3.0, np.nan, 3.0])}, False),
    ({"box": np.diag([3.0, 3.0, 3.0])}, True),                     # (3, 3) rows
    ({"box": [3.0, 3.0, 3.0, 0, 0, 0, 0, 0, 0]}, True),            # nine values, zeros after the lengths
    ({"box": None, "box_vectors": [[3, 0, 0], [0, 3, 0], [0, 0, 3]]}, True),
    ({"box_vectors": None, "box": [3.0, 3.0, 3.0]}, True),
    ({"box_vectors": [[3, 0, 0], [3, 3, 0], [0, 0, 3]]}, True),    # the cube's lattice: b - a brings them close
    ({"box_vectors": [[3, 0, 0], [1.5, 3, 0], [0, 0, 3]]}, False),  # the y image moves 1.5 nm along x
    ({"box_vectors": [[3, 0, 0], [0, 3, 0], [0, 0.5, 3]]}, True),
    ({"box_vectors": [[3, 0, 0], [0, 3.5, 0], [0, 0.5, 3]]}, False),
])
def test_cell_forms(cell, bonded):
    assert edges(**cell) == ([(0, 1)] if bonded else [])


def test_diagonal_vectors_give_the_orthorhombic_results_bit_for_bit(si_frame, si_result):
    frame = {k: v for k, v in si_frame.items() if k != "box"}
    frame["box_vectors"] = np.diag(np.asarray(si_frame["box"], dtype=float))
    assert _zel_cpp.analyze(frame, OPTIONS) == si_result


@pytest.mark.parametrize("cell, message", [
    ({"box": [3.0, 3.0, 3.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0]}, "frame.box of 9 values with nonzero entries after the "
     "first three is ambiguous (GROMACS order or a flattened matrix); give the cell as a (3, 3) array of rows a, b, c "
     "or as frame.box_vectors"),
    ({"box": [3.0] * 3, "box_vectors": np.diag([3.0] * 3)}, "frame.box and frame.box_vectors are both given; give "
     "one of them"),
    ({"box_vectors": [3.0, 3.0, 3.0]}, "frame.box_vectors must have shape (3, 3)"),
    ({"box_vectors": "abc"}, "frame.box_vectors must have shape (3, 3)"),
    ({"box_vectors": [[3, 0, 0], [1, np.inf, 0], [0, 0, 3]]}, "frame.box_vectors: triclinic cell vectors must be "
     "finite"),
    ({"box": [[3, 0, 0], [3, 1e-14, 0], [0, 0, 3]]}, "frame.box: triclinic cell vectors must span a finite volume "
     "greater than 1e-12 nm^3"),
    ({"box_vectors": [[3, 0, 0], [1, 0, 0], [0, 0, 0]]}, "frame.box_vectors: triclinic cell vectors must span a "
     "finite volume greater than 1e-12 nm^3"),
    ({"box": [3.0, 0.0, 3.0, 90.0, 90.0, 120.0]}, "frame.box: cell lengths must be positive and the angles strictly "
     "between 0 and 180 degrees, each smaller than the sum of the other two"),
    ({"box": [3.0, 3.0, 3.0, 30.0, 30.0, 90.0]}, "frame.box: cell lengths must be positive and the angles strictly "
     "between 0 and 180 degrees, each smaller than the sum of the other two"),
])
def test_cells_that_are_refused(cell, message):
    with pytest.raises(ValueError) as raised:
        _zel_cpp.analyze(pair_frame(**cell))
    assert str(raised.value) == message


def test_dimensions_follow_mdanalysis_triclinic_vectors():
    mdamath = pytest.importorskip("MDAnalysis.lib.mdamath")
    rng = np.random.default_rng(3)
    points = rng.uniform(0.0, 3.0, size=(60, 3))
    frame = {"positions": points, "waters": [{"oxygen": i} for i in range(60)]}
    for dimensions in ([2.5, 2.7, 3.1, 70.0, 80.0, 100.0], [3.0, 3.0, 3.0, 60.0, 60.0, 90.0],
                       [2.2, 2.4, 2.9, 90.0, 104.0, 90.0]):
        vectors = mdamath.triclinic_vectors(np.array(dimensions), dtype=np.float64)
        options = {"bond_mode": "oo", "oo_cutoff_nm": 0.8, "cage_enabled": False, "ring_sizes": [4]}
        by_dimensions = _zel_cpp.analyze(dict(frame, box=dimensions), options)
        by_vectors = _zel_cpp.analyze(dict(frame, box_vectors=vectors), options)
        assert by_dimensions["edges"] == by_vectors["edges"] and by_dimensions["edges"]


def test_oo_edges_match_brute_force_in_a_strongly_skewed_cell():
    # Every pair within the cutoff under the shortest image, and no other.
    vectors = np.array([[2.0, 0.0, 0.0], [5.7, 1.9, 0.0], [-3.1, 2.2, 1.8]])
    rng = np.random.default_rng(11)
    count, cutoff = 250, 0.4
    points = rng.uniform(-0.5, 1.5, size=(count, 3)) @ vectors
    frame = {"positions": points, "waters": [{"oxygen": i} for i in range(count)], "box_vectors": vectors}
    options = {"bond_mode": "oo", "oo_cutoff_nm": cutoff, "cage_enabled": False, "ring_sizes": [4]}
    found = _zel_cpp.analyze(frame, options)["edges"]
    # Brute force in the given (unreduced) basis: from the wrapped fractional
    # difference t, an image within the cutoff is n away with
    # |n_i - t_i| <= cutoff |dual_i|, so offsets up to `reach` cover them all.
    inverse = np.linalg.inv(vectors)
    reach = int(np.ceil(0.5 + cutoff * np.linalg.norm(inverse, axis=0).max()))
    offsets = np.stack(np.meshgrid(*[np.arange(-reach, reach + 1)] * 3, indexing="ij"), -1).reshape(-1, 3) @ vectors
    i, j = np.triu_indices(count, 1)
    fractional = (points[j] - points[i]) @ inverse
    wrapped = (fractional - np.round(fractional)) @ vectors
    shortest = np.full(len(i), np.inf)
    for offset in offsets:
        shortest = np.minimum(shortest, np.linalg.norm(wrapped - offset, axis=1))
    expected = sorted(zip(i[shortest <= cutoff].tolist(), j[shortest <= cutoff].tolist()))
    assert found == expected and len(expected) > count
