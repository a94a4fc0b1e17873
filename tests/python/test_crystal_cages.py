"""Cages of real hydrate crystals: exact counts, isomers, guests, disorder, box edges."""

from __future__ import annotations

from collections import Counter

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf

# Thinnest clean periodic boxes: a single sI cell has hexagons winding around
# the box, and the sH 5^12 6^8 cage needs two cells along c.
HYDRATES = [("sI", (2, 2, 2)), ("sII", (1, 1, 1)), ("sH", (2, 1, 2))]

VARIANTS = {
    "perfect": {},
    "jittered_shuffled": {"jitter": 0.01, "shuffle": True, "shuffle_entries": True},
    "shifted": {"shift": (0.43, 0.91, 0.27)},  # cages straddle every face of the box
}


def guest_sites(count: int) -> list[int]:
    # two of every three cage sites: each cage type gets guests, some cages stay empty
    return [site for site in range(count) if site % 3 != 1]


def analyze_hydrate(structure, reps, variant):
    sites = len(hf.build_frame(structure, reps).cage_types)
    built = hf.build_frame(structure, reps, seed=13, guests=guest_sites(sites), **VARIANTS[variant])
    return built, _zel_cpp.analyze(built.frame, {})


@pytest.mark.parametrize("variant", list(VARIANTS))
@pytest.mark.parametrize("structure,reps", HYDRATES)
def test_exact_cages_with_guests(structure, reps, variant):
    built, result = analyze_hydrate(structure, reps, variant)
    assert len(result["edges"]) == 2 * built.n_waters  # the disorder left the network intact
    assert result["warnings"] == []
    cages = result["cages"]
    assert dict(Counter(cage["cage_type"] for cage in cages)) == built.expected_cages
    assert {cage["isomer"] for cage in cages if cage["cage_type"] == "51262"} <= {"2x6sep"}

    assert result["occupancy_evaluated"] is True
    homes: dict[int, list[dict]] = {}
    for cage in cages:
        for guest in cage["guest_indices"]:
            homes.setdefault(guest, []).append(cage)
    guests = built.frame["guests"]
    assert sorted(homes) == list(range(len(guests)))
    positions = built.frame["positions"]
    for index, guest in enumerate(guests):
        (cage,) = homes[index]  # in exactly one cage
        assert cage["cage_type"] == built.guest_cage_types[index]
        assert cage["guest_ids"] == [f"CH4{guest['resid']}"]
        offset = hf.minimum_image(np.asarray(cage["center"]) - positions[guest["center_atom"]], built.box_lengths)
        assert np.linalg.norm(offset) < 0.02
    assert sum(1 for cage in cages if not cage["guest_indices"]) == len(cages) - len(guests)


def test_every_cage_of_sI_holds_its_guest():
    built = hf.build_frame("sI", (2, 2, 2), seed=21, guests="all", jitter=0.005, shuffle=True)
    result = _zel_cpp.analyze(built.frame, {"occupancy_mode": "polyhedron"})
    cages = result["cages"]
    assert len(cages) == len(built.frame["guests"]) == 64
    assert all(len(cage["guest_indices"]) == 1 for cage in cages)
    by_guest = {cage["guest_indices"][0]: cage["cage_type"] for cage in cages}
    assert [by_guest[g] for g in range(64)] == built.guest_cage_types
