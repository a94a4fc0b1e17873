"""Property-based fuzzing of analyze: random frames and options of every kind.

Every call either raises one of the documented exception types with a
documented message, or returns a complete, internally consistent result; and
the same input always gives the same outcome. Frames stay small (a few dozen
atoms) so that thousands of examples run in CI; ZEL_FUZZ_EXAMPLES raises the
count for a long run by hand (see tests/python/README.md).
"""

from __future__ import annotations

import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _zel_cpp
from support.fragments import FRAGMENTS
from support.results import check_result, same

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
NAN = float("nan")
INF = float("inf")

ALLOWED_EXCEPTIONS = (ValueError, IndexError, RuntimeError, TypeError, KeyError, MemoryError)

# Messages the module itself raises, by Python exception type.
VALUE_MESSAGES = {
    "frame.positions is required",
    "frame.positions must have shape (N, 3)",
    "frame.waters is required",
    "frame.box must contain at least three lengths",
    "each pair_edges item must contain two integers",
    "water oxygen index is outside positions",
    "water oxygen indices must be unique",
    "water hydrogen index is outside positions",
    "guest center_atom is outside positions",
    "guest atom index is outside positions",
    "guest requires center_atom or at least one atom",
    "hbond_angle_deg must be between 0 and 180",
    "cage limits must be positive integers",
    "occupancy radius must be positive and finite",
    "ring_sizes must be a nonempty subset of 4, 5, and 6",
    "bond_mode must be auto, hbond, oo, or pairs",
    "graph cutoff must be positive and finite",
    "pair_edges contains an unknown water identifier",
    "occupancy_mode must be polyhedron, radius/center, or auto",
    "cage_search must be bounded or complete",
    "invalid stoi argument",
}
INDEX_MESSAGES = {"stoi argument out of range"}

LONG_RUN = int(os.environ.get("ZEL_FUZZ_EXAMPLES", "0"))


def fuzz_settings(ci_examples: int):
    return settings(
        max_examples=LONG_RUN or ci_examples,
        deadline=None,
        database=None,
        print_blob=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    )


# --------------------------------------------------------------------------
# checking one outcome


def allowed_exception(error: BaseException) -> bool:
    """True when the exception is of a documented kind with a documented message."""
    text = str(error)
    if isinstance(error, UnicodeDecodeError):
        return True  # a cage guest whose bytes resname is not UTF-8
    if not isinstance(error, ALLOWED_EXCEPTIONS):
        return False
    if isinstance(error, KeyError):
        return True  # a missing "oxygen" in a water entry
    if isinstance(error, MemoryError):
        return True
    if isinstance(error, TypeError):
        # not iterable, an entry that is not a dict, or an entry without a length
        return "is not an instance of '" in text or "has no len()" in text
    if isinstance(error, IndexError):
        return text in INDEX_MESSAGES
    if isinstance(error, ValueError):
        return (text in VALUE_MESSAGES or text.startswith("unsupported cage type: ")
                or text.startswith("frame.box")  # a cell that is not one
                or text.startswith("water graph too dense for the ring search: mean degree "))
    # RuntimeError: conversion errors only; the two "cannot happen" logic and
    # runtime errors of the stages would be defects here.
    return text.startswith("Unable to cast Python instance of type ")


def outcome(frame, options):
    try:
        return "ok", _zel_cpp.analyze(frame, options)
    except BaseException as error:  # noqa: BLE001 - every kind is judged by the caller
        return "raised", error


def run_and_check(frame, options, waters_of=None, guests_of=None):
    """Analyse twice; both outcomes agree, errors are documented, results consistent."""
    kind, value = outcome(frame, options)
    kind2, value2 = outcome(frame, options)
    assert kind == kind2, f"first call {kind}, second {kind2}: {value!r} / {value2!r}"
    if kind == "raised":
        assert type(value) is type(value2) and str(value) == str(value2)
        assert allowed_exception(value), f"undocumented exception {type(value).__name__}: {value}"
        return None
    assert same(value, value2), "same input gave a different result"
    check_result(value, waters_of if waters_of is not None else frame["waters"],
                 guests_of if guests_of is not None else (frame.get("guests") or []), options)
    return value


# --------------------------------------------------------------------------
# option strategies

FLOAT_EDGES = [0.0, -0.0, 1.0, -1.0, NAN, INF, -INF, 1e-300, 5e-324, 1e300, 1.7976931348623157e308,
               float(INT32_MAX), 1e-12, 1e-9]
INT_EDGES = [0, 1, -1, 2, INT32_MAX, INT32_MIN, INT32_MAX - 1]
WRONG_TYPES = ["0.3", [1], {"a": 1}, object(), b"1"]
TYPE_TEXTS = ["512", "51262", "51263", "51264", "51268", "435663", "I", "II", "H", "hs-i", "TS-I",
              "I2II", "all", "auto", "ALL", "5^12", "5^12-6^2", "5^", "^", "4^99999999999", "5^-1",
              "7^2", " I", "5 12 6 2", "0-12-2", "", "4^3-5^6-6^3", "5_12_6_2", "abc", "5^12 6^2",
              "99999999999-1-1", "0-12-99999999999", "é", "5^12-6^2000000000", "x^1", "4^6-6^14",
              "-5^12", "5^+12", "5^12--6^3", "\t512\n", "0-0-0", "4^0"]


def floats_with_edges(low, high):
    return st.one_of(st.sampled_from(FLOAT_EDGES), st.floats(low, high), st.integers(-3, 3))


def ints_with_edges(low, high):
    return st.one_of(st.sampled_from(INT_EDGES), st.integers(low, high))


def maybe_wrong(strategy, wrong=WRONG_TYPES):
    # Mostly well-typed values; now and then None (the default) or junk.
    return st.one_of(strategy, strategy, strategy, strategy, st.none(), st.sampled_from(wrong))


booleans_ish = st.one_of(st.booleans(), st.sampled_from([0, 1, 2, 0.0, NAN, np.bool_(True), np.int64(0)]))
type_lists = st.one_of(
    st.lists(st.sampled_from(TYPE_TEXTS), max_size=4).map(",".join),
    st.lists(st.sampled_from(TYPE_TEXTS), max_size=4),
    st.lists(st.sampled_from(TYPE_TEXTS), max_size=4).map(tuple),
    st.sampled_from([b"512", [b"512", "I"], [b"\xff"], ["\udcff"], 5]),
)
ring_size_lists = st.one_of(
    st.lists(st.sampled_from([4, 5, 6]), min_size=1, max_size=4),
    st.lists(st.sampled_from([3, 4, 5, 6, 7, 0, -1, INT32_MAX, INT32_MIN]), max_size=4),
    st.sets(st.sampled_from([4, 5, 6]), min_size=1).map(frozenset),
    st.sampled_from(["456", [4.0], (6, 5), [2**40]]),
)


def option_dicts():
    """Every key with every kind of value, boundary values included."""
    limit = ints_with_edges(1, 3000)
    cutoff = st.one_of(floats_with_edges(0.05, 0.6), st.floats(0.6, 2.0))
    return st.fixed_dictionaries({}, optional={
        "bond_mode": maybe_wrong(st.sampled_from(["auto", "hbond", "oo", "pairs", "AUTO", "Hbond", "OO",
                                                  "", " oo", "bogus", b"oo", b"\xff", "pairs\x00"]), [5, []]),
        "oo_cutoff_nm": maybe_wrong(cutoff),
        "hbond_distance_nm": maybe_wrong(cutoff),
        "hbond_angle_deg": maybe_wrong(st.one_of(st.floats(0, 180), st.sampled_from(
            [0, 180, 180.5, -0.5, NAN, INF, -INF, 30, 90, 1e300]))),
        "ring_sizes": maybe_wrong(ring_size_lists),
        "chordless": maybe_wrong(booleans_ish, ["no", [], {}]),
        "cage_enabled": maybe_wrong(booleans_ish, ["yes", []]),
        "max_faces": maybe_wrong(ints_with_edges(1, 30), [12.0, 2**31, -(2**31) - 1, "20"]),
        "cage_target_types": maybe_wrong(type_lists, [5, b"512"]),
        "cage_report_types": maybe_wrong(type_lists, [5, b"512"]),
        "max_states_per_seed": maybe_wrong(limit, [1.5, 2**40]),
        "max_total_states": maybe_wrong(limit, [1.5, 2**40]),
        "max_boundary_candidates": maybe_wrong(ints_with_edges(1, 16), [1.5, 2**40]),
        "cage_search": maybe_wrong(st.sampled_from(["complete", "complete", "bounded", "Complete", "", "full",
                                                    b"complete"]), [1, []]),
        "complete_max_states_per_seed": maybe_wrong(limit, [1.5, 2**40]),
        "scientific_validation": maybe_wrong(booleans_ish, ["x"]),
        "max_face_planarity_rms_nm": maybe_wrong(floats_with_edges(0.0, 0.2)),
        "max_face_edge_cv": maybe_wrong(floats_with_edges(0.0, 1.0)),
        "min_cage_volume_nm3": maybe_wrong(floats_with_edges(0.0, 0.5)),
        "occupancy_mode": maybe_wrong(st.sampled_from(["polyhedron", "radius", "center", "auto", "POLYHEDRON",
                                                       "Radius", "bogus", "", b"radius", b"\xfe"]), [1]),
        "occupancy_radius": maybe_wrong(floats_with_edges(0.01, 1.0)),
        "occupancy_radius_nm": maybe_wrong(floats_with_edges(0.01, 1.0)),
        "compute_f3": maybe_wrong(booleans_ish),
        "compute_f4": maybe_wrong(booleans_ish),
        "not_an_option": st.integers(),
    })


# --------------------------------------------------------------------------
# frame strategies

COORD_EDGES = [NAN, INF, -INF, 1e300, -1e300, 1.7976931348623157e308, 5e-324, 0.0, -0.0, 1e15]
RESNAMES = st.one_of(
    st.text(max_size=6),
    st.sampled_from(["CH4", "THF", "CO2", "Ü", "水", "a b", "", "\udcff"]),
    st.binary(max_size=4),
    st.sampled_from([b"\xff\xfe", b"\xc3", b"CH4", bytearray(b"THF"), bytearray(b"\x80")]),
)


def index_in(n_atoms):
    """Mostly a valid atom index, sometimes one just outside or at the int32 edges."""
    valid = st.integers(0, max(n_atoms - 1, 0))
    return st.one_of(valid, valid, valid, valid, valid, valid,
                     st.sampled_from([-1, n_atoms, n_atoms + 1, INT32_MAX, INT32_MIN]))


@st.composite
def boxes(draw, hint=None):
    kind = draw(st.sampled_from(["none", "none", "three", "six", "nine", "matrix", "short", "scalar", "array",
                                 "hint"]))
    length = st.one_of(st.floats(0.3, 5.0), st.sampled_from(
        [0.0, -1.0, NAN, INF, -INF, 1e-300, 1e-9, 1e300, 0.35, 0.7, 1e6]))
    if kind == "none":
        return None
    if kind == "hint" and hint is not None:
        return list(hint)
    three = draw(st.lists(length, min_size=3, max_size=3))
    if kind == "six":
        return three + [90.0, 90.0, draw(st.sampled_from([90.0, 120.0, NAN]))]
    if kind == "nine":
        return three + [0.0] * 6
    if kind == "matrix":
        return np.diag(three)
    if kind == "short":
        return three[: draw(st.integers(0, 2))]
    if kind == "scalar":
        return draw(st.sampled_from([5.0, np.float64(2.0), "abc", np.zeros(0)]))
    dtype = draw(st.sampled_from([np.float64, np.float32, np.int32]))
    if dtype is np.int32 and not all(abs(v) < 2**31 for v in three if v == v):
        dtype = np.float64
    with np.errstate(over="ignore", invalid="ignore"):
        return np.asarray(three, dtype=np.float64).astype(dtype)


@st.composite
def guests_for(draw, n_atoms, centres=None):
    count = draw(st.integers(0, 3))
    out = []
    for k in range(count):
        entry = {}
        if draw(st.booleans()):
            entry["resid"] = draw(st.one_of(st.integers(-5, 50), st.sampled_from([INT32_MAX, INT32_MIN])))
        if draw(st.integers(0, 4)):
            entry["resname"] = draw(RESNAMES)
        if draw(st.booleans()):
            entry["atoms"] = draw(st.lists(index_in(n_atoms), max_size=3))
        if draw(st.integers(0, 3)):
            if centres is not None and centres and draw(st.booleans()):
                entry["center_atom"] = centres[k % len(centres)]
            else:
                entry["center_atom"] = draw(st.one_of(index_in(n_atoms), st.none()))
        out.append(entry)
    return out


@st.composite
def pair_edge_lists(draw, n_waters, oxygens):
    if draw(st.integers(0, 2)) == 0:
        return None
    ident = st.one_of(st.sampled_from(oxygens or [0]), st.integers(-1, n_waters + 1),
                      st.sampled_from([INT32_MAX, INT32_MIN]))
    entry = st.one_of(
        st.tuples(ident, ident),
        st.tuples(ident, ident),
        st.tuples(ident, ident, st.floats()),
        st.lists(ident, min_size=2, max_size=2),
        st.sampled_from([(0,), 5, ("a", "b"), (1.5, 2), (), [0, 2**40]]),
    )
    edges = draw(st.lists(entry, max_size=3 * max(n_waters, 1)))
    if edges and draw(st.integers(0, 4)) == 0:
        good = [e for e in edges if isinstance(e, tuple) and len(e) == 2 and all(type(v) is int for v in e)]
        if good:
            return np.asarray(good, dtype=np.int64)
    return edges


@st.composite
def random_frames(draw):
    """Random atoms, mostly meaningful, occasionally hostile in every field."""
    n_waters = draw(st.integers(0, 30))
    n_extra = draw(st.integers(0, 8))
    n_atoms = n_waters + n_extra
    span = draw(st.sampled_from([0.6, 1.5, 3.0]))
    coords = draw(st.lists(st.one_of(st.floats(-0.2, span), st.floats(-0.2, span), st.floats(-0.2, span),
                                     st.floats(-0.2, span), st.sampled_from(COORD_EDGES)),
                           min_size=3 * n_atoms, max_size=3 * n_atoms))
    positions = np.asarray(coords, dtype=np.float64).reshape(n_atoms, 3)
    layout = draw(st.sampled_from(["array", "array", "list", "float32", "coordinates", "bad"]))
    frame: dict = {}
    if layout == "list":
        frame["positions"] = positions.tolist()
    elif layout == "float32":
        with np.errstate(over="ignore"):
            frame["positions"] = positions.astype(np.float32)
    elif layout == "coordinates":
        frame["coordinates"] = positions
    elif layout == "bad":
        frame["positions"] = draw(st.sampled_from([None, "abc", np.zeros((2, 4)), np.zeros(3),
                                                   np.zeros((1, 3, 1)), [[0, 0]], [[1, 2, "x"]]]))
    else:
        frame["positions"] = positions

    oxygen_pool = st.one_of(index_in(n_atoms), st.integers(0, max(n_waters - 1, 0)))
    waters = []
    for _ in range(n_waters):
        water = {"oxygen": draw(oxygen_pool)}
        hydro = draw(st.integers(0, 5))
        if hydro == 1:
            water["hydrogens"] = None
        elif hydro >= 2:
            water["hydrogens"] = draw(st.lists(index_in(n_atoms), max_size=3))
        waters.append(water)
    junk = draw(st.integers(0, 40))
    if junk == 0 and waters:
        waters[0] = draw(st.sampled_from([{"hydrogens": [0]}, {"oxygen": 0.0}, {"oxygen": "0"},
                                          {"oxygen": 2**31}, {"oxygen": np.int64(0)}, {"oxygen": True}]))
    if junk == 1:
        frame["waters"] = draw(st.sampled_from([None, 5, "ab"]))
    elif junk == 2:
        frame["waters"] = iter(waters)  # a one-shot iterable: the second call then sees no waters
    elif junk != 3:
        frame["waters"] = waters
    guests = draw(guests_for(n_atoms))
    if draw(st.integers(0, 20)) == 0:
        guests = draw(st.sampled_from([5, None, "ab"]))
    if guests or draw(st.booleans()):
        frame["guests"] = guests
    box = draw(boxes())
    if box is not None:
        frame["box"] = box
    pairs = draw(pair_edge_lists(n_waters, [w["oxygen"] for w in waters if type(w.get("oxygen")) is int]))
    if pairs is not None:
        frame["pair_edges"] = pairs
    return frame


# Frames on the real cage fragments: each example jitters, shifts and decorates a copy.
@st.composite
def fragment_frames(draw):
    atoms, centres = FRAGMENTS[draw(st.integers(0, len(FRAGMENTS) - 1))]
    n_waters = len(atoms) // 3
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    sigma = draw(st.sampled_from([0.0, 0.0, 0.003, 0.01, 0.03, 0.1]))
    points = np.concatenate([atoms, centres]) + rng.normal(0.0, sigma, size=(len(atoms) + len(centres), 3))
    extent = float(np.ptp(points[np.isfinite(points).all(axis=1)], axis=0).max()) if len(points) else 1.0
    box_kind = draw(st.sampled_from(["none", "roomy", "roomy", "random", "slab"]))
    box = None
    if box_kind in ("roomy", "slab"):
        # Wider than the fragment plus a bond, so wrapping adds no bonds; the
        # shift makes rings and cages straddle the box faces.
        box = [extent + 0.8] * 3
        if box_kind == "slab":
            box[draw(st.integers(0, 2))] = draw(st.sampled_from([0.0, NAN, -1.0, INF]))
        shift = rng.uniform(0.0, extent + 0.8, size=3)
        lengths = np.asarray(box, dtype=float)
        periodic = np.isfinite(lengths) & (lengths > 0)
        moved = points + shift
        safe = np.where(periodic, lengths, 1.0)
        points = np.where(periodic, np.mod(moved, safe), moved)
    elif box_kind == "random":
        box = draw(boxes())
    if draw(st.integers(0, 5)) == 0:
        for _ in range(draw(st.integers(1, 3))):
            points[rng.integers(len(points)), rng.integers(3)] = draw(st.sampled_from(COORD_EDGES))
    order = rng.permutation(n_waters) if draw(st.booleans()) else np.arange(n_waters)
    hydrogens = draw(st.sampled_from(["all", "all", "none", "some"]))
    waters = []
    for w in order.tolist():
        entry = {"oxygen": 3 * w}
        if hydrogens == "all" or (hydrogens == "some" and rng.random() < 0.7):
            entry["hydrogens"] = [3 * w + 1, 3 * w + 2]
        waters.append(entry)
    if draw(st.integers(0, 6)) == 0 and waters:
        waters.append(dict(waters[rng.integers(len(waters))]))  # a duplicate oxygen
    frame = {"positions": points, "waters": waters}
    centre_atoms = list(range(len(atoms), len(points)))
    frame["guests"] = draw(guests_for(len(points), centre_atoms))
    if box is not None:
        frame["box"] = box
    pairs = draw(pair_edge_lists(n_waters, [3 * w for w in range(n_waters)]))
    if pairs is not None:
        frame["pair_edges"] = pairs
    return frame


# --------------------------------------------------------------------------
# the properties


STATE_CAP = 5_000
CANDIDATE_CAP = 16
SMALL_GRAPH = 7
DENSE_DEGREE = 4.5


def chordless_off(options) -> bool:
    value = options.get("chordless")
    if value is None:
        return False
    try:
        return not bool(value)
    except Exception:  # noqa: BLE001 - an object without a truth value fails in conversion
        return False


def folding_box(frame) -> bool:
    """A periodic length under 1 nm folds the frame onto itself: dense graph."""
    box = frame.get("box")
    if box is None:
        return False
    try:
        lengths = np.asarray(box, dtype=float).reshape(-1)[:3]
    except (TypeError, ValueError):
        return False
    return bool(np.any(np.isfinite(lengths) & (lengths > 0) & (lengths < 1.0)))


def crowded(frame: dict, options: dict) -> bool:
    """More than DENSE_DEGREE bonds per water are possible at the drawn cutoffs."""
    try:
        positions = np.asarray(frame.get("positions", frame.get("coordinates")), dtype=float).reshape(-1, 3)
    except (TypeError, ValueError):
        return False
    waters = frame.get("waters")
    if not isinstance(waters, list) or len(waters) < 2:
        return False
    rows = [w.get("oxygen") for w in waters if isinstance(w, dict)]
    rows = [r for r in rows if type(r) is int and 0 <= r < len(positions)]
    points = positions[rows]
    points = points[np.isfinite(points).all(axis=1)]
    cutoff = 0.35
    for key in ("oo_cutoff_nm", "hbond_distance_nm"):
        value = options.get(key)
        if isinstance(value, (int, float, np.floating)) and math.isfinite(value):
            cutoff = max(cutoff, float(value))
    with np.errstate(over="ignore", invalid="ignore"):
        distances = np.linalg.norm(points[:, None, :] - points[None, :, :], axis=2)
    pairs = (np.count_nonzero(distances <= cutoff) - len(points)) / 2
    return pairs > DENSE_DEGREE * len(points) / 2


def tame(options: dict, frame: dict) -> dict:
    """Keep every example fast without hiding a limit of the module.

    The cage search is bounded by counted states, and each state costs time
    in proportion to the number of rings; dense graphs have thousands of
    rings (with `chordless` off every cycle is a ring; crowded waters and a
    box under 1 nm, which folds a frame onto itself, give thousands of
    chordless ones). There the default 5,000,000 states take
    minutes (measured in bench/bench_hostile.py), so such examples keep the
    state limits at or below STATE_CAP and the candidates per state at or
    below CANDIDATE_CAP; with `chordless` off on more than SMALL_GRAPH waters
    a cutoff that could bond everything is brought back to 0.35 nm. Sparse
    frames keep every drawn value, 2^31-1 limits included.
    """
    off = chordless_off(options)
    if not (off or folding_box(frame) or crowded(frame, options)):
        return options
    out = dict(options)
    for key in ("max_states_per_seed", "max_total_states"):
        value = out.get(key)
        if value is None or (type(value) is int and value > STATE_CAP):
            out[key] = STATE_CAP
    value = out.get("max_boundary_candidates")
    if type(value) is int and value > CANDIDATE_CAP:
        out["max_boundary_candidates"] = CANDIDATE_CAP
    if off and water_count(frame) > SMALL_GRAPH:
        for key in ("oo_cutoff_nm", "hbond_distance_nm"):
            value = out.get(key)
            if isinstance(value, (int, float, np.floating)) and not value <= 0.35:
                out[key] = 0.35
    return out


def water_count(frame) -> int:
    waters = frame.get("waters")
    return len(waters) if isinstance(waters, list) else 0


@fuzz_settings(3000)
@given(frame=random_frames(), options=option_dicts())
def test_random_frames_and_options(frame, options):
    options = tame(options, frame)
    if not isinstance(frame.get("waters"), list):
        # A one-shot or junk "waters": only the kind of outcome is judged.
        kind, value = outcome(frame, options)
        if kind == "raised":
            assert allowed_exception(value), f"undocumented exception {type(value).__name__}: {value}"
        return
    guests = frame.get("guests")
    run_and_check(frame, options, guests_of=guests if isinstance(guests, list) else [])


@fuzz_settings(2000)
@given(frame=fragment_frames(), options=option_dicts())
def test_hydrate_fragments_and_options(frame, options):
    run_and_check(frame, tame(options, frame))


@fuzz_settings(500)
@given(frame=fragment_frames(), target=st.sampled_from(["512", "51262", "II", "H", "all"]))
def test_fragments_with_default_limits_find_consistent_cages(frame, target):
    # Well-formed options only: every example reaches the cage search.
    options = tame({"cage_target_types": target, "occupancy_mode": "auto"}, frame)
    run_and_check(frame, options)


CAGE_WARNING = "Cage search "


@fuzz_settings(600)
@given(frame=fragment_frames(), options=option_dicts(), seed=st.integers(0, 2**32 - 1),
       report=st.sampled_from(["512", "51262", "51264", "435663", "51268", "5^12-6^1"]))
def test_results_agree_across_related_calls(frame, options, seed, report):
    """Reordering the waters list, filtering the reported types and switching
    stages off change only what they are documented to change."""
    options = tame(options, frame)
    for key in ("bond_mode", "cage_report_types", "cage_enabled", "compute_f3"):
        options.pop(key, None)  # pairs name waters by list position; the rest is varied below
    kind, base = outcome(frame, options)
    if kind == "raised":
        return
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(frame["waters"]))
    shuffled = dict(frame, waters=[frame["waters"][k] for k in order])
    kind, other = outcome(shuffled, options)
    assert kind == "ok", other
    per_water = base["f3f4"]["per_water"]
    expected_water = [dict(per_water[k], water_index=i) for i, k in enumerate(order)]
    assert same({**other, "f3f4": None}, {**base, "f3f4": None}), "waters list order changed the result"
    assert same(other["f3f4"]["per_water"], expected_water)
    for name in ("f3", "f4"):
        # Means are summed in list order: equal up to rounding.
        a, b = other["f3f4"][f"{name}_mean"], base["f3f4"][f"{name}_mean"]
        assert (a is None) == (b is None) and other["f3f4"][f"{name}_valid"] == base["f3f4"][f"{name}_valid"]
        assert a is None or a == pytest.approx(b, rel=1e-12, abs=1e-12, nan_ok=True)

    kind, filtered = outcome(frame, dict(options, cage_report_types=report))
    assert kind == "ok", filtered
    assert same(filtered["cages"], [c for c in base["cages"] if c["cage_type"] == report])

    kind, no_cages = outcome(frame, dict(options, cage_enabled=False))
    assert kind == "ok", no_cages
    assert same({**no_cages, "cages": [], "warnings": []}, {**base, "cages": [], "warnings": []})
    assert no_cages["warnings"] == [w for w in base["warnings"] if not w.startswith(CAGE_WARNING)]

    kind, no_f3 = outcome(frame, dict(options, compute_f3=False))
    assert kind == "ok", no_f3
    assert all(w["f3"] is None for w in no_f3["f3f4"]["per_water"])
    assert same([w["f4"] for w in no_f3["f3f4"]["per_water"]], [w["f4"] for w in per_water])


def test_fragments_really_contain_cages():
    # Guards the generator: without cages the cage properties would test nothing.
    found = set()
    for atoms, _ in FRAGMENTS:
        n = len(atoms) // 3
        frame = {"positions": atoms, "waters": [{"oxygen": 3 * w, "hydrogens": [3 * w + 1, 3 * w + 2]}
                                                for w in range(n)]}
        found.update(c["cage_type"] for c in _zel_cpp.analyze(frame, {"bond_mode": "oo"})["cages"])
    assert {"512", "51262", "51264", "51268", "435663"} <= found
