"""Cage search as users see it: records, guests, limits, report filtering,
occupancy mode and validation, on a hand-built pentagonal dodecahedron."""

from __future__ import annotations

from collections import Counter

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from support.polyhedra import CENTRE, cage_frame, dodecahedron

BASE = {"bond_mode": "oo", "compute_f4": False}
INT32_MAX = 2**31 - 1


def analyze(frame, **options):
    return _zel_cpp.analyze(frame, {**BASE, **options})


def per_seed(n):
    return f"Cage search reached max_states_per_seed={n}; increase it for exhaustive cage counts."


def total(n):
    return f"Cage search reached max_total_states={n}; increase it for exhaustive cage counts."


def ranked(n):
    return f"Cage search ranked more shared-edge candidates than max_boundary_candidates={n}."


def test_dodecahedron_is_one_512_cage():
    result = analyze(cage_frame())
    assert [ring["size"] for ring in result["rings"]] == [5] * 12
    (cage,) = result["cages"]
    assert cage["object_id"] == "512_00001"
    assert cage["cage_type"] == cage["type"] == "512"
    assert cage["ring_indices"] == list(range(12))
    assert cage["waters"] == list(range(20))
    assert cage["center"] == pytest.approx(tuple(CENTRE), abs=1e-12)
    assert cage["guest_indices"] == [] and cage["guest_ids"] == []
    assert cage["isomer"] is None
    assert result["warnings"] == []


def test_cage_found_whatever_the_water_order():
    order = np.random.default_rng(5).permutation(20)
    result = analyze(cage_frame(waters=dodecahedron()[order]))
    (cage,) = result["cages"]
    assert cage["waters"] == list(range(20))
    assert cage["ring_indices"] == list(range(12))


def test_guests_inside_outside_and_across_the_boundary():
    # The cage straddles the x boundary of a 3 nm box: its waters are wrapped.
    box = [3.0, 3.0, 3.0]
    centre = np.array([0.05, 1.5, 1.5])
    waters = np.mod(dodecahedron(centre), 3.0)
    guests = [
        (1, [centre], True),  # at the centre
        (2, [centre - [0.1, 0, 0], centre + [0.1, 0, 0]], False),  # atoms on both sides of x = 0
        (3, [[1.5, 1.5, 1.5]], True),  # far away
        (4, [centre + [3.0, 0, 0]], True),  # one box length away: the same place
        (5, [centre + [0.45, 0, 0]], True),  # outside, close to a face
    ]
    guests[1] = (2, np.mod(guests[1][1], 3.0), False)
    result = analyze(cage_frame(waters, guests, box))
    (cage,) = result["cages"]
    assert cage["guest_indices"] == [0, 1, 3]
    assert cage["guest_ids"] == ["CH41", "CH42", "CH44"]
    # The centre lies by the unwrapped image of water 0, not wrapped back.
    offset = np.asarray(cage["center"]) - centre
    assert offset - 3.0 * np.round(offset / 3.0) == pytest.approx([0, 0, 0], abs=1e-9)
    assert np.linalg.norm(np.asarray(cage["center"]) - waters[0]) < 0.4
    assert result["occupancy_evaluated"] is True


def test_disabled_search_returns_nothing_and_reads_no_type_list():
    result = analyze(cage_frame(), cage_enabled=False, cage_target_types=["bogus"], cage_report_types=["bogus"])
    assert result["cages"] == [] and result["warnings"] == []
    assert len(result["rings"]) == 12


@pytest.mark.parametrize(
    "limits, warnings, cages",
    [
        ({"max_states_per_seed": 1}, [per_seed(1)], 0),
        ({"max_total_states": 1}, [total(1)], 0),
        ({"max_states_per_seed": 1, "max_total_states": 3}, [per_seed(1), total(3)], 0),
        ({"max_faces": 11}, [], 0),
        (
            {"max_faces": INT32_MAX, "max_states_per_seed": INT32_MAX, "max_total_states": INT32_MAX,
             "max_boundary_candidates": INT32_MAX},
            [],
            1,
        ),
        ({"max_faces": 12, "max_states_per_seed": 12, "max_boundary_candidates": 1}, [], 1),
    ],
)
def test_limits(limits, warnings, cages):
    result = analyze(cage_frame(), compute_f4=True, **limits)
    f4_warning = "F4 is unavailable because usable water-hydrogen coordinates are missing."
    assert result["warnings"] == warnings + [f4_warning]
    assert len(result["cages"]) == cages


@pytest.fixture(scope="module")
def sh_built():
    return hf.build_frame("sH", (2, 1, 2))


@pytest.fixture(scope="module")
def sh_frame(sh_built):
    return sh_built.frame


def test_ranking_cut_is_reported(sh_frame):
    result = _zel_cpp.analyze(sh_frame, {"max_boundary_candidates": 1})
    assert result["warnings"][-1] == ranked(1)
    assert ranked(1) not in _zel_cpp.analyze(sh_frame, {})["warnings"]


@pytest.mark.parametrize(
    "report, kept",
    [
        ([], {"435663", "512", "51268"}),
        (["h"], {"435663", "512", "51268"}),
        (["II"], {"512"}),
        (["I2II"], set()),
        (["4^3-5^6-6^3", "51268"], {"435663", "51268"}),
        (["I2II", "AUTO", "bogus"], {"435663", "512", "51268"}),
    ],
)
def test_report_filtering_by_structure_name(sh_frame, report, kept):
    everything = _zel_cpp.analyze(sh_frame, {"max_total_states": 3000})
    result = _zel_cpp.analyze(sh_frame, {"cage_report_types": report, "max_total_states": 3000})
    assert everything["warnings"] == [total(3000)] and everything["cages"]
    # The search, its limits and its numbering are those of the unfiltered run.
    assert result["warnings"] == everything["warnings"]
    assert result["cages"] == [cage for cage in everything["cages"] if cage["cage_type"] in kept]


def test_sorted_by_type_bytes_with_gapless_identifiers(sh_built):
    cages = _zel_cpp.analyze(sh_built.frame, {})["cages"]
    types = [cage["cage_type"] for cage in cages]
    assert types == sorted(types, key=lambda name: name.encode())
    assert list(dict.fromkeys(types)) == ["435663", "512", "51268"]
    counts = Counter(types)
    assert counts == sh_built.expected_cages
    for name, count in counts.items():
        ids = [cage["object_id"] for cage in cages if cage["cage_type"] == name]
        assert ids == [f"{name}_{k:05d}" for k in range(1, count + 1)]


@pytest.mark.parametrize(
    "options, fails",
    [
        ({}, True),  # the cage is recorded: its guests are looked for
        ({"cage_enabled": False}, False),
        ({"cage_target_types": ["I2II"]}, False),  # nothing to record
        ({"ring_sizes": [4, 6]}, False),
        ({"cage_report_types": ["I2II"]}, True),  # recorded, then filtered out
    ],
)
def test_occupancy_mode_checked_at_the_first_recorded_cage(options, fails):
    frame = cage_frame(guests=[(1, [CENTRE], True)])
    run = lambda: analyze(frame, occupancy_mode="bogus", **options)  # noqa: E731
    if fails:
        with pytest.raises(ValueError, match=r"^occupancy_mode must be polyhedron, radius/center, or auto$"):
            run()
    else:
        assert run()["cages"] == []


def puckered():
    """Water 0 pushed 0.1 nm outwards: its three pentagons are no longer flat."""
    waters = dodecahedron()
    radial = waters[0] - CENTRE
    waters[0] += 0.1 * radial / np.linalg.norm(radial)
    return waters


@pytest.mark.parametrize(
    "waters, validation, found",
    [
        (dodecahedron(), True, True),
        (puckered(), False, True),
        (puckered(), True, False),
    ],
)
def test_scientific_validation_rejects_a_puckered_cage(waters, validation, found):
    frame = cage_frame(waters, guests=[(1, [CENTRE], True)])
    options = {"scientific_validation": validation, "max_face_planarity_rms_nm": 0.02, "occupancy_mode": "bogus"}
    if found:
        with pytest.raises(ValueError, match="occupancy_mode"):
            analyze(frame, **options)
        result = analyze(frame, **{**options, "occupancy_mode": "polyhedron"})
        assert [cage["object_id"] for cage in result["cages"]] == ["512_00001"]
        assert result["cages"][0]["guest_ids"] == ["CH41"]
    else:
        # Rejected silently: no cage, no warning, and the bad mode is never read.
        result = analyze(frame, **options)
        assert result["cages"] == [] and result["warnings"] == []
