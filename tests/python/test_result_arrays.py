"""zelcore.Result: the arrays of zelcore._native.analyze against the dict of _zel_cpp.analyze, array
frames against dict frames, warning codes, pickling, tables and the repr."""

from __future__ import annotations

import pickle

import numpy as np
import pytest

import _zel_cpp
import zelcore
from support import hydrate_frames as hf
from support import md_trajectories as md
from support import triclinic_frames as tf
from support.results import same
from zelcore import _native, _structure
from zelcore.options import product_options

pd = pytest.importorskip("pandas")


def array_frame(frame: dict) -> dict:
    """The same frame with its waters as oxygen and padded hydrogen arrays."""
    waters = frame["waters"]
    width = max((len(w.get("hydrogens") or []) for w in waters), default=0)
    hydrogens = np.full((len(waters), width), -1, dtype=np.int32)
    for k, water in enumerate(waters):
        row = water.get("hydrogens") or []
        hydrogens[k, :len(row)] = row
    out = {"positions": np.asarray(frame["positions"], dtype=np.float64),
           "oxygens": np.array([w["oxygen"] for w in waters], dtype=np.int32), "hydrogens": hydrogens,
           "guests": frame.get("guests")}
    for key in ("box", "box_vectors"):
        if frame.get(key) is not None:
            out[key] = frame[key]
    if frame.get("pair_edges") is not None:
        out["pair_edges"] = np.asarray(frame["pair_edges"], dtype=np.int64).reshape(-1, 2)
    return out


def md_frame(name: str, index: int) -> dict:
    if not md.available(name):
        pytest.skip(f"{name} needs its reader")
    return md.frame(name, index).frame


def nan_frame() -> dict:
    """sI with one oxygen at NaN: its F3 is computed and NaN, the others' are numbers or None."""
    frame = hf.build_frame("sI", (1, 1, 1), seed=2).frame
    positions = np.array(frame["positions"], dtype=np.float64)
    positions[frame["waters"][0]["oxygen"]] = np.nan
    return {**frame, "positions": positions}


def pair_frame() -> dict:
    frame = hf.build_frame("sI", (1, 1, 1), seed=1).frame
    edges = _zel_cpp.analyze(frame, {"cage_enabled": False})["edges"]
    return {**frame, "pair_edges": edges}


FRAMES = {
    "sI guests": (lambda: hf.build_frame("sI", (2, 2, 2), seed=0, guests="all").frame, {}),
    "sI jittered half filled": (lambda: hf.build_frame("sI", (2, 2, 1), seed=3, jitter=0.02,
                                                       guests=[0, 2, 5]).frame, {}),
    "sII guests": (lambda: hf.build_frame("sII", (1, 1, 1), seed=0, guests="all").frame, {}),
    "sH": (lambda: hf.build_frame("sH", (2, 1, 2), seed=0).frame, {"cage_search": "bounded"}),
    "ice Ih": (lambda: hf.build_frame("Ih", (4, 2, 2), seed=0).frame, {}),
    "triclinic sI": (lambda: tf.crystal_frame("sI", [[1, 1, 0], [0, 1, 1], [1, 0, 1]], seed=4), {}),
    "mW melting": (lambda: md_frame("mw_melt_320K", 3), {}),
    "TIP4P/Ice": (lambda: md_frame("tip4pice_300K", 2), {"bond_mode": "oo"}),
    "pairs": (pair_frame, {"bond_mode": "pairs"}),
    "empty": (lambda: {"positions": np.zeros((0, 3)), "waters": []}, {}),
    "NaN oxygen": (nan_frame, {}),
    "limits hit": (lambda: hf.build_frame("sI", (2, 1, 1), seed=0).frame,
                   {"cage_search": "bounded", "max_states_per_seed": 3, "max_total_states": 50}),
    "no F3": (lambda: hf.build_frame("sI", (1, 1, 1), seed=0).frame, {"compute_f3": False}),
}


@pytest.fixture(scope="module", params=sorted(FRAMES))
def case(request):
    make, options = FRAMES[request.param]
    return request.param, make(), options


def test_mapping_and_to_dict_equal_the_dict(case):
    _, frame, options = case
    expected = _zel_cpp.analyze(frame, product_options(options))
    result = zelcore.analyze(frame, options)
    assert isinstance(result, zelcore.Result)
    assert same(result.to_dict(), expected)
    assert list(result) == list(expected) and len(result) == len(expected)
    assert all(same(result[key], expected[key]) for key in expected)
    assert result == expected


def test_arrays_hold_what_the_dict_says(case):
    _, frame, options = case
    expected = _zel_cpp.analyze(frame, product_options(options))
    result = zelcore.analyze(frame, options)
    assert result.edges.dtype == np.int32 and result.edges.shape == (len(expected["edges"]), 2)
    assert [tuple(e) for e in result.edges.tolist()] == expected["edges"]
    assert [result.ring(k).tolist() for k in range(len(result.ring_sizes))] == \
        [ring["nodes"] for ring in expected["rings"]]
    cages = expected["cages"]
    assert result.cage_type_labels().tolist() == [c["type"] for c in cages]
    assert result.cage_object_ids.tolist() == [c["object_id"] for c in cages]
    assert result.cage_centers.shape == (len(cages), 3)
    assert np.array_equal(result.cage_centers, np.array([c["center"] for c in cages]).reshape(-1, 3))
    waters = np.split(result.cage_waters, result.cage_water_offsets[1:-1]) if cages else []
    assert [w.tolist() for w in waters] == [c["waters"] for c in cages]
    assert [[result.guest_ids[g] for g in result.cage_guests[a:b]]
            for a, b in zip(result.cage_guest_offsets[:-1], result.cage_guest_offsets[1:])] == \
        [c["guest_ids"] for c in cages]
    per_water = expected["f3f4"]["per_water"]
    assert result.oxygens.tolist() == [w["oxygen"] for w in per_water]
    assert [None if np.isnan(v) else v for v in result.f4.tolist()] == [w["f4"] for w in per_water]
    assert [w.text for w in result.warnings] == expected["warnings"]
    for name in ("edges", "ring_nodes", "cage_centers", "f3"):
        assert not getattr(result, name).flags.writeable


def test_pickle_round_trip(case):
    _, frame, options = case
    result = zelcore.analyze(frame, options)
    back = pickle.loads(pickle.dumps(result))
    assert isinstance(back, zelcore.Result)
    assert same(back.to_dict(), result.to_dict())
    for name in _native.NativeResult.fields:
        a, b = getattr(result.native, name), getattr(back.native, name)
        if isinstance(a, np.ndarray):
            assert np.array_equal(a, b, equal_nan=a.dtype.kind == "f") and a.dtype == b.dtype
            assert not b.flags.writeable
        else:
            assert a == b or (a != a and b != b)


def test_array_frame_gives_the_result_of_the_dict_frame(case):
    _, frame, options = case
    options = product_options(options)
    arrays = array_frame(frame)
    assert same(_native.analyze(arrays, options).to_dict(), _native.analyze(frame, options).to_dict())


@pytest.mark.parametrize("name", ["sI guests", "triclinic sI", "mW melting"])
def test_structure_functions_take_array_frames(name):
    make, _ = FRAMES[name]
    frame = make()
    arrays = array_frame(frame)
    assert np.array_equal(_structure.chillplus(arrays)["labels"], _structure.chillplus(frame)["labels"])
    assert np.array_equal(zelcore.chillplus(arrays), zelcore.chillplus(frame))
    q = _structure.steinhardt(arrays)["q"]
    assert np.array_equal(q, _structure.steinhardt(frame)["q"], equal_nan=True)
    labels = zelcore.chillplus(frame)
    clusters, expected = zelcore.structure_clusters(arrays, labels), zelcore.structure_clusters(frame, labels)
    assert list(clusters) == list(expected)
    assert all(np.array_equal(clusters[key], expected[key]) for key in expected)


def test_zel_cpp_keeps_refusing_array_frames():
    arrays = array_frame(hf.build_frame("sI", (1, 1, 1), seed=0).frame)
    with pytest.raises(ValueError, match="frame.waters is required"):
        _zel_cpp.analyze(arrays, {})


def _frame_with(**changes):
    base = array_frame(hf.build_frame("sI", (1, 1, 1), seed=0).frame)
    base.update(changes)
    return {k: v for k, v in base.items() if v is not ...}


W = 46  # waters of one sI cell

BAD_ARRAY_FRAMES = {
    "oxygens 2-D": ({"oxygens": np.zeros((W, 1), dtype=np.int32)}, r"frame.oxygens must have shape \(W,\)"),
    "oxygens float": ({"oxygens": np.zeros(W)}, r"frame.oxygens must be an integer array of shape \(W,\)"),
    "oxygens bool": ({"oxygens": np.zeros(W, dtype=bool)}, "frame.oxygens must be an integer array"),
    "oxygens beyond int32": ({"oxygens": np.full(W, 2**40)}, "outside the 32-bit range"),
    "hydrogens 1-D": ({"hydrogens": np.zeros(W, dtype=np.int32)}, r"frame.hydrogens must have shape \(W, K\)"),
    "hydrogens rows": ({"hydrogens": np.zeros((W - 1, 2), dtype=np.int32)}, r"one row per oxygen \(46 rows\)"),
    "hydrogens text": ({"hydrogens": np.full((W, 2), "a")}, "frame.hydrogens must be an integer array"),
    "pair_edges columns": ({"pair_edges": np.zeros((4, 3), dtype=np.int32)}, r"frame.pair_edges must have shape"),
    "waters too": ({"waters": [{"oxygen": 0}]}, "both waters and oxygens"),
    "positions": ({"positions": np.zeros((5, 2))}, r"frame.positions must have shape \(N, 3\)"),
    "hydrogen outside": ({"hydrogens": np.full((W, 2), 10**6)}, "water hydrogen index is outside positions"),
    "negative hydrogen": ({"hydrogens": np.full((W, 2), -2)}, "water hydrogen index is outside positions"),
}


@pytest.mark.parametrize("name", sorted(BAD_ARRAY_FRAMES))
def test_array_frame_faults_are_clear(name):
    changes, message = BAD_ARRAY_FRAMES[name]
    frame = _frame_with(**changes)
    with pytest.raises(ValueError, match=message):
        _native.analyze(frame, {})
    with pytest.raises(ValueError, match=message):
        _structure.chillplus(frame)


def test_array_frame_without_hydrogens_and_padding():
    frame = hf.build_frame("sI", (1, 1, 1), seed=0).frame
    arrays = array_frame(frame)
    bare = {**arrays, "hydrogens": np.empty((W, 0), dtype=np.int64)}
    absent = {k: v for k, v in arrays.items() if k != "hydrogens"}
    oxygen_only = {**frame, "waters": [{"oxygen": w["oxygen"]} for w in frame["waters"]]}
    expected = _zel_cpp.analyze(oxygen_only, {})
    assert same(_native.analyze(bare, {}).to_dict(), expected)
    assert same(_native.analyze(absent, {}).to_dict(), expected)
    # A row padded in front reads as the hydrogens it holds.
    shifted = arrays["hydrogens"].copy()
    padded = np.concatenate([np.full((W, 1), -1, dtype=np.int32), shifted], axis=1)
    assert same(_native.analyze({**arrays, "hydrogens": padded}, {}).to_dict(), _zel_cpp.analyze(frame, {}))


def _futile_frame():
    return hf.build_frame("Ih", (4, 2, 2), jitter=0.005, seed=1).frame


def _boundary_frame():
    return hf.build_frame("sI", (1, 1, 1), seed=0, jitter=0.03).frame


WARNING_CASES = {
    "max_states_per_seed": (lambda: hf.build_frame("sI", (1, 1, 1), seed=0).frame,
                            {"cage_search": "bounded", "max_states_per_seed": 2}, "max_states_per_seed"),
    "max_total_states": (lambda: hf.build_frame("sI", (1, 1, 1), seed=0).frame,
                         {"cage_search": "bounded", "max_total_states": 5}, "max_total_states"),
    "complete_max_states_per_seed": (lambda: hf.build_frame("sI", (1, 1, 1), seed=0).frame,
                                     {"cage_search": "complete", "complete_max_states_per_seed": 1},
                                     "complete_max_states_per_seed"),
    "max_boundary_candidates": (_boundary_frame, {"cage_search": "bounded", "max_boundary_candidates": 1},
                                "max_boundary_candidates"),
    "skipped_futile_seeds": (_futile_frame, {"cage_search": "bounded", "skip_futile_seeds": True},
                             "skip_futile_seeds"),
    "f4_unavailable": (lambda: {**hf.build_frame("sI", (1, 1, 1), seed=0).frame,
                                "waters": [{"oxygen": w["oxygen"]}
                                           for w in hf.build_frame("sI", (1, 1, 1), seed=0).frame["waters"]]},
                       {}, None),
}


@pytest.mark.parametrize("code", sorted(WARNING_CASES))
def test_every_warning_has_its_code_and_option(code):
    make, options, option = WARNING_CASES[code]
    frame = make()
    result = zelcore.analyze(frame, options)
    expected = _zel_cpp.analyze(frame, product_options(options))["warnings"]
    assert [w.text for w in result.warnings] == expected
    found = [w for w in result.warnings if w.code == code]
    assert len(found) == 1, result.warnings
    assert found[0].option == option
    assert all(isinstance(w, zelcore.WarningRecord) for w in result.warnings)


def test_analyze_frames_gives_results():
    frames = [hf.build_frame("sI", (1, 1, 1), seed=s, jitter=0.01).frame for s in range(4)]
    for threads in (1, 3):
        results = list(zelcore.analyze_frames(frames, {}, threads=threads))
        assert all(isinstance(r, zelcore.Result) for r in results)
        assert all(same(r.to_dict(), _zel_cpp.analyze(f, product_options({}))) for r, f in zip(results, frames))


def test_to_dict_is_new_each_time_and_the_mapping_is_kept():
    result = zelcore.analyze(hf.build_frame("sI", (1, 1, 1), seed=0).frame)
    first = result.to_dict()
    first["edges"].clear()
    assert result.to_dict()["edges"] and result["edges"] is result["edges"]
    with pytest.raises(TypeError):
        result["edges"] = []  # type: ignore[index]


def test_tables():
    frame = hf.build_frame("sI", (2, 2, 2), seed=0, guests="all").frame
    result = zelcore.analyze(frame)
    expected = result.to_dict()
    labels = zelcore.chillplus(frame)
    waters = result.to_dataframe("waters", chillplus=labels)
    assert list(waters.columns) == ["water_index", "oxygen", "f3", "f4", "chillplus"]
    assert [str(t) for t in waters.dtypes[:4]] == ["int32", "int32", "float64", "float64"]
    assert isinstance(waters["chillplus"].dtype, pd.CategoricalDtype)
    assert list(waters["chillplus"].cat.categories) == list(zelcore.CHILLPLUS_CLASSES)
    assert (waters["chillplus"] == "clathrate").sum() == np.count_nonzero(labels == 4)
    rings = result.to_dataframe("rings")
    assert list(rings.columns) == ["ring", "size", "nodes"]
    assert [list(n) for n in rings["nodes"]] == [r["nodes"] for r in expected["rings"]]
    cages = result.to_dataframe("cages")
    assert list(cages.columns) == ["cage", "object_id", "type", "center_x", "center_y", "center_z", "waters",
                                   "rings", "guests", "isomer"]
    assert cages["type"].value_counts().to_dict() == {"51262": 48, "512": 16}
    assert cages["waters"].tolist() == [len(c["waters"]) for c in expected["cages"]]
    assert cages["isomer"].astype(object).where(cages["isomer"].notna(), None).tolist() == \
        [c["isomer"] for c in expected["cages"]]
    guests = result.to_dataframe("guests")
    assert list(guests.columns) == ["guest_index", "guest_id", "cage", "object_id", "cage_type"]
    assert guests["guest_id"].tolist() == [g for c in expected["cages"] for g in c["guest_ids"]]
    assert guests["cage_type"].tolist() == [c["type"] for c in expected["cages"] for _ in c["guest_ids"]]


@pytest.mark.parametrize(("kind", "chill", "message"), [
    ("atoms", None, "kind must be one of"),
    ("rings", np.zeros(368, dtype=np.int8), "belong to the waters table"),
    ("waters", np.zeros(3, dtype=np.int8), r"chillplus has shape \(3,\)"),
])
def test_table_faults(kind, chill, message):
    result = zelcore.analyze(hf.build_frame("sI", (2, 2, 2), seed=0).frame)
    with pytest.raises(ValueError, match=message):
        result.to_dataframe(kind, chillplus=chill)


def test_empty_tables():
    result = zelcore.analyze({"positions": np.zeros((0, 3)), "waters": []})
    for kind in ("waters", "rings", "cages", "guests"):
        assert len(result.to_dataframe(kind)) == 0


def test_repr_is_short():
    frame = hf.build_frame("sI", (2, 2, 2), seed=0, guests="all").frame
    result = zelcore.analyze(frame, {"cage_search": "bounded", "max_states_per_seed": 2})
    text = repr(result)
    assert text.startswith("<zelcore.Result: 368 waters, 736 edges (hbond), rings 384x5, 48x6, cages ")
    assert "warnings max_states_per_seed" in text
    assert len(text) < 300
    page = result._repr_html_()
    assert page.startswith("<table>") and "368" in page and len(page) < 1000


CTRL_C = """
import os, signal, sys, threading, time
sys.path.insert(0, {tests!r})
from support import hydrate_frames as hf
import _zel_cpp
from zelcore import _native
frame = hf.build_frame("sI", (12, 12, 12), seed=0, guests="all").frame
call = {call}
threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.perf_counter()
try:
    call(frame, {{"threads": {threads}, "cage_search": "complete"}})
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - started)
"""


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("call", ["_native.analyze", "_zel_cpp.analyze"])
def test_ctrl_c_stops_the_call(call, threads):
    import subprocess
    import sys
    from pathlib import Path

    script = CTRL_C.format(tests=str(Path(__file__).resolve().parents[1]), call=call, threads=threads)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("interrupted"), done.stdout + done.stderr
