"""Byte-identity corpus of the cage search: stores the full result of a set of
frames and options with one build of the module, and compares another build
against it, result dict by result dict (pickled bytes), together with the
counted states and limit flags of the seed loop where a native counter is given.

    .venv/bin/python bench/identity_corpus.py --module DIR --store base.pkl [--driver EXE]
    .venv/bin/python bench/identity_corpus.py --module build/dev --compare base.pkl [--driver EXE]
    .venv/bin/python bench/identity_corpus.py ... --only ice liquid --slow

DIR holds the _zel_cpp build to load. The driver (bench/seed_loop_counter.cpp,
built as its first lines say) prints the seed loop's counted states and flags
as one JSON line for a frame file written by _common.write_native_frame and
the options as flags (see `driver_flags`). --slow adds the dense cluster at default limits, which the
search of earlier releases took minutes for. --large adds whole calls on 10^5-water crystals with guests
(occupancy, geometry, result building), the occupancy modes, validation and a triclinic cell; the
driver skips the cases whose options it has no flag for.
"""

from __future__ import annotations

import argparse
import importlib
import json
import pickle
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import _common
from _common import hf

UNLIMITED = 2**31 - 1
OH_NM = 0.0957


def dense_cluster(seed: int, side: float = 1.0, waters: int = 120) -> dict:
    """Waters scattered in a cube of `side` nm without a box, hydrogens in random directions."""
    rng = np.random.default_rng(seed)
    oxygens = rng.uniform(0.0, side, size=(waters, 3))
    directions = rng.normal(size=(waters, 2, 3))
    directions /= np.linalg.norm(directions, axis=2, keepdims=True)
    positions = np.concatenate([oxygens[:, None, :], oxygens[:, None, :] + OH_NM * directions], axis=1)
    return {"positions": positions.reshape(-1, 3),
            "waters": [{"oxygen": 3 * w, "hydrogens": [3 * w + 1, 3 * w + 2]} for w in range(waters)]}


def frames(large: bool = False) -> dict:
    from support import interface_frames as iface

    out = {
        "ice2880": hf.build_frame("Ih", (10, 6, 6), seed=0).frame,
        "ice2880j": hf.build_frame("Ih", (10, 6, 6), seed=1, jitter=0.01).frame,
        "ice128": hf.build_frame("Ih", (4, 2, 2), seed=0).frame,
        "sI": hf.build_frame("sI", (2, 2, 2), seed=0, guests="all").frame,
        "sIj": hf.build_frame("sI", (2, 2, 2), seed=3, jitter=0.02, guests="all").frame,
        "sIjj": hf.build_frame("sI", (2, 2, 2), seed=4, jitter=0.04).frame,
        "sII": hf.build_frame("sII", (1, 1, 1), seed=0, guests="all").frame,
        "sIIj": hf.build_frame("sII", (1, 1, 1), seed=5, jitter=0.02).frame,
        "sH": hf.build_frame("sH", (2, 1, 2), seed=0, guests="all").frame,
        "sHj": hf.build_frame("sH", (2, 1, 2), seed=6, jitter=0.02).frame,
        "sIslab": hf.build_frame("sI", (2, 2, 2), seed=2, jitter=0.01, periodic=False).frame,
        "dense3": dense_cluster(3),
        "dense0": dense_cluster(0),
    }
    if large:
        # Whole calls at 10^5 waters: occupancy, geometry and result building
        # on every cage, besides the search.
        out["sI14"] = hf.build_frame("sI", (14, 14, 14), seed=1, jitter=0.003, guests="all").frame
        out["sII6"] = hf.build_frame("sII", (6, 6, 6), seed=1, jitter=0.003, guests="all").frame
        out["sH6"] = hf.build_frame("sH", (6, 4, 6), seed=1, jitter=0.003, guests="all").frame
        out["ice20"] = hf.build_frame("Ih", (20, 10, 10), seed=1, jitter=0.01).frame
        tilted = hf.build_frame("sI", (4, 4, 4), seed=7, jitter=0.003, guests="all").frame
        length = float(np.asarray(tilted["box"])[0])
        # The same lattice in a sheared cell (b + a): a triclinic box.
        tilted["box"] = [[length, 0.0, 0.0], [length, length, 0.0], [0.0, 0.0, length]]
        out["sItri"] = tilted
    if iface.liquid_available():
        out["liquid"] = iface.liquid_frame(0)
        out["slab"] = iface.slab_trajectory((("hydrate", 1), ("liquid", 1.5))).frames[0]
    return out


RAISED = {"max_total_states": 3_000_000, "max_states_per_seed": 300_000}
EXHAUSTIVE = {"max_total_states": UNLIMITED, "max_states_per_seed": UNLIMITED}
OO = {"bond_mode": "oo"}


def cases(slow: bool, large: bool = False) -> list[tuple[str, str, dict]]:
    """(case name, frame name, options)."""
    table = [
        ("ice_default", "ice2880", {}),
        ("ice_default_t2", "ice2880", {"threads": 2}),
        ("ice_default_t8", "ice2880", {"threads": 8}),
        ("icej_default", "ice2880j", {}),
        ("ice_raised", "ice2880", RAISED),
        ("ice_raised_t2", "ice2880", {**RAISED, "threads": 2}),
        ("ice128_exhaustive", "ice128", EXHAUSTIVE),
        ("ice128_types5", "ice128", {**EXHAUSTIVE, "cage_target_types": "I,II,H"}),
        ("ice_small_total", "ice2880", {"max_total_states": 123_457}),
        ("ice_boundary1", "ice2880", {"max_boundary_candidates": 1, "max_total_states": 400_000}),
        ("ice_boundary2", "ice2880j", {"max_boundary_candidates": 2}),
        ("sI_default", "sI", {}),
        ("sI_exhaustive", "sI", EXHAUSTIVE),
        ("sI_t2", "sI", {"threads": 2}),
        ("sIj_default", "sIj", {}),
        ("sIj_t8", "sIj", {"threads": 8}),
        ("sIjj_default", "sIjj", {}),
        ("sIjj_boundary1", "sIjj", {"max_boundary_candidates": 1}),
        ("sIjj_boundary2_t2", "sIjj", {"max_boundary_candidates": 2, "threads": 2}),
        ("sIjj_faces14", "sIjj", {"max_faces": 14, "max_states_per_seed": 5000}),
        ("sII_default", "sII", {}),
        ("sII_exhaustive", "sII", EXHAUSTIVE),
        ("sIIj_default", "sIIj", {}),
        ("sIIj_t2", "sIIj", {"threads": 2}),
        ("sH_default", "sH", {}),
        ("sH_exhaustive", "sH", EXHAUSTIVE),
        ("sHj_default", "sHj", {}),
        ("sHj_types", "sHj", {"cage_target_types": "512,51268,435663"}),
        ("sIslab_default", "sIslab", {}),
        ("sIslab_t2", "sIslab", {"threads": 2}),
        ("liquid_default", "liquid", {}),
        ("liquid_t2", "liquid", {"threads": 2}),
        ("liquid_t8", "liquid", {"threads": 8}),
        ("liquid_boundary1", "liquid", {"max_boundary_candidates": 1}),
        ("liquid_boundary2_t2", "liquid", {"max_boundary_candidates": 2, "threads": 2}),
        ("liquid_per_seed", "liquid", {"max_states_per_seed": 50, "max_total_states": 30_000}),
        ("slab_default", "slab", {}),
        ("slab_t2", "slab", {"threads": 2}),
        ("slab_boundary1", "slab", {"max_boundary_candidates": 1}),
        ("dense3_200k", "dense3", {**OO, "max_total_states": 200_000}),
        ("dense3_200k_t2", "dense3", {**OO, "max_total_states": 200_000, "threads": 2}),
        ("dense3_b3", "dense3", {**OO, "max_total_states": 150_000, "max_boundary_candidates": 3}),
        ("dense3_b40", "dense3", {**OO, "max_total_states": 150_000, "max_boundary_candidates": 40}),
        ("dense3_seed", "dense3", {**OO, "max_total_states": 300_000, "max_states_per_seed": 700}),
        ("dense0_100k", "dense0", {**OO, "max_total_states": 100_000}),
        ("dense0_faces12", "dense0", {**OO, "max_total_states": 200_000, "max_faces": 12}),
        ("dense0_t8", "dense0", {**OO, "max_total_states": 100_000, "threads": 8}),
    ]
    if large:
        table += [("sI14_whole", "sI14", EXHAUSTIVE), ("sI14_whole_t2", "sI14", {**EXHAUSTIVE, "threads": 2}),
                  ("sI14_whole_t8", "sI14", {**EXHAUSTIVE, "threads": 8}),
                  ("sI14_center", "sI14", {**EXHAUSTIVE, "occupancy_mode": "center"}),
                  ("sI14_auto", "sI14", {**EXHAUSTIVE, "occupancy_mode": "auto", "occupancy_radius": 0.3}),
                  ("sI14_validation", "sI14", {**EXHAUSTIVE, "scientific_validation": True}),
                  ("sI14_nocage", "sI14", {"cage_enabled": False}),
                  ("sII6_whole", "sII6", EXHAUSTIVE), ("sII6_whole_t2", "sII6", {**EXHAUSTIVE, "threads": 2}),
                  ("sH6_whole", "sH6", EXHAUSTIVE), ("sH6_validation_t2", "sH6",
                                                     {**EXHAUSTIVE, "scientific_validation": True, "threads": 2}),
                  ("ice20_default", "ice20", {}), ("ice20_nocage_t2", "ice20", {"cage_enabled": False, "threads": 2}),
                  ("sItri_whole", "sItri", EXHAUSTIVE), ("sItri_oo_t2", "sItri", {**OO, "threads": 2})]
        table += [("sIj_center", "sIj", {"occupancy_mode": "center"}),
                  ("sIj_auto", "sIj", {"occupancy_mode": "auto"}),
                  ("sIslab_center", "sIslab", {"occupancy_mode": "radius", "occupancy_radius": 0.4}),
                  ("sHj_validation", "sHj", {"scientific_validation": True}),
                  ("liquid_validation", "liquid", {"scientific_validation": True}),
                  ("liquid_oo", "liquid", OO), ("liquid_nof3", "liquid", {"compute_f3": False})]
    if slow:
        table += [("dense3_default", "dense3", OO), ("dense0_default", "dense0", OO),
                  ("dense0_default_t2", "dense0", {**OO, "threads": 2})]
    return table


DRIVER_NAMES = {"bond_mode": "--bond", "max_total_states": "--max-total", "max_states_per_seed": "--per-seed",
                "max_boundary_candidates": "--boundary", "max_faces": "--max-faces", "threads": "--threads",
                "cage_target_types": "--types"}


def driver_flags(options: dict) -> list[str]:
    names = {"bond_mode": "--bond", "max_total_states": "--max-total", "max_states_per_seed": "--per-seed",
             "max_boundary_candidates": "--boundary", "max_faces": "--max-faces", "threads": "--threads",
             "cage_target_types": "--types"}
    flags = []
    for key, value in options.items():
        flags += [names[key], str(value)]
    return flags


def run(args) -> dict:
    sys.path.insert(0, str(Path(args.module).resolve()))
    module = importlib.import_module("_zel_cpp")
    built = frames(args.large)
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        for name, frame_name, options in cases(args.slow, args.large):
            if args.only and not any(word in name for word in args.only):
                continue
            if frame_name not in built:
                continue
            frame = built[frame_name]
            start = time.perf_counter()
            result = module.analyze(frame, options)
            seconds = time.perf_counter() - start
            entry = {"result": pickle.dumps(result), "seconds": seconds}
            if args.driver and all(key in DRIVER_NAMES for key in options):
                path = Path(folder) / f"{frame_name}.bin"
                if not path.exists():
                    _common.write_native_frame(path, frame)
                done = subprocess.run([args.driver, str(path), *driver_flags(options)], capture_output=True,
                                      text=True, check=True)
                loop = json.loads(done.stdout)
                entry["loop"] = {k: v for k, v in loop.items() if k not in ("walk_s", "Mstates_s")}
                entry["walk_s"] = loop.get("walk_s")
            results[name] = entry
            print(f"{name:22s} {seconds:8.3f} s  cages {len(result['cages']):5d}  "
                  f"states {entry.get('loop', {}).get('states', '-')}  walk {entry.get('walk_s', '-')}  "
                  f"{' | '.join(w[:40] for w in result['warnings'])}", flush=True)
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", required=True, help="folder holding the _zel_cpp build to load")
    parser.add_argument("--driver", help="native seed-loop counter (counted states and flags)")
    parser.add_argument("--store", help="write the results here")
    parser.add_argument("--compare", help="compare against the results stored here")
    parser.add_argument("--only", nargs="+", help="cases whose name contains one of these words")
    parser.add_argument("--slow", action="store_true", help="add the dense cluster at default limits")
    parser.add_argument("--large", action="store_true",
                        help="add whole calls at 10^5 waters, occupancy modes, validation and a triclinic cell")
    args = parser.parse_args()
    results = run(args)
    if args.store:
        stored = {}
        if Path(args.store).exists():
            with open(args.store, "rb") as handle:
                stored = pickle.load(handle)
        stored.update(results)
        with open(args.store, "wb") as handle:
            pickle.dump(stored, handle)
    if args.compare:
        with open(args.compare, "rb") as handle:
            base = pickle.load(handle)
        bad = 0
        for name, entry in results.items():
            if name not in base:
                print(f"{name}: not in the baseline")
                continue
            same = entry["result"] == base[name]["result"]
            same_loop = "loop" not in entry or "loop" not in base[name] or entry["loop"] == base[name]["loop"]
            ratio = base[name]["seconds"] / entry["seconds"] if entry["seconds"] > 0 else float("inf")
            status = "same" if same and same_loop else "DIFFERENT"
            bad += status != "same"
            print(f"{name:22s} {status:9s} {base[name]['seconds']:8.3f} -> {entry['seconds']:8.3f} s ({ratio:5.1f}x)"
                  + ("" if same_loop else f"  loop {base[name].get('loop')} vs {entry.get('loop')}"))
        print("ALL SAME" if bad == 0 else f"{bad} DIFFERENT")
        sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
