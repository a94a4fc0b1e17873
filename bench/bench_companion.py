"""Cost of the companion features against the analysis itself.

A heated sI crystal (6 x 6 x 6 cells: 9,936 waters, 1,728 cages, a CH4 in
every cage) runs for 100 frames while the rms displacement of its waters
grows from 0.005 to 0.03 nm, so cages break up and tracks end. Every frame is
analysed (one thread), then clustered, tracked and profiled along z, frame
after frame as the CLI does; the process CPU time of each step is summed.

Then cluster labelling alone on a result of ~10^5 cages: the 6 x 6 x 6
result repeated 58 times as disjoint copies (ring indices, water ids and
per-water records offset per copy).

    .venv/bin/python bench/bench_companion.py             # 100 frames (~1 min)
    .venv/bin/python bench/bench_companion.py --frames 20
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

PROJECT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(PROJECT / "tests"))

import _zel_cpp  # noqa: E402
from support import hydrate_frames as hf  # noqa: E402
from support import interface_frames as itf  # noqa: E402
from zelcore.analyses.clusters import find_clusters  # noqa: E402
from zelcore.analyses.profiles import average_profile, axis_profile  # noqa: E402
from zelcore.analyses.tracking import CageTracker  # noqa: E402


class Clock:
    """Process CPU time and wall time summed per step."""

    def __init__(self) -> None:
        self.cpu: dict[str, float] = {}
        self.wall: dict[str, float] = {}

    def run(self, step: str, call, *args, **kwargs):
        cpu, wall = time.process_time(), time.perf_counter()
        value = call(*args, **kwargs)
        self.cpu[step] = self.cpu.get(step, 0.0) + time.process_time() - cpu
        self.wall[step] = self.wall.get(step, 0.0) + time.perf_counter() - wall
        return value


def trajectory(reps: tuple[int, int, int], frames: int, seed: int):
    built = hf.build_frame("sI", reps, seed=seed, periodic=False, guests="all")
    n = built.n_waters
    molecules = built.frame["positions"][: 3 * n].reshape(n, 3, 3)
    guests = built.frame["positions"][3 * n:]
    box = built.box_lengths.tolist()
    waters = [{"oxygen": 3 * i, "hydrogens": [3 * i + 1, 3 * i + 2]} for i in range(n)]
    guest_entries = [{"resid": k + 1, "resname": "CH4", "atoms": [3 * n + k], "center_atom": 3 * n + k}
                     for k in range(len(guests))]
    amplitudes = np.linspace(0.005, 0.03, frames)
    for moved in itf.vibrate(molecules, amplitudes, seed=seed + 1):
        yield {"positions": np.concatenate([moved.reshape(-1, 3), guests]), "waters": waters,
               "guests": guest_entries, "box": box}


def tiled(result: dict, copies: int) -> dict:
    """`copies` disjoint copies of a result's cages, rings and waters (only what clustering reads)."""
    rings = len(result["rings"])
    per_water = result["f3f4"]["per_water"]
    span = max(entry["oxygen"] for entry in per_water) + 1
    cages, waters = [], []
    for k in range(copies):
        for cage in result["cages"]:
            cages.append({**cage, "ring_indices": [r + k * rings for r in cage["ring_indices"]],
                          "waters": [w + k * span for w in cage["waters"]]})
        waters += [{**entry, "oxygen": entry["oxygen"] + k * span} for entry in per_water]
    return {"rings": [None] * (rings * copies), "cages": cages, "f3f4": {"per_water": waters}}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--reps", type=int, nargs=3, default=(6, 6, 6))
    parser.add_argument("--bins", type=int, default=50)
    parser.add_argument("--copies", type=int, default=58, help="copies of the result for the 10^5-cage clustering")
    args = parser.parse_args()

    clock = Clock()
    tracker = CageTracker(tolerance=0)
    profiles = []
    cages = largest = waters = 0
    last = None
    for number, frame in enumerate(trajectory(tuple(args.reps), args.frames, seed=11)):
        waters = len(frame["waters"])
        result = clock.run("analyze", _zel_cpp.analyze, frame, {})
        found = clock.run("clusters", find_clusters, result)
        clock.run("tracking", tracker.add, result, frame=number, time_ps=float(number))
        profiles.append(clock.run("profile", axis_profile, result, frame, "z", args.bins))
        cages += len(result["cages"])
        largest = max(largest, found.largest_cages)
        if number == 0:
            last = result
    clock.run("profile", average_profile, profiles)

    print(f"{args.frames} frames of {waters} waters; {cages} cages in all, largest cluster {largest} cages, "
          f"{tracker.track_count} tracks\n")
    print("| step | CPU s | wall s | CPU / analyze |")
    print("|---|---|---|---|")
    base = clock.cpu["analyze"]
    for step in ("analyze", "clusters", "tracking", "profile"):
        print(f"| {step} | {clock.cpu[step]:.2f} | {clock.wall[step]:.2f} | {clock.cpu[step] / base:.3f} |")
    extra = sum(clock.cpu[step] for step in ("clusters", "tracking", "profile"))
    print(f"| clusters + tracking + profile | {extra:.2f} | "
          f"{sum(clock.wall[s] for s in ('clusters', 'tracking', 'profile')):.2f} | {extra / base:.3f} |")

    big = tiled(last, args.copies)
    started = time.process_time()
    found = find_clusters(big)
    seconds = time.process_time() - started
    print(f"\nclusters of {len(big['cages'])} cages ({len(big['f3f4']['per_water'])} waters): {seconds:.2f} s CPU, "
          f"{found.count} clusters of {found.largest_cages} cages")


if __name__ == "__main__":
    main()
