"""Analyse the frames of a trajectory in parallel threads.

`analyze` releases the interpreter lock while it works, so plain Python
threads use every core. Run from the project root:

    python examples/parallel_frames.py data/sI_2x2x2_methane.gro --copies 8 --threads 2
    python examples/parallel_frames.py traj.xtc --topology top.gro --threads 4
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import zelcore


def jittered_copies(frame: dict, copies: int, jitter_nm: float = 0.005, seed: int = 0):
    """Stand-in trajectory: the same frame with thermal-like noise."""
    rng = np.random.default_rng(seed)
    for _ in range(copies):
        moved = dict(frame)
        moved["positions"] = frame["positions"] + rng.normal(scale=jitter_nm, size=frame["positions"].shape)
        yield moved


def frames_per_second(frames: list[dict], threads: int, options: dict | None = None) -> tuple[float, list[dict]]:
    started = time.perf_counter()
    results = list(zelcore.analyze_frames(frames, options, threads=threads))
    return len(frames) / (time.perf_counter() - started), results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file")
    parser.add_argument("--topology")
    parser.add_argument("--copies", type=int, default=8, help="for a single-frame file: jittered copies")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    if args.topology:
        import MDAnalysis

        from zelcore.readers.mda import iter_frames

        frames = [frame for _, frame in iter_frames(MDAnalysis.Universe(args.topology, args.file))]
    else:
        frames = list(zelcore.iter_gro(args.file))
        if len(frames) == 1:
            frames = list(jittered_copies(frames[0], args.copies))
    sequential, reference = frames_per_second(frames, 1)
    parallel, results = frames_per_second(frames, args.threads)
    assert results == reference, "threads must give the results of sequential calls"
    print(f"{len(frames)} frames: {sequential:.2f} frames/s on 1 thread, "
          f"{parallel:.2f} frames/s on {args.threads} threads ({parallel / sequential:.2f}x)")


if __name__ == "__main__":
    main()
