"""Files for VMD and OVITO read back by MDAnalysis and ASE: labelled atoms (extended XYZ, PDB) and cage centres."""

from __future__ import annotations

import os
import subprocess
import sys
import warnings
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

import _zel_cpp
import zelcore
from support import hydrate_frames as hf
from support import interface_frames as itf
from zelcore.analyses.clusters import find_clusters
from zelcore.analyses.tracking import CageTracker
from zelcore.outputs.export import (
    CageCenterWriter,
    atom_element,
    center_spool_path,
    centers_from_spool,
    end_pdb,
    guest_species,
    write_cage_centers,
    write_extxyz,
    write_pdb,
)
from zelcore.readers.mda import frame_from_atoms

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


def test_one_frame_of_cage_centres(run, tmp_path):
    frames, results, box = run
    result = results[0]
    path = tmp_path / "centres.xyz"
    tracks = np.arange(100, 100 + len(result["cages"]))
    write_cage_centers(path, result, frames[0], track_ids=tracks)
    ase_io = pytest.importorskip("ase.io")
    read = ase_io.read(path, format="extxyz")
    assert set(read.get_chemical_symbols()) == {"X"}
    assert read.arrays["cage_type"].tolist() == [cage["cage_type"] for cage in result["cages"]]
    assert read.arrays["cage_id"].tolist() == [cage["object_id"] for cage in result["cages"]]
    assert read.arrays["track"].tolist() == tracks.tolist()
    assert read.arrays["present"].tolist() == [1] * len(tracks)
    assert np.all((read.positions >= 0) & (read.positions < box * 10 + 1e-3))


# ------------------------------------------------------------ centres of a run


@pytest.fixture(scope="module")
def heated():
    """A crystal heated until its cages break, then cooled: 64, 15, 0, 2 and 64 cages, tracked."""
    trajectory = itf.vibrating_crystal("sI", (2, 2, 2), [0.0, 0.025, 0.03, 0.035, 0.0], seed=1)
    results = [_zel_cpp.analyze(frame, {}) for frame in trajectory.frames]
    tracker = CageTracker()
    tracks = [tracker.add(result, frame=k) for k, result in enumerate(results)]
    assert len({len(result["cages"]) for result in results}) > 2  # a file with a frame per cage count would vary
    return trajectory, results, tracks


def expected_centres(trajectory, results, tracks):
    """Per frame and track (in id order): present, type, position in A (absent: last known, else first known)."""
    box = np.asarray(trajectory.box)
    seen = {}
    for result, ids in zip(results, tracks):
        for track, cage in zip(ids, result["cages"]):
            seen.setdefault(int(track), (cage["cage_type"], np.mod(cage["center"], box) * 10))
    order = sorted(seen)
    state = {track: seen[track] for track in order}
    frames = []
    for result, ids in zip(results, tracks):
        present = dict.fromkeys(order, 0)
        for track, cage in zip(ids, result["cages"]):
            state[int(track)] = (cage["cage_type"], np.mod(cage["center"], box) * 10)
            present[int(track)] = 1
        frames.append(([present[t] for t in order], [state[t][0] for t in order],
                       np.array([state[t][1] for t in order]), [len(c["guest_indices"]) for c in result["cages"]]))
    return order, frames


def write_run(heated, folder: Path, pdb: bool = True):
    trajectory, results, tracks = heated
    xyz = folder / "centres.xyz"
    with CageCenterWriter(xyz, folder / "centres.pdb" if pdb else None) as writer:
        for k, (frame, result, ids) in enumerate(zip(trajectory.frames, results, tracks)):
            writer.add(result, frame, track_ids=ids, frame_number=k, time_ps=0.5 * k)
    return xyz


def test_centres_of_a_run_keep_one_atom_per_track_in_every_frame(heated, tmp_path):
    trajectory, results, tracks = heated
    xyz = write_run(heated, tmp_path)
    order, expected = expected_centres(trajectory, results, tracks)
    assert sorted(os.listdir(tmp_path)) == ["centres.pdb", "centres.xyz"]  # the spool is gone

    ase_io = pytest.importorskip("ase.io")
    images = ase_io.read(xyz, index=":", format="extxyz")
    assert len(images) == len(results)
    for k, (image, (present, types, positions, guests)) in enumerate(zip(images, expected)):
        assert len(image) == len(order) and set(image.get_chemical_symbols()) == {"X"}
        assert image.info["frame"] == k
        assert image.arrays["track"].tolist() == order
        assert image.arrays["present"].tolist() == present
        assert image.arrays["cage_type"].tolist() == types
        codes = dict(item.split(":") for item in image.info["type_codes"].split(","))
        assert [codes[str(code)] for code in image.arrays["type_code"]] == types
        np.testing.assert_allclose(image.positions, positions, atol=2e-3)
        shown = np.asarray(present, dtype=bool)
        assert sorted(image.arrays["guests"][shown].tolist()) == sorted(guests)
        assert np.all(image.arrays["cluster"][~shown] == -1) and set(image.arrays["cage_id"][~shown]) <= {"-"}

    read = universe(xyz)
    assert (read.atoms.n_atoms, len(read.trajectory)) == (len(order), len(results))
    for ts, (_, _, positions, _) in zip(read.trajectory, expected):
        np.testing.assert_allclose(ts.positions, positions, atol=2e-3)


def test_centres_pdb_has_a_model_per_frame_and_the_types_in_remarks(heated, tmp_path):
    trajectory, results, tracks = heated
    write_run(heated, tmp_path)
    order, expected = expected_centres(trajectory, results, tracks)
    path = tmp_path / "centres.pdb"
    codes = {}
    for line in path.read_text().splitlines():
        if line.startswith("REMARK   2 CAGE TYPE "):
            code, name = line[21:].split(" = ")
            codes[code] = name
    read = universe(path)
    assert (read.atoms.n_atoms, len(read.trajectory)) == (len(order), len(results))
    # the residues are those of the first model, as in VMD
    first_types = [next(types[k] for present, types, _, _ in expected if present[k]) for k in range(len(order))]
    assert [codes[name] for name in read.atoms.resnames] == first_types
    assert read.atoms.resids.tolist() == order
    np.testing.assert_allclose(read.dimensions, [*(np.asarray(trajectory.box) * 10), 90, 90, 90], atol=1e-3)
    for ts, (present, _, positions, guests) in zip(read.trajectory, expected):
        np.testing.assert_allclose(ts.positions, positions, atol=2e-3)
        assert ts.data["occupancy"].tolist() == present
        assert sorted(ts.data["tempfactor"][np.asarray(present, dtype=bool)].tolist()) == sorted(guests)

    ase_io = pytest.importorskip("ase.io")
    models = [image for image in ase_io.read(path, index=":", format="proteindatabank") if len(image)]
    assert [len(image) for image in models] == [len(order)] * len(results)


def test_ovito_sees_one_particle_type_and_the_cage_types_as_text(heated, tmp_path):
    ovito_io = pytest.importorskip("ovito.io")
    trajectory, results, tracks = heated
    xyz = write_run(heated, tmp_path, pdb=False)
    _, expected = expected_centres(trajectory, results, tracks)
    pipeline = ovito_io.import_file(str(xyz))
    assert pipeline.num_frames == len(results)
    for k in (0, 2, len(results) - 1):
        data = pipeline.compute(k)
        assert [t.name for t in data.particles["Particle Type"].types] == ["X"]
        assert list(data.particles["cage_type"]) == expected[k][1]
        assert list(data.particles["present"]) == expected[k][0]
        assert len(set(data.particles["type_code"])) == len(set(expected[k][1]))  # numbers to colour by


def test_a_killed_run_leaves_a_spool_that_converts_later(heated, tmp_path):
    trajectory, results, tracks = heated
    xyz, pdb = tmp_path / "centres.xyz", tmp_path / "centres.pdb"
    writer = CageCenterWriter(xyz, pdb)
    for k in range(3):
        writer.add(results[k], trajectory.frames[k], track_ids=tracks[k], frame_number=k)
    del writer  # killed: never closed
    spool = center_spool_path(xyz)
    assert not xyz.exists() and spool.exists()
    with open(spool, "a", encoding="utf-8") as handle:
        handle.write('{"frame":3,"time_ps":null,"box_nm":[2.4,')  # the frame being written at the kill

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "zelcore.outputs.export", str(spool), str(xyz), str(pdb)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "3 frames" in done.stdout and not spool.exists()
    order, _ = expected_centres(trajectory, results[:3], tracks[:3])
    read = universe(xyz)
    assert (read.atoms.n_atoms, len(read.trajectory)) == (len(order), 3)
    assert len(universe(pdb).trajectory) == 3


def test_centres_are_written_whole_or_not_at_all(heated, tmp_path):
    trajectory, results, tracks = heated
    xyz = tmp_path / "centres.xyz"
    xyz.write_text("earlier run\n")
    writer = CageCenterWriter(xyz, tmp_path / "gone" / "centres.pdb")
    for k in range(3):
        writer.add(results[k], trajectory.frames[k], track_ids=tracks[k])
    with pytest.raises(FileNotFoundError):
        writer.close()  # the XYZ file is being written when the PDB file cannot be opened
    spool = center_spool_path(xyz)
    assert xyz.read_text() == "earlier run\n"
    assert sorted(os.listdir(tmp_path)) == ["centres.xyz", spool.name]  # no half file, no temporary left

    lines = spool.read_text().splitlines(keepends=True)
    spool.write_text(lines[0] + "not a frame\n" + lines[2])
    with pytest.raises(ValueError, match="line 2 is not a spooled frame"):
        centers_from_spool(spool, xyz)
    assert xyz.read_text() == "earlier run\n"
    with pytest.raises(ValueError, match="same track id"):
        CageCenterWriter(tmp_path / "other.xyz").add(results[0], trajectory.frames[0],
                                                     track_ids=[0] * len(results[0]["cages"]))


def test_without_track_ids_the_writer_tracks_the_cages(heated, tmp_path):
    trajectory, results, tracks = heated
    xyz = tmp_path / "centres.xyz"
    with CageCenterWriter(xyz) as writer:
        returned = [writer.add(result, frame) for frame, result in zip(trajectory.frames, results)]
    assert [ids.tolist() for ids in returned] == [ids.tolist() for ids in tracks]
    assert not (tmp_path / "centres.pdb").exists()
    assert universe(xyz).atoms.n_atoms == max(int(ids.max()) for ids in tracks if len(ids)) + 1


def test_nothing_is_written_for_a_run_without_frames(tmp_path):
    CageCenterWriter(tmp_path / "centres.xyz", tmp_path / "centres.pdb").close()
    assert os.listdir(tmp_path) == []


# ------------------------------------------------------------ guest atom species


GUEST_ATOMS = [(1, "SOL", "OW", 0.1, 0.1, 0.1), (1, "SOL", "HW1", 0.19, 0.1, 0.1), (1, "SOL", "HW2", 0.1, 0.19, 0.1),
               (2, "CO2", "C", 1.0, 1.0, 1.0), (2, "CO2", "O1", 1.116, 1.0, 1.0), (2, "CO2", "O2", 0.884, 1.0, 1.0),
               (3, "THF", "O1", 1.5, 1.5, 1.5), (3, "THF", "C1", 1.6, 1.5, 1.5), (3, "THF", "C2", 1.6, 1.6, 1.5),
               (3, "THF", "C3", 1.5, 1.7, 1.5), (3, "THF", "C4", 1.4, 1.6, 1.5),
               (4, "CH4", "C", 0.5, 1.5, 0.5), (5, "AR", "AR", 1.5, 0.5, 0.5), (6, "CL", "CL", 0.5, 0.5, 1.5)]
GUEST_SPECIES = ["C", "O", "O", "O", "C", "C", "C", "C", "C", "Ar", "Cl"]


def write_gro(path: Path, atoms) -> Path:
    lines = ["guests", f"{len(atoms):5d}"]
    lines += ["%5d%-5s%5s%5d%8.3f%8.3f%8.3f" % (resid, resname, name, k, x, y, z)
              for k, (resid, resname, name, x, y, z) in enumerate(atoms, start=1)]
    path.write_text("\n".join(lines + ["   2.00000   2.00000   2.00000"]) + "\n")
    return path


@pytest.mark.parametrize("reader", ["gro", "mdanalysis"])
def test_guest_atoms_are_named_by_element(tmp_path, reader):
    gro = write_gro(tmp_path / "guests.gro", GUEST_ATOMS)
    frame = zelcore.read_gro(gro) if reader == "gro" else frame_from_atoms(universe(gro))
    result = _zel_cpp.analyze(frame, {})
    write_extxyz(tmp_path / "atoms.xyz", result, frame)
    write_pdb(tmp_path / "atoms.pdb", result, frame)
    ase_io = pytest.importorskip("ase.io")
    assert ase_io.read(tmp_path / "atoms.xyz", format="extxyz").get_chemical_symbols() == ["O", *GUEST_SPECIES]
    read = universe(tmp_path / "atoms.pdb")
    assert read.atoms.names.tolist() == ["OW"] + [name for _, _, name, *_ in GUEST_ATOMS[3:]]
    assert read.atoms.elements.tolist() == ["O", *GUEST_SPECIES]


def test_elements_read_by_mdanalysis_come_before_names(tmp_path):
    atoms = GUEST_ATOMS[:3] + [(2, "MOL", "A1", 1.0, 1.0, 1.0), (2, "MOL", "A2", 1.1, 1.0, 1.0)]
    lines = [f"ATOM  {k:5d} {name:<4} {resname:<4} {resid:4d}    {x * 10:8.3f}{y * 10:8.3f}{z * 10:8.3f}"
             f"  1.00  0.00          {element:>2}"
             for k, ((resid, resname, name, x, y, z), element) in enumerate(zip(atoms, "OHHOC"), start=1)]
    pdb = tmp_path / "named.pdb"
    pdb.write_text("CRYST1   20.000   20.000   20.000  90.00  90.00  90.00 P 1           1\n"
                   + "\n".join(lines) + "\nEND\n")
    frame = frame_from_atoms(universe(pdb))
    write_extxyz(tmp_path / "atoms.xyz", _zel_cpp.analyze(frame, {}), frame)
    assert universe(tmp_path / "atoms.xyz").atoms.names.tolist() == ["O", "O", "C"]


@pytest.mark.parametrize("name,alone,element", [
    ("O1", False, "O"), ("C12", False, "C"), ("CL", False, "Cl"), ("Cl1", False, "Cl"), ("BR2", False, "Br"),
    ("CA", False, "C"), ("CA", True, "Ca"), ("HG1", False, "H"), ("AR", True, "Ar"), ("Xe", False, "Xe"),
    ("1HB", False, "H"), ("MW", False, None), ("", True, None),
])
def test_element_of_an_atom_name(name, alone, element):
    assert atom_element(name, alone=alone) == element


@pytest.mark.parametrize("resname,species", [("CH4", "C"), ("CO2", "C"), ("Xe", "Xe"), ("AR", "Ar"), ("N2", "N"),
                                             ("H2", "H"), ("THF", "X"), ("MET", "X")])
def test_guest_species(resname, species):
    assert guest_species(resname) == species
