"""Hostile sizes and limits on small frames: each call completes quickly or fails
with a clear error; none hangs, exhausts memory or returns nonsense.

Calls that could run away if a limit were mishandled run in a child process
with a time limit and an address-space cap, so a regression fails the test
instead of hanging or killing the suite.
"""

from __future__ import annotations

import json
import os
import pickle
import resource
import subprocess
import sys

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from support.fragments import FRAGMENTS
from support.results import check_result, same
from zelcore._cages import cell_matrix

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
NAN = float("nan")
INF = float("inf")
DBL_MAX = 1.7976931348623157e308
LIMIT_KEYS = ["max_faces", "max_states_per_seed", "max_total_states", "max_boundary_candidates"]
CHILD_SECONDS = 120
CHILD_MEMORY = 3 << 30


def fragment(k: int, hydrogens: bool = True, guests: bool = False) -> dict:
    atoms, centres = FRAGMENTS[k]
    n = len(atoms) // 3
    positions = np.concatenate([atoms, centres]) if guests else atoms
    waters = [{"oxygen": 3 * w, **({"hydrogens": [3 * w + 1, 3 * w + 2]} if hydrogens else {})} for w in range(n)]
    frame = {"positions": positions, "waters": waters}
    if guests:
        frame["guests"] = [{"resid": k + 1, "resname": "CH4", "center_atom": len(atoms) + k}
                           for k in range(len(centres))]
    return frame


def coincident_frame(n: int) -> dict:
    return {"positions": np.zeros((n, 3)), "waters": [{"oxygen": i} for i in range(n)]}


def spread_frame(n: int, scale: float) -> dict:
    rng = np.random.default_rng(7)
    return {"positions": rng.uniform(-scale, scale, size=(n, 3)), "waters": [{"oxygen": i} for i in range(n)]}


SINGLE, PAIR = 0, 5  # a lone 5^12 cage; a 5^12 next to a 5^12 6^2


def summary(result: dict) -> dict:
    return {"edges": len(result["edges"]), "rings": len(result["rings"]),
            "cages": sorted(c["cage_type"] for c in result["cages"]), "warnings": result["warnings"]}


_CHILD = r"""
import json, pickle, resource, sys
limit = int(sys.argv[1])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import _zel_cpp
frame, options = pickle.loads(sys.stdin.buffer.read())
try:
    r = _zel_cpp.analyze(frame, options)
    out = {"edges": len(r["edges"]), "rings": len(r["rings"]),
           "cages": sorted(c["cage_type"] for c in r["cages"]), "warnings": r["warnings"]}
except Exception as e:
    out = {"error": type(e).__name__, "message": str(e)}
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out["peak_mib"] = peak / 1024
print(json.dumps(out))
"""


# A sanitizer runtime reserves terabytes of address space: no cap then.
SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")


def analyze_in_child(frame: dict, options: dict) -> dict:
    limit = 0 if SANITIZER else CHILD_MEMORY
    proc = subprocess.run([sys.executable, "-c", _CHILD, str(limit)], input=pickle.dumps((frame, options)),
                          capture_output=True, timeout=CHILD_SECONDS, check=False)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-3000:]
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])


# --------------------------------------------------------------------------
# cage limits at the top of the 32-bit range


@pytest.mark.parametrize("frame_index", [SINGLE, 2, 4, PAIR])
@pytest.mark.parametrize("keys", [[k] for k in LIMIT_KEYS] + [LIMIT_KEYS], ids=lambda k: "+".join(k))
def test_limits_at_int32_max_find_the_default_cages(frame_index, keys):
    frame = fragment(frame_index)
    options = {k: INT32_MAX for k in keys}
    reference = summary(_zel_cpp.analyze(frame, {}))
    got = analyze_in_child(frame, options)
    assert "error" not in got, got
    assert got["cages"] == reference["cages"] and got["rings"] == reference["rings"]
    # Higher limits can only remove limit warnings, never add them.
    assert not any("max_" in w and "reached" in w for w in got["warnings"])


@pytest.mark.parametrize("options", [
    {"max_faces": INT32_MAX, "cage_target_types": "5^12-6^2147483647"},
    {"max_faces": INT32_MAX, "cage_target_types": "4^6-6^2147483641"},
    {"max_faces": INT32_MAX, "cage_report_types": "all", "cage_target_types": ["I", "II", "H"]},
    {"max_faces": INT32_MAX, "ring_sizes": [6]},
    {"max_faces": INT32_MAX, "ring_sizes": [4, 6], "chordless": True},
])
def test_huge_face_budgets_complete(options):
    got = analyze_in_child(fragment(PAIR), options)
    assert "error" not in got, got


@pytest.mark.parametrize("limit", [1, 2, 3])
def test_limits_at_one_stop_early_with_warnings(limit):
    frame = fragment(PAIR)
    result = _zel_cpp.analyze(frame, {"max_states_per_seed": limit, "max_total_states": limit,
                                      "max_boundary_candidates": limit})
    check_result(result, frame["waters"], [], {})
    assert any("reached" in w for w in result["warnings"])


@pytest.mark.parametrize("value", [0, -1, INT32_MIN])
@pytest.mark.parametrize("key", LIMIT_KEYS)
def test_limits_below_one_are_refused(key, value):
    with pytest.raises(ValueError, match="^cage limits must be positive integers$"):
        _zel_cpp.analyze(fragment(SINGLE), {key: value})


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 2**64])
@pytest.mark.parametrize("key", LIMIT_KEYS)
def test_limits_beyond_int32_are_conversion_errors(key, value):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        _zel_cpp.analyze(fragment(SINGLE), {key: value})


@pytest.mark.parametrize("entry, error, message", [
    ("4^2147483648", IndexError, "stoi argument out of range"),
    ("5^12-6^99999999999", IndexError, "stoi argument out of range"),
    ("99999999999-12-0", IndexError, "stoi argument out of range"),
    ("5^-2147483648", ValueError, "invalid stoi argument"),  # the hyphen splits: "5^" has no number
    ("-2147483648-12-0", IndexError, "stoi argument out of range"),
    ("5^+2147483647", None, None),  # parses; no target ever has that many faces
    ("0-12-2147483647", None, None),
])
def test_type_texts_at_the_int32_edges(entry, error, message):
    frame = fragment(SINGLE)
    for key in ("cage_target_types", "cage_report_types"):
        if error is None:
            check_result(_zel_cpp.analyze(frame, {key: entry}), frame["waters"], [], {})
        else:
            with pytest.raises(error) as caught:
                _zel_cpp.analyze(frame, {key: entry})
            assert str(caught.value) == message


# --------------------------------------------------------------------------
# boxes and cutoffs far from the usual scale


@pytest.mark.parametrize("box, cutoff, edges", [
    ([1e6, 1e6, 1e6], 1e-6, 0),           # ~1e12 cells per axis if nothing were capped
    ([1e300, 1e300, 1e300], 0.35, None),
    ([DBL_MAX, DBL_MAX, DBL_MAX], 5e-324, 0),
    ([1e6, 1e6, 1e6], 5e-324, 0),
    ([1e-300, 1e-300, 1e-300], 0.35, None),  # every displacement wraps to (almost) nothing
    ([5e-324, 5e-324, 5e-324], 0.35, None),
    ([1e6, 0.0, 1e6], 1e-9, 0),           # one open axis
    ([0.5, 0.5, 0.5], DBL_MAX, None),
])
def test_extreme_boxes_and_cutoffs(box, cutoff, edges):
    frame = dict(fragment(PAIR, hydrogens=False), box=box)
    got = analyze_in_child(frame, {"oo_cutoff_nm": cutoff})
    assert "error" not in got, got
    if edges is not None:
        assert got["edges"] == edges


@pytest.mark.parametrize("positions_scale, cutoff", [
    (1e300, 0.35),      # no box, atoms scattered across the whole double range
    (1e300, 1e300),
    (1e154, 1e154),     # squared distances overflow to infinity
    (1e-300, 1e-300),   # subnormal distances
])
def test_extreme_coordinates_without_box(positions_scale, cutoff):
    frame = spread_frame(30, positions_scale)
    got = analyze_in_child(frame, {"oo_cutoff_nm": cutoff})
    assert "error" not in got, got


@pytest.mark.parametrize("n", [12, 30])
@pytest.mark.parametrize("cutoff", [1e300, DBL_MAX, 100.0])
def test_cutoff_bonding_everything_with_chordless_rings(n, cutoff):
    # A complete graph has no chordless ring of four or more: cheap despite n(n-1)/2 bonds.
    frame = spread_frame(n, 1.0)
    result = _zel_cpp.analyze(frame, {"oo_cutoff_nm": cutoff})
    check_result(result, frame["waters"], [], {})
    assert len(result["edges"]) == n * (n - 1) // 2 and result["rings"] == []
    assert all(w["f3"] is not None for w in result["f3f4"]["per_water"])


@pytest.mark.parametrize("n, rings", [(7, 105 + 252 + 420), (8, 210 + 672 + 1680)])
def test_cutoff_bonding_everything_without_chordless_stays_bounded(n, rings):
    # Every 4-, 5- and 6-cycle of K_n; the search limits bound the cage search.
    frame = coincident_frame(n)
    got = analyze_in_child(frame, {"chordless": False, "max_total_states": 20000})
    assert "error" not in got, got
    assert got["rings"] == rings and got["edges"] == n * (n - 1) // 2


# --------------------------------------------------------------------------
# cells that are not three-dimensional


# A near-flat cell folds every water into a period far shorter than any of
# its vectors; the dense graph that results kept the cage search busy for
# tens of seconds. Cells of at most 1e-6 |a| |b| |c| are refused, and cells
# that are merely skewed are not.
@pytest.mark.parametrize("key, cell, fraction", [
    ("box", [0.5, 0.5, 0.5, 120.0, 120.0, 120.0], "3.03e-08"),  # angles that close a plane: a rounding residue
    ("box", [1.5, 1.5, 1.5, 120.0, 120.0, 120.0], "2.98e-08"),
    ("box", [2.0, 2.0, 2.0, 100.0, 100.0, 160.0], "1.4e-08"),
    ("box", [2.0, 2.0, 2.0, 90.0, 90.0, 179.99999], "1.75e-07"),
    ("box_vectors", [[3.0, 0, 0], [0, 3.0, 0], [3.0, 3.0, 1e-6]], "2.36e-07"),
    ("box", [[3.0, 0, 0], [1.5, 2.6, 0], [-1.5, -2.6, 1e-7]], "2.89e-08"),
    ("box", [2.0, 2.0, 2.0, 60.0, 60.0, 60.0], None),  # rhombohedral (FCC primitive): 0.71
    ("box", [2.0, 2.0, 2.0, 109.4712206, 109.4712206, 109.4712206], None),  # BCC primitive: 0.77
    ("box", [2.0, 2.0, 3.0, 90.0, 90.0, 120.0], None),  # hexagonal: 0.87
    ("box", [2.0, 2.0, 2.0, 90.0, 90.0, 179.9], None),  # 1.7e-3
    ("box_vectors", [[2.0, 0, 0], [5.7, 1.9, 0], [-3.1, 2.2, 1.8]], None),  # strongly skewed: 0.135
])
def test_flat_cells_are_refused_and_skewed_ones_kept(key, cell, fraction):
    frame = {"positions": np.array([[0.1, 0.1, 0.1], [0.3, 0.1, 0.1]]), "waters": [{"oxygen": 0}, {"oxygen": 1}],
             key: cell}
    if fraction is None:
        assert _zel_cpp.analyze(frame, {})["edges"] == [(0, 1)]
        assert cell_matrix(frame)[1].all()
        return
    with pytest.raises(ValueError) as caught:
        _zel_cpp.analyze(frame, {})
    assert str(caught.value) == (f"frame.{key}: triclinic cell vectors must span a volume greater than 1e-06 "
                                 f"|a| |b| |c|; these span {fraction} |a| |b| |c| (nearly coplanar)")
    with pytest.raises(ValueError) as read_in_python:
        cell_matrix(frame)
    assert str(read_in_python.value) == str(caught.value)


@pytest.mark.parametrize("side", [0.5, 1.0])
def test_a_hydrate_fragment_in_a_flat_cell_is_refused_at_once(side):
    frame = dict(fragment(PAIR), box=[side, side, side, 120.0, 120.0, 120.0])
    got = analyze_in_child(frame, {})
    assert got["error"] == "ValueError" and "(nearly coplanar)" in got["message"]


# --------------------------------------------------------------------------
# graphs no water network has


def complete_pair_frame(n: int) -> dict:
    frame = spread_frame(n, 1.0)
    frame["pair_edges"] = [(i, j) for i in range(n) for j in range(i + 1, n)]
    return frame


def crystal_bonding_everything() -> dict:
    """sI 2x2x2 (a 2.4 nm box) whose O-O cutoff of 5 nm bonds every pair under the minimum image."""
    return hf.build_frame("sI", (2, 2, 2), seed=0).frame


# Ring enumeration grows with the fifth power of the degree: before the
# check these ran for minutes. The graph is built and refused before the
# ring search, naming its mean degree.
@pytest.mark.parametrize("make, options, described", [
    (lambda: coincident_frame(3000), {}, "mean degree 2999.0 (largest 2999) over 3000 waters"),
    (crystal_bonding_everything, {"bond_mode": "oo", "oo_cutoff_nm": 5.0},
     "mean degree 367.0 (largest 367) over 368 waters"),
    (lambda: complete_pair_frame(100), {"bond_mode": "pairs"}, "mean degree 99.0 (largest 99) over 100 waters"),
    (lambda: coincident_frame(60), {"chordless": False}, "mean degree 59.0 (largest 59) over 60 waters"),
], ids=["3000 on one point", "sI, cutoff 5 nm in 2.4 nm", "all pairs given", "60 on one point, every cycle"])
def test_graphs_far_denser_than_water_are_refused_before_the_ring_search(make, options, described):
    got = analyze_in_child(make(), options)
    assert got["error"] == "ValueError", got
    assert got["message"].startswith(f"water graph too dense for the ring search: {described} (water networks "
                                     "have about 4), so that the search could extend ")


def dense_cluster(seed: int) -> dict:
    """120 waters scattered in a nanometre cube without a box: the benchmarks' dense cluster (O-O bonds)."""
    rng = np.random.default_rng(seed)
    return {"positions": rng.uniform(0.0, 1.0, size=(120, 3)), "waters": [{"oxygen": i} for i in range(120)]}


# The densest frames the search is meant for (mean degree 13.1 and 16.6,
# up to 34 bonds on a water) keep every ring.
@pytest.mark.parametrize("seed, rings", [(0, 4925), (3, 17160)])
def test_dense_clusters_of_water_are_searched(seed, rings):
    result = _zel_cpp.analyze(dense_cluster(seed), {"cage_enabled": False})
    assert len(result["rings"]) == rings


# --------------------------------------------------------------------------
# degenerate geometry


def collapsed_cage_frame(guest: bool) -> dict:
    """The pair-bonded topology of a 5^12 cage with every water on one point."""
    frame = fragment(SINGLE, hydrogens=False)
    edges = _zel_cpp.analyze(frame, {})["edges"]
    n = len(frame["waters"])
    positions = np.zeros((3 * n + 1, 3))
    out = {"positions": positions, "waters": frame["waters"], "pair_edges": edges}
    if guest:
        out["guests"] = [{"resid": INT32_MIN, "resname": "Ü", "center_atom": 3 * n}]
    return out


@pytest.mark.parametrize("occupancy_mode", ["polyhedron", "radius", "center", "auto"])
@pytest.mark.parametrize("scientific", [False, True])
def test_collapsed_cage_is_handled_without_division_by_zero(occupancy_mode, scientific):
    frame = collapsed_cage_frame(guest=True)
    options = {"bond_mode": "pairs", "occupancy_mode": occupancy_mode, "scientific_validation": scientific}
    result = _zel_cpp.analyze(frame, options)
    check_result(result, frame["waters"], frame["guests"], options)
    if scientific:
        assert result["cages"] == []  # zero volume fails validation
    else:
        assert [c["cage_type"] for c in result["cages"]] == ["512"]
        assert result["cages"][0]["center"] == (0.0, 0.0, 0.0)
        for cage in result["cages"]:
            assert cage["guest_ids"] in ([], ["Ü-2147483648"])


@pytest.mark.parametrize("poison", [NAN, INF, -INF, 1e300, DBL_MAX])
@pytest.mark.parametrize("where", ["oxygen", "hydrogen", "guest"])
@pytest.mark.parametrize("box", [None, "roomy"])
def test_non_finite_and_huge_coordinates_in_a_cage(poison, where, box):
    frame = fragment(PAIR, guests=True)
    positions = frame["positions"].copy()
    row = {"oxygen": 0, "hydrogen": 1, "guest": len(positions) - 1}[where]
    positions[row, 1] = poison
    frame["positions"] = positions
    if box == "roomy":
        frame["box"] = [4.0, 4.0, 4.0]
    options = {"scientific_validation": True, "occupancy_mode": "auto"}
    result = _zel_cpp.analyze(frame, options)
    check_result(result, frame["waters"], frame["guests"], options)
    assert same(result, _zel_cpp.analyze(frame, options))


def test_every_water_on_one_point_in_hbond_mode():
    n = 20
    frame = {"positions": np.zeros((3 * n, 3)),
             "waters": [{"oxygen": 3 * i, "hydrogens": [3 * i + 1, 3 * i + 2]} for i in range(n)]}
    result = _zel_cpp.analyze(frame, {})
    check_result(result, frame["waters"], [], {})
    assert result["edges"] == []  # zero-length O-H vectors never donate
    assert result["f3f4"]["f3_valid"] == 0 and result["f3f4"]["f4_valid"] == 0


# --------------------------------------------------------------------------
# identifiers and counts at the 32-bit edges


@pytest.mark.parametrize("pairs, error", [
    ([(INT32_MAX, 0)], ValueError),
    ([(INT32_MIN, 0)], ValueError),
    ([(0, 0)] * 1000, None),                  # self pairs only: dropped
    ([(3, 0), (0, 3), (0, 3)] * 300, None),  # repeats in both directions
    ([(0, 1, NAN), (1, 2, "x", None)], None),
    ([(2**31, 0)], RuntimeError),
])
def test_pair_identifiers_at_the_edges(pairs, error):
    frame = dict(fragment(SINGLE, hydrogens=False), pair_edges=pairs)
    if error is not None:
        with pytest.raises(error):
            _zel_cpp.analyze(frame, {"bond_mode": "pairs"})
    else:
        check_result(_zel_cpp.analyze(frame, {"bond_mode": "pairs"}), frame["waters"], [], {})


def test_large_atom_indices_with_matching_positions():
    # Oxygen identifiers near a million: nothing may be sized by the largest identifier squared.
    base = 1_000_000
    frame = fragment(SINGLE, hydrogens=False)
    n = len(frame["waters"])
    positions = np.zeros((base + n, 3))
    positions[base:] = frame["positions"][0 : 3 * n : 3]
    big = {"positions": positions, "waters": [{"oxygen": base + i} for i in range(n)]}
    result = _zel_cpp.analyze(big, {})
    check_result(result, big["waters"], [], {})
    assert [c["cage_type"] for c in result["cages"]] == ["512"]


@pytest.mark.parametrize("resid", [INT32_MIN, INT32_MAX, -1, 0])
def test_guest_ids_at_the_int32_edges(resid):
    frame = fragment(SINGLE, guests=True)
    frame["guests"][0]["resid"] = resid
    result = _zel_cpp.analyze(frame, {})
    assert [c["guest_ids"] for c in result["cages"]] == [[f"CH4{resid}"]]


def test_invalid_utf8_resname_fails_only_when_reported():
    frame = fragment(SINGLE, guests=True)
    frame["guests"][0]["resname"] = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        _zel_cpp.analyze(frame, {})
    # No cage holds the guest: nothing is decoded.
    assert _zel_cpp.analyze(frame, {"cage_enabled": False})["occupancy_evaluated"] is True


# --------------------------------------------------------------------------
# threads that cannot be started


_THREAD_CHILD = r"""
import json, pickle, resource, sys
import _zel_cpp
from zelcore import _structure
kind, frame, options, margin = pickle.loads(sys.stdin.buffer.read())
calls = {"analyze": lambda threads: len(_zel_cpp.analyze(frame, dict(options, threads=threads))["edges"]),
         "chillplus": lambda threads: int(_structure.chillplus(frame, threads=threads)["labels"].sum()),
         "steinhardt": lambda threads: len(_structure.steinhardt(frame, threads=threads)["pairs"])}
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + margin, hard))
try:
    out = {"threaded": calls[kind](8)}
except Exception as e:
    out = {"error": type(e).__name__, "message": str(e)}
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
out["after"] = calls[kind](1)  # the interpreter goes on as before
print(json.dumps(out))
"""

THREAD_STACK = 1 << 30


def run_short_of_threads(kind: str, frame: dict, options: dict, margin: int) -> dict:
    # Every thread reserves a 1 GiB stack (glibc takes the default from
    # RLIMIT_STACK at start-up), and the address space left allows only so
    # many: the threads beyond fail to start while allocations still succeed.
    def stack_limit() -> None:
        resource.setrlimit(resource.RLIMIT_STACK, (THREAD_STACK, THREAD_STACK))

    proc = subprocess.run([sys.executable, "-c", _THREAD_CHILD], input=pickle.dumps((kind, frame, options, margin)),
                          capture_output=True, timeout=CHILD_SECONDS, check=False, preexec_fn=stack_limit,
                          env=dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1"))
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-3000:]
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])


THREAD_FRAMES = {
    # every stage cuts 9,936 waters into several chunks
    "sI 6x6x6": lambda: hf.build_frame("sI", (6, 6, 6), seed=0, jitter=0.01).frame,
    # one chunk per stage: only the thread of the cages and F3/F4 is started
    "fragment": lambda: fragment(PAIR),
    # the bounded seed loop's own helpers, beside the thread of the cages and F3/F4
    "sI 2x2x2": lambda: hf.build_frame("sI", (2, 2, 2), seed=0, guests="all").frame,
}


# One helper thread fits beside the caller (1.5 GiB) or none (0.5 GiB): the
# threads started before the failure are joined, the call raises, and the
# next call of the same interpreter runs.
@pytest.mark.skipif(SANITIZER, reason="the sanitizer runtime cannot run under an address-space cap")
@pytest.mark.parametrize("kind, options, frame_name, margin", [
    ("analyze", {"cage_enabled": False}, "sI 6x6x6", 3 << 29),
    ("analyze", {}, "fragment", 1 << 29),
    ("analyze", {}, "sI 2x2x2", 5 << 29),
    ("analyze", {"cage_search": "complete"}, "sI 6x6x6", 5 << 29),
    ("chillplus", {}, "sI 6x6x6", 3 << 29),
    ("steinhardt", {}, "sI 6x6x6", 3 << 29),
], ids=["analyze", "analyze, cage and F3/F4 thread", "analyze, bounded seed loop", "analyze, complete search",
        "chillplus", "steinhardt"])
def test_threads_that_cannot_start_raise_and_the_interpreter_survives(kind, options, frame_name, margin):
    got = run_short_of_threads(kind, THREAD_FRAMES[frame_name](), options, margin)
    assert got.get("error") == "RuntimeError", got
    assert got["message"] == ("could not start a worker thread (Resource temporarily unavailable); call again with "
                              "fewer threads")
    assert got["after"] > 0
