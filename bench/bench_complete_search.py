"""The complete cage search side by side with the bounded one, in one run.

    .venv/bin/python bench/bench_complete_search.py                       # every frame below
    .venv/bin/python bench/bench_complete_search.py --only ice2880 dense3 --repeat 5
    .venv/bin/python bench/bench_complete_search.py --only sI28 --folder /tmp/frames   # keeps the 10^6-water frame

For each frame, the whole `_zel_cpp.analyze` call (conversions included), fastest of --repeat calls:

  no cages    cage_enabled false: graph, rings, F3/F4 and the result
  bounded     the bounded search at its default limits
  raised      the bounded search with every limit at 2^31-1 (and max_boundary_candidates too): it runs
              to its end unless it takes longer than --raised-timeout (then it is left out)
  complete    cage_search "complete", at its defaults

on 1 thread and, for the complete search, on 2 threads. It prints each call's cages and whether its
warnings report an incomplete search, and checks that the complete search's cages (type and waters)
are those of the raised call wherever that one ran to its end.

Frames: sI 28^3 with CH4 in every cage (1,009,792 waters), sI 14^3 (126,224), ice Ih of 2,880 and
123,480 waters, the dense 120-water cluster of identity_corpus.py, and the real mixed hydrate/liquid
frames of tests/data/md when they are there (one-site mW in the O-O graph, all-atom TIP4P/Ice).
"""

from __future__ import annotations

import argparse
import multiprocessing
import pickle
import sys
import time
from pathlib import Path

import _common
import _zel_cpp
from _common import hf

UNLIMITED = 2**31 - 1
RAISED = {"max_total_states": UNLIMITED, "max_states_per_seed": UNLIMITED, "max_boundary_candidates": UNLIMITED}
INCOMPLETE = ("Cage search reached max_", "Cage search ranked more", "Complete cage search stopped")


def frame_table() -> dict:
    """name -> (builder, options every call of the frame gets)."""
    from identity_corpus import dense_cluster

    table = {
        "sI28": (lambda: hf.build_frame("sI", (28, 28, 28), seed=1, jitter=0.003, guests="all").frame, {}),
        "sI14": (lambda: hf.build_frame("sI", (14, 14, 14), seed=1, jitter=0.003, guests="all").frame, {}),
        "ice2880": (lambda: hf.build_frame("Ih", (10, 6, 6), seed=0).frame, {}),
        "ice123480": (lambda: hf.build_frame("Ih", (35, 21, 21), seed=1, jitter=0.01).frame, {}),
        "dense3": (lambda: dense_cluster(3), {"bond_mode": "oo"}),
        "dense0": (lambda: dense_cluster(0), {"bond_mode": "oo"}),
    }
    try:
        from support import md_trajectories as md
    except ImportError:
        return table
    if not md.available():
        return table
    for name in md.NAMES:
        options = {"bond_mode": "oo"} if md.RUNS[name].hydrogens_per_water == 0 else {}
        for index in (0, -1):
            table[f"{name}[{index}]"] = (lambda name=name, index=index: md.frame(name, index).frame, options)
    return table


def load(name: str, builder, folder: Path | None) -> dict:
    if folder is None:
        return builder()
    path = folder / f"{name}.pkl"
    if path.exists():
        return pickle.loads(path.read_bytes())
    frame = builder()
    folder.mkdir(parents=True, exist_ok=True)
    path.write_bytes(pickle.dumps(frame, protocol=pickle.HIGHEST_PROTOCOL))
    return frame


def timed(frame: dict, options: dict, repeat: int) -> tuple[float, dict]:
    best = float("inf")
    result = None
    for _ in range(repeat):
        result = None
        start = time.perf_counter()
        result = _zel_cpp.analyze(frame, options)
        best = min(best, time.perf_counter() - start)
    return best, result


def _raised_call(queue, frame: dict, options: dict) -> None:
    seconds, result = timed(frame, options, 1)
    queue.put((seconds, [(c["cage_type"], tuple(c["waters"])) for c in result["cages"]], result["warnings"]))


def raised_call(frame: dict, options: dict, timeout: float):
    """The raised bounded call in a child process, so that a search of hours can be given up."""
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_raised_call, args=(queue, frame, options))
    child.start()
    try:
        return queue.get(timeout=timeout)
    except Exception:  # noqa: BLE001 - the queue's Empty: the child is still searching
        return None
    finally:
        child.kill()
        child.join()


def incomplete(warnings: list[str]) -> bool:
    return any(text.startswith(INCOMPLETE) for text in warnings)


def described(seconds: float, cages: list, warnings: list[str]) -> str:
    return f"{seconds:.3f} s, {len(cages):,}" + (" (incomplete)" if incomplete(warnings) else "")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="+", help="frame names")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--raised-timeout", type=float, default=120.0, help="seconds for the raised call")
    parser.add_argument("--folder", type=Path, help="keep built frames here")
    args = parser.parse_args()
    table = frame_table()
    names = args.only or list(table)
    rows = []
    for name in names:
        builder, base = table[name]
        frame = load(name, builder, args.folder)
        waters = len(frame["waters"])
        repeat = 1 if waters > 500_000 else args.repeat
        without, _ = timed(frame, {**base, "cage_enabled": False}, repeat)
        bounded, bounded_result = timed(frame, base, repeat)
        complete, complete_result = timed(frame, {**base, "cage_search": "complete"}, repeat)
        complete2, complete2_result = timed(frame, {**base, "cage_search": "complete", "threads": 2}, repeat)
        raised = raised_call(frame, {**base, **RAISED}, args.raised_timeout)
        complete_cages = sorted((c["cage_type"], tuple(c["waters"])) for c in complete_result["cages"])
        assert pickle.dumps(complete2_result) == pickle.dumps(complete_result), f"{name}: 2 threads differ"
        if raised is None:
            raised_text, same = f"> {args.raised_timeout:g} s", "-"
        else:
            seconds, cages, warnings = raised
            raised_text = described(seconds, cages, warnings)
            same = "yes" if sorted(cages) == complete_cages else ("no" if not incomplete(warnings) else "-")
        rows.append([
            name, f"{waters:,}", f"{without:.3f}",
            described(bounded, bounded_result["cages"], bounded_result["warnings"]),
            raised_text,
            described(complete, complete_cages, complete_result["warnings"]),
            f"{complete2:.3f}", f"{complete / complete2:.2f}x", f"{complete / without:.2f}x",
            f"{complete / waters * 1e6:.1f}", same,
        ])
        print(f"{name}: done", file=sys.stderr, flush=True)
    print(_common.table(
        ["frame", "waters", "no cages (s)", "bounded default", "raised", "complete, 1 thread", "complete 2 thr (s)",
         "2 thr speed-up", "complete / no cages", "complete µs/water", "same cages as raised"], rows))


if __name__ == "__main__":
    main()
