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
           chordless rings (cheap) and every cycle (chordless off, explosive).
  limits   the four cage limits at 2^31-1 on an sI crystal, and on ice Ih
           where no cage ever closes, so only the limits end the search.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys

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
    raise ValueError(kind)


def worker(case: dict) -> None:
    cap = int(case["memory_gib"] * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    frame, n = build(case)
    try:
        out = _common.measure(frame, case["options"])
    except Exception as error:  # noqa: BLE001 - reported in the table
        out = {"error": f"{type(error).__name__}: {str(error)[:120]}"}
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
        return [label, out.get("waters", "-"), options, "-", "-", "-", "-", "-", out["error"]]
    rings = sum(out["rings"].values())
    cages = sum(out["cages"].values())
    return [label, f"{out['waters']:,}", options, f"{out['edges']:,}", f"{rings:,}", f"{cages:,}",
            f"{out['seconds']:.2f}", f"{out['peak_delta_kib'] / 1024:.1f}",
            " | ".join(w.split(";")[0] for w in out["warnings"]) or "-"]


HEADERS = ["case", "waters", "options", "edges", "rings", "cages", "analyze s", "peak MiB", "warnings / error"]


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


GROUPS = {"million": group_million, "box": group_box, "bondall": group_bondall, "limits": group_limits}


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
