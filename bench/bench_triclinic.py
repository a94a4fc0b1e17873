"""The whole call on a triclinic cell against the same crystal in its orthorhombic box.

    .venv/bin/python bench/bench_triclinic.py                  # sI 14x14x14 (126,224 waters), 3 runs each
    .venv/bin/python bench/bench_triclinic.py --reps 6 6 6 --runs 2
    .venv/bin/python bench/bench_triclinic.py --cells orthorhombic   # only the orthorhombic box

The skewed cell is the same lattice with b' = b + a and c' = c + b, the
oxygens wrapped into it: the same crystal, so the same rings, cages and
F3/F4, read through the triclinic minimum image and cell grid. Every run is a
fresh process timing one call on 1 thread (default options, CH4 in every
cage, jitter 0.003 nm); the table gives the range over the runs.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np

import _common
from _common import hf


def skewed_vectors(lengths: np.ndarray) -> np.ndarray:
    """Rows a, b + a, c + b of the orthorhombic box: lower-triangular, same lattice."""
    a, b, c = np.diag(lengths)
    return np.array([a, b + a, c + b])


def wrap_into(points: np.ndarray, vectors: np.ndarray) -> np.ndarray:
    fractional = points @ np.linalg.inv(vectors)
    return (fractional - np.floor(fractional)) @ vectors


def build(structure: str, reps: list[int], cell: str) -> dict:
    frame = hf.build_frame(structure, tuple(reps), seed=1, jitter=0.003, guests="all").frame
    if cell == "skewed":
        vectors = skewed_vectors(np.asarray(frame.pop("box"), dtype=float))
        frame["positions"] = np.ascontiguousarray(wrap_into(frame["positions"], vectors))
        frame["box_vectors"] = vectors
    return frame


def worker(job: dict) -> dict:
    frame = build(job["structure"], job["reps"], job["cell"])
    out = _common.measure(frame, {"threads": 1})
    out["waters"] = len(frame["waters"])
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--structure", default="sI", choices=hf.STRUCTURES)
    parser.add_argument("--reps", type=int, nargs=3, default=[14, 14, 14])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cells", nargs="+", default=["orthorhombic", "skewed"], choices=["orthorhombic", "skewed"])
    args = parser.parse_args()
    rows = []
    for cell in args.cells:
        runs = []
        for _ in range(args.runs):
            runs.append(_common.run_worker(__file__, {"structure": args.structure, "reps": args.reps, "cell": cell}))
            print(f"  {cell}: {runs[-1]['seconds']:.2f} s wall, {runs[-1]['cpu_seconds']:.2f} s CPU",
                  file=sys.stderr, flush=True)
        wall = [r["seconds"] for r in runs]
        cpu = [r["cpu_seconds"] for r in runs]
        first = runs[0]
        rows.append([cell, "x".join(map(str, args.reps)), f"{first['waters']:,}",
                     f"{sum(first['rings'].values()):,}", f"{sum(first['cages'].values()):,}",
                     f"{min(wall):.2f}-{max(wall):.2f}", f"{min(cpu):.2f}-{max(cpu):.2f}",
                     f"{first['f4_mean']:.12f}"])
    print(_common.table(["cell", "reps", "waters", "rings", "cages", "wall s", "CPU s", "F4 mean"], rows))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--worker":
        import json

        print(json.dumps(worker(json.loads(sys.argv[2]))))
    else:
        main()
