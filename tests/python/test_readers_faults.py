"""Input faults the readers and the API name instead of analysing silently:
coordinates in Angstrom, a topology in another atom order than the
trajectory, a GROMACS run input on its own, waters missing a hydrogen,
trajectories cut off inside a frame or with a frame that cannot be read.

The system is one sI methane hydrate cell (46 waters, 8 CH4 at the cage
centres, 1.2 nm box), written by the tests as .gro and, through MDAnalysis,
as .xtc, .trr and .dcd.
"""

from __future__ import annotations

import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import zelcore
from support.hydrate_frames import build_frame, write_gro
from zelcore import InputWarning
from zelcore.cli import main
from zelcore.readers import GroFormatError, TimeWindow, open_frames, read_gro

ROOT = Path(__file__).resolve().parents[2]
TPR = ROOT / "tests" / "data" / "tpr" / "sI_water.tpr"
FRAMES = 4


def cell(**kwargs):
    return build_frame("sI", (1, 1, 1), seed=1, guests="all", **kwargs).frame


def input_warnings(caught):
    return [str(w.message) for w in caught if issubclass(w.category, InputWarning)]


def run(call):
    """`call()` with every warning recorded: (its value, the warnings)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = call()
    return value, caught


@pytest.fixture(scope="module")
def mda():
    return pytest.importorskip("MDAnalysis")


@pytest.fixture(scope="module")
def system(tmp_path_factory, mda):
    """conf.gro and the same cell as trajectories of FRAGMENTS frames, each
    frame shifted a little and 10 ps after the one before."""
    folder = tmp_path_factory.mktemp("system")
    frame = cell()
    topology = folder / "conf.gro"
    write_gro(topology, frame, title="sI cell t= 0.0")
    paths = {suffix: write_trajectory(mda, topology, folder / f"traj{suffix}") for suffix in (".xtc", ".trr", ".dcd")}
    # The size of the last frame: the file less the same file one frame shorter.
    last = {suffix: path.stat().st_size - write_trajectory(mda, topology, folder / f"short{suffix}",
                                                             frames=FRAMES - 1).stat().st_size
            for suffix, path in paths.items()}
    return {"folder": folder, "frame": frame, "topology": topology, "paths": paths, "last": last}


def write_trajectory(mda, topology, path, dimensions=None, frames=FRAMES):
    universe = mda.Universe(str(topology))
    extra = {"dt": 10.0} if path.suffix == ".dcd" else {}
    start = universe.atoms.positions.copy()
    with mda.Writer(str(path), universe.atoms.n_atoms, **extra) as writer:
        for k in range(frames):
            universe.atoms.positions = start + 0.1 * k
            universe.trajectory.ts.time = 10.0 * k
            universe.dimensions = (dimensions or {}).get(k, [12.0, 12.0, 12.0, 90.0, 90.0, 90.0])
            writer.write(universe.atoms)
    return path


def cut(system, suffix, target, fraction):
    """The trajectory cut `fraction` of the way into its last frame, as `head -c` would."""
    data = system["paths"][suffix].read_bytes()
    last = system["last"][suffix]
    target.write_bytes(data[: len(data) - last + max(1, int(last * fraction))])
    return target


# --------------------------------------------------------------------------
# Coordinates in Angstrom given to the API


def angstrom(frame):
    scaled = dict(frame, positions=np.asarray(frame["positions"]) * 10.0)
    if "box" in frame:
        scaled["box"] = [10.0 * v for v in frame["box"]]
    return scaled


def oxygens_only(frame):
    return dict(frame, waters=[{"oxygen": w["oxygen"]} for w in frame["waters"]])


def without_box(frame):
    return {key: value for key, value in frame.items() if key != "box"}


def open_cell(**kwargs):
    """A cell without a box: its waters whole, not wrapped into one."""
    return build_frame("sI", (1, 1, 1), seed=1, guests="all", periodic=False, **kwargs).frame


ANGSTROM_CASES = {
    "hydrogens": (lambda f: angstrom(f), {}, "median O-H length is 0.957"),
    "hydrogens, positions as lists": (lambda f: dict(angstrom(f), positions=angstrom(f)["positions"].tolist()), {},
                                      "median O-H length"),
    "oxygens only": (lambda f: oxygens_only(angstrom(f)), {"bond_mode": "oo"}, "waters per nm^3"),
    "oxygens only, no box": (lambda f: without_box(oxygens_only(angstrom(f))), {"bond_mode": "oo"},
                             "waters per nm^3"),
}


@pytest.mark.parametrize("case", sorted(ANGSTROM_CASES))
def test_angstrom_coordinates_warn_in_analyze(case):
    make, options, detail = ANGSTROM_CASES[case]
    _, caught = run(lambda: zelcore.analyze(make(cell()), options))
    messages = input_warnings(caught)
    assert len(messages) == 1 and "coordinates look like Angstrom, not nm" in messages[0] and detail in messages[0]


@pytest.mark.parametrize("make", [lambda: cell(jitter=0.01), lambda: oxygens_only(cell(jitter=0.01)),
                                  lambda: open_cell(jitter=0.01), lambda: oxygens_only(open_cell(jitter=0.01))],
                         ids=["hydrogens", "oxygens only", "no box", "oxygens only, no box"])
def test_frames_in_nm_give_no_warning(make):
    frame = make()
    _, caught = run(lambda: zelcore.analyze(frame, {"bond_mode": "oo"}))
    assert input_warnings(caught) == []


def test_analyze_frames_warns_once_per_call():
    frames = [cell(), angstrom(cell()), angstrom(cell()), oxygens_only(angstrom(cell()))]
    results, caught = run(lambda: list(zelcore.analyze_frames(frames, threads=2)))
    messages = input_warnings(caught)
    assert len(results) == 4 and len(messages) == 1
    assert messages[0].startswith("frame 1: coordinates look like Angstrom")


# --------------------------------------------------------------------------
# A topology in another atom order than the trajectory


def names_swapped(text):
    """OW and HW1 swap names in every water: the coordinates stay where they are."""
    lines = text.splitlines()
    for k in [k for k, line in enumerate(lines) if line[10:15].strip() == "OW"]:
        oxygen, hydrogen = lines[k], lines[k + 1]
        lines[k] = oxygen[:10] + hydrogen[10:15] + oxygen[15:]
        lines[k + 1] = hydrogen[:10] + oxygen[10:15] + hydrogen[15:]
    return "\n".join(lines) + "\n"


def guests_first(text):
    """The same atoms with the CH4 residues listed before the waters."""
    lines = text.splitlines()
    atoms = lines[2:-1]
    guests = [line for line in atoms if line[5:10].strip() == "CH4"]
    waters = [line for line in atoms if line[5:10].strip() != "CH4"]
    return "\n".join(lines[:2] + guests + waters + lines[-1:]) + "\n"


@pytest.mark.parametrize("reorder", [names_swapped, guests_first])
def test_topology_in_another_atom_order_is_refused(system, tmp_path, reorder):
    topology = tmp_path / "reordered.gro"
    topology.write_text(reorder(system["topology"].read_text()))
    source = open_frames(str(system["paths"][".xtc"]), str(topology))
    with pytest.raises(ValueError) as refused:
        next(source.frames(slice(None)))
    message = str(refused.value)
    assert message.startswith(f"{system['paths']['.xtc']}, frame 0: the hydrogen ")
    assert "SOL" in message and " nm from the oxygen " in message
    assert "the topology's atom order must match the trajectory" in message


def test_frame_with_hydrogens_of_other_waters_warns_in_analyze():
    frame = cell()
    swapped = dict(frame, waters=[{"oxygen": w["hydrogens"][0], "hydrogens": [w["oxygen"], w["hydrogens"][1]]}
                                  for w in frame["waters"]])
    _, caught = run(lambda: zelcore.analyze(swapped))
    messages = input_warnings(caught)
    assert len(messages) == 1 and "nm from the oxygen atom" in messages[0]
    assert "each water entry must name its own oxygen and hydrogens" in messages[0]


def test_gro_with_a_misnamed_water_is_refused_after_the_frames_before(tmp_path):
    good = tmp_path / "good.gro"
    write_gro(good, cell(), title="t= 0.0")
    path = tmp_path / "two.gro"
    path.write_text(good.read_text() + names_swapped(good.read_text()))
    frames = zelcore.iter_gro(path)
    assert len(next(frames)["waters"]) == 46
    with pytest.raises(GroFormatError, match=r"two\.gro, frame 1: the hydrogen \w+ of SOL1 \(line \d+\)"):
        next(frames)


def test_waters_split_across_the_box_edge_are_read(tmp_path):
    # Shifted and wrapped, waters straddle the box edge; the minimum image joins them again.
    path = tmp_path / "split.gro"
    write_gro(path, cell(shift=(0.55, 0.6, 0.58)), title="split")
    frame, caught = run(lambda: read_gro(path))
    assert input_warnings(caught) == [] and len(frame["waters"]) == 46


# --------------------------------------------------------------------------
# A GROMACS run input on its own


def test_tpr_alone_gives_frame_0_without_a_made_up_time(mda):
    source, caught = run(lambda: open_frames(str(TPR)))
    items, more = run(lambda: list(source.frames(slice(None))))
    assert [(item.index, item.time) for item in items] == [(0, None)]
    assert len(items[0].frame["waters"]) == 368 and items[0].frame["box"] == pytest.approx([2.4, 2.4, 2.4])
    assert [str(w.message) for w in caught + more] == []


def test_tpr_alone_through_the_command(mda):
    completed = subprocess.run([sys.executable, "-m", "zelcore", str(TPR)], capture_output=True, text=True,
                               cwd=ROOT, timeout=300)
    assert completed.returncode == 0, completed.stderr
    assert f"{TPR} (frame 0)" in completed.stdout and "frame -1" not in completed.stdout
    assert "UserWarning" not in completed.stderr and "dt information" not in completed.stderr


# --------------------------------------------------------------------------
# A water without its second hydrogen


def test_missing_hydrogen_warning_names_the_oxygen_only_option(tmp_path):
    path = tmp_path / "frame.gro"
    write_gro(path, cell(), title="frame")
    lines = path.read_text().splitlines()
    dropped = next(k for k, line in enumerate(lines) if line[10:15].strip() == "HW2")
    path.write_text("\n".join(lines[:1] + [str(len(lines) - 4)] + lines[2:dropped] + lines[dropped + 1:]) + "\n")
    _, caught = run(lambda: read_gro(path))
    (message,) = input_warnings(caught)
    assert "SOL1 lacks HW2" in message and """--options '{"bond_mode": "oo"}'""" in message


# --------------------------------------------------------------------------
# Frames of a trajectory


def test_trajectory_frame_repr_is_short(system):
    source = open_frames(str(system["paths"][".xtc"]), str(system["topology"]))
    item = next(source.frames(slice(1, None)))
    assert repr(item) == (f"TrajectoryFrame(index=1, time=10.0, source={str(system['paths']['.xtc'])!r}, "
                          "waters=46, guests=8)")


@pytest.mark.parametrize("suffix", [".xtc", ".trr", ".dcd"])
@pytest.mark.parametrize("fraction", [0.0, 0.05, 0.5, 0.95])
def test_trajectory_cut_inside_its_last_frame(system, tmp_path, suffix, fraction):
    path = cut(system, suffix, tmp_path / f"cut{suffix}", fraction)
    source, caught = run(lambda: open_frames(str(path), str(system["topology"])))
    assert source.truncation is not None and source.truncation["frame"] == FRAMES - 1
    assert source.count() == FRAMES - 1
    items, caught_reading = run(lambda: list(source.frames(slice(None))))
    assert [item.index for item in items] == list(range(FRAMES - 1))
    messages = input_warnings(caught + caught_reading)
    assert messages == [f"{path} ends inside frame {FRAMES - 1} (cut off or still being written): "
                        f"frame {FRAMES - 1} is left out, the {FRAMES - 1} frames before it are read"]
    assert source.truncation["message"] == messages[0]
    assert [str(w.message) for w in caught + caught_reading if not issubclass(w.category, InputWarning)
            and issubclass(w.category, UserWarning)] == []


@pytest.mark.parametrize("selected, indices, warned", [
    (slice(0, 2), [0, 1], False),
    (slice(None, None, -1), [2, 1, 0], True),
    (slice(1, None, 2), [1], True),
    (slice(-1, None), [2], True),
])
def test_cut_trajectory_warns_when_the_selection_reaches_the_cut(system, tmp_path, selected, indices, warned):
    path = cut(system, ".xtc", tmp_path / "cut.xtc", 0.5)
    source = open_frames(str(path), str(system["topology"]))
    items, caught = run(lambda: list(source.frames(selected)))
    assert [item.index for item in items] == indices
    assert bool(input_warnings(caught)) is warned


def test_whole_trajectories_are_not_truncated(system):
    for path in system["paths"].values():
        source = open_frames(str(path), str(system["topology"]))
        assert source.truncation is None and source.count() == FRAMES


def test_xtc_cut_inside_its_first_frame_says_so(system, tmp_path):
    path = tmp_path / "first.xtc"
    path.write_bytes(system["paths"][".xtc"].read_bytes()[:200])
    with pytest.raises(ValueError, match="ends inside its first frame"):
        open_frames(str(path), str(system["topology"]))


def test_a_triclinic_frame_inside_a_trajectory_is_read_as_cell_vectors(mda, tmp_path):
    from MDAnalysis.lib.mdamath import triclinic_vectors

    topology = tmp_path / "open.gro"
    write_gro(topology, open_cell(), title="sI cell, waters whole")  # whole in any cell
    dimensions = [12.0, 12.0, 12.0, 90.0, 90.0, 60.0]
    path = write_trajectory(mda, topology, tmp_path / "triclinic.xtc", dimensions={1: dimensions})
    items = list(open_frames(str(path), str(topology)).frames(slice(None)))
    assert [item.index for item in items] == list(range(FRAMES))
    assert items[0].frame["box"] == pytest.approx([1.2, 1.2, 1.2]) and "box_vectors" not in items[0].frame
    assert "box" not in items[1].frame
    np.testing.assert_allclose(items[1].frame["box_vectors"], triclinic_vectors(dimensions) / 10.0, atol=1e-6)
    assert items[1].frame["box_vectors"][1, 0] == pytest.approx(0.6, abs=1e-6)


def test_a_later_frame_with_a_hydrogen_astray_is_refused_as_damaged(system, mda, tmp_path):
    universe = mda.Universe(str(system["topology"]))
    path = tmp_path / "astray.xtc"
    with mda.Writer(str(path), universe.atoms.n_atoms) as writer:
        for k in range(3):
            if k == 2:
                universe.atoms[1].position = universe.atoms[1].position + [5.0, 0.0, 0.0]  # A: 0.5 nm away
            writer.write(universe.atoms)
    frames = open_frames(str(path), str(system["topology"])).frames(slice(None))
    assert [next(frames).index, next(frames).index] == [0, 1]
    with pytest.raises(ValueError, match=rf"^{path}, frame 2: the hydrogen HW1 of SOL1 \(atom 1\) is 0\.5\d\d nm "
                                         r".*this frame's coordinates look damaged$"):
        next(frames)


def as_pdb(mda, frame, folder, cryst1):
    """`frame` as a .pdb written by MDAnalysis, its CRYST1 line replaced by `cryst1` (None: dropped)."""
    gro, pdb = folder / "frame.gro", folder / "frame.pdb"
    write_gro(gro, frame, title="frame")
    run(lambda: mda.Universe(str(gro)).atoms.write(str(pdb)))
    lines = [line for line in pdb.read_text().splitlines() if cryst1 is not None or not line.startswith("CRYST1")]
    pdb.write_text("\n".join(cryst1 if line.startswith("CRYST1") else line for line in lines) + "\n")
    return pdb


def test_mdanalysis_warnings_are_input_warnings_naming_the_file_once(mda, tmp_path):
    pdb = as_pdb(mda, open_cell(), tmp_path, "CRYST1    xx.xxx")
    source, caught = run(lambda: open_frames(str(pdb)))
    items, more = run(lambda: [list(source.frames(slice(None))) for _ in range(2)])
    assert [len(passes) for passes in items] == [1, 1]
    assert [(w.category, str(w.message)) for w in caught + more if issubclass(w.category, UserWarning)] == [
        (InputWarning, f"{pdb}: MDAnalysis: Failed to read CRYST1 record, possibly invalid PDB file, got: "
                       "CRYST1 xx.xxx")]


def test_a_file_without_box_and_with_split_waters_says_so(mda, tmp_path):
    pdb = as_pdb(mda, cell(), tmp_path, None)  # waters wrapped into a box the file then leaves out
    with pytest.raises(ValueError, match=r"the water is split across the edge of a box the file does not give"):
        list(open_frames(str(pdb)).frames(slice(None)))


# --------------------------------------------------------------------------
# A system that changes inside one file, on the real run of tests/data/md/ice_names.*: 368 TIP4P/Ice
# waters (residue ICE, atoms OW HW1 HW2 MW) and 64 CH4, 1536 atoms.

ICE_RUN = ROOT / "tests" / "data" / "md"


def gro_frames(*frames: list[str]) -> str:
    """A .gro file of frames given as their atom lines, each with the real frame's title and box."""
    lines = (ICE_RUN / "ice_names.gro").read_text().splitlines()
    return "".join(f"{lines[0]}\n{len(atoms)}\n" + "".join(line + "\n" for line in atoms) + lines[-1] + "\n"
                   for atoms in frames)


def ice_atoms() -> list[str]:
    return (ICE_RUN / "ice_names.gro").read_text().splitlines()[2:-1]


@pytest.mark.parametrize(("second", "warned"), [
    (lambda atoms: atoms, None),
    (lambda atoms: atoms[:16] + atoms[20:], "frame 1: the frame holds 1532 atoms, 367 waters and 64 guests, against "
                                            "1536 atoms, 368 waters and 64 guests in the frame before it"),
    (lambda atoms: atoms[:-1], "frame 1: the frame holds 1535 atoms, 368 waters and 63 guests, against"),
    (lambda atoms: atoms[:-1] + [atoms[-1].replace("CH4", "CO2")],
     "frame 1: the frame names other atoms than the frame before it"),
])
def test_a_gro_frame_of_another_system_warns(tmp_path, second, warned):
    path = tmp_path / "frames.gro"
    path.write_text(gro_frames(ice_atoms(), second(ice_atoms()), second(ice_atoms())))
    frames, caught = run(lambda: list(open_frames(str(path))))
    assert len(frames) == 3
    messages = input_warnings(caught)
    assert messages == ([] if warned is None else [messages[0]])  # once, where the system changes
    if warned is not None:
        assert messages[0].startswith(f"{path}, {warned}")


@pytest.fixture(scope="module")
def resized(tmp_path_factory, mda):
    """The run's 5 frames, then 2 frames of its waters alone (1472 atoms), in one .xtc file."""
    folder = tmp_path_factory.mktemp("resized")
    universe = mda.Universe(str(ICE_RUN / "ice_names.tpr"), str(ICE_RUN / "ice_names.xtc"))
    waters = universe.select_atoms("resname ICE")
    with mda.Writer(str(folder / "waters.xtc"), waters.n_atoms) as out:
        for _ in universe.trajectory[:2]:
            out.write(waters)
    path = folder / "resized.xtc"
    path.write_bytes((ICE_RUN / "ice_names.xtc").read_bytes() + (folder / "waters.xtc").read_bytes())
    return path


@pytest.mark.parametrize(("selected", "window", "read", "refused"), [
    (slice(None), None, 5, True),
    (slice(0, 5), None, 5, False),
    (slice(0, 7), None, 5, True),
    (slice(1, 3), None, 2, False),
    (slice(None), TimeWindow(begin=0.2), 3, True),
    (slice(None), TimeWindow(end=0.3), 4, False),
])
def test_an_xtc_whose_atom_count_changes_is_read_to_the_change_and_named(resized, selected, window, read, refused):
    source = open_frames(str(resized), str(ICE_RUN / "ice_names.tpr"))
    frames = []

    def read_all():
        for frame in source.frames(selected, window):
            frames.append(frame)

    if refused:
        with pytest.raises(ValueError, match=r"frame 5: the frame holds 1472 atoms, the 5 frames before it 1536 "
                                             r"\(the topology 1536\).*gmx trjconv"):
            read_all()
    else:
        read_all()
    assert len(frames) == read
    assert all(frame.n_guests == 64 for frame in frames)


def test_the_command_names_the_atom_count_and_keeps_the_frames_before(resized, tmp_path, capsys):
    table = tmp_path / "series.csv"
    code = main(["analyze", str(resized), "--topology", str(ICE_RUN / "ice_names.tpr"),
                             "--table", str(table)])
    err = capsys.readouterr().err
    assert code == 1 and "the frame holds 1472 atoms" in err and "damaged" not in err
    assert len(table.read_text().splitlines()) == 1 + 5
