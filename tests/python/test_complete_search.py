"""The complete cage search (cage_search "complete", the product's default).

Wherever the bounded search runs to its end (its limits and the ranking cut
raised until no warning is left), both give the same cages: type, rings,
waters, centre, guests and isomer. Only the identifiers may differ, since
each numbers its cages in its own order; the complete search numbers them
by their face lists. The frames are real: crystals with and without jitter,
one-site copies of them in the O-O graph, heated crystals, a hydrate/liquid
slab, the real liquid.
"""

from __future__ import annotations

import pickle

import numpy as np
import pytest

import _zel_cpp
import zelcore
from support import hydrate_frames as hf
from support import interface_frames as iface
from support.results import same

UNLIMITED = 2**31 - 1
RAISED = {"max_total_states": UNLIMITED, "max_states_per_seed": UNLIMITED, "max_boundary_candidates": UNLIMITED}
COMPLETE = {"cage_search": "complete"}


def one_site(frame: dict) -> dict:
    """The frame with its oxygens alone, as a one-site water model gives it."""
    waters = frame["waters"]
    oxygens = [w["oxygen"] for w in waters]
    guest_atoms = [g["center_atom"] for g in frame.get("guests", [])]
    keep = oxygens + guest_atoms
    positions = np.asarray(frame["positions"], dtype=np.float64)[keep]
    out = {"positions": positions, "waters": [{"oxygen": k, "hydrogens": []} for k in range(len(oxygens))]}
    if frame.get("box") is not None:
        out["box"] = frame["box"]
    out["guests"] = [{**g, "atoms": [len(oxygens) + k], "center_atom": len(oxygens) + k}
                     for k, g in enumerate(frame.get("guests", []))]
    return out


def heated(structure: str, reps: tuple[int, int, int], amplitude: float) -> dict:
    return iface.vibrating_crystal(structure, reps, [amplitude], seed=3).frames[0]


FRAMES = {
    "sI": lambda: hf.build_frame("sI", (2, 2, 2), seed=0, guests="all").frame,
    "sI_jitter": lambda: hf.build_frame("sI", (2, 2, 2), seed=3, jitter=0.02, guests="all").frame,
    "sII": lambda: hf.build_frame("sII", (1, 1, 1), seed=0, guests="all").frame,
    "sII_jitter": lambda: hf.build_frame("sII", (1, 1, 1), seed=5, jitter=0.02).frame,
    "sH": lambda: hf.build_frame("sH", (2, 1, 2), seed=0, guests="all").frame,
    "sH_jitter": lambda: hf.build_frame("sH", (2, 1, 2), seed=6, jitter=0.02).frame,
    "Ih": lambda: hf.build_frame("Ih", (4, 2, 2), seed=0).frame,
    "Ih_jitter": lambda: hf.build_frame("Ih", (4, 2, 2), seed=1, jitter=0.01).frame,
    "sI_open": lambda: hf.build_frame("sI", (2, 2, 2), seed=2, jitter=0.01, periodic=False).frame,
    "sI_heated": lambda: heated("sI", (2, 2, 2), 0.03),
    "sII_heated": lambda: heated("sII", (1, 1, 1), 0.035),
}
ONE_SITE = ["sI", "sI_jitter", "sII_jitter", "sH_jitter", "sI_heated"]


def frame_named(name: str) -> tuple[dict, dict]:
    """(frame, options) for a name of FRAMES, or one of them one-site ("…/oo")."""
    base, _, kind = name.partition("/")
    frame = FRAMES[base]()
    return (one_site(frame), {"bond_mode": "oo"}) if kind == "oo" else (frame, {})


def without_id(cage: dict) -> dict:
    return {k: v for k, v in cage.items() if k != "object_id"}


def by_contents(cages: list[dict]) -> list[dict]:
    return sorted((without_id(c) for c in cages), key=lambda c: (c["cage_type"], c["waters"], c["ring_indices"]))


def assert_same_cages(complete: dict, bounded: dict) -> None:
    assert zelcore.cage_search_complete(bounded), "the bounded reference must run to its end"
    assert complete["warnings"] == bounded["warnings"]  # F4's of one-site water, if any
    assert same(by_contents(complete["cages"]), by_contents(bounded["cages"]))
    # Everything else in the result is the same call.
    for key in ("edges", "rings", "f3f4", "occupancy_evaluated", "graph_mode", "effective_bond_mode", "core_version"):
        assert same(complete[key], bounded[key]), key


@pytest.mark.parametrize("name", [*FRAMES, *(f"{n}/oo" for n in ONE_SITE)])
def test_same_cages_as_the_bounded_search_run_to_its_end(name):
    frame, options = frame_named(name)
    complete = _zel_cpp.analyze(frame, {**options, **COMPLETE})
    bounded = _zel_cpp.analyze(frame, {**options, **RAISED})
    assert_same_cages(complete, bounded)
    if name.startswith(("sI", "sII", "sH")) and "heated" not in name and "jitter" not in name:
        assert complete["cages"], "a clean hydrate crystal has cages"


@pytest.mark.skipif(not iface.liquid_available(), reason="needs MDAnalysis and its test data")
@pytest.mark.parametrize("options", [{}, {"bond_mode": "oo"}], ids=["hbond", "oo"])
@pytest.mark.parametrize("which", ["slab", "liquid"])
def test_same_cages_beside_and_in_the_real_liquid(which, options):
    if which == "slab":
        frame = iface.slab_trajectory((("hydrate", 1), ("liquid", 1.5))).frames[0]
    else:
        frame = iface.liquid_frame(0)
    complete = _zel_cpp.analyze(frame, {**options, **COMPLETE})
    bounded = _zel_cpp.analyze(frame, {**options, **RAISED})
    assert_same_cages(complete, bounded)
    if which == "slab":
        assert len(complete["cages"]) > 20


@pytest.mark.parametrize("name", ["sI_jitter", "sH", "sI_heated/oo"])
def test_byte_identical_on_every_thread_count(name):
    frame, options = frame_named(name)
    results = {threads: pickle.dumps(_zel_cpp.analyze(frame, {**options, **COMPLETE, "threads": threads}))
               for threads in (1, 2, 8)}
    assert results[2] == results[1]
    assert results[8] == results[1]


def test_identifiers_follow_the_face_lists():
    """Within a type, identifiers count up as the cages' ring lists ascend:
    the cages come seed by seed (a cage's lowest ring that is not a hexagon),
    and a seed's cages by their ring lists."""
    result = _zel_cpp.analyze(FRAMES["sI"](), COMPLETE)
    rings = result["rings"]
    for cage_type in ("512", "51262"):
        cages = [c for c in result["cages"] if c["cage_type"] == cage_type]
        assert [c["object_id"] for c in cages] == [f"{cage_type}_{k:05d}" for k in range(1, len(cages) + 1)]
        seeds = [min(r for r in c["ring_indices"] if len(rings[r]["nodes"]) != 6) for c in cages]
        order = [(seed, c["ring_indices"]) for seed, c in zip(seeds, cages)]
        assert order == sorted(order)


def test_native_default_stays_the_bounded_search():
    frame = hf.build_frame("Ih", (4, 2, 2), seed=0).frame
    default = _zel_cpp.analyze(frame, {"max_total_states": 20_000})
    assert pickle.dumps(default) == pickle.dumps(
        _zel_cpp.analyze(frame, {"max_total_states": 20_000, "cage_search": "bounded"}))
    assert "Cage search reached max_total_states=20000; increase it for exhaustive cage counts." in default["warnings"]
    # The product's default finds that ice has no cage, and says nothing.
    product = zelcore.analyze(frame, {"max_total_states": 20_000})
    assert product["cages"] == [] and product["warnings"] == []


@pytest.mark.parametrize(("options", "message"), [
    ({"cage_search": "exhaustive"}, "cage_search must be bounded or complete"),
    ({"cage_search": "Complete"}, "cage_search must be bounded or complete"),
    ({"cage_search": "complete", "complete_max_states_per_seed": 0}, "cage limits must be positive integers"),
    ({"complete_max_states_per_seed": -5}, "cage limits must be positive integers"),
])
def test_invalid_settings_are_refused(options, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        _zel_cpp.analyze(FRAMES["sI"](), options)


def test_mode_is_not_read_when_cages_are_off():
    result = _zel_cpp.analyze(FRAMES["sI"](), {"cage_enabled": False, "cage_search": "exhaustive"})
    assert result["cages"] == []


def test_ice_has_no_seed_but_report_types_are_still_checked():
    frame = FRAMES["Ih"]()
    assert _zel_cpp.analyze(frame, COMPLETE)["cages"] == []
    with pytest.raises(ValueError, match="unsupported cage type: 5\\^12-7\\^2"):
        _zel_cpp.analyze(frame, {**COMPLETE, "cage_report_types": "5^12-7^2"})


def test_the_bound_stops_seeds_and_says_so():
    frame = FRAMES["sI"]()
    full = _zel_cpp.analyze(frame, COMPLETE)
    cut = _zel_cpp.analyze(frame, {**COMPLETE, "complete_max_states_per_seed": 8})
    assert len(cut["cages"]) < len(full["cages"])
    (warning,) = cut["warnings"]
    assert warning.startswith("Complete cage search stopped at complete_max_states_per_seed=8 in ")
    assert warning.endswith(" seed rings; cages through them may be missing.")
    assert not zelcore.cage_search_complete(cut)
    assert zelcore.cage_search_complete(full)
    # What a stopped search still finds is right.
    found = {(c["cage_type"], tuple(c["waters"])) for c in cut["cages"]}
    assert found <= {(c["cage_type"], tuple(c["waters"])) for c in full["cages"]}
