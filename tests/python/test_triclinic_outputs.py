"""Triclinic cells in the Python outputs: cell reading, wrapping, profiles, viewer files, tables, warnings, plots.

A triclinic cell is checked against the same crystal described by another
cell of the same lattice (a sheared or rotated copy), and files are read back
by ASE and MDAnalysis. Boxes keep the bytes they had before triclinic cells.
"""

from __future__ import annotations

import hashlib
import io
import warnings

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from zelcore._cages import cell_matrix, guest_points, wrap_points
from zelcore.analyses.clusters import find_clusters
from zelcore.analyses.profiles import axis_profile, write_profiles
from zelcore.options import cutoff_messages
from zelcore.outputs.export import CageCenterWriter, atom_labels, write_cage_centers, write_extxyz, write_pdb
from zelcore.outputs.series import TableWriter, series_row, write_table

BOX = [1.2, 1.5, 1.8]
# A cell of no special shape, as MDAnalysis builds it from these dimensions (nm, degrees).
DIMENSIONS = [1.2, 1.5, 1.8, 75.0, 100.0, 110.0]


def oblique_cell() -> np.ndarray:
    """The cell of DIMENSIONS (checked against MDAnalysis below)."""
    return cell_matrix({"box": DIMENSIONS})[0]


def rotation() -> np.ndarray:
    """A proper rotation that leaves no cell vector along x."""
    q, _ = np.linalg.qr(np.array([[0.3, -0.8, 0.5], [0.9, 0.2, -0.1], [0.1, 0.6, 0.7]]))
    return q * np.sign(np.linalg.det(q))


def small(box=None, vectors=None):
    """Four waters, a CO2 across the box edge and a xenon, two cages sharing a face (one outside the box)."""
    positions = [[0.10, 0.20, 0.30], [1.15, 0.40, 1.70], [-0.05, 1.45, 0.90], [0.60, 0.75, 2.00],
                 [1.19, 0.70, 0.05], [0.02, 0.70, 1.78], [0.70, 0.10, 0.20]]
    frame = {"positions": np.array(positions), "waters": [{"oxygen": k} for k in range(4)],
             "guests": [{"atoms": [4, 5], "center_atom": None, "resname": "CO2", "resid": 7, "names": ["C1", "O1"]},
                        {"atoms": [6], "center_atom": 6, "resname": "Xe", "resid": 8}]}
    if box is not None:
        frame["box"] = box
    if vectors is not None:
        frame["box_vectors"] = np.asarray(vectors, dtype=np.float64)
    ring = {"nodes": [], "edges": []}
    result = {"core_version": "0", "effective_bond_mode": "oo", "graph_mode": "oo", "edges": [(0, 1), (1, 2)],
              "rings": [{"index": k, "size": size, **ring} for k, size in enumerate((5, 6, 5))],
              "cages": [{"object_id": "a", "cage_type": "512", "type": "512", "ring_indices": [0, 2],
                         "waters": [0, 1, 2], "center": [-0.3, 1.6, 0.9], "guest_indices": [0], "guest_ids": [],
                         "isomer": None},
                        {"object_id": "b", "cage_type": "51262", "type": "51262", "ring_indices": [0, 1],
                         "waters": [2, 3], "center": [0.55, 0.4, 1.95], "guest_indices": [], "guest_ids": [],
                         "isomer": "x"}],
              "occupancy_evaluated": True,
              "f3f4": {"per_water": [{"water_index": k, "oxygen": k, "f3": 0.1, "f4": f}
                                     for k, f in enumerate([0.7, None, -0.2, 0.05])],
                       "f3_mean": 0.1, "f4_mean": 0.18, "f3_valid": 4, "f4_valid": 3},
              "warnings": []}
    return frame, result


def outputs(frame, result, folder):
    """Every file the outputs write for one frame, as text."""
    out = {}
    s = io.StringIO()
    write_extxyz(s, result, frame, frame_number=3, time_ps=1.5)
    out["extxyz"] = s.getvalue()
    s = io.StringIO()
    write_pdb(s, result, frame)
    out["pdb"] = s.getvalue()
    s = io.StringIO()
    write_cage_centers(s, result, frame, frame_number=3)
    out["centres"] = s.getvalue()
    with CageCenterWriter(folder / "c.xyz", folder / "c.pdb") as writer:
        writer.add(result, frame, frame_number=0)
        writer.add(result, frame, frame_number=1)
    out["centres_xyz"] = (folder / "c.xyz").read_text()
    out["centres_pdb"] = (folder / "c.pdb").read_text()
    write_profiles(folder / "p.csv", [(0, 0.0, axis_profile(result, frame, axis, 4)) for axis in "xyz"])
    out["profiles"] = (folder / "p.csv").read_text()
    write_table([series_row(0, 0.0, frame, result)], folder / "t.csv")
    out["table"] = (folder / "t.csv").read_text()
    return out


def digest(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()[:16]


# sha256 prefixes of the files written for `small` by the code before triclinic cells; the tables have the
# cage_search_complete column appended since (without it they are 7ef8144e96c6ed9a and d7db6eb86c6860bf),
# the profiles the per-type columns (their first 12 columns: PROFILE_BEFORE)
BEFORE = {
    "box": {"extxyz": "3150880218278a62", "pdb": "97fcfe7923d7292a", "centres": "2f27a3bcc8f35e5b",
            "centres_xyz": "c344b50ffad5a6f1", "centres_pdb": "75ddd78aee0a1186", "profiles": "035d6d8728a743cd",
            "table": "af8c54d353359281"},
    "open_y": {"extxyz": "ea5d88a011705524", "pdb": "8ba52c374bc797b6", "centres": "148b212530ae5dea",
               "centres_xyz": "4b0ee3a638f52bcc", "centres_pdb": "0201f47be4bc51ad", "profiles": "3249d2b2790391cf",
               "table": "e4c33ca209060c6f"},
}
PROFILE_BEFORE = {"box": "b8bc190064e963ad", "open_y": "ade76f8bb4c1002e"}


@pytest.mark.parametrize("name,box,vectors", [
    ("box", BOX, None),
    ("box", [*BOX, 90, 90, 90], None),
    ("box", [*BOX, 0, 0, 0, 0, 0, 0], None),
    ("box", None, np.diag(BOX)),
    ("box", np.diag(BOX), None),
    ("open_y", [1.2, 0.0, 1.8], None),
])
def test_boxes_write_the_same_bytes_as_before(name, box, vectors, tmp_path):
    frame, result = small(box, vectors)
    written = outputs(frame, result, tmp_path)
    assert {key: digest(text) for key, text in written.items()} == BEFORE[name]
    first = "".join(",".join(line.split(",")[:12]) + "\n" for line in written["profiles"].splitlines())
    assert digest(first) == PROFILE_BEFORE[name]


# ---------------------------------------------------------------- reading the cell


def test_dimensions_build_the_cell_mdanalysis_builds():
    mdamath = pytest.importorskip("MDAnalysis.lib.mdamath")
    cell, periodic = cell_matrix({"box": DIMENSIONS})
    expected = mdamath.triclinic_vectors(np.array(DIMENSIONS), dtype=np.float64)
    np.testing.assert_allclose(cell, expected, atol=1e-12)
    assert periodic.all()


@pytest.mark.parametrize("frame,cell,periodic", [
    ({}, None, [False] * 3),
    ({"box": [1.0, np.inf, -2.0]}, np.diag([1.0, 0, 0]), [True, False, False]),
    ({"box": [1.0, 2.0, 3.0, 0, 0, 0, 0, 0, 0]}, np.diag([1.0, 2.0, 3.0]), [True] * 3),
    ({"box_vectors": np.diag([1.0, 0.0, 3.0])}, np.diag([1.0, 0.0, 3.0]), [True, False, True]),
    ({"box": [[1.0, 0, 0], [0.5, 2.0, 0], [0, 0, 3.0]]}, [[1.0, 0, 0], [0.5, 2.0, 0], [0, 0, 3.0]], [True] * 3),
    ({"box": [1.0, 2.0, 3.0, 90, 90, 120], "box_vectors": None},
     [[1.0, 0, 0], [-1.0, np.sqrt(3.0), 0], [0, 0, 3.0]], [True] * 3),
])
def test_cell_matrix_reads_every_form(frame, cell, periodic):
    got, flags = cell_matrix(frame)
    if cell is None:
        assert got is None
    else:
        np.testing.assert_allclose(got, cell, atol=1e-12)
    assert flags.tolist() == periodic


@pytest.mark.parametrize("frame,message", [
    ({"box": [1.0, 2.0, 3.0, 0.1, 0, 0, 0, 0, 0]}, "as a (3, 3) array of rows a, b, c or as frame.box_vectors"),
    ({"box": [1.0, 1.0, 1.0], "box_vectors": np.eye(3)}, "give one of them"),
    ({"box_vectors": [[1.0, 0, 0], [2.0, 0, 0], [0, 0, 1.0]]}, "span a finite volume"),
    ({"box_vectors": [[1.0, 0, 0], [0.5, np.inf, 0], [0, 0, 1.0]]}, "must be finite"),
    ({"box_vectors": [[1.0, 0, 0], [0.5, 0, 0], [0, 0, 1.0]]}, "span a finite volume"),
    ({"box": [1.0, 1.0, 1.0, 60, 60, 170]}, "each smaller than the sum of the other two"),
    ({"box": [1.0, 0.0, 1.0, 60, 60, 60]}, "cell lengths must be positive"),
    ({"box_vectors": np.eye(2)}, "must have shape (3, 3)"),
])
def test_cell_matrix_refuses_what_is_not_a_cell(frame, message):
    """With the very message analyze gives for the frame."""
    with pytest.raises(ValueError) as refused:
        _zel_cpp.analyze({**frame, "positions": np.zeros((1, 3)), "waters": [{"oxygen": 0}]}, {})
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")) as caught:
        cell_matrix(frame)
    assert str(caught.value) == str(refused.value)


def test_wrapping_into_a_triclinic_cell_moves_points_by_whole_cell_vectors():
    cell = oblique_cell()
    points = np.random.default_rng(1).uniform(-5, 5, size=(200, 3))
    wrapped = wrap_points(points, {"box_vectors": cell})
    fractions = wrapped @ np.linalg.inv(cell)
    assert fractions.min() >= 0 and fractions.max() < 1
    shifts = (points - wrapped) @ np.linalg.inv(cell)
    np.testing.assert_allclose(shifts, np.round(shifts), atol=1e-9)


def test_a_guest_across_the_cell_edge_is_gathered_under_the_minimum_image():
    cell = oblique_cell()
    frame = {"box_vectors": cell, "positions": np.array([[0.02, 0.02, 0.02], [0.0, 0.0, 0.0]]),
             "guests": [{"atoms": [0, 1]}]}
    frame["positions"][1] = frame["positions"][0] - 0.04 + cell[0] + cell[2]  # the partner one image away
    np.testing.assert_allclose(guest_points(frame)[0], [0.0, 0.0, 0.0], atol=1e-12)


# ---------------------------------------------------------------- profiles


def random_frame(count=40, seed=3):
    """Waters, guests and cage centres scattered at random (no point on a bin edge)."""
    rng = np.random.default_rng(seed)
    frame, result = small(BOX)
    points = rng.uniform(-1.0, 3.0, size=(count, 3))
    frame["positions"] = points
    frame["waters"] = [{"oxygen": k} for k in range(count - 10)]
    frame["guests"] = [{"atoms": [k], "center_atom": k, "resname": "Xe", "resid": k} for k in range(count - 10, count)]
    per_water = [{"water_index": k, "oxygen": k, "f3": 0.0, "f4": float(rng.uniform(-1, 1))} for k in range(count - 10)]
    result["f3f4"]["per_water"] = per_water
    result["cages"] = [dict(result["cages"][k % 2], center=list(rng.uniform(-2, 3, size=3)), guest_indices=[k])
                       for k in range(6)]
    return frame, result


def same_lattice(frame, vectors):
    copy = {key: value for key, value in frame.items() if key != "box"}
    copy["box_vectors"] = np.asarray(vectors, dtype=np.float64)
    return copy


def profile_table(profile):
    return {name: getattr(profile, name) for name in ("edges", "f4_mean", "f4_waters", "waters", "water_density",
                                                      "cages", "guests", "enclathrated")}


# The box's lattice described by a tilted cell: c + a keeps the b and c slices, a + b the a and c slices.
SHEARS = {"c+a": [[1.2, 0, 0], [0, 1.5, 0], [1.2, 0, 1.8]], "a+b": [[1.2, 1.5, 0], [0, 1.5, 0], [0, 0, 1.8]]}


@pytest.mark.parametrize("shear,axis", [("c+a", "y"), ("c+a", "z"), ("a+b", "x"), ("a+b", "z")])
def test_a_sheared_cell_of_the_box_lattice_gives_the_box_profile(shear, axis):
    frame, result = random_frame()
    box = profile_table(axis_profile(result, frame, axis, 7))
    sheared = profile_table(axis_profile(result, same_lattice(frame, SHEARS[shear]), axis, 7))
    for name in box:
        np.testing.assert_allclose(sheared[name], box[name], rtol=1e-12, err_msg=name)


@pytest.mark.parametrize("axis", ["x", "y", "z"])
def test_a_rotated_triclinic_cell_keeps_its_profile(axis):
    frame, result = random_frame()
    cell = oblique_cell()
    turned = rotation()
    upright = axis_profile(result, same_lattice(frame, cell), axis, 6)
    rotated_frame = same_lattice(frame, cell @ turned.T)
    rotated_frame["positions"] = frame["positions"] @ turned.T
    rotated_result = {**result, "cages": [dict(cage, center=list(np.asarray(cage["center"]) @ turned.T))
                                          for cage in result["cages"]]}
    rotated = axis_profile(rotated_result, rotated_frame, axis, 6)
    for name, values in profile_table(upright).items():
        np.testing.assert_allclose(getattr(rotated, name), values, rtol=1e-9, err_msg=name)


@pytest.mark.parametrize("axis", ["x", "y", "z"])
def test_triclinic_bins_split_the_cell_volume_and_count_everything(axis):
    frame, result = random_frame()
    cell = oblique_cell()
    profile = axis_profile(result, same_lattice(frame, cell), axis, 5)
    index = "xyz".index(axis)
    others = [cell[k] for k in range(3) if k != index]
    height = abs(np.linalg.det(cell)) / np.linalg.norm(np.cross(*others))
    np.testing.assert_allclose(profile.edges, np.linspace(0, height, 6))
    bin_volume = abs(np.linalg.det(cell)) / 5
    np.testing.assert_allclose(profile.water_density * bin_volume, profile.waters)
    assert (profile.waters.sum(), profile.guests.sum(), profile.cages.sum()) == (30, 10, 6)
    # each bin holds the waters whose fractional coordinate along that vector falls in its fifth
    fractions = np.mod(frame["positions"][:30] @ np.linalg.inv(cell), 1.0)[:, index]
    assert profile.waters.tolist() == np.bincount((fractions * 5).astype(int), minlength=5).tolist()


# ---------------------------------------------------------------- viewer files


def triclinic_small(vectors):
    frame, result = small(None, vectors)
    return frame, result


def test_extended_xyz_lattice_reads_back_in_ase(tmp_path):
    ase_io = pytest.importorskip("ase.io")
    cell = oblique_cell() @ rotation().T
    frame, result = triclinic_small(cell)
    write_extxyz(tmp_path / "a.xyz", result, frame)
    atoms = ase_io.read(tmp_path / "a.xyz", format="extxyz")
    np.testing.assert_allclose(atoms.cell[:], cell * 10, atol=1e-4)
    assert atoms.pbc.all()
    np.testing.assert_allclose(atoms.positions, frame["positions"][[0, 1, 2, 3, 4, 5, 6]] * 10, atol=1e-4)
    assert atoms.arrays["cages"].tolist() == [1, 1, 2, 1, 1, 1, 0]


def test_cage_centres_lie_in_the_triclinic_cell_and_read_back_in_ase(tmp_path):
    ase_io = pytest.importorskip("ase.io")
    cell = oblique_cell()
    frame, result = triclinic_small(cell)
    with CageCenterWriter(tmp_path / "c.xyz", tmp_path / "c.pdb") as writer:
        writer.add(result, frame, frame_number=0)
    atoms = ase_io.read(tmp_path / "c.xyz", format="extxyz")
    np.testing.assert_allclose(atoms.cell[:], cell * 10, atol=1e-4)
    fractions = atoms.positions / 10 @ np.linalg.inv(cell)
    assert fractions.min() >= -1e-6 and fractions.max() < 1 + 1e-6
    # the same points as the reported centres, up to whole cell vectors
    shifts = (np.array([cage["center"] for cage in result["cages"]]) - atoms.positions / 10) @ np.linalg.inv(cell)
    np.testing.assert_allclose(shifts, np.round(shifts), atol=1e-4)


@pytest.mark.parametrize("turned", [False, True])
def test_pdb_cryst1_reads_back_in_mdanalysis_as_the_cell(turned, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.mdamath import triclinic_vectors

    cell = oblique_cell() @ (rotation().T if turned else np.eye(3))
    frame, result = triclinic_small(cell)
    write_pdb(tmp_path / "a.pdb", result, frame)
    with CageCenterWriter(tmp_path / "c.xyz", tmp_path / "c.pdb") as writer:
        writer.add(result, frame)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # MDAnalysis guesses masses and elements
        atoms = mda.Universe(str(tmp_path / "a.pdb"))
        centres = mda.Universe(str(tmp_path / "c.pdb"))
    for universe in (atoms, centres):
        read = triclinic_vectors(universe.dimensions) / 10
        # the lengths and angles are those of the cell; a cell along x, b in xy comes back as it was
        np.testing.assert_allclose(np.linalg.norm(read, axis=1), np.linalg.norm(cell, axis=1), atol=1e-3)
        np.testing.assert_allclose(read @ read.T, cell @ cell.T, atol=1e-3)
        if not turned:
            np.testing.assert_allclose(read, cell, atol=1e-3)
    # every atom keeps its place in the cell
    read = triclinic_vectors(atoms.dimensions) / 10
    np.testing.assert_allclose(atoms.atoms.positions / 10 @ np.linalg.inv(read),
                               frame["positions"] @ np.linalg.inv(cell), atol=2e-3)
    expected = wrap_points(np.array([cage["center"] for cage in result["cages"]]), cell) @ np.linalg.inv(cell)
    np.testing.assert_allclose(centres.atoms.positions / 10 @ np.linalg.inv(read), expected, atol=2e-3)


# ---------------------------------------------------------------- tables


def test_triclinic_rows_give_vector_lengths_and_angles_and_a_late_one_widens_the_table(tmp_path):
    box_frame, result = small(BOX)
    tilted, _ = small([*BOX, 75.0, 100.0, 110.0])
    row = series_row(1, 2.0, tilted, result)
    assert [round(row[key], 9) for key in ("box_x_nm", "box_y_nm", "box_z_nm")] == BOX
    assert [round(row[key], 9) for key in ("box_alpha_deg", "box_beta_deg", "box_gamma_deg")] == [75, 100, 110]
    assert "box_alpha_deg" not in series_row(0, 0.0, box_frame, result)
    as_matrix = {**box_frame, "box": np.diag(BOX), "box_vectors": None}
    assert series_row(0, 0.0, as_matrix, result) == series_row(0, 0.0, box_frame, result)
    table = TableWriter(tmp_path / "t.csv")
    table.add(series_row(0, 0.0, box_frame, result))
    table.add(row)
    table.close()
    header, first, second = (line.split(",") for line in (tmp_path / "t.csv").read_text().splitlines())
    assert header[-3:] == ["box_alpha_deg", "box_beta_deg", "box_gamma_deg"]
    assert first[-3:] == ["", "", ""] and [float(v) for v in second[-3:]] == pytest.approx([75, 100, 110])


# ---------------------------------------------------------------- cutoff warning


@pytest.mark.parametrize("box,warned", [
    ({"box": [0.7, 5.0, 5.0]}, True),
    ([0.7, 5.0, 5.0], True),
    ({"box": [0.75, 5.0, 5.0]}, False),
    # every vector at least 0.75 nm long, but the cell only 0.66 nm thick along c
    ({"box_vectors": [[1.0, 0, 0], [0.5, 5.0, 0], [0.3, 0.2, 0.66]]}, True),
    ({"box_vectors": [[1.0, 0, 0], [0.5, 5.0, 0], [0.3, 0.2, 0.75]]}, False),
    ([1.0, 5.0, 5.0, 90, 90, 40], True),  # a thin rhombus in xy: width 1 sin 40 = 0.64 nm
    ([1.0, 0.0, 5.0, 0, 0, 0, 0, 0, 7], False),  # refused by analyze, which says why
])
def test_cutoff_warning_uses_the_thinnest_width_of_the_cell(box, warned):
    messages = cutoff_messages({"oo_cutoff_nm": 0.35, "hbond_distance_nm": 0.3}, box)
    assert [m.split()[0] for m in messages] == (["oo_cutoff_nm"] if warned else [])


# ---------------------------------------------------------------- plots


def test_cage_centres_plot_draws_the_cell_and_the_centres_inside_it(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    from zelcore.outputs.plots import plot_cage_centers

    drawn = []
    save = Figure.savefig
    monkeypatch.setattr(Figure, "savefig", lambda figure, *a, **k: (drawn.append(figure), save(figure, *a, **k))[1])
    cell = oblique_cell()
    frame, result = triclinic_small(cell)
    plot_cage_centers(result, tmp_path / "c.png", box=frame)
    axes = drawn[0].axes[0]
    assert len(axes.lines) == 12
    corners = np.array([[i, j, k] for i in (0, 1) for j in (0, 1) for k in (0, 1)]) @ cell
    np.testing.assert_allclose([axes.get_xlim(), axes.get_ylim(), axes.get_zlim()],
                               np.stack([corners.min(0), corners.max(0)], axis=1))
    points = np.vstack([np.column_stack([np.ma.getdata(v) for v in c._offsets3d]) for c in axes.collections])
    fractions = points @ np.linalg.inv(cell)
    assert fractions.min() >= 0 and fractions.max() < 1


# ---------------------------------------------------------------- through the core


def core_reads_cells() -> bool:
    frame = {"positions": np.zeros((3, 3)), "waters": [{"oxygen": 0, "hydrogens": [1, 2]}],
             "box": [1.0, 1.0, 1.0], "box_vectors": np.eye(3)}
    try:
        _zel_cpp.analyze(frame, {})
    except ValueError:
        return True
    return False


@pytest.fixture(scope="module")
def crystal():
    built = hf.build_frame("sI", (2, 2, 2), guests=[0, 3, 17, 40])
    return built.frame, _zel_cpp.analyze(built.frame, {}), np.asarray(built.box_lengths)


@pytest.mark.skipif(not core_reads_cells(), reason="the core does not read triclinic cells yet")
@pytest.mark.parametrize("shear,axes", [("c+a", "yz"), ("a+b", "xz")])
def test_a_crystal_in_a_sheared_cell_gets_the_labels_and_profile_of_its_box(crystal, shear, axes):
    frame, box_result, (lx, ly, lz) = crystal
    vectors = {"c+a": [[lx, 0, 0], [0, ly, 0], [lx, 0, lz]], "a+b": [[lx, ly, 0], [0, ly, 0], [0, 0, lz]]}[shear]
    sheared = same_lattice(frame, vectors)
    sheared_result = _zel_cpp.analyze(sheared, {})
    assert len(sheared_result["cages"]) == len(box_result["cages"]) > 0
    box_labels = atom_labels(box_result, frame, find_clusters(box_result))
    sheared_labels = atom_labels(sheared_result, sheared, find_clusters(sheared_result))
    assert sheared_labels.cages.tolist() == box_labels.cages.tolist()
    assert sheared_labels.cage_types == box_labels.cage_types
    assert sheared_labels.enclathrated.tolist() == box_labels.enclathrated.tolist()
    for axis in axes:
        box_profile = axis_profile(box_result, frame, axis, 8)
        sheared_profile = axis_profile(sheared_result, sheared, axis, 8)
        for name in ("waters", "cages", "guests", "enclathrated", "f4_waters"):
            assert getattr(sheared_profile, name).tolist() == getattr(box_profile, name).tolist(), name


@pytest.mark.skipif(not core_reads_cells(), reason="the core does not read triclinic cells yet")
def test_zel_analyze_writes_the_outputs_of_a_triclinic_gro(crystal, tmp_path, capsys):
    from zelcore import cli

    frame, _, (lx, ly, lz) = crystal
    hf.write_gro(tmp_path / "box.gro", frame)
    lines = (tmp_path / "box.gro").read_text().splitlines()
    # the same lattice with c tilted by a (GROMACS order: v1x v2y v3z v1y v1z v2x v2z v3x v3y)
    lines[-1] = "".join(f"{v:10.5f}" for v in (lx, ly, lz, 0, 0, 0, 0, lx, 0))
    (tmp_path / "tri.gro").write_text("\n".join(lines) + "\n")
    for name in ("box", "tri"):
        assert cli.main(["analyze", str(tmp_path / f"{name}.gro"), "--profile", "z", "--bins", "6",
                         "--profile-table", str(tmp_path / f"{name}_profile.csv"), "--table",
                         str(tmp_path / f"{name}.csv"), "--xyz", str(tmp_path / f"{name}.xyz"), "--pdb",
                         str(tmp_path / f"{name}.pdb"), "--centers", str(tmp_path / f"{name}_c.xyz")]) == 0
    capsys.readouterr()
    assert (tmp_path / "tri_profile.csv").read_text() == (tmp_path / "box_profile.csv").read_text()
    box_table, tri_table = (dict(zip(*(line.split(",") for line in (tmp_path / f"{name}.csv").read_text()
                                       .splitlines()))) for name in ("box", "tri"))
    assert {key: float(tri_table[key]) for key in ("box_alpha_deg", "box_beta_deg", "box_gamma_deg")} == \
        pytest.approx({"box_alpha_deg": 90.0, "box_beta_deg": 45.0, "box_gamma_deg": 90.0})
    assert float(tri_table["box_z_nm"]) == pytest.approx(np.hypot(lx, lz), abs=1e-5)
    assert {key: value for key, value in tri_table.items() if not key.startswith("box_")} == \
        {key: value for key, value in box_table.items() if not key.startswith("box_")}
    cell = np.array([[lx, 0, 0], [0, ly, 0], [lx, 0, lz]])
    ase_io = pytest.importorskip("ase.io")
    for name in ("tri.xyz", "tri_c.xyz"):
        np.testing.assert_allclose(ase_io.read(tmp_path / name, format="extxyz").cell[:], cell * 10, atol=1e-3)
    cryst1 = f"CRYST1{lx * 10:9.3f}{ly * 10:9.3f}{np.hypot(lx, lz) * 10:9.3f}  90.00  45.00  90.00"
    assert cryst1 in (tmp_path / "tri.pdb").read_text()
