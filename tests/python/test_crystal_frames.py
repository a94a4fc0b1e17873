"""The crystal frame generator itself: graph, ice rules, hydrogens, variants, .gro output."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from support import hydrate_frames as hf

CLEAN = [("sI", (2, 2, 2)), ("sII", (1, 1, 1)), ("sH", (2, 1, 2)), ("Ih", (4, 2, 2))]


def all_distances(a: np.ndarray, b: np.ndarray, lengths: np.ndarray | None) -> np.ndarray:
    delta = b[None, :, :] - a[:, None, :]
    if lengths is not None:
        delta -= lengths * np.round(delta / lengths)
    return np.sqrt((delta**2).sum(axis=2))


def split_atoms(built: hf.HydrateFrame):
    pos = built.frame["positions"]
    oxy = np.array([w["oxygen"] for w in built.frame["waters"]])
    hyd = np.array([w["hydrogens"] for w in built.frame["waters"]])
    return pos, oxy, hyd


@pytest.mark.parametrize("structure,reps", CLEAN)
def test_clean_frame_is_a_four_connected_ice_rule_network(structure, reps):
    built = hf.build_frame(structure, reps, seed=3)
    pos, oxy, hyd = split_atoms(built)
    box = built.frame["box"]
    n = len(oxy)
    assert n == len(hf.unit_cell(structure).oxygens) * built.cells

    oo = all_distances(pos[oxy], pos[oxy], box)
    np.fill_diagonal(oo, np.inf)
    sorted_oo = np.sort(oo, axis=1)
    assert np.all(sorted_oo[:, 3] <= hf.OO_CUTOFF_NM)
    # the 5th neighbour is clearly outside the cutoff (sH square diagonals: 0.389 nm)
    assert sorted_oo[:, 4].min() > 0.385

    oh = all_distances(pos[oxy], pos[hyd.reshape(-1)], box).reshape(n, n, 2)
    own = oh[np.arange(n), np.arange(n)]
    np.testing.assert_allclose(own, hf.OH_LENGTH_NM, rtol=0, atol=1e-12)

    # each H points at a bonded neighbour: H...O(acceptor) = O-O - 0.09572 < 0.2 nm
    oh[np.arange(n), np.arange(n)] = np.inf
    accepted_by = oh < 0.2
    donated = accepted_by.sum(axis=0)  # per (donor, H): acceptors
    assert np.all(donated == 1)
    accepted = accepted_by.sum(axis=(1, 2))
    assert np.all(accepted == 2)
    # the two hydrogens of a water go to two different neighbours
    first, second = (np.argmax(accepted_by[:, :, k], axis=0) for k in (0, 1))
    assert np.all(first != second)
    assert np.all(oo[np.arange(n), first] <= hf.OO_CUTOFF_NM)


@pytest.mark.parametrize(
    "options",
    [
        {"jitter": 0.01, "shuffle": True, "shuffle_entries": True},
        {"jitter": 0.01, "jitter_kind": "uniform"},
        {"shift": (0.37, -0.61, 1.9)},
        {"periodic": False},
    ],
)
def test_variants_keep_hydrogens_on_their_oxygen(options):
    built = hf.build_frame("sI", (2, 2, 2), seed=5, guests="all", **options)
    pos, oxy, hyd = split_atoms(built)
    box = built.frame.get("box")
    assert (box is None) == (options.get("periodic") is False)
    lengths = built.box_lengths
    delta = pos[hyd] - pos[oxy][:, None, :]
    if box is not None:
        delta -= lengths * np.round(delta / lengths)
        # shifted and jittered atoms are wrapped into the box
        assert np.all((pos >= 0) & (pos < lengths))
    np.testing.assert_allclose(np.linalg.norm(delta, axis=2), hf.OH_LENGTH_NM, atol=1e-12)
    # every atom index used exactly once, O, H, H per water followed by the guests
    used = np.sort(np.concatenate([oxy, hyd.reshape(-1), [g["center_atom"] for g in built.frame["guests"]]]))
    np.testing.assert_array_equal(used, np.arange(len(pos)))
    assert set(oxy % 3) == {0}


def test_jitter_and_shuffle_move_and_reorder():
    plain = hf.build_frame("sII", (1, 1, 1), seed=1)
    moved = hf.build_frame("sII", (1, 1, 1), seed=1, jitter=0.01, shuffle=True, shuffle_entries=True)
    a = plain.frame["positions"][[w["oxygen"] for w in plain.frame["waters"]]]
    b = moved.frame["positions"][[w["oxygen"] for w in moved.frame["waters"]]]
    near = all_distances(b, a, plain.box_lengths)
    # every jittered oxygen is near one site, each site taken once, and the order changed
    nearest = near.argmin(axis=1)
    assert near.min(axis=1).max() < 0.06
    assert len(set(nearest.tolist())) == len(a)
    assert not np.array_equal(nearest, np.arange(len(a)))
    assert [w["oxygen"] for w in moved.frame["waters"]] != sorted(w["oxygen"] for w in moved.frame["waters"])


def test_same_seed_same_frame():
    one = hf.build_frame("sH", (2, 1, 2), seed=11, jitter=0.005, shuffle=True)
    two = hf.build_frame("sH", (2, 1, 2), seed=11, jitter=0.005, shuffle=True)
    np.testing.assert_array_equal(one.frame["positions"], two.frame["positions"])
    assert one.frame["waters"] == two.frame["waters"]


@pytest.mark.parametrize(
    "structure,reps,expected",
    [
        ("sI", (2, 2, 2), {"512": 16, "51262": 48}),
        ("sII", (1, 1, 1), {"512": 16, "51264": 8}),
        ("sH", (2, 1, 2), {"512": 24, "435663": 16, "51268": 8}),
        ("Ih", (4, 2, 2), {}),
    ],
)
def test_cage_sites_and_guests(structure, reps, expected):
    built = hf.build_frame(structure, reps, guests="all", shift=(0.2, 0.3, -0.4))
    assert built.expected_cages == expected
    counts: dict[str, int] = {}
    for kind in built.cage_types:
        counts[kind] = counts.get(kind, 0) + 1
    assert counts == expected
    guests = built.frame["guests"]
    assert [g["resid"] for g in guests] == list(range(1, len(guests) + 1))
    assert {g["resname"] for g in guests} <= {"CH4"}
    pos = built.frame["positions"]
    centres = np.array([pos[g["center_atom"]] for g in guests]).reshape(-1, 3)
    np.testing.assert_allclose(centres, built.cage_centres[built.guest_cage_sites], atol=1e-12)
    if len(guests):
        # a cage centre is far from every oxygen (no guest sits on the framework)
        oxy = pos[[w["oxygen"] for w in built.frame["waters"]]]
        assert all_distances(centres, oxy, built.box_lengths).min() > 0.3


def test_hexagonal_cell_becomes_orthorhombic_with_twice_the_waters():
    cell = hf.unit_cell("sH")
    data = hf.load_structure("sH")
    assert len(cell.oxygens) == 2 * data["waters_per_cell"]
    a, c = data["cell_nm"]["a"], data["cell_nm"]["c"]
    np.testing.assert_allclose(cell.lengths, [a, a * np.sqrt(3.0), c])
    assert np.all((cell.oxygens >= 0) & (cell.oxygens < cell.lengths))


def test_crystal_data_is_read_from_the_repository(monkeypatch, tmp_path):
    repository_data = Path(__file__).resolve().parents[1] / "data" / "crystal"
    assert hf.crystal_dir() == repository_data
    assert sorted(path.stem for path in repository_data.glob("*.json")) == sorted(hf.STRUCTURES)
    # every structure is read from that folder and nowhere else
    monkeypatch.setattr(hf, "CRYSTAL_DIR", tmp_path)
    with pytest.raises(FileNotFoundError):
        hf.load_structure("sI")


def test_gro_file_has_fixed_columns(tmp_path):
    built = hf.build_frame("sI", (2, 2, 2), guests=[0, 5], shuffle_entries=True)
    path = tmp_path / "frame.gro"
    hf.write_gro(path, built.frame, title="sI test")
    lines = path.read_text().splitlines()
    pos = built.frame["positions"]
    assert lines[0] == "sI test"
    assert int(lines[1]) == len(pos)
    atoms = lines[2:-1]
    assert len(atoms) == len(pos)
    names = [(line[5:10].strip(), line[10:15].strip()) for line in atoms]
    assert names[:3] == [("SOL", "OW"), ("SOL", "HW1"), ("SOL", "HW2")]
    assert names[-2:] == [("CH4", "C"), ("CH4", "C")]
    assert [int(line[0:5]) for line in atoms[:6]] == [1, 1, 1, 2, 2, 2]
    assert [int(line[15:20]) for line in atoms[:3]] == [1, 2, 3]
    xyz = np.array([[float(line[20 + 8 * k : 28 + 8 * k]) for k in range(3)] for line in atoms])
    np.testing.assert_allclose(xyz, pos, atol=5e-4)
    np.testing.assert_allclose([float(v) for v in lines[-1].split()], built.box_lengths, atol=1e-5)
