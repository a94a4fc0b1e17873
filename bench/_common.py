"""Shared plumbing of the benchmarks: one measurement per fresh subprocess.

A benchmark script calls itself with ``--worker '<json job>'``; the worker
builds its frame, resets the peak-RSS mark where Linux allows it, times one
``analyze`` call and prints one JSON line that the parent collects.
"""

from __future__ import annotations

import gc
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

PROJECT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(PROJECT / "tests"))

from support import hydrate_frames as hf  # noqa: E402


def _status_kb(key: str) -> int:
    with open("/proc/self/status", encoding="ascii") as handle:
        for line in handle:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak() -> bool:
    # Linux: writing 5 to clear_refs resets the peak RSS mark, so building
    # the frame does not hide the peak of the call itself.
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as handle:
            handle.write("5")
        return True
    except OSError:
        return False


def measure(frame: dict, options: dict, repeat: int = 1) -> dict:
    """Time analyze calls (the fastest of `repeat`, against noisy neighbours on
    the machine); peak RSS during the first minus the RSS before it (KiB)."""
    import _zel_cpp

    gc.collect()
    reset = _reset_peak()
    before = _status_kb("VmRSS") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start, cpu_start = time.perf_counter(), time.process_time()
    result = _zel_cpp.analyze(frame, options)
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(repeat - 1):
        del result
        gc.collect()
        start, cpu_start = time.perf_counter(), time.process_time()
        result = _zel_cpp.analyze(frame, options)
        seconds = min(seconds, time.perf_counter() - start)
        cpu = min(cpu, time.process_time() - cpu_start)
    rings: dict[str, int] = {}
    for ring in result["rings"]:
        rings[str(ring["size"])] = rings.get(str(ring["size"]), 0) + 1
    cages: dict[str, int] = {}
    for cage in result["cages"]:
        cages[cage["cage_type"]] = cages.get(cage["cage_type"], 0) + 1
    return {
        "seconds": seconds,
        "cpu_seconds": cpu,  # the call is single-threaded: CPU time is wall time without the neighbours' load
        "peak_delta_kib": peak - before,
        "peak_reset": reset,
        "edges": len(result["edges"]),
        "rings": rings,
        "cages": cages,
        "warnings": result["warnings"],
        "f4_mean": result["f3f4"]["f4_mean"],
    }


def worker_main(argv: list[str]) -> bool:
    """Run the worker when called with --worker; True when it did."""
    if len(argv) < 3 or argv[1] != "--worker":
        return False
    job = json.loads(argv[2])
    built = hf.build_frame(
        job["structure"], tuple(job["reps"]), seed=job.get("seed", 0), periodic=job.get("periodic", True)
    )
    out = measure(built.frame, job.get("options", {}), job.get("repeat", 1))
    if job.get("native"):
        out["native"] = native_stage_seconds(built.frame, cages=job["options"].get("cage_enabled", True),
                                             repeat=job.get("repeat", 1))
    out.update(waters=built.n_waters, cells=built.cells, crystal_cells=built.crystal_cells,
               expected_cages=built.expected_cages)
    print(json.dumps(out))
    return True


def run_worker(script: str, job: dict, timeout: float | None = None) -> dict:
    """Run one measurement in a fresh interpreter (same executable)."""
    proc = subprocess.run(
        [sys.executable, script, "--worker", json.dumps(job)],
        capture_output=True, text=True, timeout=timeout, check=False,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"worker failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def table(headers: list[str], rows: list[list]) -> str:
    """A Markdown table (pasteable into the README)."""
    cells = [[str(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h) for i, h in enumerate(headers)]
    lines = ["| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(c.rjust(w) for c, w in zip(row, widths)) + " |" for row in cells]
    return "\n".join(lines)


# The native stage timer (bench/stage_timer.cpp): the stages without the
# Python conversions, so the algorithms' own scaling can be read.
STAGE_TIMER = PROJECT / "build" / "bench" / "zel_stage_timer"


def stage_timer() -> Path | None:
    """Builds the stage timer once (the CMake preset "bench"); None when that fails."""
    if not STAGE_TIMER.exists():
        env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
        for command in (["cmake", "--preset", "bench"], ["cmake", "--build", "--preset", "bench"]):
            if subprocess.run(command, cwd=PROJECT, capture_output=True, env=env).returncode != 0:
                return None
    return STAGE_TIMER


def write_native_frame(path: Path, frame: dict, guests: bool = True) -> None:
    """Positions, box, waters and (unless `guests` is False) the frame's
    guests in the stage timer's binary layout."""
    positions = np.ascontiguousarray(frame["positions"], dtype=np.float64)
    box = frame.get("box")
    box = np.full(3, np.nan) if box is None else np.asarray(box, dtype=np.float64).reshape(-1)[:3]
    with open(path, "wb") as out:
        np.array([len(positions), len(frame["waters"])], dtype=np.int64).tofile(out)
        box.tofile(out)
        positions.tofile(out)
        for water in frame["waters"]:
            hydrogens = list(water.get("hydrogens") or [])
            np.array([water["oxygen"], len(hydrogens), *hydrogens], dtype=np.int32).tofile(out)
        frame_guests = (frame.get("guests") or []) if guests else []
        if frame_guests:
            np.array([len(frame_guests)], dtype=np.int64).tofile(out)
            for guest in frame_guests:
                atoms = list(guest.get("atoms") or [])
                centre = guest.get("center_atom")
                np.array([-1 if centre is None else centre, len(atoms), *atoms], dtype=np.int32).tofile(out)


def native_stage_seconds(frame: dict, cages: bool, repeat: int = 1, extra: list[str] = ()) -> dict | None:
    """The stage timer's JSON on `frame`; `extra`: more of its flags (--max-total, --per-seed, --threads)."""
    timer = stage_timer()
    if timer is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "frame.bin"
        write_native_frame(path, frame)
        command = [str(timer), str(path), "--repeat", str(repeat)] + (["--cages"] if cages else []) + list(extra)
        done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)
