"""F3/F4 as analyze reports them: values, absent values, means and the F4 warning."""

import math

import numpy as np
import pytest

import _zel_cpp

F4_WARNING = "F4 is unavailable because usable water-hydrogen coordinates are missing."
K = math.cos(1.9106119321581925) ** 2


def analyze(frame, **options):
    return _zel_cpp.analyze(frame, {"cage_enabled": False, **options})


def frame_of(waters, pair_edges=None):
    """waters: (oxygen point, [hydrogen points]); oxygens precede their hydrogens."""
    positions, entries = [], []
    for oxygen, hydrogens in waters:
        entries.append({"oxygen": len(positions), "hydrogens": list(range(len(positions) + 1,
                                                                           len(positions) + 1 + len(hydrogens)))})
        positions += [oxygen, *hydrogens]
    frame = {"positions": np.asarray(positions, dtype=float).reshape(-1, 3), "waters": entries}
    if pair_edges is not None:
        frame["pair_edges"] = pair_edges
    return frame


def torsion_pair(angle_deg, separation=0.28):
    """Two bonded waters along x whose outermost hydrogens make the given torsion."""
    a = math.radians(angle_deg)
    return frame_of([
        ([0, 0, 0], [[-0.03, 0.1, 0], [0.09, 0, 0.01]]),
        ([separation, 0, 0], [[separation + 0.03, 0.1 * math.cos(a), 0.1 * math.sin(a)],
                              [separation - 0.09, 0, -0.01]]),
    ])


def tetrahedral_star():
    """A centre water bonded by explicit pairs to four tetrahedral neighbours."""
    t = 0.16
    points = [[0, 0, 0], [t, t, t], [t, -t, -t], [-t, t, -t], [-t, -t, t]]
    return frame_of([(p, []) for p in points], pair_edges=[(0, k) for k in range(1, 5)])


def test_tetrahedral_f3_and_per_water_records():
    result = analyze(tetrahedral_star(), bond_mode="pairs")["f3f4"]
    assert list(result) == ["per_water", "f3_mean", "f4_mean", "f3_valid", "f4_valid"]
    per_water = result["per_water"]
    assert [(w["water_index"], w["oxygen"]) for w in per_water] == [(k, k) for k in range(5)]
    assert list(per_water[0]) == ["water_index", "oxygen", "f3", "f4"]
    # The reference angle is a little below the tetrahedral one: tiny, not zero.
    assert per_water[0]["f3"] == pytest.approx((K - 1 / 9) ** 2, rel=1e-9)
    assert 0 < per_water[0]["f3"] < 1e-8
    assert [w["f3"] for w in per_water[1:]] == [None] * 4  # one neighbour each
    assert result["f3_mean"] == per_water[0]["f3"]
    assert result["f3_valid"] == 1


def test_f3_mean_is_over_waters():
    # A bent chain: the middle waters have F3, the ends do not.
    points = [[0, 0, 0], [0.28, 0, 0], [0.28, 0.28, 0], [0.56, 0.28, 0.1]]
    result = analyze(frame_of([(p, []) for p in points]), bond_mode="oo", oo_cutoff_nm=0.31)["f3f4"]
    values = [w["f3"] for w in result["per_water"]]
    assert values[0] is None and values[3] is None
    assert values[1] == pytest.approx(K**2)  # right angle
    assert result["f3_valid"] == 2
    assert result["f3_mean"] == pytest.approx((values[1] + values[2]) / 2)


@pytest.mark.parametrize("angle", [0.0, 60.0, 100.0, 180.0])
def test_f4_is_cos_three_times_the_torsion(angle):
    result = analyze(torsion_pair(angle), bond_mode="oo")
    f4 = [w["f4"] for w in result["f3f4"]["per_water"]]
    assert f4 == pytest.approx([math.cos(3 * math.radians(angle))] * 2, abs=1e-12)
    assert result["f3f4"]["f4_valid"] == 2
    assert result["f3f4"]["f3_valid"] == 0  # a single neighbour gives no F3
    assert result["warnings"] == []


def test_coincident_bonded_oxygens_give_f4_one():
    result = analyze(torsion_pair(70.0, separation=0.0), bond_mode="oo")
    assert [w["f4"] for w in result["f3f4"]["per_water"]] == [1.0, 1.0]


H2 = [[0.05, 0.08, 0], [0.05, -0.08, 0]]


def shifted(points, dx):
    return [[x + dx, y, z] for x, y, z in points]


@pytest.mark.parametrize(
    "frame,options,warned",
    [
        # One hydrogen each: no F4 anywhere.
        (frame_of([([0, 0, 0], H2[:1]), ([0.28, 0, 0], shifted(H2[:1], 0.28))]), {"bond_mode": "oo"}, True),
        (frame_of([([0, 0, 0], H2[:1]), ([0.28, 0, 0], shifted(H2[:1], 0.28))]),
         {"bond_mode": "oo", "compute_f4": False}, False),
        # Hydrogens present but no edges.
        (frame_of([([0, 0, 0], H2), ([2.0, 0, 0], shifted(H2, 2.0))]), {"bond_mode": "oo"}, True),
        (frame_of([([0, 0, 0], []), ([0.28, 0, 0], [])]), {}, True),
        (frame_of([([0, 0, 0], H2), ([0.28, 0, 0], shifted(H2, 0.28))]), {"bond_mode": "oo"}, False),
        (frame_of([]), {}, False),
    ],
)
def test_f4_warning(frame, options, warned):
    result = analyze(frame, **options)
    assert result["warnings"] == ([F4_WARNING] if warned else [])
    if warned:
        assert result["f3f4"]["f4_mean"] is None and result["f3f4"]["f4_valid"] == 0


@pytest.mark.parametrize(
    "options,f3_present,f4_present",
    [
        ({}, True, True),
        ({"compute_f3": False}, False, True),
        ({"compute_f4": False}, True, False),
        ({"compute_f3": False, "compute_f4": False}, False, False),
    ],
)
def test_switched_off_quantities_are_none(options, f3_present, f4_present):
    # A chain of three waters with two hydrogens each: the middle one has both values.
    points = [[0, 0, 0], [0.28, 0, 0], [0.28, 0.28, 0]]
    frame = frame_of([(p, shifted(H2, p[0])) for p in points])
    result = analyze(frame, bond_mode="oo", oo_cutoff_nm=0.3, **options)["f3f4"]
    assert len(result["per_water"]) == 3
    assert (result["per_water"][1]["f3"] is not None) == f3_present
    assert (result["f3_mean"] is not None) == f3_present
    assert result["f3_valid"] == (1 if f3_present else 0)
    assert all((w["f4"] is not None) == f4_present for w in result["per_water"])
    assert (result["f4_mean"] is not None) == f4_present
    assert result["f4_valid"] == (3 if f4_present else 0)


def test_no_waters():
    result = analyze(frame_of([]))
    assert result["f3f4"] == {"per_water": [], "f3_mean": None, "f4_mean": None, "f3_valid": 0, "f4_valid": 0}
    assert result["warnings"] == []
