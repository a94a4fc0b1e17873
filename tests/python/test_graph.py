"""The water graph as analyze reports it: bond modes, explicit pairs, the
distance and donor-angle rules, and the graph's error messages."""

import math

import numpy as np
import pytest

import _zel_cpp

NAN = float("nan")
INF = float("inf")
NO_CAGES = {"cage_enabled": False}


def water_frame(waters, box=None, pair_edges=None):
    """waters: (oxygen point, [hydrogen points]) per water. Atoms are laid out
    oxygen first, then its hydrogens, so oxygen indices differ from positions."""
    positions, entries = [], []
    for oxygen, hydrogens in waters:
        entry = {"oxygen": len(positions), "hydrogens": []}
        positions.append(oxygen)
        for hydrogen in hydrogens:
            entry["hydrogens"].append(len(positions))
            positions.append(hydrogen)
        entries.append(entry)
    frame = {"positions": np.asarray(positions, dtype=float).reshape(-1, 3), "waters": entries}
    if box is not None:
        frame["box"] = box
    if pair_edges is not None:
        frame["pair_edges"] = pair_edges
    return frame


def analyze(frame, **options):
    return _zel_cpp.analyze(frame, {**NO_CAGES, **options})


def edges(frame, **options):
    return analyze(frame, **options)["edges"]


def toward(origin, angle_deg, length=0.1):
    """A hydrogen of a donor at `origin`, `angle_deg` away from +x in the xy plane."""
    a = math.radians(angle_deg)
    return [origin[0] + length * math.cos(a), origin[1] + length * math.sin(a), origin[2]]


WITH_H = ([0, 0, 0], [[0.1, 0, 0]])
WITHOUT_H = ([0.28, 0, 0], [])


@pytest.mark.parametrize(
    "bond_mode,waters,expected",
    [
        ("auto", [WITH_H, ([0.28, 0, 0], [[0.38, 0, 0]])], "hbond"),
        ("auto", [WITH_H, WITHOUT_H], "oo"),
        ("auto", [], "oo"),
        (None, [WITH_H], "hbond"),
        ("AUTO", [WITH_H], "hbond"),
        ("Auto", [WITHOUT_H], "oo"),
        ("Oo", [WITH_H], "oo"),
        ("HBond", [WITHOUT_H], "hbond"),
        ("PAIRS", [WITH_H], "pairs"),
    ],
)
def test_bond_mode_resolution_and_case_folding(bond_mode, waters, expected):
    result = analyze(water_frame(waters), bond_mode=bond_mode)
    assert result["effective_bond_mode"] == expected
    assert result["graph_mode"] == expected


@pytest.mark.parametrize("bond_mode", [" auto", "auto ", "", "o o", "hbonds", "AUTO\n", "pair"])
def test_unknown_bond_mode(bond_mode):
    with pytest.raises(ValueError, match="^bond_mode must be auto, hbond, oo, or pairs$"):
        analyze(water_frame([WITH_H]), bond_mode=bond_mode)


def three_waters_at_0_3_6():
    """Waters whose oxygens are atoms 0, 3 and 6."""
    return water_frame([([0, 0, 0], [[0.1, 0, 0], [0, 0.1, 0]]),
                        ([5, 0, 0], [[5.1, 0, 0], [5, 0.1, 0]]),
                        ([10, 0, 0], [[10.1, 0, 0], [10, 0.1, 0]])])


@pytest.mark.parametrize(
    "pair_edges,expected",
    [
        ([(0, 3)], [(0, 3)]),
        ([(1, 2)], [(3, 6)]),  # positions in the water list
        ([(0, 1)], [(0, 3)]),  # 1 is no oxygen: both entries read as positions
        ([(3, 3)], []),
        ([(2, 2)], []),
        ([(0, 3), (3, 0)], [(0, 3)]),
        ([(6, 0), (1, 2), (2, 0)], [(0, 6), (3, 6)]),
        ([], []),
        (None, []),
    ],
)
def test_explicit_pairs_translation(pair_edges, expected):
    frame = three_waters_at_0_3_6()
    if pair_edges is not None:
        frame["pair_edges"] = pair_edges
    assert edges(frame, bond_mode="pairs") == expected


@pytest.mark.parametrize("pair_edges", [[(2, 7)], [(-1, 0)], [(3, -1)], [(0, 3), (7, 0)]])
def test_explicit_pair_with_unknown_water(pair_edges):
    frame = three_waters_at_0_3_6()
    frame["pair_edges"] = pair_edges
    with pytest.raises(ValueError, match="^pair_edges contains an unknown water identifier$"):
        analyze(frame, bond_mode="pairs")


def test_explicit_pairs_ignore_geometry():
    frame = three_waters_at_0_3_6()
    frame["pair_edges"] = [(0, 2)]
    frame["box"] = [1.0, 1.0, 1.0]
    result = analyze(frame, bond_mode="pairs", oo_cutoff_nm=NAN, hbond_distance_nm=-1.0)
    assert result["edges"] == [(0, 6)]


TWO_BONDED = [([0, 0, 0], [[0.1, 0, 0], [0, 0.1, 0]]), ([0.28, 0, 0], [[0.38, 0, 0], [0.28, 0.1, 0]])]


@pytest.mark.parametrize(
    "options,fails",
    [
        ({"bond_mode": "oo", "oo_cutoff_nm": 0.0}, True),
        ({"bond_mode": "oo", "oo_cutoff_nm": -0.3}, True),
        ({"bond_mode": "oo", "oo_cutoff_nm": NAN}, True),
        ({"bond_mode": "oo", "oo_cutoff_nm": INF}, True),
        ({"bond_mode": "hbond", "hbond_distance_nm": 0.0}, True),
        ({"bond_mode": "hbond", "hbond_distance_nm": -INF}, True),
        ({"bond_mode": "auto", "hbond_distance_nm": NAN}, True),  # resolves to hbond
        # The cutoff of the other geometric mode is never read.
        ({"bond_mode": "hbond", "oo_cutoff_nm": NAN}, False),
        ({"bond_mode": "oo", "hbond_distance_nm": 0.0}, False),
        ({"bond_mode": "auto", "oo_cutoff_nm": -1.0}, False),
    ],
)
def test_graph_cutoff_validation(options, fails):
    frame = water_frame(TWO_BONDED)
    if fails:
        with pytest.raises(ValueError, match="^graph cutoff must be positive and finite$"):
            analyze(frame, **options)
    else:
        assert analyze(frame, **options)["edges"] == [(0, 3)]


@pytest.mark.parametrize(
    "options,pair_edges,message",
    [
        ({"bond_mode": "bogus", "oo_cutoff_nm": NAN}, [(0, 99)], "bond_mode must be"),
        ({"bond_mode": "pairs", "oo_cutoff_nm": NAN, "hbond_distance_nm": NAN}, [(0, 99)], "pair_edges contains"),
        ({"bond_mode": "oo", "oo_cutoff_nm": NAN}, [(0, 99)], "graph cutoff must be"),
        ({"bond_mode": "oo"}, [(0, 99)], None),  # pairs are not examined outside "pairs"
    ],
)
def test_error_precedence(options, pair_edges, message):
    frame = water_frame(TWO_BONDED, pair_edges=pair_edges)
    if message is None:
        assert analyze(frame, **options)["edges"] == [(0, 3)]
    else:
        with pytest.raises(ValueError, match="^" + message):
            analyze(frame, **options)


@pytest.mark.parametrize(
    "a,b,box,cutoff,bonded",
    [
        ([0, 0, 0], [0.25, 0, 0], None, 0.25, True),  # equality passes
        ([0, 0, 0], [0.2500001, 0, 0], None, 0.25, False),
        ([0.05, 1, 1], [2.95, 1, 1], [3.0, 3.0, 3.0], 0.35, True),  # across the wrap
        ([1, 0.05, 1], [1, 2.95, 1], [3.0, 0.0, 3.0], 0.35, False),  # y is not periodic
        ([1, 0.05, 1], [1, 2.95, 1], None, 0.35, False),
        ([3.0, -6.1, 7.5], [0.1, 2.9, 1.5], [3.0, 3.0, 3.0], 0.35, True),  # outside the box
        # Rounding would bin these two cells apart; they are 0.25 apart.
        ([1.7499999999999998, 1, 1], [1.9999999999999998, 1, 1], [2.25, 2.25, 2.25], 0.25, True),
    ],
)
def test_oxygen_distance_rule(a, b, box, cutoff, bonded):
    frame = water_frame([(a, []), (b, [])], box=box)
    assert edges(frame, bond_mode="oo", oo_cutoff_nm=cutoff) == ([(0, 1)] if bonded else [])


@pytest.mark.parametrize("box", [None, [3.0, 3.0, 3.0], [3.0, NAN, 0.0]])
@pytest.mark.parametrize("broken", [[NAN, 1, 1], [1, INF, 1], [1, 1, -INF], [NAN, NAN, NAN]])
@pytest.mark.parametrize("bond_mode", ["oo", "hbond"])
def test_water_with_non_finite_oxygen_is_never_bonded(bond_mode, broken, box):
    row = [[1.0, 1, 1], [1.1, 1, 1], broken, [1.2, 1, 1]]
    frame = water_frame([(p, [[p[0] + 0.1, p[1], p[2]], [p[0] - 0.1, p[1], p[2]]]) for p in row], box=box)
    # Oxygens are atoms 0, 3, 6, 9; the broken water is atom 6.
    assert edges(frame, bond_mode=bond_mode) == [(0, 3), (0, 9), (3, 9)]


ACCEPTOR = ([0.28, 0, 0], [[0.38, 0, 0], [0.28, 0, 0.1]])  # points away: never donates back


@pytest.mark.parametrize(
    "donor_hydrogens,options,bonded",
    [
        ([toward([0, 0, 0], 29)], {}, True),
        ([toward([0, 0, 0], 31)], {}, False),
        ([toward([0, 0, 0], 31)], {"hbond_angle_deg": 32}, True),
        ([toward([0, 0, 0], 170)], {"hbond_angle_deg": 180}, True),
        ([toward([0, 0, 0], 150), toward([0, 0, 0], 10)], {}, True),  # second hydrogen counts
        # Only the first two hydrogens are looked at.
        ([toward([0, 0, 0], 150), toward([0, 0, 0], 90), toward([0, 0, 0], 0)], {}, False),
        # A hydrogen on its own oxygen is skipped, not read as pointing anywhere.
        ([[0, 0, 0], toward([0, 0, 0], 90)], {}, False),
        ([], {}, False),
        # The distance is oxygen to oxygen, not hydrogen to oxygen.
        ([toward([0, 0, 0], 0)], {"hbond_distance_nm": 0.27}, False),
    ],
)
def test_donor_angle_rule(donor_hydrogens, options, bonded):
    frame = water_frame([([0, 0, 0], donor_hydrogens), ACCEPTOR])
    assert edges(frame, bond_mode="hbond", **options) == ([(0, 1 + len(donor_hydrogens))] if bonded else [])


def test_either_water_may_donate():
    donor_second = water_frame([([0, 0, 0], [toward([0, 0, 0], 180)]), ([0.28, 0, 0], [toward([0.28, 0, 0], 175)])])
    assert edges(donor_second, bond_mode="hbond") == [(0, 2)]


def test_donor_hydrogen_across_the_periodic_wrap():
    # Donor at x = 2.95, its hydrogen wrapped to x = 0.02, acceptor at x = 0.2.
    frame = water_frame([([2.95, 1, 1], [[0.02, 1, 1]]), ([0.2, 1, 1], [])], box=[3.0, 3.0, 3.0])
    assert edges(frame, bond_mode="hbond") == [(0, 2)]


@pytest.mark.parametrize(
    "first_hydrogens,second_hydrogens,bond_mode,bonded",
    [
        ([], [], "oo", True),
        ([[0.1, 1, 1]], [], "hbond", True),  # the test reads 0 >= 0
        ([], [[1.1, 1.0, 1.0]], "hbond", True),
        ([[1, 1, 1]], [[1, 1, 1]], "hbond", False),  # hydrogens on the oxygens are skipped
        ([], [], "hbond", False),  # nobody can donate
    ],
)
def test_coincident_oxygens(first_hydrogens, second_hydrogens, bond_mode, bonded):
    frame = water_frame([([1, 1, 1], first_hydrogens), ([1, 1, 1], second_hydrogens)])
    expected = [(0, 1 + len(first_hydrogens))] if bonded else []
    assert edges(frame, bond_mode=bond_mode) == expected


def test_edges_are_sorted_oxygen_index_tuples():
    # Waters listed against the order of their oxygens; one isolated water.
    frame = {
        "positions": np.array([[0, 0, 0], [9, 9, 9], [0.28, 0, 0], [0.56, 0, 0], [0.28, 0.28, 0]]),
        "waters": [{"oxygen": 4}, {"oxygen": 3}, {"oxygen": 1}, {"oxygen": 2}, {"oxygen": 0}],
    }
    result = analyze(frame, bond_mode="oo", oo_cutoff_nm=0.3)
    assert result["edges"] == [(0, 2), (2, 3), (2, 4)]
    assert all(type(edge) is tuple for edge in result["edges"])
