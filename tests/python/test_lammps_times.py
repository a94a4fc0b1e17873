"""Times, units and coordinates of LAMMPS files, on a real run: 800 steps of 0.01 ps of the mW-M
system of tests/data/md/mw.data in `units metal`, its box centred on the origin (xlo = -17.6 A),
as the text dump LAMMPS wrote (mw_metal.lammpstrj, steps 0, 200, ..., 800) and as a LAMMPS-style
DCD file of the same frames (mw_metal.dcd, time step 0.01 ps in its header). See
tests/data/md/README.md.

The tests parse the dump's text themselves, so that what the readers and the exports give is held
to the numbers LAMMPS wrote. A .gro trajectory without times gets them from the time step too.
"""

from __future__ import annotations

import csv
import warnings
from pathlib import Path

import numpy as np
import pytest

from support.md_trajectories import DATA_DIR
from zelcore.cli import main
from zelcore.options import InputWarning
from zelcore.readers import open_frames

pytest.importorskip("MDAnalysis")

DUMP = DATA_DIR / "mw_metal.lammpstrj"
DCD = DATA_DIR / "mw_metal.dcd"
DATA = DATA_DIR / "mw.data"
XTC = DATA_DIR / "mw_melt_320K.xtc"
TYPES = ("--water", "type 1", "--guests", "type 2")
STEPS = [0, 200, 400, 600, 800]
TIMESTEP_PS = 0.01


def dump_frames(path: Path = DUMP) -> list[dict]:
    """Every frame of the dump as LAMMPS wrote it: step, the box's lower and upper corner and the
    positions by atom id (Angstrom)."""
    lines = path.read_text(encoding="ascii").splitlines()
    frames, at = [], 0
    while at < len(lines):
        count = int(lines[at + 3])
        bounds = np.array([[float(v) for v in lines[at + 5 + k].split()] for k in range(3)])
        table = np.array([line.split() for line in lines[at + 9:at + 9 + count]], dtype=float)
        order = np.argsort(table[:, 0])
        frames.append({"step": int(lines[at + 1]), "low": bounds[:, 0], "high": bounds[:, 1],
                       "positions": table[order, 2:5]})
        at += 9 + count
    return frames


def run(capsys, *args) -> tuple[int, str]:
    code = main(["analyze", *map(str, args)])
    return code, capsys.readouterr().err


def table_times(path: Path) -> list[float | None]:
    with open(path, newline="") as handle:
        return [float(row["time_ps"]) if row["time_ps"] else None for row in csv.DictReader(handle)]


@pytest.mark.parametrize(("args", "times"), [
    ([DUMP], [None] * 5),  # a dump stores steps, not times
    ([DUMP, "--timestep-ps", TIMESTEP_PS], [step * TIMESTEP_PS for step in STEPS]),
    ([DUMP, "--dt-ps", TIMESTEP_PS, "--begin", 2, "--end", 6], [2.0, 4.0, 6.0]),
    ([DUMP, "--timestep-ps", TIMESTEP_PS, "--dt", 4], [0.0, 4.0, 8.0]),
    ([DCD, "--lammps-units", "metal"], [step * TIMESTEP_PS for step in STEPS]),
    ([DCD, "--lammps-units", "metal", "--begin", 5], [6.0, 8.0]),
    ([DCD, "--lammps-units", "real"], [step * TIMESTEP_PS / 1000 for step in STEPS]),
])
def test_lammps_frames_get_their_times(capsys, tmp_path, args, times):
    table = tmp_path / "series.csv"
    code, err = run(capsys, *args, "--topology", DATA, *TYPES, "--table", table)
    assert code == 0, err
    got = table_times(table)
    assert got == ([None] * len(times) if times[0] is None else pytest.approx(times, rel=1e-6, abs=1e-9))


def test_a_dump_without_a_time_step_is_refused_for_a_time_window_naming_the_option(capsys):
    code, err = run(capsys, DUMP, "--topology", DATA, *TYPES, "--begin", 2)
    assert code == 1 and "frame 0: the frame has no time" in err and "--timestep-ps" in err


@pytest.mark.parametrize(("units", "warned"), [(None, True), ("metal", False), ("real", False)])
def test_a_lammps_dcd_of_unknown_units_warns_naming_the_option(units, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        open_frames(str(DCD), str(DATA), water_atoms="type 1", lammps_units=units)
    texts = [str(w.message) for w in caught if issubclass(w.category, InputWarning)]
    assert [text for text in texts if "--lammps-units metal" in text and str(DCD) in text] == (
        [texts[0]] if warned else [])


@pytest.mark.parametrize(("path", "keywords", "message"), [
    (XTC, {"timestep_ps": 0.01}, "stores the time of every frame"),
    (DCD, {"timestep_ps": 0.01}, "give its units with --lammps-units instead"),
    (DUMP, {"timestep_ps": 0.0}, "the time step must be a positive time in ps, got 0.0"),
    (DUMP, {"timestep_ps": float("nan")}, "the time step must be a positive time in ps, got nan"),
    (DUMP, {"lammps_units": "lj"}, "LAMMPS units 'lj' are not read: give one of real, metal"),
])
def test_times_that_cannot_hold_are_refused(path, keywords, message):
    with pytest.raises(ValueError, match=message):
        open_frames(str(path), str(DATA), water_atoms="type 1", **keywords)


@pytest.mark.parametrize("text", ["0", "-0.01", "inf", "x"])
def test_the_command_refuses_a_time_step_that_is_not_a_positive_time(capsys, text):
    with pytest.raises(SystemExit):
        main(["analyze", str(DUMP), "--topology", str(DATA), "--timestep-ps", text])
    assert "--timestep-ps" in capsys.readouterr().err


@pytest.mark.parametrize("path", [DUMP, DCD])
def test_positions_stay_in_the_frame_lammps_wrote(path):
    written = dump_frames()
    assert written[0]["low"][0] == pytest.approx(-17.625)  # the box does not start at 0
    source = open_frames(str(path), str(DATA), water_atoms="type 1", guest_atoms="type 2", lammps_units="metal")
    for item, frame in zip(source, written, strict=True):
        np.testing.assert_allclose(item.positions * 10.0, frame["positions"], atol=2e-5)
        np.testing.assert_allclose(item.frame["box"], (frame["high"] - frame["low"]) / 10.0, rtol=1e-6)


def test_exported_atoms_are_where_the_dump_has_them(capsys, tmp_path):
    xyz, pdb = tmp_path / "labels.xyz", tmp_path / "labels.pdb"
    code, err = run(capsys, DUMP, "--topology", DATA, *TYPES, "--frames", "4", "--xyz", xyz, "--pdb", pdb)
    assert code == 0, err
    frame = dump_frames()[4]
    lines = xyz.read_text().splitlines()
    count = int(lines[0])
    exported = np.array([line.split()[1:4] for line in lines[2:2 + count]], dtype=float)
    np.testing.assert_allclose(exported, frame["positions"], atol=6e-5)  # written to 4 decimals
    atoms = [line for line in pdb.read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]
    exported = np.array([[line[30:38], line[38:46], line[46:54]] for line in atoms], dtype=float)
    np.testing.assert_allclose(exported, frame["positions"], atol=6e-4)  # written to 3 decimals


def test_the_box_origin_changes_no_cage():
    import _zel_cpp

    item = list(open_frames(str(DUMP), str(DATA), water_atoms="type 1", guest_atoms="type 2"))[2]
    origin = dump_frames()[2]["low"] / 10.0
    assert origin == pytest.approx([-1.76, -1.76, -3.92], abs=0.01)
    moved = dict(item.frame, positions=item.positions - origin)  # where MDAnalysis' reader puts them
    cages = [sorted((c["cage_type"], tuple(sorted(c["waters"]))) for c in _zel_cpp.analyze(frame, {})["cages"])
             for frame in (item.frame, moved)]
    assert len(cages[0]) > 150 and cages[0] == cages[1]


def test_cage_centres_lie_in_the_dump_box(capsys, tmp_path):
    centres = tmp_path / "centres.xyz"
    code, err = run(capsys, DUMP, "--topology", DATA, *TYPES, "--centers", centres)
    assert code == 0, err
    lines = centres.read_text().splitlines()
    at = 0
    for frame in dump_frames():
        count = int(lines[at])
        rows = [line.split() for line in lines[at + 2:at + 2 + count]]
        points = np.array([row[1:4] for row in rows if row[7] == "1"], dtype=float)  # the tracks present
        assert len(points) > 150
        assert np.all(points >= frame["low"] - 1e-4) and np.all(points < frame["high"] + 1e-4)
        assert points.min(axis=0)[0] < frame["low"][0] + 5.0  # the box's lower half holds cages too
        at += 2 + count


@pytest.mark.parametrize("inputs", [
    [DUMP, "--topology", DATA, *TYPES, "--timestep-ps", TIMESTEP_PS],
    [DATA_DIR / "ice_names.xtc", "--topology", DATA_DIR / "ice_names.tpr"],
])
def test_dask_workers_write_the_exports_of_the_local_run(tmp_path, inputs):
    """Frames made on workers keep the input's box corner and water names, as the local run's do."""
    pytest.importorskip("distributed")
    import subprocess
    import sys

    names = ("atoms.xyz", "atoms.pdb", "centres.xyz", "series.csv")
    runs = {}
    for name, cluster in (("local", []), ("dask", ["--workers", "2", "--block-frames", "2"])):
        folder = tmp_path / name
        folder.mkdir()
        command = [sys.executable, "-m", "zelcore", "analyze", *map(str, inputs), "--xyz", folder / names[0],
                   "--pdb", folder / names[1], "--centers", folder / names[2], "--table", folder / names[3], *cluster]
        done = subprocess.run(list(map(str, command)), capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        runs[name] = [(folder / file).read_bytes() for file in names]
    assert runs["dask"] == runs["local"]


@pytest.mark.parametrize(("titles", "times", "refused"), [
    (["frame a", "frame b", "frame c"], [0.0, 0.5, 1.0], None),
    (["frame a", "frame b t= 7.0", "frame c"], [0.0], "frame 1: the title gives the frame's time \\(t= 7\\)"),
])
def test_a_gro_file_without_times_gets_them_from_the_time_step(tmp_path, titles, times, refused):
    """A .gro trajectory written without "t=" (frames of the real ICE-named run of tests/data/md)."""
    lines = (DATA_DIR / "ice_names.gro").read_text().splitlines()
    path = tmp_path / "frames.gro"
    path.write_text("".join("\n".join([title, *lines[1:]]) + "\n" for title in titles))
    got: list[float | None] = []
    if refused is None:
        got = [frame.time for frame in open_frames(str(path), timestep_ps=0.5)]
    else:
        with pytest.raises(ValueError, match=refused):
            for frame in open_frames(str(path), timestep_ps=0.5):
                got.append(frame.time)
    assert got == times
    assert [frame.time for frame in open_frames(str(path))] == [None if "t=" not in t else 7.0 for t in titles]


def test_the_profile_spans_the_dump_box_and_counts_its_waters(capsys, tmp_path):
    table = tmp_path / "profile.csv"
    bins = 8
    code, err = run(capsys, DUMP, "--topology", DATA, *TYPES, "--profile", "z", "--bins", bins,
                    "--profile-table", table)
    assert code == 0, err
    with open(table, newline="") as handle:
        rows = [row for row in csv.DictReader(handle) if row["frame"] != "mean"]
    types = np.array([line.split()[1] for line in DUMP.read_text().splitlines()[9:9 + 3174]])
    for number, frame in enumerate(dump_frames()):
        got = [row for row in rows if row["frame"] == str(number)]
        low, high = frame["low"][2] / 10.0, frame["high"][2] / 10.0
        assert float(got[0]["from_nm"]) == pytest.approx(low, abs=1e-5)
        assert float(got[-1]["to_nm"]) == pytest.approx(high, abs=1e-5)
        z = frame["positions"][types == "1", 2] / 10.0
        z = low + np.mod(z - low, high - low)  # wrapped into the dump's box
        expected = np.clip(np.floor((z - low) / (high - low) * bins).astype(int), 0, bins - 1)
        assert [int(row["waters"]) for row in got] == np.bincount(expected, minlength=bins).tolist()
