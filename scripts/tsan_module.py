"""Drives _zel_cpp and _structure built with ThreadSanitizer (scripts/tsan.sh runs it).

One sI crystal (5x5x5 cells: enough waters for several chunks per stage)
with a guest in every cage goes through analyze and the structure analyses
(CHILL+, Steinhardt, clusters, MCG) with threads 2 and 8 on the main thread
(where analyze polls for Ctrl-C between chunks), then from 8 Python threads
at once, each call itself on 2 threads. Every result must equal the
single-threaded one; TSan itself stops the process at its first report.
Last, Ctrl-C (simulated) stops an 8-thread analyze of ice Ih, whose cage
search runs long, once early and once inside the seed loop.

    PYTHONPATH=build/tsan-module LD_PRELOAD=$(g++ -print-file-name=libtsan.so) \\
        .venv/bin/python scripts/tsan_module.py
"""
from __future__ import annotations

import _thread
import pickle
import sys
import threading
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import _structure  # noqa: E402

import _zel_cpp  # noqa: E402
from support import hydrate_frames as hf  # noqa: E402

PYTHON_THREADS = 8


def calls(frame: dict) -> dict[str, Callable[[int], object]]:
    labels = _structure.chillplus(frame)["labels"]
    return {
        "analyze": lambda threads: _zel_cpp.analyze(frame, {"threads": threads}),
        "analyze_complete": lambda threads: _zel_cpp.analyze(frame, {"threads": threads, "cage_search": "complete"}),
        "chillplus": lambda threads: _structure.chillplus(frame, rules="ovito", threads=threads),
        "steinhardt": lambda threads: _structure.steinhardt(frame, ls=[4, 6], threads=threads),
        "structure_clusters": lambda threads: _structure.structure_clusters(frame, labels, threads=threads),
        "mcg": lambda threads: _structure.mcg(frame, threads=threads),
    }


def main() -> int:
    for module in (_zel_cpp, _structure):
        if "tsan-module" not in str(Path(module.__file__).parent):
            print(f"[tsan-module] loaded {module.__file__}, not the ThreadSanitizer build", file=sys.stderr)
            return 1
    frame = hf.build_frame("sI", (5, 5, 5), seed=3, jitter=0.01, guests="all").frame
    todo = calls(frame)
    reference = {name: pickle.dumps(call(1)) for name, call in todo.items()}
    failures = []
    for threads in (2, 8):
        failures += [f"{name}, threads={threads} on the main thread"
                     for name, call in todo.items() if pickle.dumps(call(threads)) != reference[name]]

    results: list[dict[str, bytes]] = [{} for _ in range(PYTHON_THREADS)]
    start = threading.Barrier(PYTHON_THREADS)

    def run(slot: int) -> None:
        start.wait()
        results[slot] = {name: pickle.dumps(call(2)) for name, call in todo.items()}

    workers = [threading.Thread(target=run, args=(slot,)) for slot in range(PYTHON_THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    failures += [f"{name}, Python thread {slot}" for slot, found in enumerate(results)
                 for name in todo if found.get(name) != reference[name]]
    ice = hf.build_frame("Ih", (10, 6, 6), seed=1).frame
    for delay in (0.02, 0.5):
        timer = threading.Timer(delay, _thread.interrupt_main)
        timer.start()
        try:
            _zel_cpp.analyze(ice, {"threads": 8})
            failures.append(f"Ctrl-C after {delay} s did not stop analyze")
        except KeyboardInterrupt:
            pass
        timer.join()
    if pickle.dumps(todo["analyze"](8)) != reference["analyze"]:
        failures.append("analyze, threads=8 after the interrupted calls")
    for failure in failures:
        print(f"[tsan-module] result differs from threads=1: {failure}", file=sys.stderr)
    cages = len(pickle.loads(reference["analyze"])["cages"])
    print(f"[tsan-module] {len(frame['waters'])} waters, {cages} cages: {', '.join(todo)} "
          f"with threads 2 and 8, then from {PYTHON_THREADS} Python threads at once; Ctrl-C stopped analyze twice")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
