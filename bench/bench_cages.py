"""Cage search on sI supercells and the ice Ih worst case.

    .venv/bin/python bench/bench_cages.py           # ~3,000, ~25,000, ~100,000 waters + ice Ih
    .venv/bin/python bench/bench_cages.py --quick   # ~3,000 and ~25,000 waters + ice Ih
    .venv/bin/python bench/bench_cages.py --sizes 3000 --skip-ice
    .venv/bin/python bench/bench_cages.py --sizes 100000 --default-limits --skip-ice

Default options, except that max_total_states is raised where the frame has
too many rings for the default (60 counted states are budgeted per ring).
Counted states are not visible from Python: the sI table gives cages per
second, time per water and peak memory. Ice Ih has only hexagons, so no cage
ever closes and the search runs into its limits; its rows give the price of
the limits with their warnings. Where the total-states warning is given the
call counted exactly max_total_states states, so states per second is exact
there; equal peak memory across totals shows that memory does not follow the
number of counted states.
"""

from __future__ import annotations

import argparse
import sys

import _common
from _common import hf

DEFAULT_TOTAL_STATES = 5_000_000
DEFAULT_STATES_PER_SEED = 20_000
STATES_PER_RING = 60
RINGS_PER_SI_CELL = 54
TOTAL_WARNING = "max_total_states"


def sI_sweep(sizes: list[int], keep_defaults: bool) -> None:
    rows, per_water = [], []
    for target in sizes:
        reps = hf.supercell_for("sI", target)
        need = STATES_PER_RING * RINGS_PER_SI_CELL * reps[0] * reps[1] * reps[2]
        options = {}
        if need > DEFAULT_TOTAL_STATES and not keep_defaults:
            options["max_total_states"] = need
        out = _common.run_worker(__file__, {"structure": "sI", "reps": list(reps), "options": options})
        n, found = out["waters"], sum(out["cages"].values())
        exact = out["cages"] == out["expected_cages"]
        per_water.append((out["seconds"] / n, out["cpu_seconds"] / n, out["peak_delta_kib"] / n))
        rows.append([
            "x".join(map(str, reps)), n, f"{options.get('max_total_states', DEFAULT_TOTAL_STATES):,}",
            found, "yes" if exact else "NO", f"{out['seconds']:.2f}", f"{out['cpu_seconds']:.2f}",
            f"{found / out['cpu_seconds']:,.0f}", f"{out['seconds'] / n * 1e6:.1f}",
            f"{out['cpu_seconds'] / n * 1e6:.1f}", f"{out['peak_delta_kib'] / 1024:.1f}",
            f"{out['peak_delta_kib'] * 1024 / n:.0f}", "; ".join(out["warnings"]) or "-",
        ])
        print(f"  measured sI {rows[-1][0]}", file=sys.stderr, flush=True)
    print(_common.table(["cells", "waters", "max_total_states", "cages", "exact", "wall s", "CPU s",
                         "cages/CPU s", "wall us/water", "CPU us/water", "peak MiB", "B/water", "warnings"],
                        rows))
    if len(per_water) > 1:
        first, last = per_water[0], per_water[-1]
        print(f"\nper water, largest:smallest: wall {last[0] / first[0]:.2f}, CPU {last[1] / first[1]:.2f}, "
              f"memory {last[2] / first[2]:.2f}")


def ice_worst_case(reps: tuple[int, int, int], totals: list[int | None]) -> None:
    measured = []
    for total in totals:
        options = {} if total is None else {"max_total_states": total}
        out = _common.run_worker(__file__, {"structure": "Ih", "reps": list(reps), "options": options})
        limit = total or DEFAULT_TOTAL_STATES
        measured.append((limit, any(TOTAL_WARNING in w for w in out["warnings"]), out))
        print(f"  measured Ih max_total_states={limit}", file=sys.stderr, flush=True)
    # a call that gave the total-states warning counted exactly max_total_states
    rates = [limit / out["cpu_seconds"] for limit, hit, out in measured if hit]
    rate = sorted(rates)[len(rates) // 2] if rates else None
    rows = []
    for limit, hit, out in measured:
        if hit:
            states, per_s = f"{limit:,}", f"{limit / out['cpu_seconds']:,.0f}"
        else:
            states = f"~{out['cpu_seconds'] * rate:,.0f} (est.)" if rate else "?"
            per_s = "-"
        rows.append([
            "x".join(map(str, reps)), out["waters"], sum(out["rings"].values()), f"{limit:,}", states,
            sum(out["cages"].values()), f"{out['seconds']:.2f}", f"{out['cpu_seconds']:.2f}", per_s,
            f"{out['peak_delta_kib'] / 1024:.1f}", " | ".join(out["warnings"]) or "-",
        ])
    print(_common.table(["cells", "waters", "rings", "max_total_states", "counted states", "cages", "wall s",
                         "CPU s", "states/CPU s", "peak MiB", "warnings"], rows))
    print("(estimated counts: CPU time times the median rate of the rows that reached max_total_states)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="~3,000 and ~25,000 waters only")
    parser.add_argument("--sizes", type=int, nargs="+", help="target sI water counts")
    parser.add_argument("--default-limits", action="store_true",
                        help="keep max_total_states at its default for every size (shows where it stops sufficing)")
    parser.add_argument("--skip-si", action="store_true", help="skip the sI sweep")
    parser.add_argument("--skip-ice", action="store_true", help="skip the ice Ih worst case")
    parser.add_argument("--ice-reps", type=int, nargs=3, default=[4, 2, 2], help="ice Ih orthorhombic cells")
    parser.add_argument("--ice-totals", type=int, nargs="+", default=[250_000, 500_000, 1_000_000],
                        help="max_total_states values for ice Ih besides the default")
    args = parser.parse_args()
    sizes = args.sizes or ([3_000, 25_000] if args.quick else [3_000, 25_000, 100_000])
    if not args.skip_si:
        print("## cage search, sI supercells, default options\n")
        sI_sweep(sorted(sizes), args.default_limits)
    if not args.skip_ice:
        print("\n## ice Ih worst case (only hexagons: no cage can close)\n")
        ice_worst_case(tuple(args.ice_reps), [None, *args.ice_totals])


if __name__ == "__main__":
    if not _common.worker_main(sys.argv):
        main()
