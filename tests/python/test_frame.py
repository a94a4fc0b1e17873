"""zelcore.Frame: the same system from every constructor, the frame dictionary and back, the readers'
frames against the frames they gave before they held arrays, pickling, and the refusals.

The system is the sI methane hydrate crystal of support.hydrate_frames (2x2x2 cells, 368 waters, one
CH4 in each of the 64 cages) written as a .gro file; the readers' frames are those of the real MD
runs in tests/data/md and of MDAnalysisTests' files.
"""

from __future__ import annotations

import bz2
import gzip
import io
import json
import pickle
import re
import types

import numpy as np
import pytest

import _zel_cpp
import zelcore
from support import frame_fingerprints as ff
from support import hydrate_frames as hf
from support.md_trajectories import RUNS
from support.results import same
from zelcore import Frame
from zelcore.frame import TrajectoryFrame, as_frame_input
from zelcore.readers import gro as gro_reader
from zelcore.readers import open_frames

OPTIONS = {"ring_sizes": [5, 6]}


@pytest.fixture(scope="module")
def crystal(tmp_path_factory):
    """The crystal's generator frame and its .gro file."""
    built = hf.build_frame("sI", (2, 2, 2), seed=1, guests="all")
    path = tmp_path_factory.mktemp("crystal") / "sI.gro"
    hf.write_gro(path, built.frame, title="sI 2x2x2 with CH4 in every cage")
    return {"frame": built.frame, "path": path, "from_gro": Frame.from_gro(path)}


def mda():
    return pytest.importorskip("MDAnalysis")


def ase_read(path):
    pytest.importorskip("ase")
    import ase.io

    return ase.io.read(path)


def ase_by_symbols(path):
    """The .gro file's atoms as ASE holds atoms made by hand: symbols, positions, a cell, no names."""
    pytest.importorskip("ase")
    from ase import Atoms

    read = ase_read(path)
    return Atoms(read.get_chemical_symbols(), positions=read.get_positions(), cell=read.cell, pbc=True)


# Each constructor on the same system, and whether its positions are the .gro reader's to the bit
# (MDAnalysis stores coordinates as float32 Angstrom, ASE as float64 Angstrom).
CONSTRUCTORS = {
    "from_gro": (lambda c: Frame.from_gro(c["path"]), True),
    "from_gro, text handle": (lambda c: Frame.from_gro(io.StringIO(c["path"].read_text())), True),
    "from_gro, binary handle": (lambda c: Frame.from_gro(io.BytesIO(c["path"].read_bytes())), True),
    "from_dict of read_gro": (lambda c: Frame.from_dict(zelcore.read_gro(c["path"])), True),
    "from_indices": (lambda c: Frame.from_indices(
        c["from_gro"].positions, [w["oxygen"] for w in c["frame"]["waters"]],
        [w["hydrogens"] for w in c["frame"]["waters"]], c["frame"]["box"], c["frame"]["guests"]), True),
    "from_mda, Universe": (lambda c: Frame.from_mda(mda().Universe(str(c["path"]))), False),
    "from_mda, AtomGroup": (lambda c: Frame.from_mda(mda().Universe(str(c["path"])).select_atoms("all")), False),
    "from_ase, residues": (lambda c: Frame.from_ase(ase_read(c["path"])), False),
    "from_ase, symbols": (lambda c: Frame.from_ase(ase_by_symbols(c["path"]), guests="C"), False),
}


@pytest.mark.parametrize("name", list(CONSTRUCTORS))
def test_every_constructor_gives_the_same_frame_and_analysis(crystal, name):
    make, exact = CONSTRUCTORS[name]
    frame, reference = make(crystal), crystal["from_gro"]
    waters = crystal["frame"]["waters"]
    assert isinstance(frame, Frame) and frame.n_waters == 368 and frame.n_guests == 64
    assert frame.oxygens.dtype == np.int32 and frame.hydrogens.dtype == np.int32
    assert frame.oxygens.tolist() == [w["oxygen"] for w in waters]
    assert frame.hydrogens.tolist() == [w["hydrogens"] for w in waters]
    assert [(g["atoms"], g["center_atom"]) for g in frame.guests] == [
        (g["atoms"], g["center_atom"]) for g in crystal["frame"]["guests"]]
    np.testing.assert_allclose(frame.box, [2.4, 2.4, 2.4], rtol=1e-6)
    if exact:
        assert np.array_equal(frame.positions, reference.positions)
    else:
        np.testing.assert_allclose(frame.positions, reference.positions, atol=1e-6)
    result, expected = zelcore.analyze(frame, OPTIONS), zelcore.analyze(reference, OPTIONS)
    assert result["edges"] == expected["edges"] and result["rings"] == expected["rings"]
    assert [c["cage_type"] for c in result["cages"]] == [c["cage_type"] for c in expected["cages"]]
    assert len(result["cages"]) == 64 and all(c["guest_indices"] for c in result["cages"])


def test_frames_of_the_gro_file_are_the_frame_dictionaries_analyze_has_always_taken(crystal):
    """`analyze` of a Frame is `analyze` of its dictionary, which is what read_gro gives."""
    frame = crystal["from_gro"]
    assert ff.fingerprint(frame.to_dict()) == ff.fingerprint(zelcore.read_gro(crystal["path"]))
    assert same(zelcore.analyze(frame), zelcore.analyze(zelcore.read_gro(crystal["path"])))


# freud boxes: the same tilted cell in each of the forms from_points takes.
TILTED = np.array([[2.4, 0.0, 0.0], [0.6, 2.4, 0.0], [0.3, -0.48, 2.4]])


class FreudLikeBox:
    """A freud Box by duck type: its matrix's columns are the cell vectors."""

    def __init__(self, rows):
        self.rows = np.asarray(rows, dtype=float)

    def to_matrix(self):
        return self.rows.T


@pytest.mark.parametrize("box, expected", [
    ([2.4, 2.4, 2.4], [2.4, 2.4, 2.4]),
    ([2.4, 2.4, 2.4, 0, 0, 0], [2.4, 2.4, 2.4]),  # freud's tilt factors, all zero
    ([2.4, 2.4, 2.4, 0.25, 0.125, -0.2], TILTED),  # xy, xz, yz: b = (xy Ly, Ly, 0), c = (xz Lz, yz Lz, Lz)
    (TILTED, TILTED),
    (FreudLikeBox(TILTED), TILTED),
    (FreudLikeBox(np.diag([2.4, 2.4, 0.0])), [2.4, 2.4, 0.0]),  # a 2D box: z not periodic
    (None, None),
], ids=["lengths", "zero tilts", "tilts", "rows", "freud Box", "2D freud Box", "no box"])
def test_points_are_water_oxygens_in_a_freud_box(box, expected):
    points = np.random.default_rng(3).uniform(0, 2.4, (50, 3))
    frame = Frame.from_points(box, points)
    assert frame.oxygens.tolist() == list(range(50)) and frame.hydrogens.shape == (50, 0)
    if expected is None:
        assert frame.box is None
    else:
        assert isinstance(frame.box, np.ndarray) == isinstance(expected, np.ndarray)
        np.testing.assert_allclose(frame.box, expected, atol=1e-15)


def test_points_of_the_crystal_oxygens_find_its_cages_by_oxygen_distances(crystal):
    reference = crystal["from_gro"]
    points = Frame.from_points([2.4, 2.4, 2.4], reference.positions[reference.oxygens])
    result = zelcore.analyze(points, OPTIONS)
    assert result["effective_bond_mode"] == "oo" and len(result["cages"]) == 64
    assert sorted(c["cage_type"] for c in result["cages"]) == sorted(
        c["cage_type"] for c in zelcore.analyze(reference, OPTIONS)["cages"])


# ---------------------------------------------------------------------- the dictionary and back


def test_to_dict_and_from_dict_give_each_other_back(crystal):
    frame = crystal["from_gro"]
    again = Frame.from_dict(frame.to_dict(), index=frame.index, time=frame.time, source=frame.source)
    assert again == frame and again is not frame
    assert ff.fingerprint(again.to_dict()) == ff.fingerprint(frame.to_dict())


@pytest.mark.parametrize("given, kept", [
    ({"coordinates": [[0, 0, 0], [0.1, 0, 0]], "waters": [{"oxygen": 0}, {"oxygen": 1, "hydrogens": None}]},
     {"waters": [{"oxygen": 0, "hydrogens": []}, {"oxygen": 1, "hydrogens": []}], "guests": []}),
    ({"positions": np.zeros((3, 3)), "waters": [{"oxygen": 0, "hydrogens": [1, 2]}],
      "box": [[2.0, 0, 0], [0.5, 2.0, 0], [0, 0, 2.0]], "pair_edges": [(0, 0)]},
     {"box_vectors": np.array([[2.0, 0, 0], [0.5, 2.0, 0], [0, 0, 2.0]]), "pair_edges": [[0, 0]]}),
    ({"positions": np.zeros((4, 3)), "waters": [{"oxygen": 2, "hydrogens": [3]}, {"oxygen": 0, "hydrogens": [1]}],
      "box": [1, 2, 3, 90, 90, 120], "guests": [{"resid": 7, "atoms": [1], "center_atom": 1, "names": ["C"]}]},
     {"box": [1.0, 2.0, 3.0, 90.0, 90.0, 120.0]}),
], ids=["oxygens only, no box", "a cell given as box, pair_edges", "waters out of order, six cell dimensions"])
def test_from_dict_keeps_what_the_core_reads(given, kept):
    back = Frame.from_dict(given).to_dict()
    for key, value in kept.items():
        assert np.array_equal(back[key], value) if isinstance(value, np.ndarray) else back[key] == value
    assert np.array_equal(back["positions"], np.asarray(given.get("positions", given.get("coordinates")), float))
    plain = {k: v for k, v in given.items() if k != "coordinates"} | {"positions": back["positions"]}
    assert same(_zel_cpp.analyze(back, {"bond_mode": "pairs" if "pair_edges" in given else "oo"}),
                _zel_cpp.analyze(plain, {"bond_mode": "pairs" if "pair_edges" in given else "oo"}))


def test_native_is_the_array_frame():
    frame = Frame.from_indices(np.zeros((5, 3)), [0, 3], [[1, 2], [4]], [1.0, 1.0, 1.0],
                               [{"resid": 1, "atoms": [2], "center_atom": 2}])
    native = frame.native()
    assert list(native) == ["positions", "oxygens", "hydrogens", "box", "guests", "pair_edges"]
    assert native["oxygens"].tolist() == [0, 3] and native["hydrogens"].tolist() == [[1, 2], [4, -1]]
    assert native["positions"] is frame.positions and native["pair_edges"] is None
    assert frame.to_dict()["waters"] == [{"oxygen": 0, "hydrogens": [1, 2]}, {"oxygen": 3, "hydrogens": [4]}]


# ---------------------------------------------------------------------- the readers' frames


@pytest.fixture(scope="module")
def reference_frames():
    return json.loads(ff.REFERENCE.read_text())


@pytest.mark.parametrize("name", list(ff.SOURCES))
def test_readers_give_the_frames_they_gave_before(name, reference_frames, tmp_path):
    pytest.importorskip("MDAnalysis")
    if "MDAnalysisTests" in name:
        pytest.importorskip("MDAnalysisTests")
    assert ff.frames_of(name, tmp_path) == reference_frames[name]


@pytest.mark.parametrize("name", list(RUNS))
def test_iterating_open_frames_gives_every_frame_in_file_order(name, reference_frames):
    pytest.importorskip("MDAnalysis")
    run = RUNS[name]
    frames = list(ff.open_run(name))
    assert all(type(frame) is TrajectoryFrame and isinstance(frame, Frame) for frame in frames)
    assert [frame.index for frame in frames] == list(range(run.frames))
    assert [frame.time for frame in frames] == pytest.approx(run.times_ps)
    assert {frame.source for frame in frames} == {str(run.paths[0])}
    assert [ff.fingerprint(frame.frame) for frame in frames] == [f["sha256"] for f in reference_frames[f"md/{name}"]]
    # One set of waters for the whole run: its arrays and its "waters" entries are shared, not rebuilt.
    assert all(frame.oxygens is frames[0].oxygens for frame in frames)
    assert all(frame.frame["waters"][0] is frames[0].frame["waters"][0] for frame in frames)


def test_a_gro_trajectory_iterates_with_titles_times(tmp_path):
    pytest.importorskip("MDAnalysis")
    path = ff.write_run_as_gro(tmp_path / "run.gro", step=10)
    frames = list(open_frames(str(path)))
    assert [frame.index for frame in frames] == list(range(6))
    assert [frame.time for frame in frames] == pytest.approx([0, 100, 200, 300, 400, 500])
    assert frames[0].n_waters == 2907 and frames[0].hydrogens.shape == (2907, 2) and frames[0].n_guests == 171
    assert all(frame.hydrogens is frames[0].hydrogens for frame in frames)


# Ways of writing the same .gro file that every reader of the format takes.
def crlf(text):
    return text.replace("\n", "\r\n")


def old_mac(text):
    return text.replace("\n", "\r")


def velocities_on_some_lines(text):
    lines = text.split("\n")
    return "\n".join(line + "  0.1234 -0.5678  0.9012" if 2 <= k < len(lines) - 2 and k % 3 == 0 else line
                     for k, line in enumerate(lines))


def exponents(text):
    # The first coordinate of some lines as the same number with an exponent (not on the first atom
    # line, whose decimal points give the width): "   1.234" as " 1234e-3".
    lines = text.split("\n")
    for k in range(3, len(lines) - 2, 7):
        lines[k] = lines[k][:20] + f"{round(float(lines[k][20:28]) * 1000):>5d}e-3" + lines[k][28:]
    return "\n".join(lines)


def no_final_newline(text):
    return text.rstrip("\n")


def non_ascii_guest_name(text):
    return text.replace("CH4  ", "CH\u2084  ")


TEXT_VARIANTS = [crlf, old_mac, velocities_on_some_lines, exponents, no_final_newline, non_ascii_guest_name]


def slow_positions(text, width=8):
    """Every atom line's coordinates read one field at a time with Python's float, as the format says."""
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    count = int(lines[1])
    return np.array([[float(line[20 + k * width:20 + (k + 1) * width]) for k in range(3)]
                     for line in lines[2:2 + count]])


@pytest.mark.parametrize("piece", [61, 1 << 20], ids=["61-byte pieces", "1 MB pieces"])
@pytest.mark.parametrize("variant", TEXT_VARIANTS, ids=[v.__name__ for v in TEXT_VARIANTS])
def test_gro_files_written_otherwise_give_the_same_frame(crystal, tmp_path, monkeypatch, variant, piece):
    monkeypatch.setattr(gro_reader._ByteLines, "PIECE", piece)  # lines, and "\r\n", split across reads
    text = variant(crystal["path"].read_text())
    path = tmp_path / "variant.gro"
    path.write_bytes(text.encode("utf-8"))
    frame, reference = Frame.from_gro(path), crystal["from_gro"]
    assert np.array_equal(frame.positions, slow_positions(text))
    assert np.array_equal(frame.oxygens, reference.oxygens) and np.array_equal(frame.hydrogens, reference.hydrogens)
    assert [g["atoms"] for g in frame.guests] == [g["atoms"] for g in reference.guests]
    assert frame.box == reference.box
    if variant is non_ascii_guest_name:
        assert {g["resname"] for g in frame.guests} == {"CH\u2084"}


@pytest.mark.parametrize("suffix, opener", [(".gro.gz", gzip.open), (".gro.bz2", bz2.open)])
def test_compressed_gro_frames_are_the_plain_files_frames(crystal, tmp_path, suffix, opener):
    text = crystal["path"].read_text() * 3
    plain, packed = tmp_path / "three.gro", tmp_path / f"three{suffix}"
    plain.write_text(text)
    with opener(packed, "wt") as handle:
        handle.write(text)
    assert list(open_frames(str(packed))) == [f.located(f.index, f.time, str(packed)) for f in open_frames(str(plain))]


# ---------------------------------------------------------------------- pickling


def test_frames_pickle_without_their_dictionaries(crystal):
    item = next(iter(open_frames(str(crystal["path"]))))
    assert item.frame["waters"]  # made and kept in the frame
    data = pickle.dumps(item)
    back = pickle.loads(data)
    assert type(back) is TrajectoryFrame and back == item and back.source == str(crystal["path"])
    # The arrays travel; the 368 water entries of the dictionary do not.
    assert len(data) < item.positions.nbytes + item.hydrogens.nbytes + item.oxygens.nbytes + 20000
    assert same(zelcore.analyze(back, OPTIONS), zelcore.analyze(item, OPTIONS))


# ---------------------------------------------------------------------- the analyses take Frames


STRUCTURE_CALLS = {
    "chillplus": lambda frame: zelcore.chillplus(frame),
    "steinhardt": lambda frame: zelcore.steinhardt(frame),
    "mcg": lambda frame: zelcore.mcg(frame),
    "structure_clusters": lambda frame: zelcore.structure_clusters(frame, zelcore.chillplus(frame)),
}


@pytest.mark.parametrize("name", list(STRUCTURE_CALLS))
def test_structure_analyses_take_a_frame_as_its_dictionary(crystal, name):
    call = STRUCTURE_CALLS[name]
    frame = crystal["from_gro"]
    from_frame, from_dict = call(frame), call(zelcore.read_gro(crystal["path"]))
    if isinstance(from_frame, np.ndarray):
        assert np.array_equal(from_frame, from_dict, equal_nan=True)
    else:
        assert from_frame.keys() == from_dict.keys()
        assert all(np.array_equal(np.asarray(from_frame[k]), np.asarray(from_dict[k])) for k in from_frame)


def test_frame_input_is_the_array_frame(crystal):
    frame = crystal["from_gro"]
    given = as_frame_input(frame)
    assert "waters" not in given and set(given) == set(frame.native())
    assert given["positions"] is frame.native()["positions"]  # the Frame's own arrays, not copies
    # Any Mapping is a frame dictionary; anything else is left for the core to refuse in its words.
    read_only = types.MappingProxyType(zelcore.read_gro(crystal["path"]))
    assert same(zelcore.analyze(read_only, OPTIONS), zelcore.analyze(frame, OPTIONS))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zelcore.analyze([frame.to_dict()])


# ---------------------------------------------------------------------- refusals


POSITIONS = np.zeros((6, 3))


# Frames refused when made, with the message the core gives for the same dictionary (None: a
# dictionary cannot say it: the fault is in the arrays' shapes).
REFUSALS = {
    "positions of two columns": (lambda: Frame(np.zeros((6, 2)), [0]),
                                 {"positions": np.zeros((6, 2)), "waters": [{"oxygen": 0}]},
                                 "frame.positions must have shape (N, 3)"),
    "ragged positions": (lambda: Frame([[0, 0, 0], [0, 0]], [0]), None, "frame.positions must have shape (N, 3)"),
    "oxygen outside the positions": (lambda: Frame(POSITIONS, [0, 6]),
                                     {"positions": POSITIONS, "waters": [{"oxygen": 0}, {"oxygen": 6}]},
                                     "water oxygen index is outside positions"),
    "negative oxygen": (lambda: Frame(POSITIONS, [-1]), {"positions": POSITIONS, "waters": [{"oxygen": -1}]},
                        "water oxygen index is outside positions"),
    "an oxygen twice": (lambda: Frame(POSITIONS, [0, 3, 0]),
                        {"positions": POSITIONS, "waters": [{"oxygen": 0}, {"oxygen": 3}, {"oxygen": 0}]},
                        "water oxygen indices must be unique"),
    "hydrogen outside, array": (lambda: Frame(POSITIONS, [0, 3], np.array([[1, 2], [4, 6]])),
                                {"positions": POSITIONS, "waters": [{"oxygen": 0, "hydrogens": [1, 2]},
                                                                    {"oxygen": 3, "hydrogens": [4, 6]}]},
                                "water hydrogen index is outside positions"),
    "hydrogen outside, lists": (lambda: Frame(POSITIONS, [0, 3], [[1, 2], [-2]]),
                                {"positions": POSITIONS, "waters": [{"oxygen": 0, "hydrogens": [1, 2]},
                                                                    {"oxygen": 3, "hydrogens": [-2]}]},
                                "water hydrogen index is outside positions"),
    "hydrogen rows for other waters": (lambda: Frame(POSITIONS, [0, 3], [[1, 2]]), None, "one row per water"),
    "hydrogen array of other rows": (lambda: Frame(POSITIONS, [0, 3], np.array([[1, 2]])), None,
                                     "shape (W, K) for W = 2 waters"),
    "oxygens as floats": (lambda: Frame(POSITIONS, [0.0, 3.0]), None, "whole atom indices, got float64"),
    "guest outside": (lambda: Frame(POSITIONS, [0], guests=[{"resid": 1, "atoms": [6]}]),
                      {"positions": POSITIONS, "waters": [{"oxygen": 0}], "guests": [{"resid": 1, "atoms": [6]}]},
                      "guest atom index is outside positions"),
    "guest of no atom": (lambda: Frame(POSITIONS, [0], guests=[{"resid": 1}]),
                         {"positions": POSITIONS, "waters": [{"oxygen": 0}], "guests": [{"resid": 1}]},
                         "guest requires center_atom or at least one atom"),
    "box of two lengths": (lambda: Frame(POSITIONS, [0], box=[1.0, 1.0]),
                           {"positions": POSITIONS, "waters": [{"oxygen": 0}], "box": [1.0, 1.0]},
                           "frame.box must contain at least three lengths"),
    "dictionary without waters": (lambda: Frame.from_dict({"positions": POSITIONS}), {"positions": POSITIONS},
                                  "frame.waters is required"),
    "both box and box_vectors": (lambda: Frame.from_dict({"positions": POSITIONS, "waters": [], "box": [1, 1, 1],
                                                          "box_vectors": np.eye(3)}),
                                 {"positions": POSITIONS, "waters": [], "box": [1, 1, 1], "box_vectors": np.eye(3)},
                                 "frame.box and frame.box_vectors are both given"),
}


@pytest.mark.parametrize("name", list(REFUSALS))
def test_frames_are_refused_as_the_core_refuses_their_dictionaries(name):
    make, dictionary, message = REFUSALS[name]
    with pytest.raises(ValueError, match=re.escape(message)):
        make()
    if dictionary is not None:
        with pytest.raises(ValueError, match=re.escape(message)):
            _zel_cpp.analyze(dictionary)


def ase_atoms(**kwargs):
    pytest.importorskip("ase")
    from ase import Atoms

    return Atoms("OH2", positions=[[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], **kwargs)


@pytest.mark.parametrize("make, keywords, message", [
    (lambda: ase_atoms(), {}, "have no cell: set atoms.cell"),
    (lambda: ase_atoms(cell=[10, 10, 10]), {}, r"periodic along no axis \(atoms.pbc is False\)"),
    (lambda: ase_atoms(cell=[[10, 0, 0], [3, 10, 0], [0, 0, 10]], pbc=[True, True, False]), {},
     "triclinic cell periodic along some axes only"),
    (lambda: ase_atoms(cell=[10, 10, 10], pbc=True), {"guests": "C"}, "no atom with the guest symbol C"),
    (lambda: ase_atoms(cell=[10, 10, 10], pbc=True), {"guests": "O"}, "no O atom outside the guests"),
    (lambda: ase_atoms(cell=[10, 10, 10], pbc=True), {"guest_resnames": ["CH4"]}, "carry no residue or atom names"),
], ids=["no cell", "not periodic", "partly periodic triclinic", "unknown guest symbol", "every O a guest",
        "residue names asked of atoms without"])
def test_ase_atoms_refused(make, keywords, message):
    with pytest.raises(ValueError, match=message):
        Frame.from_ase(make(), **keywords)


@pytest.mark.parametrize("atoms, box", [
    (lambda: ase_atoms(), None),
    (lambda: ase_atoms(cell=[10, 20, 30], pbc=[True, True, False]), [1.0, 2.0, 0.0]),
], ids=["without a box on request", "a slab: z not periodic"])
def test_ase_atoms_in_nm_with_the_box_they_are_periodic_in(atoms, box):
    frame = Frame.from_ase(atoms(), periodic=box is not None)
    assert frame.box == box and frame.hydrogens.tolist() == [[1, 2]]
    np.testing.assert_allclose(frame.positions[1], [0.096, 0, 0])


def test_repr_says_where_the_frame_is_from(crystal):
    assert repr(crystal["from_gro"]) == f"Frame(index=0, time=None, source={str(crystal['path'])!r}, waters=368, " \
                                        "guests=64)"


def test_frames_keep_what_they_were_made_of(crystal):
    frame = crystal["from_gro"]
    with pytest.raises(AttributeError):
        frame.positions = np.zeros((1, 3))  # type: ignore[misc]
    assert frame == Frame.from_gro(crystal["path"]) and frame != frame.located(1, None, frame.source)


@pytest.mark.parametrize("handle", [lambda text: io.StringIO(text), lambda text: io.BytesIO(text.encode())],
                         ids=["text", "bytes"])
def test_an_open_file_is_read_no_further_than_the_frame(crystal, handle):
    """read_gro on an open file takes one frame and leaves the file at the next, as reading line by
    line does: a caller reads a trajectory frame by frame, or reads on after it."""
    text = crystal["path"].read_text()
    opened = handle(text * 2 + "after the frames\n")
    first, second = Frame.from_gro(opened), Frame.from_gro(opened)
    assert first.same_system(second) and first.same_system(crystal["from_gro"])
    rest = opened.read()
    assert (rest.decode() if isinstance(rest, bytes) else rest) == "after the frames\n"
