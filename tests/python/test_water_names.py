"""Waters told by their atoms whatever their residue is called, on a real GROMACS run whose water
moleculetype and residue are named ICE, as GenIce names them: the sI methane hydrate of 2x2x2 cells
(368 TIP4P/Ice waters OW, HW1, HW2, MW; 64 CH4 at the cage centres), 200 steps at 250 K
(tests/data/md/ice_names.tpr, .xtc, and frame 0 as .gro; see tests/data/md/README.md).
"""

from __future__ import annotations

import pytest

from support.md_trajectories import DATA_DIR
from zelcore.cli import main
from zelcore.readers import open_frames, read_gro
from zelcore.readers._topology import Selection, TopologyError, build_molecules

GRO = DATA_DIR / "ice_names.gro"
TPR = DATA_DIR / "ice_names.tpr"
XTC = DATA_DIR / "ice_names.xtc"
CAGES = {"512": 16, "51262": 48}


def counts(result) -> dict[str, int]:
    found: dict[str, int] = {}
    for cage in result["cages"]:
        found[cage["cage_type"]] = found.get(cage["cage_type"], 0) + 1
    return found


@pytest.mark.parametrize("inputs", [(GRO,), (XTC, TPR), (GRO, TPR)])
def test_ice_residues_are_waters_and_their_cages_are_found(inputs):
    if inputs[-1] == TPR:
        pytest.importorskip("MDAnalysis")
    import _zel_cpp

    frames = list(open_frames(*map(str, inputs)))
    assert len(frames) == (5 if inputs[0] == XTC else 1)
    for frame in frames:
        assert frame.n_waters == 368 and frame.n_guests == 64
        assert {guest["resname"] for guest in frame.guests} == {"CH4"}
        assert (frame.hydrogens >= 0).sum() == 2 * 368  # the M sites are left out
    assert counts(_zel_cpp.analyze(frames[-1].frame, {})) == CAGES


def test_hydrate_analysis_reads_ice_residues_as_waters():
    mda = pytest.importorskip("MDAnalysis")
    from zelcore.mda import HydrateAnalysis

    analysis = HydrateAnalysis(mda.Universe(str(TPR), str(XTC))).run(step=2)
    assert [row["waters"] for row in analysis.results.records] == [368] * 3
    assert [{kind: cages["count"] for kind, cages in row["cages"].items()}
            for row in analysis.results.records] == [CAGES] * 3


def names(resname: str, atoms: list[str]) -> dict:
    """One residue of `atoms`, then the frame's methane: the arguments of `build_molecules`."""
    return {"residue_keys": [0] * len(atoms) + [1], "resnames": [resname] * len(atoms) + ["CH4"],
            "resids": [1] * len(atoms) + [2], "atom_names": [*atoms, "C"]}


@pytest.mark.parametrize(("resname", "atoms", "water"), [
    ("ICE", ["OW", "HW1", "HW2"], True),
    ("ICE", ["OW", "HW1", "HW2", "MW"], True),
    ("W", ["O", "H1", "H2", "EPW"], True),
    ("ICE", ["OW", "HW1", "HW2", "MW", "LP"], False),  # two virtual sites: not a 4-site water
    ("ICE", ["OW", "HW1"], False),  # a hydroxyl
    ("MOL", ["C", "OW", "HW1", "HW2"], False),  # a carbon: a molecule, not a water
    ("H2S", ["S", "H1", "H2"], False),
    ("CO2", ["C", "O1", "O2"], False),
    ("ICE", ["OW"], False),  # one site: only a water by its residue name or a water choice
])
def test_a_residue_is_a_water_by_its_atoms(resname, atoms, water):
    given = names(resname, atoms)
    if water:
        molecules = build_molecules(**given, selection=Selection.make())
        assert molecules.oxygens.tolist() == [0]
        assert [guest["resname"] for guest in molecules.guests] == ["CH4"]
    else:
        with pytest.raises(TopologyError, match="no water found.*--water-resnames NAME"):
            build_molecules(**given, selection=Selection.make())


@pytest.mark.parametrize(("selection", "waters", "guests"), [
    ({"water_resnames": ["SOL"]}, None, None),  # names given: they alone choose the waters
    ({"guest_resnames": ["ICE", "CH4"]}, None, None),  # a residue named as a guest stays one
    ({"water_resnames": ["ICE"]}, 368, 64),
])
def test_given_names_decide_over_the_atoms(selection, waters, guests):
    if waters is None:
        with pytest.raises(ValueError, match="no water found"):
            read_gro(str(GRO), **selection)
        return
    frame = read_gro(str(GRO), **selection)
    assert (len(frame["waters"]), len(frame["guests"])) == (waters, guests)


def test_no_water_found_names_the_option(tmp_path, capsys):
    path = tmp_path / "renamed.gro"
    path.write_text(GRO.read_text().replace("    OW", "    XW").replace("ICE", "XXX"))
    assert main(["analyze", str(path)]) == 1
    err = capsys.readouterr().err
    assert "no water found; residue names present: XXX x368, CH4 x64" in err
    assert "--water-resnames NAME" in err


@pytest.mark.parametrize("inputs", [(GRO,), (XTC, "--topology", TPR)])
def test_exports_keep_the_input_residue_names(tmp_path, capsys, inputs):
    if len(inputs) > 1:
        pytest.importorskip("MDAnalysis")
    xyz, pdb = tmp_path / "labels.xyz", tmp_path / "labels.pdb"
    code = main(["analyze", *map(str, inputs), "--frames", "0", "--xyz", str(xyz), "--pdb", str(pdb)])
    assert code == 0, capsys.readouterr().err
    lines = xyz.read_text().splitlines()
    rows = [line.split() for line in lines[2:2 + int(lines[0])]]
    assert [row[4] for row in rows] == ["ICE"] * 368 + ["CH4"] * 64
    atoms = [line for line in pdb.read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]
    assert [line[17:21].strip() for line in atoms] == ["ICE"] * 368 + ["CH4"] * 64
