"""The interpreter side of analyze: reading the frame and building the result.

    .venv/bin/python bench/bench_conversion.py                 # sI 14x14x14, 126,224 waters
    .venv/bin/python bench/bench_conversion.py --reps 8 8 8 --repeat 5

Each size runs in a fresh interpreter. The call runs without the cage search
(graph, rings, F3/F4), so the native stage timer (bench/stage_timer.cpp) can
time the same stages on the same frame; the difference in CPU time is the
frame conversion plus the result building. Also shown: the first cyclic
collection after the call, which walks the new result once, and the time to
free the result.
"""

from __future__ import annotations

import argparse
import gc
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import hf, native_stage_seconds, run_worker, table  # noqa: E402

OPTIONS = {"cage_enabled": False}


def worker(job: dict) -> None:
    import _zel_cpp

    frame = hf.build_frame("sI", tuple(job["reps"]), seed=1, jitter=0.003, guests="all").frame
    best = {"call": 1e300, "collection": 1e300, "free": 1e300}
    for _ in range(job["repeat"]):
        gc.collect()
        start = time.process_time()
        result = _zel_cpp.analyze(frame, OPTIONS)
        returned = time.process_time()
        _ = [[] for _ in range(3)]  # the first new containers start the pending collection
        collected = time.process_time()
        del result
        freed = time.process_time()
        best["call"] = min(best["call"], returned - start)
        best["collection"] = min(best["collection"], collected - returned)
        best["free"] = min(best["free"], freed - collected)
    native = native_stage_seconds(frame, cages=False, repeat=job["repeat"])
    best["native"] = None if native is None else native["graph"] + native["rings"] + native["f3f4"]
    print(json.dumps(dict(best, waters=len(frame["waters"]))))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, nargs=3, default=[14, 14, 14])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    out = run_worker(__file__, {"reps": args.reps, "repeat": args.repeat})
    ms = {key: None if out[key] is None else 1000 * out[key] for key in ("call", "native", "collection", "free")}
    interpreter = None if ms["native"] is None else ms["call"] - ms["native"]
    share = "n/a" if interpreter is None else f"{100 * interpreter / ms['call']:.0f}%"
    row = [out["waters"], f"{ms['call']:.0f}", "n/a" if ms["native"] is None else f"{ms['native']:.0f}",
           "n/a" if interpreter is None else f"{interpreter:.0f}", share, f"{ms['collection']:.0f}",
           f"{ms['free']:.0f}"]
    headers = ["waters", "call ms", "native stages ms", "conversion ms", "share", "next collection ms", "free ms"]
    print(table(headers, [row]))
    print("CPU times, best of", args.repeat, "(graph, rings and F3/F4; no cage search)")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        worker(json.loads(sys.argv[2]))
    else:
        main()
