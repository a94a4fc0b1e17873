"""The cell and the minimum image Python measures with are the core's (zelcore._native).

The distances Python computes (guest centres, the hydrogen checks of the
readers, the cutoff warnings) must be those the core bonds by. On a real
TIP4P/Ice frame, described by its own box and by cells of the same lattice
that are strongly skewed (where rounding the fractional coordinates is not the
shortest image), the pairs Python finds within the cutoff are the core's edges.
"""

from __future__ import annotations

import subprocess
import sys
import threading

import numpy as np
import pytest

import _zel_cpp
from support import md_trajectories as md
from zelcore import _native
from zelcore._cages import cell_matrix, minimum_image, native_box
from zelcore.readers._topology import hydrogen_pairs, stretched_hydrogen

RUN = "tip4pice_300K"
needs_run = pytest.mark.skipif(not md.available(RUN), reason="needs MDAnalysis and tests/data/md")
OO = {"bond_mode": "oo", "oo_cutoff_nm": 0.35, "cage_enabled": False, "compute_f3": False, "compute_f4": False}


def real_frame() -> dict:
    """Frame 0 of the TIP4P/Ice run: 2,907 waters and 171 methane in an orthorhombic box."""
    return dict(md.frame(RUN, 0).frame)


# The same lattice as the box (L0, L1, L2), described by other cell vectors.
SHEARED = [[1, 0, 0], [6, 1, 0], [-4, 5, 1]]       # cell widths down to 0.3 nm: rounding misses most bonds
FLATTENED = [[1, 0, 0], [12, 1, 0], [-10, 11, 1]]  # widths down to 0.1 nm: it misses hydrogens too


def described(frame: dict, cell: str) -> dict:
    """The frame with its cell given another way (or taken away, or open along z)."""
    lengths = np.asarray(frame["box"], dtype=np.float64)
    out = {key: value for key, value in frame.items() if key != "box"}
    if cell == "box":
        out["box"] = lengths
    elif cell == "matrix":
        out["box"] = np.diag(lengths)
    elif cell in ("sheared", "flattened"):
        out["box_vectors"] = np.array(SHEARED if cell == "sheared" else FLATTENED, dtype=np.float64) * lengths
    elif cell == "open z":
        out["box"] = [lengths[0], lengths[1], 0.0]
    else:
        assert cell == "none"
    return out


def rounded_image(delta: np.ndarray, cell: np.ndarray) -> np.ndarray:
    """The image of rounding the fractional coordinates in the given cell vectors."""
    return delta - np.round(delta @ np.linalg.inv(cell)) @ cell


def sampled_waters(frame: dict, count: int = 700) -> dict:
    """`count` of the frame's waters (a fixed sample), so that every pair among them can be measured."""
    chosen = np.sort(np.random.default_rng(11).choice(len(frame["waters"]), size=count, replace=False))
    return {**frame, "waters": [frame["waters"][k] for k in chosen], "guests": []}


@needs_run
@pytest.mark.parametrize("cell", ["box", "matrix", "sheared", "flattened", "open z", "none"])
def test_pairs_within_the_cutoff_in_python_are_the_core_edges(cell):
    frame = sampled_waters(described(real_frame(), cell))
    oxygens = np.array([water["oxygen"] for water in frame["waters"]])
    first, second = np.triu_indices(len(oxygens), k=1)
    positions = np.asarray(frame["positions"])
    delta = minimum_image(positions[oxygens[second]] - positions[oxygens[first]], frame)
    close = np.einsum("ij,ij->i", delta, delta) <= OO["oo_cutoff_nm"] ** 2
    found = sorted(zip(oxygens[first[close]].tolist(), oxygens[second[close]].tolist()))
    edges = _zel_cpp.analyze(frame, OO)["edges"]
    assert len(edges) > 100
    assert found == [tuple(edge) for edge in edges]


@needs_run
@pytest.mark.parametrize("cell", ["sheared", "flattened"])
def test_in_a_skewed_cell_rounding_misses_bonds_the_shortest_image_keeps(cell):
    """The bonds of the box, measured in a cell of the same lattice: the rounded image of most is longer
    than the cutoff, the minimum image is the box's own image."""
    frame = real_frame()
    skewed = described(frame, cell)
    edges = np.array(_zel_cpp.analyze(frame, OO)["edges"])
    assert _zel_cpp.analyze(skewed, OO)["edges"] == [tuple(edge) for edge in edges.tolist()]
    positions = np.asarray(frame["positions"])
    delta = positions[edges[:, 1]] - positions[edges[:, 0]]
    in_box = minimum_image(delta, frame)
    np.testing.assert_allclose(minimum_image(delta, skewed), in_box, atol=1e-9)
    rounded = rounded_image(delta, skewed["box_vectors"])
    assert np.mean(np.linalg.norm(rounded, axis=1) > OO["oo_cutoff_nm"]) > 0.5


@needs_run
@pytest.mark.parametrize("cell", ["box", "sheared", "flattened"])
def test_no_hydrogen_of_a_real_frame_is_taken_for_stretched(cell):
    frame = described(real_frame(), cell)
    pairs = hydrogen_pairs(frame["waters"])
    positions = np.asarray(frame["positions"])
    assert stretched_hydrogen(positions, frame, pairs, str) is None
    if cell == "flattened":  # the rounded images put most hydrogens far from their oxygen
        rounded = rounded_image(positions[pairs[:, 1]] - positions[pairs[:, 0]], frame["box_vectors"])
        assert np.mean(np.linalg.norm(rounded, axis=1) > 0.13) > 0.5


# A cell of no special shape: every displacement below is a lattice vector away from its image.
OBLIQUE = np.array([[2.0, 0.0, 0.0], [5.7, 1.9, 0.0], [-3.1, 2.2, 1.8]])


@pytest.mark.parametrize("box, vectors", [
    (None, OBLIQUE),
    ([1.0, 2.0, 3.0], None),
    ([1.0, 0.0, np.inf], None),                 # only x periodic
    ([1.2, 1.5, 1.8, 75.0, 100.0, 110.0], None),
    (None, [[2.0, 0.0, 0.0], [1.0, 1.7320508075688772, 0.0], [0.0, 0.0, 2.5]]),  # hexagonal
])
def test_the_minimum_image_is_the_shortest_lattice_image(box, vectors):
    cell = _native.parse_box(box, vectors)
    matrix, periodic = cell.matrix, cell.periodic
    delta = np.random.default_rng(5).uniform(-6.0, 6.0, size=(3000, 3))
    image = minimum_image(delta, {"box": box, "box_vectors": vectors})
    # Moved by whole cell vectors, along periodic axes only.
    lattice = matrix[periodic]
    shifts = np.linalg.lstsq(lattice.T, (delta - image).T, rcond=None)[0].T
    np.testing.assert_allclose(shifts, np.round(shifts), atol=1e-8)
    if not cell.triclinic:
        np.testing.assert_array_equal(image[:, ~periodic], delta[:, ~periodic])
    # No image one or two steps away along any combination of the periodic vectors is shorter.
    steps = np.array(np.meshgrid(*[[-2, -1, 0, 1, 2] if p else [0] for p in periodic])).reshape(3, -1).T
    others = image[:, None, :] + (steps @ matrix)[None, :, :]
    shortest = np.einsum("ijk,ijk->ij", others, others).min(axis=1)
    assert np.all(np.einsum("ij,ij->i", image, image) <= shortest * (1 + 1e-12))


@pytest.mark.parametrize("box, box_vectors, triclinic, periodic, matrix", [
    ([1.0, 2.0, 3.0], None, False, [True] * 3, np.diag([1.0, 2.0, 3.0])),
    ([1.0, -2.0, np.nan, 7.0], None, False, [True, False, False], np.diag([1.0, 0.0, 0.0])),
    ([1.0, 2.0, 3.0, 90.0, 90.0, 90.0], None, False, [True] * 3, np.diag([1.0, 2.0, 3.0])),
    ([1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], None, False, [True] * 3, np.diag([1.0, 2.0, 3.0])),
    (np.diag([1.0, 0.0, 3.0]), None, False, [True, False, True], np.diag([1.0, 0.0, 3.0])),
    (None, OBLIQUE, True, [True] * 3, OBLIQUE),
    (OBLIQUE.tolist(), None, True, [True] * 3, OBLIQUE),
    ([2.0, 2.0, 3.0, 90, 90, 120], None, True, [True] * 3,
     [[2.0, 0.0, 0.0], [-1.0, np.sqrt(3.0), 0.0], [0.0, 0.0, 3.0]]),
])
def test_a_box_reads_as_the_core_reads_it(box, box_vectors, triclinic, periodic, matrix):
    cell = _native.parse_box(box, box_vectors)
    assert cell.triclinic is triclinic
    assert cell.periodic.tolist() == periodic
    np.testing.assert_allclose(cell.matrix, matrix, atol=1e-12)
    got, flags = cell_matrix({"box": box, "box_vectors": box_vectors})
    np.testing.assert_array_equal(got, cell.matrix)
    np.testing.assert_array_equal(flags, cell.periodic)


def test_without_a_cell_there_is_no_box_and_nothing_moves():
    assert _native.parse_box() is None and native_box({"box": None}) is None
    assert cell_matrix({})[0] is None
    delta = np.array([[5.0, -7.0, 9.0]])
    np.testing.assert_array_equal(minimum_image(delta, {}), delta)


@pytest.mark.parametrize("box, box_vectors", [
    ([1.0, 2.0, 3.0, 0.1, 0, 0, 0, 0, 0], None),                       # 9 values, not lengths and zeros
    ([1.0, 1.0, 1.0], np.eye(3)),                                       # both given
    (None, [[1.0, 0, 0], [2.0, 0, 0], [0, 0, 1.0]]),                   # no volume
    (None, [[1.0, 0, 0], [0.5, np.inf, 0], [0, 0, 1.0]]),              # not finite
    ([0.5, 0.5, 0.5, 120.0, 120.0, 120.0], None),                       # coplanar up to rounding
    (None, [[3.0, 0, 0], [0, 3.0, 0], [3.0, 3.0, 1e-6]]),              # nearly coplanar
    ([1.0, 1.0, 1.0, 60, 60, 170], None),                               # angles that close no cell
    ([1.0, 0.0, 1.0, 60, 60, 60], None),                                # a length of 0 with angles
    ([1.0, 2.0], None),                                                 # too few lengths
    (None, np.eye(2)),
    ("1 2 3", None),
])
def test_a_box_the_core_refuses_is_refused_with_its_message(box, box_vectors):
    frame = {"positions": np.zeros((1, 3)), "waters": [{"oxygen": 0}], "box": box, "box_vectors": box_vectors}
    with pytest.raises(ValueError) as refused:
        _zel_cpp.analyze(frame, {})
    for read in (lambda: _native.parse_box(box, box_vectors), lambda: cell_matrix(frame),
                 lambda: minimum_image(np.zeros((1, 3)), frame)):
        with pytest.raises(ValueError) as caught:
            read()
        assert str(caught.value) == str(refused.value)


@pytest.mark.parametrize("vectors", [
    [[0.9, 0.1, 0.2], [-1.4, 2.2, 0.0]],
    np.array([[1, 2, 3], [-4, 5, 6]], dtype=np.int32),
    np.asfortranarray(np.arange(12.0).reshape(4, 3) / 3),
    np.arange(24.0).reshape(4, 6)[:, ::2],  # not contiguous
    np.zeros((0, 3)),
])
def test_any_array_of_rows_is_taken_and_left_as_it_was(vectors):
    box = _native.parse_box(None, OBLIQUE)
    before = np.array(vectors, copy=True)
    got = _native.minimum_image(box, vectors)
    assert got.dtype == np.float64 and got.shape == np.shape(vectors) and got.flags.c_contiguous
    np.testing.assert_array_equal(np.asarray(vectors), before)
    expected = [_native.minimum_image(box, [row]) for row in np.asarray(vectors, dtype=np.float64)]
    np.testing.assert_array_equal(got, np.reshape(expected, (-1, 3)))


@pytest.mark.parametrize("vectors", [np.zeros(3), np.zeros((2, 2)), np.zeros((2, 3, 1)), [[1.0, "x", 2.0]]])
def test_anything_but_rows_of_three_is_refused(vectors):
    with pytest.raises(ValueError, match=r"^vectors must have shape \(M, 3\)$"):
        _native.minimum_image(_native.parse_box([1.0, 1.0, 1.0]), vectors)


def test_threads_measuring_at_once_get_what_one_alone_gets():
    """Large arrays are measured without the interpreter lock."""
    box = _native.parse_box(None, OBLIQUE)
    arrays = [np.random.default_rng(seed).uniform(-9, 9, size=(60_000, 3)) for seed in range(6)]
    alone = [_native.minimum_image(box, array) for array in arrays]
    together: list[np.ndarray | None] = [None] * len(arrays)

    def measure(k: int) -> None:
        together[k] = _native.minimum_image(box, arrays[k])

    threads = [threading.Thread(target=measure, args=(k,)) for k in range(len(arrays))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for one, other in zip(alone, together):
        np.testing.assert_array_equal(one, other)


def test_the_stubs_of_the_native_module_are_its_functions_and_records(tmp_path):
    pytest.importorskip("mypy")
    # A pybind11 class has its own metaclass and an __init__ that refuses; neither is for type checkers.
    classes = [name for name, value in vars(_native).items()
               if isinstance(value, type) and type(value).__name__ == "pybind11_type"]
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("".join(f"zelcore\\._native\\.{name}(\\.__init__)?\n" for name in classes))
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "zelcore._native", "--allowlist",
                               str(allowlist)], capture_output=True, text=True)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
