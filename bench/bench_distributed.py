"""zel-analyze on a Dask LocalCluster of 1 and 2 worker processes against the local run.

A vibrating sI methane hydrate (6 x 6 x 6 cells: 9,936 waters, 1,728 CH4, rms
displacement 0.01 nm, correlated from frame to frame) is written as an .xtc
with a .gro topology; each run analyses every frame and writes the
time-series table. The workers open the .xtc themselves, so the client only
counts frames and writes rows. Runs alternate (local, 1 worker, 2 workers)
`--repeat` times and the fastest of each is kept, against neighbours on the
machine; the tables of every run must be identical.

Per run: the command's wall time (interpreter, reading the topology,
starting the cluster included), the time of the frames alone, from the
command's closing line ("N frames in X s", counted once the workers are
ready), and the CPU time of the command with every process it started. The
load average before and after says how busy the machine was.

    .venv/bin/python bench/bench_distributed.py                 # 30 frames, 2 repeats (~3 min)
    .venv/bin/python bench/bench_distributed.py --frames 40 --repeat 3
    .venv/bin/python bench/bench_distributed.py --frames 100 --workers 1 2 4
"""

from __future__ import annotations

import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

PROJECT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(PROJECT / "tests"))

from support import interface_frames as itf  # noqa: E402

CLOSING = re.compile(r"^(\d+) frames in ([0-9.]+) s", re.MULTILINE)


def write_trajectory(folder: Path, reps: tuple[int, int, int], frames: int, seed: int) -> tuple[Path, Path, int]:
    """(topology .gro, .xtc, waters)."""
    import MDAnalysis
    from MDAnalysis.coordinates.memory import MemoryReader

    trajectory = itf.vibrating_crystal("sI", reps, np.full(frames, 0.01), dt_ps=2.0, seed=seed)
    topology, xtc = folder / "crystal.gro", folder / "crystal.xtc"
    itf.write_gro_frames(topology, trajectory.frames[:1], ["t= 0.0"])
    coordinates = np.stack([frame["positions"] for frame in trajectory.frames]).astype(np.float32) * 10.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        universe = MDAnalysis.Universe(str(topology))
        universe.load_new(coordinates, format=MemoryReader, dt=2.0,
                          dimensions=[*(trajectory.box * 10.0), 90.0, 90.0, 90.0])
        with MDAnalysis.Writer(str(xtc), universe.atoms.n_atoms) as writer:
            for _ in universe.trajectory:
                writer.write(universe.atoms)
    return topology, xtc, len(trajectory.frames[0]["waters"])


def run(topology: Path, xtc: Path, table: Path, extra: list[str]) -> tuple[float, float, float]:
    """(wall time of the command, time of its frames from the closing line, CPU time of the command and
    every process it started)."""
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(
        [str(PROJECT / "python"), *filter(None, [os.environ.get("PYTHONPATH")])])}
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "zelcore", "analyze", str(xtc), "--topology", str(topology),
                           "--table", str(table), *extra], capture_output=True, text=True, env=environment,
                          cwd=PROJECT)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    if done.returncode != 0:
        raise SystemExit(f"zel-analyze {' '.join(extra)} failed:\n{done.stderr}")
    closing = CLOSING.search(done.stderr)
    if closing is None:
        raise SystemExit(f"no closing line in:\n{done.stderr}")
    return wall, float(closing.group(2)), cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, nargs=3, default=(6, 6, 6), help="sI cells along x, y, z")
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2], help="worker counts to run")
    args = parser.parse_args()
    modes = {"local": [], **{f"{n} worker{'s' if n > 1 else ''}": ["--workers", str(n)]
                             for n in sorted({1, *args.workers})}}
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        topology, xtc, waters = write_trajectory(folder, tuple(args.reps), args.frames, args.seed)
        load_before = os.getloadavg()
        best: dict[str, tuple[float, float, float]] = {}
        tables: dict[str, str] = {}
        for _ in range(args.repeat):
            for mode, extra in modes.items():
                table = folder / f"{mode.replace(' ', '_')}.csv"
                measured = run(topology, xtc, table, extra)
                previous = best.get(mode, (float("inf"),) * 3)
                best[mode] = tuple(min(a, b) for a, b in zip(previous, measured))  # type: ignore[assignment]
                tables.setdefault(mode, table.read_text())
                if table.read_text() != tables["local"]:
                    raise SystemExit(f"the table of {mode} differs from the local run's")
        load_after = os.getloadavg()
    print(f"sI {'x'.join(map(str, args.reps))}: {waters} waters, {args.frames} frames (.xtc), fastest of "
          f"{args.repeat}; {os.cpu_count()} cores; load average {load_before[0]:.2f} before, "
          f"{load_after[0]:.2f} after\n")
    print("| run | command wall s | frames s | frames/s | vs 1 worker (frames) | CPU s, all processes |")
    print("|---|---:|---:|---:|---:|---:|")
    for mode, (wall, frames_time, cpu) in best.items():
        ratio = best["1 worker"][1] / frames_time
        print(f"| {mode} | {wall:.2f} | {frames_time:.2f} | {args.frames / frames_time:.2f} | {ratio:.2f}x "
              f"| {cpu:.1f} |")
    print("\nThe tables of every run are identical.")


if __name__ == "__main__":
    main()
