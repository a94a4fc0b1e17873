"""Rings, graph mode and F3/F4 of real hydrate and ice Ih crystals."""

from __future__ import annotations

from collections import Counter

import pytest

import _zel_cpp
from support import hydrate_frames as hf

# Chordless rings per crystallographic cell (hexagonal cells for sH and ice Ih;
# the orthorhombic frame cells hold two). Ice Ih: 2 hexagons per water, so 8
# per 4-water hexagonal cell and 16 per 8-water orthorhombic cell. The boxes
# are the thinnest without rings that wind around the periodic box.
CRYSTALS = [
    ("sI", (2, 2, 2), {5: 48, 6: 6}),
    ("sII", (1, 1, 1), {5: 144, 6: 16}),
    ("sH", (2, 1, 2), {4: 3, 5: 30, 6: 7}),
    ("Ih", (4, 2, 2), {6: 8}),
]

# Mean F4 with hydrogens along the O-O bonds: hydrate faces are near-eclipsed
# (about 0.9), ice Ih has one eclipsed and three staggered bonds per water (-0.5).
F4_RANGE = {"sI": (0.8, 1.0), "sII": (0.8, 1.0), "sH": (0.8, 1.0), "Ih": (-0.55, -0.45)}

NO_CAGES = {"cage_enabled": False}


def ring_counts(result) -> dict[int, int]:
    return dict(Counter(ring["size"] for ring in result["rings"]))


@pytest.mark.parametrize("structure,reps,per_cell", CRYSTALS)
def test_rings_per_crystal_cell(structure, reps, per_cell):
    built = hf.build_frame(structure, reps, seed=2)
    result = _zel_cpp.analyze(built.frame, NO_CAGES)
    assert result["effective_bond_mode"] == "hbond"
    assert len(result["edges"]) == 2 * built.n_waters
    expected = {size: count * built.crystal_cells for size, count in per_cell.items()}
    assert ring_counts(result) == expected
    assert result["warnings"] == []


@pytest.mark.parametrize("structure,reps,per_cell", CRYSTALS)
def test_f3_f4_of_perfect_crystals(structure, reps, per_cell):
    built = hf.build_frame(structure, reps, seed=4)
    f3f4 = _zel_cpp.analyze(built.frame, NO_CAGES)["f3f4"]
    assert f3f4["f3_valid"] == f3f4["f4_valid"] == built.n_waters
    low, high = F4_RANGE[structure]
    assert low < f3f4["f4_mean"] < high
    # ice Ih is exactly tetrahedral; hydrate frameworks are close to it
    assert 0.0 <= f3f4["f3_mean"] < (0.001 if structure == "Ih" else 0.02)


@pytest.mark.parametrize(
    "variant",
    [
        {"jitter": 0.01, "shuffle": True, "shuffle_entries": True},
        {"shift": (0.61, 1.13, 2.05)},
    ],
)
def test_disordered_and_shifted_sI_keep_the_rings(variant):
    built = hf.build_frame("sI", (2, 2, 2), seed=7, **variant)
    result = _zel_cpp.analyze(built.frame, NO_CAGES)
    assert len(result["edges"]) == 2 * built.n_waters
    assert ring_counts(result) == {5: 48 * 8, 6: 6 * 8}
