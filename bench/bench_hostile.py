"""Hostile sizes and limits: each run completes with memory that follows the
real work, or fails with a clear error; none may hang or be killed for memory.

    .venv/bin/python bench/bench_hostile.py            # every group
    .venv/bin/python bench/bench_hostile.py --quick    # 100,000 instead of 1,000,000 waters
    .venv/bin/python bench/bench_hostile.py --only million limits

Every measurement runs in a fresh interpreter with a wall-time limit
(--timeout) and an address-space cap (--memory-gib), so a runaway case shows
as "timeout" or MemoryError in the table instead of stalling the machine.

Groups:
  million  1,000,000 waters without a box: a hydrate slab (hydrogen bonds,
           rings, F3/F4; cages with --with-cages) and a uniform liquid of
           oxygens at the density of water (O-O bonds, rings).
  box      a huge box with a tiny cutoff, on 100,000 waters: cell counts far
           beyond anything that could be allocated.
  bondall  oo_cutoff_nm large enough to bond every pair on small frames:
           chordless rings and every cycle (chordless off, explosive). From
           60 waters on such graphs are refused before the ring search.
  dense    graphs and cells no water can have, and the densest it can: 3,000
           and 10,000 waters on one point, an O-O cutoff of 5 nm in a 2.4 nm
           box, liquid molecules in a flat cell (angles 120, 120, 120), the
           dense clusters of the identity corpus and the real liquid at rising
           O-O cutoffs, with the mean and largest degree of what is accepted
           (graph and rings only; the refused show their error).
  limits   the four cage limits at 2^31-1 on an sI crystal, and on ice Ih
           where no cage ever closes, so only the limits end the search.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

import _common
from _common import hf

INT32_MAX = 2**31 - 1
WATER_DENSITY = 33.4  # molecules per nm^3


def liquid_frame(n: int, seed: int = 0) -> dict:
    side = (n / WATER_DENSITY) ** (1.0 / 3.0)
    rng = np.random.default_rng(seed)
    return {"positions": rng.uniform(0.0, side, size=(n, 3)), "waters": [{"oxygen": i} for i in range(n)]}


def build(case: dict) -> tuple[dict, int]:
    kind = case["kind"]
    if kind == "hydrate":
        built = hf.build_frame(case["structure"], tuple(case["reps"]), seed=1, periodic=case.get("periodic", True))
        return built.frame, built.n_waters
    if kind == "liquid":
        frame = liquid_frame(case["waters"])
        if "box" in case:
            frame["box"] = case["box"]
            rng = np.random.default_rng(1)
            frame["positions"] = rng.uniform(0.0, case.get("spread", 1.0), size=(case["waters"], 3)) * np.asarray(
                case["box"], dtype=float)
        return frame, case["waters"]
    if kind == "cluster":
        # Waters scattered in a ball 1 nm across: every pair within a large cutoff.
        rng = np.random.default_rng(2)
        n = case["waters"]
        return {"positions": rng.uniform(0.0, 1.0, size=(n, 3)), "waters": [{"oxygen": i} for i in range(n)]}, n
    if kind == "point":
        n = case["waters"]
        return {"positions": np.zeros((n, 3)), "waters": [{"oxygen": i} for i in range(n)]}, n
    if kind == "dense_cluster":
        import identity_corpus

        return identity_corpus.dense_cluster(case["seed"]), 120
    if kind == "real_liquid":
        from support import interface_frames as itf

        molecules, lengths = itf.liquid_molecules(0)
        molecules = molecules[: case.get("waters", len(molecules))]
        return itf.molecules_frame(molecules, case.get("box", lengths)), len(molecules)
    raise ValueError(kind)


def degrees(frame: dict, options: dict) -> dict:
    """Mean and largest degree of the graph an accepted frame gets."""
    import _zel_cpp

    result = _zel_cpp.analyze(frame, dict(options, cage_enabled=False, compute_f3=False, compute_f4=False))
    n = len(frame["waters"])
    ids = sorted(w["oxygen"] for w in frame["waters"])
    node = {oxygen: k for k, oxygen in enumerate(ids)}
    counts = np.bincount([node[a] for edge in result["edges"] for a in edge], minlength=n)
    return {"mean_degree": float(counts.mean()) if n else 0.0, "max_degree": int(counts.max()) if n else 0}


def worker(case: dict) -> None:
    cap = int(case["memory_gib"] * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    frame, n = build(case)
    start = time.perf_counter()
    try:
        out = _common.measure(frame, case["options"])
        if case.get("degrees"):
            out.update(degrees(frame, case["options"]))
    except Exception as error:  # noqa: BLE001 - reported in the table
        out = {"error": f"{type(error).__name__}: {str(error)[: case.get('message', 120)]}",
               "seconds": time.perf_counter() - start}
    out["waters"] = n
    out["peak_total_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def run(case: dict, timeout: float, memory_gib: float) -> dict:
    case = dict(case, memory_gib=memory_gib)
    try:
        proc = subprocess.run([sys.executable, __file__, "--hostile-worker", json.dumps(case)],
                              capture_output=True, text=True, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        return {"error": f"timeout after {timeout:.0f} s"}
    if proc.returncode != 0:
        return {"error": f"exit {proc.returncode}: {proc.stderr.strip()[-300:]}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def row(label: str, case: dict, out: dict) -> list:
    options = ", ".join(f"{k}={v}" for k, v in case["options"].items()) or "defaults"
    if "error" in out:
        seconds = f"{out['seconds']:.2f}" if "seconds" in out else "-"
        waters = f"{out['waters']:,}" if "waters" in out else "-"
        return [label, waters, options, "-", "-", "-", "-", seconds, "-", out["error"]]
    rings = sum(out["rings"].values())
    cages = sum(out["cages"].values())
    degree = f"{out['mean_degree']:.1f} / {out['max_degree']}" if "mean_degree" in out else "-"
    return [label, f"{out['waters']:,}", options, f"{out['edges']:,}", degree, f"{rings:,}", f"{cages:,}",
            f"{out['seconds']:.2f}", f"{out['peak_delta_kib'] / 1024:.1f}",
            " | ".join(w.split(";")[0] for w in out["warnings"]) or "-"]


HEADERS = ["case", "waters", "options", "edges", "mean / max degree", "rings", "cages", "analyze s", "peak MiB",
           "warnings / error"]


def group_million(args) -> list:
    n = 100_000 if args.quick else 1_000_000
    reps = hf.supercell_for("sI", n)
    cases = []
    slab_options = {} if args.with_cages else {"cage_enabled": False}
    cases.append((f"sI slab {'x'.join(map(str, reps))}, no box",
                  {"kind": "hydrate", "structure": "sI", "reps": list(reps), "periodic": False,
                   "options": slab_options}))
    cases.append(("uniform liquid, no box", {"kind": "liquid", "waters": n,
                                             "options": {"cage_enabled": False, "compute_f4": False}}))
    return cases


def group_box(args) -> list:
    n = 100_000
    return [
        ("box 1e6 nm, cutoff 1e-6 nm", {"kind": "liquid", "waters": n, "box": [1e6] * 3,
                                        "options": {"oo_cutoff_nm": 1e-6}}),
        ("box 1e300 nm, cutoff 0.35 nm", {"kind": "liquid", "waters": n, "box": [1e300] * 3, "spread": 1e-295,
                                          "options": {}}),
        ("box 1e6 nm, atoms in 15 nm, cutoff 5e-324", {"kind": "liquid", "waters": n, "box": [1e6] * 3,
                                                       "spread": 1.5e-5, "options": {"oo_cutoff_nm": 5e-324}}),
    ]


def group_bondall(args) -> list:
    cases = []
    for n in (100, 300, 1000):
        cases.append(("all bonded, chordless", {"kind": "cluster", "waters": n,
                                                "options": {"oo_cutoff_nm": 1e300, "compute_f4": False}}))
    for n in (8, 10, 12, 14, 16):
        cases.append(("all bonded, chordless off", {"kind": "cluster", "waters": n,
                                                    "options": {"oo_cutoff_nm": 1e300, "chordless": False}}))
    for n in (12, 16):
        cases.append(("all bonded, chordless off, no cages", {"kind": "cluster", "waters": n, "options": {
            "oo_cutoff_nm": 1e300, "chordless": False, "cage_enabled": False}}))
    return cases


def group_dense(args) -> list:
    graph_only = {"cage_enabled": False, "compute_f3": False, "compute_f4": False}
    long_message = 160  # enough to show the mean degree and the walks of a refused graph
    cases = [
        (f"{n:,} on one point", {"kind": "point", "waters": n, "options": graph_only, "message": long_message})
        for n in (3_000, 10_000)
    ]
    cases.append(("sI 2x2x2 (2.4 nm box), O-O cutoff 5 nm",
                  {"kind": "hydrate", "structure": "sI", "reps": [2, 2, 2],
                   "options": {**graph_only, "bond_mode": "oo", "oo_cutoff_nm": 5.0}, "message": long_message}))
    cases.append(("462 at water density in a 2.4 nm box, O-O cutoff 5 nm",
                  {"kind": "liquid", "waters": 462, "box": [2.4] * 3,
                   "options": {**graph_only, "bond_mode": "oo", "oo_cutoff_nm": 5.0}, "message": long_message}))
    for n in (45, 100):
        for side in (0.5, 1.0):
            cases.append((f"{n} liquid molecules, cell [{side}] * 3 + [120] * 3",
                          {"kind": "real_liquid", "waters": n, "box": [side] * 3 + [120.0] * 3, "options": {}}))
    for seed in (0, 3):
        cases.append((f"dense cluster dense{seed}, O-O", {"kind": "dense_cluster", "seed": seed, "degrees": True,
                                                         "options": {**graph_only, "bond_mode": "oo"}}))
    for cutoff in (0.35, 0.45, 0.5, 0.55, 0.6, 0.7):
        cases.append((f"real liquid, O-O cutoff {cutoff} nm",
                      {"kind": "real_liquid", "degrees": True, "message": long_message,
                       "options": {**graph_only, "bond_mode": "oo", "oo_cutoff_nm": cutoff}}))
    return cases


def group_limits(args) -> list:
    top = {"max_faces": INT32_MAX, "max_states_per_seed": INT32_MAX, "max_total_states": INT32_MAX,
           "max_boundary_candidates": INT32_MAX}
    return [
        ("sI 2x2x2, defaults", {"kind": "hydrate", "structure": "sI", "reps": [2, 2, 2], "options": {}}),
        ("sI 2x2x2, limits 2^31-1", {"kind": "hydrate", "structure": "sI", "reps": [2, 2, 2], "options": top}),
        ("sI 2x2x2, max_faces 2^31-1", {"kind": "hydrate", "structure": "sI", "reps": [2, 2, 2],
                                        "options": {"max_faces": INT32_MAX}}),
        ("ice Ih 2x1x1, defaults", {"kind": "hydrate", "structure": "Ih", "reps": [2, 1, 1], "options": {}}),
        ("ice Ih 2x1x1, limits 2^31-1", {"kind": "hydrate", "structure": "Ih", "reps": [2, 1, 1], "options": top}),
    ]


GROUPS = {"million": group_million, "box": group_box, "bondall": group_bondall, "dense": group_dense,
          "limits": group_limits}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", nargs="+", choices=list(GROUPS), help="run only these groups")
    parser.add_argument("--quick", action="store_true", help="100,000 waters instead of 1,000,000")
    parser.add_argument("--with-cages", action="store_true", help="run the cage search on the million-water slab")
    parser.add_argument("--timeout", type=float, default=600.0, help="wall seconds per measurement")
    parser.add_argument("--memory-gib", type=float, default=8.0, help="address-space cap per measurement")
    args = parser.parse_args()
    for name in args.only or list(GROUPS):
        print(f"\n## {name}\n")
        rows = []
        for label, case in GROUPS[name](args):
            out = run(case, args.timeout, args.memory_gib)
            rows.append(row(label, case, out))
            print(f"  measured {label} ({out.get('waters', '?')} waters)", file=sys.stderr, flush=True)
        print(_common.table(HEADERS, rows), flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--hostile-worker":
        worker(json.loads(sys.argv[2]))
    else:
        main()
