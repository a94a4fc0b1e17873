"""Graph + rings + F3/F4 (cage search off): time and peak memory per water.

    .venv/bin/python bench/bench_graph_rings.py            # ~50,000 and ~400,000 waters
    .venv/bin/python bench/bench_graph_rings.py --quick    # ~6,000 and ~50,000 waters
    .venv/bin/python bench/bench_graph_rings.py --sizes 20000 100000

sI supercells, each periodic and with the box removed, each measured in a
fresh subprocess (the whole analyze call, and the native stages alone through
bench/stage_timer.cpp, built on first use); then the rings per crystal cell of
sI, sII, sH and ice Ih.
"""

from __future__ import annotations

import argparse
import sys
from collections import Counter

import _common
from _common import hf

OPTIONS = {"cage_enabled": False}

# Thinnest periodic boxes without rings that wind around the box.
RING_CRYSTALS = [("sI", (2, 2, 2)), ("sII", (1, 1, 1)), ("sH", (2, 1, 2)), ("Ih", (4, 2, 2))]


def scaling(sizes: list[int], repeat: int) -> None:
    rows, by_key = [], {}
    for target in sizes:
        reps = hf.supercell_for("sI", target)
        for periodic in (True, False):
            job = {"structure": "sI", "reps": list(reps), "periodic": periodic, "options": OPTIONS,
                    "repeat": repeat, "native": True}
            out = _common.run_worker(__file__, job)
            n = out["waters"]
            wall_us, cpu_us = out["seconds"] / n * 1e6, out["cpu_seconds"] / n * 1e6
            per_b = out["peak_delta_kib"] * 1024 / n
            native = out.get("native")
            native_us = (native["graph"] + native["rings"] + native["f3f4"]) / n * 1e6 if native else float("nan")
            by_key[(target, periodic)] = (wall_us, cpu_us, per_b, native_us)
            rows.append([
                "x".join(map(str, reps)), n, "yes" if periodic else "no", f"{out['seconds']:.3f}",
                f"{wall_us:.2f}", f"{cpu_us:.2f}", f"{native_us:.2f}", f"{out['peak_delta_kib'] / 1024:.1f}",
                f"{per_b:.0f}",
                out["edges"], sum(out["rings"].values()), f"{out['f4_mean']:.3f}",
            ])
            print(f"  measured {rows[-1][0]} periodic={periodic}", file=sys.stderr, flush=True)
    print(_common.table(["cells", "waters", "periodic", "analyze s", "wall us/water", "CPU us/water",
                         "native stages us/water", "peak MiB", "B/water", "edges", "rings", "F4 mean"], rows))
    small, large = sizes[0], sizes[-1]
    print()
    ratio_rows = []
    for periodic in (True, False):
        a, b = by_key[(small, periodic)], by_key[(large, periodic)]
        ratio_rows.append(["yes" if periodic else "no", *(f"{b[k] / a[k]:.2f}" for k in (0, 1, 3, 2))])
    print(_common.table(["periodic", "wall/water large:small", "CPU/water large:small",
                         "native stages/water large:small", "memory/water large:small"], ratio_rows))
    print()
    cost_rows = []
    for target in sizes:
        p, q = by_key[(target, True)], by_key[(target, False)]
        cost_rows.append([target, *(f"{q[k] / p[k]:.2f}" for k in (0, 1, 3, 2))])
    print(_common.table(["~waters", "wall no box:box", "CPU no box:box", "native no box:box", "memory no box:box"],
                        cost_rows))


def rings_per_cell() -> None:
    import _zel_cpp

    rows = []
    for name, reps in RING_CRYSTALS:
        built = hf.build_frame(name, reps)
        result = _zel_cpp.analyze(built.frame, OPTIONS)
        counts = Counter(ring["size"] for ring in result["rings"])
        per = {size: counts[size] / built.crystal_cells for size in (4, 5, 6)}
        rows.append([name, "x".join(map(str, reps)), built.crystal_cells,
                     *(f"{per[s]:g}" for s in (4, 5, 6)), f"{result['f3f4']['f4_mean']:.3f}"])
    print(_common.table(["structure", "frame cells", "crystal cells", "4-rings/cell",
                         "5-rings/cell", "6-rings/cell", "F4 mean"], rows))
    print("(crystal cells: hexagonal cells for sH and Ih, two per orthorhombic frame cell)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="~6,000 and ~50,000 waters")
    parser.add_argument("--sizes", type=int, nargs="+", help="target water counts (smallest first)")
    parser.add_argument("--repeat", type=int, default=3, help="calls per measurement; the fastest is reported")
    parser.add_argument("--skip-rings", action="store_true", help="skip the rings-per-cell table")
    args = parser.parse_args()
    sizes = args.sizes or ([6_000, 50_000] if args.quick else [50_000, 400_000])
    print("## graph + rings + F3/F4, sI supercells (cage_enabled False)\n")
    scaling(sorted(sizes), max(1, args.repeat))
    if not args.skip_rings:
        print("\n## rings per crystal cell\n")
        rings_per_cell()


if __name__ == "__main__":
    if not _common.worker_main(sys.argv):
        main()
