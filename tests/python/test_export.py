"""Files for VMD and OVITO read back by MDAnalysis and ASE: labelled atoms (extended XYZ, PDB) and cage centres."""

from __future__ import annotations

import warnings
from collections import Counter

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from support import interface_frames as itf
from zelcore.analyses.clusters import find_clusters
from zelcore.outputs.export import end_pdb, guest_species, write_cage_centers, write_extxyz, write_pdb

mda = pytest.importorskip("MDAnalysis")
needs_liquid = pytest.mark.skipif(not itf.liquid_available(), reason="the liquid water comes from MDAnalysisTests")


def universe(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # MDAnalysis guesses what the files do not say (masses, elements)
        return mda.Universe(str(path))


@pytest.fixture(scope="module")
def run():
    """A slab beside real liquid water (3 frames), or a crystal with some empty cages when the liquid is missing."""
    if itf.liquid_available():
        trajectory = itf.slab_trajectory((("hydrate", 2), ("liquid", 1.6)), frames=3, amplitude=0.01, seed=4)
        frames, box = trajectory.frames, trajectory.box
    else:
        built = hf.build_frame("sI", (2, 2, 2), guests=[0, 3, 17, 40])
        frames, box = [built.frame] * 3, built.box_lengths
    return frames, [_zel_cpp.analyze(frame, {}) for frame in frames], np.asarray(box)


def expected_labels(frame: dict, result: dict):
    """Per written atom (water oxygens, then guest atoms): cages, joined types, F4, enclathrated."""
    counts, types = Counter(), {}
    for cage in result["cages"]:
        for water in cage["waters"]:
            counts[water] += 1
            types.setdefault(water, set()).add(cage["cage_type"])
    holding = {}
    for cage in result["cages"]:
        for guest in cage["guest_indices"]:
            holding.setdefault(guest, set()).add(cage["cage_type"])
    oxygens = [water["oxygen"] for water in frame["waters"]]
    cages = [counts[o] for o in oxygens] + [len(holding.get(g, ())) for g in range(len(frame["guests"]))]
    joined = [",".join(sorted(types.get(o, {"-"}))) for o in oxygens]
    joined += [",".join(sorted(holding.get(g, {"-"}))) for g in range(len(frame["guests"]))]
    f4 = [np.nan if w["f4"] is None else w["f4"] for w in result["f3f4"]["per_water"]] + [np.nan] * len(frame["guests"])
    enclathrated = [False] * len(oxygens) + [g in holding for g in range(len(frame["guests"]))]
    atoms = oxygens + [guest["center_atom"] for guest in frame["guests"]]
    return np.array(atoms), np.array(cages), joined, np.array(f4), np.array(enclathrated)


def test_extended_xyz_reads_back_with_ase_and_mdanalysis(run, tmp_path):
    frames, results, box = run
    path = tmp_path / "labels.xyz"
    for k, (frame, result) in enumerate(zip(frames, results)):
        write_extxyz(path, result, frame, frame_number=k, time_ps=0.5 * k, append=k > 0)

    read = universe(path)
    atoms, cages, joined, f4, enclathrated = expected_labels(frames[0], results[0])
    assert (read.atoms.n_atoms, len(read.trajectory)) == (len(atoms), 3)
    assert Counter(read.atoms.names) == Counter({"O": len(frames[0]["waters"]), "C": len(frames[0]["guests"])})
    read.trajectory[2]
    np.testing.assert_allclose(read.atoms.positions, frames[2]["positions"][atoms] * 10, atol=1e-3)

    ase_io = pytest.importorskip("ase.io")
    images = ase_io.read(path, index=":", format="extxyz")
    assert len(images) == 3
    first = images[0]
    assert first.info == {"frame": 0, "time_ps": 0.0} and images[2].info["time_ps"] == 1.0
    np.testing.assert_allclose(first.cell.lengths(), box * 10)
    assert first.pbc.tolist() == [True, True, True]
    np.testing.assert_allclose(first.positions, frames[0]["positions"][atoms] * 10, atol=1e-4)
    np.testing.assert_array_equal(first.arrays["cages"], cages)
    assert first.arrays["cage_types"].tolist() == joined
    np.testing.assert_allclose(first.arrays["f4"], f4, atol=1e-5)
    np.testing.assert_array_equal(first.arrays["enclathrated"], enclathrated)
    clusters = find_clusters(results[0])
    n_waters = len(frames[0]["waters"])
    assert np.count_nonzero(first.arrays["cluster"][:n_waters] == 0) == clusters.largest_waters
    assert 0 < np.count_nonzero(enclathrated) <= len(frames[0]["guests"])
    assert set(first.arrays["resname"]) == {"SOL", "CH4"}


def test_multi_model_pdb_reads_back_with_mdanalysis(run, tmp_path):
    frames, results, box = run
    path = tmp_path / "labels.pdb"
    for k, (frame, result) in enumerate(zip(frames, results)):
        write_pdb(path, result, frame, model=k + 1, append=k > 0)
    end_pdb(path)

    read = universe(path)
    atoms, cages, _, f4, _ = expected_labels(frames[0], results[0])
    assert (read.atoms.n_atoms, len(read.trajectory)) == (len(atoms), 3)
    np.testing.assert_array_equal(read.atoms.occupancies, cages)
    np.testing.assert_allclose(read.atoms.tempfactors, np.round(np.nan_to_num(f4), 2), atol=1e-6)
    np.testing.assert_allclose(read.dimensions, [*(box * 10), 90, 90, 90], atol=1e-3)
    assert set(read.atoms.resnames) == {"SOL", "CH4"}
    read.trajectory[1]
    np.testing.assert_allclose(read.atoms.positions, frames[1]["positions"][atoms] * 10, atol=1e-3)


@pytest.mark.parametrize("occupancy,beta", [("cluster", "enclathrated"), ("enclathrated", "cages")])
def test_pdb_columns_can_carry_other_labels(run, tmp_path, occupancy, beta):
    frames, results, _ = run
    path = tmp_path / "one.pdb"
    write_pdb(path, results[0], frames[0], occupancy=occupancy, beta=beta)
    read = universe(path)
    atoms, cages, _, _, enclathrated = expected_labels(frames[0], results[0])
    cluster = find_clusters(results[0]).water_cluster
    wanted = {"cages": cages, "enclathrated": enclathrated.astype(float)}
    n_waters = len(frames[0]["waters"])
    if occupancy == "cluster":
        np.testing.assert_array_equal(read.atoms.occupancies[:n_waters], cluster)
    else:
        np.testing.assert_array_equal(read.atoms.occupancies, wanted[occupancy])
    np.testing.assert_array_equal(read.atoms.tempfactors, wanted[beta])
    with open(path, encoding="utf-8") as handle:
        assert handle.readline().startswith(f"REMARK   1 ZEL LABELS: OCCUPANCY = {occupancy.upper()}")
    with pytest.raises(ValueError, match="PDB column must be one of"):
        write_pdb(path, results[0], frames[0], beta="f3")


def test_cage_centres_are_pseudo_atoms_named_by_type(run, tmp_path):
    frames, results, box = run
    result = results[0]
    path = tmp_path / "centres.xyz"
    tracks = np.arange(100, 100 + len(result["cages"]))
    write_cage_centers(path, result, frames[0], track_ids=tracks)
    read = universe(path)
    assert read.atoms.n_atoms == len(result["cages"])
    assert read.atoms.names.tolist() == [cage["cage_type"] for cage in result["cages"]]
    positions = read.atoms.positions
    assert np.all((positions >= 0) & (positions < box * 10 + 1e-3))
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()[2:]
    assert [line.split()[4] for line in lines] == [cage["object_id"] for cage in result["cages"]]
    assert [int(line.split()[-1]) for line in lines] == tracks.tolist()


@pytest.mark.parametrize("resname,species", [("CH4", "C"), ("CO2", "C"), ("Xe", "Xe"), ("AR", "Ar"), ("N2", "N"),
                                             ("H2", "H"), ("THF", "X"), ("MET", "X")])
def test_guest_species(resname, species):
    assert guest_species(resname) == species
