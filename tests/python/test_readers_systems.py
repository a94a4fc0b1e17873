"""The systems researchers simulate, read and analysed through the command:
triclinic cells, single-site (mW) water, other oxygen names, LAMMPS data
files and dumps chosen by atom type, GROMACS index groups, frames picked by
time.

The system is an sI methane hydrate of 2x2x2 cells (368 waters, 64 CH4 at
the cage centres: 16 cages 5^12 and 48 cages 5^12 6^2), written by the tests
as .gro, LAMMPS data and dump, and (through MDAnalysis) .xtc. Each input is
checked against the run of the plain .gro file: the same cages, made of the
same waters.
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

from support.hydrate_frames import build_frame, write_gro
from support.lammps_files import dump_frame, write_data, write_dump
from zelcore.cli import main
from zelcore.readers import open_frames, read_gro
from zelcore.readers.index import index_group

EXPECTED = {"512": 16, "51262": 48}


def sI_frame(jitter: float = 0.0, seed: int = 0) -> dict:
    """The hydrate with every water whole (hydrogens beside their oxygen, not wrapped apart): whole
    waters stay whole in any cell spanning the same crystal."""
    built = build_frame("sI", (2, 2, 2), seed=seed, jitter=jitter, guests="all", periodic=False)
    return {**built.frame, "box": [float(v) for v in built.box_lengths]}


def run(capsys, *args: str) -> tuple[int, str, str]:
    """The command in process: (exit code, stdout, stderr)."""
    code = main(["analyze", *map(str, args)])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def records(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text().splitlines()]


def cages(record: dict) -> list[tuple[str, tuple[int, ...]]]:
    """Every cage of a --json record as (type, its waters by their place in the frame's list),
    sorted: every input lists the waters in the same order, whatever their atoms."""
    water_of = {entry["oxygen"]: entry["water_index"] for entry in record["result"]["f3f4"]["per_water"]}
    return sorted((cage["cage_type"], tuple(sorted(water_of[atom] for atom in cage["waters"])))
                  for cage in record["result"]["cages"])


def analysed(capsys, tmp_path: Path, *args: str) -> list[dict]:
    """The --json records of a run that must succeed."""
    out = tmp_path / f"run{len(list(tmp_path.glob('run*.jsonl')))}.jsonl"
    code, stdout, stderr = run(capsys, *args, "--json", out)
    assert code == 0, stderr
    return records(out)


def counts(record: dict) -> dict[str, int]:
    found: dict[str, int] = {}
    for cage in record["result"]["cages"]:
        found[cage["cage_type"]] = found.get(cage["cage_type"], 0) + 1
    return found


@pytest.fixture(scope="module")
def hydrate(tmp_path_factory):
    """The all-atom .gro and its --json record, for every input below to match."""
    folder = tmp_path_factory.mktemp("hydrate")
    frame = sI_frame()
    path = folder / "conf.gro"
    write_gro(path, frame, title="sI hydrate t= 0.0")
    out = folder / "reference.jsonl"
    assert main(["analyze", str(path), "--json", str(out)]) == 0
    record = records(out)[0]
    assert counts(record) == EXPECTED
    return {"folder": folder, "frame": frame, "path": path, "record": record}


def gro_lines(frame: dict, water_atoms, guest_line, box_line: str, title: str = "t= 0.0") -> str:
    """A .gro text of the frame's waters (each written by `water_atoms(number, water)`, a list of
    (resname, atom name, atom)) and guests."""
    lines = []
    positions = frame["positions"]
    for number, water in enumerate(frame["waters"], start=1):
        for resname, name, atom in water_atoms(number, water):
            lines.append((number, resname, name, atom))
    for number, guest in enumerate(frame["guests"], start=len(frame["waters"]) + 1):
        lines.append((number, *guest_line, guest["atoms"][0]))
    body = ["%5d%-5s%5s%5d%8.3f%8.3f%8.3f" % (number % 100000, resname, name, (k + 1) % 100000, *positions[atom])
            for k, (number, resname, name, atom) in enumerate(lines)]
    return "\n".join([title, f"{len(body):5d}", *body, box_line]) + "\n"


def box_line(frame: dict) -> str:
    return "%10.5f%10.5f%10.5f" % tuple(frame["box"])


# --------------------------------------------------------------------------
# Single-site water and other oxygen names


def test_single_site_water_gives_the_cages_of_the_all_atom_frame(hydrate, tmp_path, capsys):
    # mW: one atom per water, no hydrogens; the oxygen positions of the all-atom crystal
    text = gro_lines(hydrate["frame"], lambda n, w: [("W", "W", w["oxygen"])], ("CH4", "C"), box_line(hydrate["frame"]))
    path = tmp_path / "mw.gro"
    path.write_text(text)
    frame = read_gro(path, water_resnames=["W"])
    assert all(water["hydrogens"] == [] for water in frame["waters"]) and len(frame["waters"]) == 368
    code, out, err = run(capsys, path, "--water-resnames", "W")
    assert code == 0, err
    assert "oo graph" in out and "F4 needs hydrogens" in out
    assert "waters have no hydrogens: bonds by O-O distance" in out
    record = analysed(capsys, tmp_path, path, "--water-resnames", "W")[0]
    assert record["result"]["effective_bond_mode"] == "oo"
    assert cages(record) == cages(hydrate["record"])


def test_an_oxygen_named_otherwise_is_named_by_water_oxygen(hydrate, tmp_path, capsys):
    def tip3(number, water):  # CHARMM-style names: OT, HT1, HT2 in residue TIP3
        return [("TIP3", "OT", water["oxygen"])] + [("TIP3", f"HT{k}", h) for k, h in enumerate(water["hydrogens"], 1)]

    path = tmp_path / "tip3.gro"
    path.write_text(gro_lines(hydrate["frame"], tip3, ("CH4", "C"), box_line(hydrate["frame"])))
    code, _, err = run(capsys, path)
    assert code == 1 and "atom 'OT' of water residue TIP31 is neither an oxygen" in err and "--water-oxygen" in err
    record = analysed(capsys, tmp_path, path, "--water-oxygen", "OT")[0]
    assert record["result"]["effective_bond_mode"] == "hbond"
    assert cages(record) == cages(hydrate["record"])


# --------------------------------------------------------------------------
# Triclinic cells

# The 2x2x2 supercell (edge A) spanned by tilted vectors: (A, 0, 0), (A/2, A, 0), (A/2, A/2, A). A/2 is a
# whole number of unit cells, so these span the same crystal: the same cages must be found.


def tilted(frame: dict) -> np.ndarray:
    edge = float(frame["box"][0])
    # the same lattice as the cube (b - a and c - b are its edges), so the same crystal
    return np.array([[edge, 0, 0], [edge, edge, 0], [edge, edge, edge]])


def gro_box_line(vectors: np.ndarray) -> str:
    order = ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1))  # v1x v2y v3z v1y ...
    return "".join("%10.5f" % vectors[place] for place in order)


def test_a_triclinic_gro_is_read_as_cell_vectors_and_gives_the_same_cages(hydrate, tmp_path, capsys):
    vectors = tilted(hydrate["frame"])
    text = hydrate["path"].read_text().splitlines()
    path = tmp_path / "triclinic.gro"
    path.write_text("\n".join([*text[:-1], gro_box_line(vectors)]) + "\n")
    frame = read_gro(path)
    assert "box" not in frame and frame["box_vectors"].dtype == np.float64
    np.testing.assert_allclose(frame["box_vectors"], vectors, atol=1e-5)
    record = analysed(capsys, tmp_path, path)[0]
    assert record["box"] is None
    np.testing.assert_allclose(record["box_vectors"], vectors, atol=1e-5)
    assert cages(record) == cages(hydrate["record"])
    assert "box_vectors" not in hydrate["record"] and len(hydrate["record"]["box"]) == 3  # orthorhombic as before


def test_a_triclinic_xtc_is_read_as_cell_vectors_and_gives_the_same_cages(hydrate, tmp_path, capsys):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.mdamath import triclinic_box

    vectors = tilted(hydrate["frame"])
    universe = mda.Universe(str(hydrate["path"]))
    path = tmp_path / "triclinic.xtc"
    with mda.Writer(str(path), universe.atoms.n_atoms) as writer:
        for k in range(2):
            universe.trajectory.ts.time = 5.0 * k
            universe.dimensions = triclinic_box(*(vectors * 10.0)) if k else universe.dimensions
            writer.write(universe.atoms)
    items = list(open_frames(str(path), str(hydrate["path"])).frames(slice(None)))
    assert "box_vectors" not in items[0].frame and items[0].frame["box"] == pytest.approx(hydrate["frame"]["box"])
    assert "box" not in items[1].frame
    np.testing.assert_allclose(items[1].frame["box_vectors"], vectors, atol=1e-4)
    first, second = analysed(capsys, tmp_path, path, "--topology", hydrate["path"])
    assert "box_vectors" not in first and first["box"] == pytest.approx(hydrate["frame"]["box"], abs=1e-4)
    assert second["box"] is None and np.allclose(second["box_vectors"], vectors, atol=1e-4)
    assert cages(first) == cages(second) == cages(hydrate["record"])


# --------------------------------------------------------------------------
# LAMMPS data files and dumps


@pytest.fixture(scope="module")
def lammps(hydrate, tmp_path_factory):
    pytest.importorskip("MDAnalysis")
    folder = tmp_path_factory.mktemp("lammps")
    frames = [sI_frame(jitter=0.002 * k, seed=k) for k in range(3)]
    # the same atoms in every frame: the waters of frame 0, jittered positions of the others
    frames = [dict(frames[0], positions=frame["positions"]) for frame in frames]
    texts = []
    for k, frame in enumerate(frames):
        write_gro(folder / "one.gro", frame, title=f"frame {k}")
        texts.append((folder / "one.gro").read_text())
    gro = folder / "frames.gro"
    gro.write_text("".join(texts))
    return {"folder": folder, "frames": frames, "gro": gro,
            "full": write_data(folder / "full.data", frames[0], "full"),
            "atomic": write_data(folder / "atomic.data", frames[0], "atomic"),
            "dump": write_dump(folder / "run.lammpstrj", frames, [0, 500, 1000])}


def test_a_lammps_data_file_and_dump_give_the_cages_of_the_gro_run(lammps, tmp_path, capsys):
    reference = analysed(capsys, tmp_path, lammps["gro"])
    assert [counts(record) for record in reference] == [EXPECTED] * 3
    got = analysed(capsys, tmp_path, lammps["dump"], "--topology", lammps["full"],
                   "--water", "type 1 2", "--guests", "type 3")
    assert [record["frame"] for record in got] == [0, 1, 2]
    assert [record["time"] for record in got] == [None] * 3  # a dump stores steps, not times
    assert [cages(record) for record in got] == [cages(record) for record in reference]
    assert got[0]["result"]["effective_bond_mode"] == "hbond"
    # Angstrom in the files, nm in the frames; guests one molecule each, by molecule id
    items = list(open_frames(str(lammps["dump"]), str(lammps["full"]), water_atoms="type 1 2",
                             guest_atoms="type 3").frames(slice(None)))
    for item, frame in zip(items, lammps["frames"]):
        np.testing.assert_allclose(item.frame["positions"], frame["positions"], atol=1e-5)
        assert item.frame["box"] == pytest.approx(frame["box"])
        assert item.frame["waters"] == frame["waters"]
        assert [g["atoms"] for g in item.frame["guests"]] == [g["atoms"] for g in frame["guests"]]


def test_a_lammps_data_file_alone_is_one_frame(lammps, tmp_path, capsys):
    code, out, err = run(capsys, lammps["full"], "--water", "type 1 2", "--guests", "type 3")
    assert code == 0, err
    assert "waters            368" in out and "guests            64" in out and "hydrogen bonds" in out


def test_atoms_without_molecule_ids_are_single_sites_or_refused(lammps, tmp_path, capsys):
    # atom_style atomic: no molecule ids, no bonds; oxygens alone are single-site waters
    got = analysed(capsys, tmp_path, lammps["dump"], "--topology", lammps["atomic"], "--water", "type 1",
                   "--guests", "type 3", "--frames", "0")
    reference = analysed(capsys, tmp_path, lammps["gro"], "--frames", "0")
    assert got[0]["result"]["effective_bond_mode"] == "oo"
    assert cages(got[0]) == cages(reference[0])
    # hydrogens cannot be joined to their oxygens without molecules
    code, _, err = run(capsys, lammps["dump"], "--topology", lammps["atomic"], "--water", "type 1 2")
    assert code == 1 and "has no oxygen" in err and "no residue or molecule ids, no bonds" in err
    assert str(lammps["dump"]) in err


def test_a_triclinic_dump_frame_becomes_cell_vectors(lammps, tmp_path):
    frame = lammps["frames"][0]
    edge = frame["box"][0]
    path = tmp_path / "tilted.lammpstrj"
    path.write_text(dump_frame(frame, 0) + dump_frame(frame, 100, tilt=(edge / 2, 0.0, 0.0)))
    items = list(open_frames(str(path), str(lammps["full"]), water_atoms="type 1 2").frames(slice(None)))
    assert "box_vectors" not in items[0].frame
    np.testing.assert_allclose(items[1].frame["box_vectors"], [[edge, 0, 0], [edge / 2, edge, 0], [0, 0, edge]],
                               atol=1e-5)


@pytest.mark.parametrize(("args", "message"), [
    (["--water", "type 9"], "the water selection 'type 9' selects no atom; atom types present: 1, 2, 3"),
    (["--water", "type 1 2", "--guests", "type 1"], "is in both the water selection 'type 1 2' and the guest"),
    (["--water", "bogus ((", ], "the water selection 'bogus ((' is not understood"),
    (["--water", "type 1 2", "--water-resnames", "SOL"], "--water and --water-resnames both choose the waters"),
    ([], "holds no residue names"),
])
def test_selection_mistakes_are_named(lammps, capsys, args, message):
    code, _, err = run(capsys, lammps["full"], *args)
    assert code == 1 and message in err and "Traceback" not in err


# --------------------------------------------------------------------------
# GROMACS index groups


def write_ndx(path: Path, groups: dict[str, list[int]]) -> Path:
    """Groups of 0-based atoms written as GROMACS does: 1-based, 15 to a line."""
    lines = []
    for name, atoms in groups.items():
        lines.append(f"[ {name} ]")
        numbers = [str(atom + 1) for atom in atoms]
        lines += [" ".join(numbers[k:k + 15]) for k in range(0, len(numbers), 15)]
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture(scope="module")
def indexed(hydrate, tmp_path_factory):
    """The hydrate with waters in a residue no name list knows (ICE), and an index file."""
    folder = tmp_path_factory.mktemp("index")
    path = folder / "ice.gro"
    path.write_text(hydrate["path"].read_text().replace("SOL", "ICE"))
    frame = hydrate["frame"]
    water_atoms = sorted(a for w in frame["waters"] for a in (w["oxygen"], *w["hydrogens"]))
    ndx = write_ndx(folder / "groups.ndx", {
        "System": list(range(len(frame["positions"]))),
        "Water": water_atoms,
        "OW": sorted(w["oxygen"] for w in frame["waters"]),
        "Methane": [g["atoms"][0] for g in frame["guests"]],
    })
    return {"path": path, "ndx": ndx}


@pytest.mark.parametrize("reader", ["gro", "mdanalysis"])
def test_index_groups_choose_waters_and_guests(hydrate, indexed, tmp_path, capsys, reader):
    if reader == "mdanalysis":
        pytest.importorskip("MDAnalysis")
    target = indexed["path"]
    if reader == "mdanalysis":  # the same atoms as PDB, a format the built-in reader does not take
        import MDAnalysis

        target = tmp_path / "ice.pdb"
        MDAnalysis.Universe(str(indexed["path"])).atoms.write(str(target))
    # without the index the ICE residues are waters by their atoms (OW, HW1, HW2): the same cages
    assert cages(analysed(capsys, tmp_path, target)[0]) == cages(hydrate["record"])
    record = analysed(capsys, tmp_path, target, "--index", indexed["ndx"], "--water-group", "Water",
                      "--guest-group", "methane")[0]
    assert cages(record) == cages(hydrate["record"])
    assert sum(len(c["guest_indices"]) for c in record["result"]["cages"]) == 64
    # the oxygens alone: single-site waters, bonded by distance, the same cages
    record = analysed(capsys, tmp_path, target, "--index", indexed["ndx"], "--water-group", "OW")[0]
    assert record["result"]["effective_bond_mode"] == "oo"
    assert cages(record) == cages(hydrate["record"])


@pytest.mark.parametrize(("groups", "args", "message"), [
    ({"Water": [0]}, ["--water-group", "Ice"], "no group 'Ice' for the waters; groups: 0 'Water' (1 atoms)"),
    ({"Water": [10 ** 6]}, ["--water-group", "Water"], "names atom 1000001 (numbered from 1), but the file has"),
    ({"Water": [0]}, [], "--index needs --water-group NAME and/or --guest-group NAME"),
])
def test_index_mistakes_are_named(indexed, tmp_path, capsys, groups, args, message):
    ndx = write_ndx(tmp_path / "bad.ndx", groups)
    code, _, err = run(capsys, indexed["path"], "--index", ndx, *args)
    assert code == 1 and message in err


def test_a_group_is_found_by_number_as_gmx_lists_them(indexed):
    assert index_group(indexed["ndx"], "2").label.startswith("index group 'OW'")


def test_a_water_group_needs_an_index_file(indexed, capsys):
    code, _, err = run(capsys, indexed["path"], "--water-group", "Water")
    assert code == 1 and "--water-group names a group of an index file: pass --index FILE.ndx" in err


# --------------------------------------------------------------------------
# Frames by time


@pytest.fixture(scope="module")
def timed(tmp_path_factory):
    """Six frames at t = 0, 2, ..., 10 ps, as .gro (the title's t=) and, through MDAnalysis, as .xtc."""
    folder = tmp_path_factory.mktemp("timed")
    frame = build_frame("sI", (1, 1, 1), guests="all").frame
    single = folder / "one.gro"
    texts = []
    for k in range(6):
        write_gro(single, frame, title=f"sI t= {2.0 * k:.5f} step= {1000 * k}")
        texts.append(single.read_text())
    gro = folder / "six.gro"
    gro.write_text("".join(texts))
    return {"gro": gro, "single": single}


@pytest.mark.parametrize(("args", "frames"), [
    (["--begin", "4"], [2, 3, 4, 5]),
    (["--end", "4"], [0, 1, 2]),
    (["--begin", "3.9999999", "--end", "6.0000001"], [2, 3]),
    (["--dt", "4"], [0, 2, 4]),
    (["--begin", "2", "--dt", "4"], [2, 4]),
    (["--begin", "2", "--frames", "::2"], [1, 3, 5]),  # the window first, then every other of its frames
    (["--begin", "2", "--frames", "1:3"], [2, 3]),
])
def test_frames_are_picked_by_time_then_by_position(timed, tmp_path, capsys, args, frames):
    got = analysed(capsys, tmp_path, timed["gro"], *args)
    assert [record["frame"] for record in got] == frames
    assert [record["time"] for record in got] == [2.0 * k for k in frames]


def test_a_time_window_over_an_xtc(timed, tmp_path, capsys):
    mda = pytest.importorskip("MDAnalysis")
    universe = mda.Universe(str(timed["single"]))
    path = tmp_path / "six.xtc"
    with mda.Writer(str(path), universe.atoms.n_atoms) as writer:
        for k in range(6):
            universe.trajectory.ts.time = 2.0 * k
            writer.write(universe.atoms)
    got = analysed(capsys, tmp_path, path, "--topology", timed["single"], "--begin", "2", "--end", "8", "--dt", "4")
    assert [(record["frame"], record["time"]) for record in got] == [(2, 4.0), (4, 8.0)]


@pytest.mark.parametrize(("args", "message"), [
    (["--begin", "20"], "no frame from 20 ps; its 6 frames run from t = 0 to 10 ps: choose --begin/--end/--dt"),
    (["--begin", "1", "--end", "1.5"], "no frame from 1 ps to 1.5 ps; its 6 frames run from t = 0 to 10 ps"),
    (["--dt", "3", "--begin", "1", "--end", "5"], "no frame from 1 ps to 5 ps, every 3 ps"),
    (["--begin", "4", "--frames", "10:"], "4 frames lie from 4 ps, and the frame numbers 10: pick none of them"),
    (["--begin", "4", "--end", "2"], "the end (2 ps) lies before the begin (4 ps)"),
    (["--dt", "0"], "dt must be positive"),
    (["--begin", "2", "--frames=-2:"], "negative"),
])
def test_time_windows_that_pick_nothing_are_refused(timed, capsys, args, message):
    code, _, err = run(capsys, timed["gro"], *args)
    assert code == 1 and message in err, err


def test_frames_without_times_cannot_be_picked_by_time(lammps, capsys):
    code, _, err = run(capsys, lammps["dump"], "--topology", lammps["full"], "--water", "type 1 2", "--begin", "0")
    assert code == 1
    assert f"{lammps['dump']}, frame 0: the frame has no time" in err and "pick them by number with --frames" in err
