"""The whole call at 10^5 waters, the cage search's rate, occupancy scaling and threads.

    .venv/bin/python bench/bench_scaling.py            # every table (several minutes)
    .venv/bin/python bench/bench_scaling.py --quick    # smaller frames

Frames: tiled crystal supercells with ice-rule hydrogens, Gaussian jitter
0.003 nm (0.01 nm for ice), one CH4 at every cage centre, and the cage limits
raised so that the search is exhaustive. Each measurement runs in a fresh
process: the fastest of `--repeat` calls, and the peak resident memory of the
first call (result included) over the memory before it. Search rates come
from the native stage timer, which counts the states it walks.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import _common
from _common import hf

UNLIMITED = {"max_total_states": 2**31 - 1, "max_states_per_seed": 2**31 - 1}


def build(structure: str, reps: list[int], guests: bool) -> dict:
    jitter = 0.01 if structure == "Ih" else 0.003
    return hf.build_frame(structure, tuple(reps), seed=1, jitter=jitter, guests="all" if guests else None).frame


def worker(job: dict) -> dict:
    frame = build(job["structure"], job["reps"], job.get("guests", True))
    out = _common.measure(frame, job["options"], job.get("repeat", 1))
    out["waters"] = len(frame["waters"])
    out["guests"] = len(frame["guests"])
    return out


def whole_call(rows_in: list[tuple[str, list[int]]], threads: list[int], repeat: int) -> None:
    rows = []
    for structure, reps in rows_in:
        for n in threads:
            out = _common.run_worker(__file__, {"structure": structure, "reps": reps, "repeat": repeat,
                                                "options": {**UNLIMITED, "threads": n}})
            w = out["waters"]
            rows.append([structure, "x".join(map(str, reps)), f"{w:,}", f"{out['guests']:,}", n,
                         f"{sum(out['cages'].values()):,}", f"{out['seconds']:.2f}",
                         f"{out['seconds'] / w * 1e6:.2f}", f"{out['peak_delta_kib'] * 1024 / w:,.0f}",
                         "; ".join(out["warnings"]) or "-"])
            print(f"  measured {structure} {reps} threads={n}", file=sys.stderr, flush=True)
    print(_common.table(["structure", "cells", "waters", "guests", "threads", "cages", "wall s", "µs/water",
                         "peak B/water", "warnings"], rows))


def native(frame: dict, extra: list[str]) -> dict:
    timer = _common.stage_timer()
    if timer is None:
        raise RuntimeError("the stage timer could not be built")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "frame.bin"
        _common.write_native_frame(path, frame)
        done = subprocess.run([str(timer), str(path), "--cages", *extra], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def search_rate(rows_in: list[tuple[str, list[int]]]) -> None:
    # "tables s" builds the search tables and ring centres; the rate is the
    # walk's alone.
    rows = []
    unlimited = ["--max-total", str(2**31 - 1), "--per-seed", str(2**31 - 1), "--repeat", "3"]
    for structure, reps in rows_in:
        out = native(build(structure, reps, False), unlimited)
        walk = out["cage_walk"] - out["cage_prepare"]
        rows.append([structure, "x".join(map(str, reps)), f"{out['waters']:,}", f"{out['ring_count']:,}",
                     f"{out['states']:,}", f"{out['cage_prepare']:.3f}", f"{walk:.3f}",
                     f"{out['states_per_second'] / 1e6:.2f}", f"{out['cage_finalize']:.3f}", f"{out['cage_count']:,}"])
    # A dense random cluster: ~5,000 rings on 120 waters, edges in dozens of rings.
    rng = _common.np.random.default_rng(0)
    dense = {"positions": rng.uniform(0.0, 1.0, size=(120, 3)),
             "waters": [{"oxygen": i, "hydrogens": []} for i in range(120)]}
    out = native(dense, ["--max-total", "300000", "--repeat", "1"])
    rows.append(["dense cluster", "-", "120", f"{out['ring_count']:,}", f"{out['states']:,}",
                 f"{out['cage_prepare']:.3f}", f"{out['cage_walk'] - out['cage_prepare']:.3f}",
                 f"{out['states_per_second'] / 1e6:.2f}", "-", "-"])
    print(_common.table(["frame", "cells", "waters", "rings", "states", "tables s", "walk s", "M states/s",
                         "finalise s", "cages"], rows))


def stage_breakdown(structure: str, reps: list[int], threads: list[int], repeat: int) -> None:
    """Where the whole call's time goes: the native stages from the stage
    timer (with the frame's guests, and without them to tell occupancy
    apart), the rest of the call (frame conversion, result building) by
    difference."""
    frame = build(structure, reps, True)
    unlimited = ["--max-total", str(2**31 - 1), "--per-seed", str(2**31 - 1), "--repeat", str(max(repeat, 3))]
    timer = _common.stage_timer()
    if timer is None:
        raise RuntimeError("the stage timer could not be built")
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        with_guests, without = Path(folder) / "guests.bin", Path(folder) / "bare.bin"
        _common.write_native_frame(with_guests, frame)
        _common.write_native_frame(without, frame, guests=False)
        for n in threads:
            flags = [*unlimited, "--threads", str(n)]
            run = [str(timer), "--cages", *flags]
            full = json.loads(subprocess.run([run[0], str(with_guests), *run[1:]], capture_output=True, text=True,
                                             check=True).stdout)
            bare = json.loads(subprocess.run([run[0], str(without), *run[1:]], capture_output=True, text=True,
                                             check=True).stdout)
            call = _common.run_worker(__file__, {"structure": structure, "reps": reps, "repeat": max(repeat, 3),
                                                 "options": {**UNLIMITED, "threads": n}})
            walk = full["cage_walk"] - full["cage_prepare"]
            occupancy = max(full["cage_finalize"] - bare["cage_finalize"], 0.0)
            native_total = full["graph"] + full["rings"] + full["cage_walk"] + full["cage_finalize"] + full["f3f4"]
            rest = call["seconds"] - native_total
            w = call["waters"]
            rows.append([n, f"{full['graph']:.3f}", f"{full['rings']:.3f}", f"{full['cage_prepare']:.3f}",
                         f"{walk:.3f}", f"{bare['cage_finalize']:.3f}", f"{occupancy:.3f}", f"{full['f3f4']:.3f}",
                         f"{rest:.3f}", f"{call['seconds']:.3f}", f"{call['seconds'] / w * 1e6:.2f}"])
            print(f"  measured stages of {structure} {reps} threads={n}", file=sys.stderr, flush=True)
    print(f"{structure} {'x'.join(map(str, reps))}, {len(frame['waters']):,} waters, {len(frame['guests']):,} guests\n")
    print(_common.table(["threads", "graph s", "rings s", "cage tables s", "walk s", "finalise s", "occupancy s",
                         "F3/F4 s", "conversion s", "whole call s", "µs/water"], rows))
    print("\n(native stages: fastest of the stage timer's runs; conversion: the whole call's fastest run less "
          "the native stages, that is reading the frame and building the result dict; with several threads the "
          "result's edges and rings are built while the cages are searched, so the difference shrinks)")


def occupancy_scaling(sizes: list[list[int]], repeat: int) -> None:
    rows, per_water = [], []
    for reps in sizes:
        out = _common.run_worker(__file__, {"structure": "sI", "reps": reps, "repeat": repeat,
                                            "options": dict(UNLIMITED)})
        w = out["waters"]
        per_water.append(out["seconds"] / w)
        rows.append(["x".join(map(str, reps)), f"{w:,}", f"{out['guests']:,}", f"{out['seconds']:.3f}",
                     f"{out['seconds'] / w * 1e6:.2f}"])
    print(_common.table(["sI cells", "waters", "guests", "wall s", "µs/water"], rows))
    print(f"\nper water, largest:smallest = {per_water[-1] / per_water[0]:.2f}")


def ice_rings(reps: list[int], repeat: int) -> None:
    out = _common.run_worker(__file__, {"structure": "Ih", "reps": reps, "repeat": repeat, "guests": False,
                                        "options": {"cage_enabled": False, "compute_f3": False,
                                                    "compute_f4": False}})
    stages = native(build("Ih", reps, False), ["--repeat", str(repeat), "--max-total", "1"])
    print(_common.table(["ice Ih cells", "waters", "rings", "graph s (native)", "rings s (native)",
                         "graph+rings s (whole call)"],
                        [["x".join(map(str, reps)), f"{out['waters']:,}", f"{sum(out['rings'].values()):,}",
                          f"{stages['graph']:.3f}", f"{stages['rings']:.3f}", f"{out['seconds']:.3f}"]]))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="frames of about 25,000 waters")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--stages", action="store_true", help="only the table of where the time goes")
    args = parser.parse_args()
    if args.quick:
        big = [("sI", [8, 8, 8]), ("sII", [5, 5, 5]), ("sH", [7, 7, 7])]
        ice = [20, 10, 10]
    else:
        big = [("sI", [14, 14, 14]), ("sII", [10, 10, 10]), ("sH", [12, 12, 12])]
        ice = [40, 20, 20]
    if args.stages:
        stage_breakdown(*big[0], [1, 2], args.repeat)
        return
    print("## whole call, guest in every cage, limits raised\n")
    whole_call(big, [1, 2], args.repeat)
    print("\n## where the whole call's time goes\n")
    stage_breakdown(*big[0], [1, 2], args.repeat)
    print("\n## cage search rate (native, no guests)\n")
    search_rate([("sI", [8, 8, 8]), ("sII", [5, 5, 5]), ("sH", [6, 6, 6])])
    print("\n## occupancy scaling: whole call per water, sI with a guest in every cage\n")
    occupancy_scaling([[4, 4, 4], [8, 8, 8], [12, 12, 12]], args.repeat)
    print("\n## graph + rings, ice Ih\n")
    ice_rings(ice, args.repeat)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--worker":
        print(json.dumps(worker(json.loads(sys.argv[2]))))
    else:
        main()
