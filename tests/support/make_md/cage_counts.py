"""Cages per frame of the stored runs, as the README lists them:

    cd tests && ../.venv/bin/python -m support.make_md.cage_counts [RUN ...] [--frames 0,30,-1]

The cage search bonds waters by O-O distance (0.35 nm) with the state limits raised so that no
search is cut short; each line gives the frame, its time, the 5^12 and 5^12 6^2 cages, the cages
of other types and the seconds the call took.
"""

from __future__ import annotations

import argparse
import time
from collections import Counter

import _zel_cpp

from .. import md_trajectories as mt

OPTIONS = {"bond_mode": "oo", "max_states_per_seed": 10**7, "max_total_states": 2**31 - 1}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="*", default=list(mt.NAMES), help=f"runs (default: {', '.join(mt.NAMES)})")
    parser.add_argument("--frames", default=None, help="comma-separated frame numbers (default: every frame)")
    args = parser.parse_args(argv)
    unknown = [name for name in args.runs if name not in mt.RUNS]
    if unknown:
        parser.error(f"unknown run {unknown[0]!r}; runs: {', '.join(mt.NAMES)}")
    for name in args.runs:
        count = mt.RUNS[name].frames
        wanted = range(count) if args.frames is None else [int(v) for v in args.frames.split(",")]
        for index in wanted:
            item = mt.frame(name, index)
            start = time.perf_counter()
            result = _zel_cpp.analyze(item.frame, OPTIONS)
            seconds = time.perf_counter() - start
            types = Counter(cage["cage_type"] for cage in result["cages"])
            other = sum(n for kind, n in types.items() if kind not in ("512", "51262"))
            print(f"{name} frame {item.index:3d} t = {item.time_ps:7.1f} ps  512 {types['512']:3d}  "
                  f"51262 {types['51262']:3d}  other {other:2d}  {seconds:6.2f} s", flush=True)


if __name__ == "__main__":
    main()
