"""The whole `zelcore.analyze` (a `zelcore.Result` of arrays) against `_zel_cpp.analyze` (the result
dict), side by side in one process, on sI 14^3 with guests, one thread, the same options (the complete
cage search of zelcore). Each call is timed `--repeat` times, interleaved, and the best of each is
kept; "native" is `zelcore._native.analyze` alone (no frame checks, no wrapper), "mapping" the first
item access of the Result (the dict built from the arrays). Target: analyze at most 0.6x the dict call.

    .venv/bin/python bench/bench_result_arrays.py [--cells 14] [--repeat 5] [--threads 1]
"""

from __future__ import annotations

import argparse
import gc
import time

import _common
import _zel_cpp
import zelcore
from _common import hf
from zelcore import _native
from zelcore.options import product_options


def best_of(call, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        started = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - started)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=14)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    frame = hf.build_frame("sI", (args.cells,) * 3, seed=0, guests="all").frame
    options = {"threads": args.threads}
    call_options = product_options(options)
    arrays = zelcore.Frame.from_dict(frame)  # what the readers give: the frame as arrays
    calls = {
        "_zel_cpp.analyze (dict)": lambda: _zel_cpp.analyze(frame, call_options),
        "zelcore.analyze (Result)": lambda: zelcore.analyze(frame, options),
        "zelcore.analyze (Frame -> Result)": lambda: zelcore.analyze(arrays, options),
        "_native.analyze": lambda: _native.analyze(frame, call_options),
        "Result + first item": lambda: zelcore.analyze(frame, options)["edges"],
    }
    times = {name: float("inf") for name in calls}
    for _ in range(args.repeat):  # interleaved, so that a slow spell of the machine hits every call
        for name, call in calls.items():
            times[name] = min(times[name], best_of(call, 1))
    base = times["_zel_cpp.analyze (dict)"]
    print(f"sI {args.cells}^3 with guests: {len(frame['waters'])} waters, threads {args.threads}, "
          f"best of {args.repeat}")
    print(_common.table(["call", "seconds", "x dict call"],
                        [[name, f"{seconds:.3f}", f"{seconds / base:.2f}"] for name, seconds in times.items()]))


if __name__ == "__main__":
    main()
