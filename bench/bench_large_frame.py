"""One frame of about 10^6 waters, end to end: the analyze call, zel-analyze on the .gro, and where the
time and the memory go.

    .venv/bin/python bench/bench_large_frame.py                   # sI 28x28x28: 1,009,792 waters, 175,616 CH4
    .venv/bin/python bench/bench_large_frame.py --reps 14 14 14   # 126,224 waters, a quick look
    .venv/bin/python bench/bench_large_frame.py --threads 1 2 4 --py-spy

The frame is an sI methane hydrate with one CH4 at the centre of every cage
(guests "all"), built once, pickled, and written as a .gro and as the stage
timer's binary frame (which holds no guests: the timer runs the graph, the
rings, the cage search and F3/F4, not the occupancy). The cage limits are at
2^31-1 (`max_total_states`, `max_states_per_seed`), so the search is
exhaustive; zel-analyze gets them with --options, and once more with the
default options for comparison.

Every measurement runs in a fresh interpreter. Memory is the peak resident
set during the measured step above a baseline taken just before it: the
peak mark is reset (/proc/self/clear_refs) and the baseline is VmRSS once
numpy, _zel_cpp and zelcore (with zelcore.cli for the command) are imported
and, for the steps that take a frame, the frame dictionary is loaded and a
collection has run. The peak is VmHWM after the step (the mark ru_maxrss
reads; VmHWM because ru_maxrss also keeps a high-water mark inherited over
exec). The command as a separate process (interpreter start included) is
reported with its whole peak RSS, from wait4.

Steps:
  read        the .gro read into a frame dictionary (the built-in reader)
  convert     the frame dictionary converted into the core's record: an
              analyze call whose options fail to parse, which the module
              parses right after the frame
  call        _zel_cpp.analyze and zelcore.analyze (which adds the unit and
              hydrogen checks on a sample of the waters); the memory freed
              by `del result` (RSS before and after, a collection included)
  result      the result's Python objects counted by tracemalloc (a separate
              run: tracing slows the call), and its object counts
  native      bench/stage_timer.cpp on the same waters: seconds per stage and
              the timer's peak RSS above its peak on one sI cell without the
              cage search (its frame record included); the rest of the call
              (occupancy, and the result conversion) is the call's time less
              the frame conversion and the stages
  cli         zelcore.cli.main([FRAME.gro, --options ...]) in the process:
              reading, the analysis, the summary
  command     python -m zelcore analyze FRAME.gro as a user runs it (interpreter
              start included; whole peak RSS of the process; the user's
              environment, so NumPy's idle OpenBLAS threads add CPU time)

With --py-spy (py-spy installed in the environment) the call is also
sampled with native stacks, and its samples are split by the native stage
they are in (the core's function names) and the rest: the frame and result
conversions, whose binding functions have no exported names.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import pickle
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _common  # noqa: E402
from _common import PROJECT, hf, table  # noqa: E402

INT32_MAX = 2**31 - 1
LIMITS = {"max_total_states": INT32_MAX, "max_states_per_seed": INT32_MAX}
# An option value the module refuses: it parses the frame first, then the options, so the call stops
# right after the frame conversion.
REFUSED_OPTIONS = {"bond_mode": "refused"}


def _status_kb(key: str) -> int:
    return _common._status_kb(key)


class Peak:
    """Peak RSS of one step above the RSS just before it (KiB), and its wall and CPU seconds."""

    def __enter__(self) -> Peak:
        gc.collect()
        if not _common._reset_peak():
            raise SystemExit("/proc/self/clear_refs cannot be written: no peak measurement")
        self.baseline_kib = _status_kb("VmRSS")
        self.started, self.cpu_started = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc: object) -> None:
        self.seconds = time.perf_counter() - self.started
        self.cpu_seconds = time.process_time() - self.cpu_started
        self.peak_kib = _status_kb("VmHWM") - self.baseline_kib
        self.maxrss_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - self.baseline_kib

    def figures(self) -> dict:
        return {"seconds": self.seconds, "cpu_seconds": self.cpu_seconds, "peak_kib": self.peak_kib,
                "maxrss_kib": self.maxrss_kib, "baseline_kib": self.baseline_kib}


# --------------------------------------------------------------------------- worker side


def _load_frame(path: str) -> dict:
    with open(path, "rb") as handle:
        return pickle.load(handle)


def _result_counts(result: dict) -> dict:
    return {"edges": len(result["edges"]), "rings": len(result["rings"]), "cages": len(result["cages"]),
            "warnings": list(result["warnings"])}


def _objects(value: object) -> int:
    """Python objects reachable inside a result (containers and leaves; shared small ints counted
    each time they appear)."""
    count, stack = 0, [value]
    while stack:
        item = stack.pop()
        count += 1
        if isinstance(item, dict):
            stack.extend(item.values())
            count += len(item)  # the keys
        elif isinstance(item, (list, tuple)):
            stack.extend(item)
    return count


def worker(job: dict) -> dict:
    import numpy  # noqa: F401 - part of the baseline

    import _zel_cpp
    import zelcore

    step = job["step"]
    options = {**job.get("options", {}), "threads": job.get("threads", 1)}
    if step == "read":
        from zelcore.readers.trajectory import open_frames

        with Peak() as peak:
            item = next(open_frames(job["gro"], None).frames(slice(None)))
        return {**peak.figures(), "waters": len(item.frame["waters"]), "guests": len(item.frame["guests"])}
    if step == "cli":
        import contextlib
        import io

        from zelcore.cli import main

        out = io.StringIO()
        with Peak() as peak, contextlib.redirect_stdout(out):
            code = main([job["gro"], *job["args"]])
        return {**peak.figures(), "exit": code, "summary": out.getvalue()}

    frame = _load_frame(job["frame"])
    if step == "convert":
        with Peak() as peak:
            try:
                _zel_cpp.analyze(frame, REFUSED_OPTIONS)
            except ValueError:
                pass
        return peak.figures()
    if step == "call":
        call = zelcore.analyze if job["api"] == "zelcore" else _zel_cpp.analyze
        with Peak() as peak:
            result = call(frame, options)
        out = {**peak.figures(), **_result_counts(result)}
        gc.collect()
        held = _status_kb("VmRSS")
        started = time.perf_counter()
        del result
        gc.collect()
        out["free_seconds"] = time.perf_counter() - started
        out["result_rss_kib"] = held - _status_kb("VmRSS")
        return out
    if step == "result":
        import tracemalloc

        tracemalloc.start()
        result = _zel_cpp.analyze(frame, options)
        traced, traced_peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        parts = {key: _objects(result[key]) for key in ("edges", "rings", "cages")}
        return {"traced_kib": traced / 1024, "traced_peak_kib": traced_peak / 1024, "objects": parts,
                "total_objects": _objects(result), **_result_counts(result)}
    raise SystemExit(f"unknown step {step}")


# --------------------------------------------------------------------------- parent side


# NumPy's OpenBLAS threads spin for a while after an operation, which shows as CPU time of a
# single-threaded step; the workers keep them at one.
QUIET_BLAS = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def run_step(job: dict, timeout: float) -> dict:
    """One measurement in a fresh interpreter."""
    done = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, **QUIET_BLAS})
    if done.returncode != 0:
        raise RuntimeError(f"{job['step']} failed ({done.returncode}): {done.stderr.strip()[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# A child started from this process inherits its peak RSS as the floor of its own ru_maxrss (Linux keeps
# the larger mark across exec); the shim forks first, so the command's mark starts from the shim's few MiB.
FORK_SHIM = """
import json, os, sys
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as out:
    json.dump({"cpu": usage.ru_utime + usage.ru_stime, "maxrss": usage.ru_maxrss}, out)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def _child(command: list[str], timeout: float, folder: Path, env: dict | None = None) -> dict:
    """Run one child with its output in files; wall time, CPU time and peak RSS of that child alone
    (wait4)."""
    out_path, err_path, usage_path = folder / "child.out", folder / "child.err", folder / "child.usage"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        started = time.perf_counter()
        process = subprocess.Popen([sys.executable, "-c", FORK_SHIM, str(usage_path), *command], stdout=out,
                                   stderr=err, env=env, cwd=PROJECT)
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            if time.perf_counter() - started > timeout:
                process.kill()
                os.wait4(process.pid, 0)
                raise subprocess.TimeoutExpired(command, timeout)
            time.sleep(0.02)
        wall = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    usage = json.loads(usage_path.read_text())
    return {"seconds": wall, "cpu_seconds": usage["cpu"], "maxrss_kib": usage["maxrss"],
            "exit": process.returncode, "stdout": out_path.read_text(), "stderr": err_path.read_text()[-2000:]}


def run_command(gro: Path, extra: list[str], timeout: float, folder: Path) -> dict:
    """python -m zelcore analyze as a user runs it: wall, CPU and whole peak RSS of the process."""
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(
        [str(PROJECT / "python"), *filter(None, [os.environ.get("PYTHONPATH")])])}
    return _child([sys.executable, "-m", "zelcore", "analyze", str(gro), *extra], timeout, folder, environment)


def native_baseline(folder: Path, timeout: float) -> float | None:
    """The stage timer's peak RSS on one sI cell without the cage search (one periodic cell's rings wrap
    around it, and an exhaustive search there is huge): its libraries and start-up, subtracted from its
    peaks."""
    path = folder / "cell.bin"
    _common.write_native_frame(path, hf.build_frame("sI", (1, 1, 1)).frame)
    out = run_native(path, 1, timeout, folder, cages=False)
    return None if out is None else out["maxrss_kib"]


def run_native(path: Path, threads: int, timeout: float, folder: Path, cages: bool = True) -> dict | None:
    """The stage timer on the frame file: its JSON line, CPU seconds and whole peak RSS."""
    timer = _common.stage_timer()
    if timer is None:
        return None
    done = _child([str(timer), str(path), *(["--cages"] if cages else []), "--repeat", "1", "--max-total",
                   str(INT32_MAX), "--per-seed", str(INT32_MAX), "--threads", str(threads)], timeout, folder)
    if done["exit"] != 0:
        raise RuntimeError(f"stage timer failed: {done['stderr']}")
    out = json.loads(done["stdout"])
    out.update(process_seconds=done["seconds"], cpu_seconds=done["cpu_seconds"], maxrss_kib=done["maxrss_kib"])
    return out


def py_spy_split(job: dict, folder: Path, timeout: float) -> dict | None:
    """Samples of the call with native stacks, split by the functions they are in."""
    spy = shutil.which("py-spy", path=str(Path(sys.executable).parent)) or shutil.which("py-spy")
    if spy is None:
        return None
    raw = folder / "call.raw"
    done = subprocess.run([spy, "record", "--native", "--rate", "250", "--format", "raw",
                           "--output", str(raw), "--", sys.executable, __file__, "--worker", json.dumps(job)],
                          capture_output=True, text=True, timeout=timeout, env={**os.environ, **QUIET_BLAS})
    if done.returncode != 0 or not raw.exists():
        return {"error": done.stderr.strip()[-500:]}
    # A sample of the call is one whose stack goes from `worker` straight into native code (the module's
    # own functions have no exported names); inside it, the stage is the first known native function.
    stages = [("graph", "build_graph"), ("rings", "find_rings"), ("occupancy", "find_cage_guests"),
              ("cage search", "search_cages"), ("cage search", "cage_search"), ("F3/F4", "compute_f3f4"),
              ("other native analysis", "run_analysis")]
    samples: dict[str, int] = {}
    total = 0
    for line in raw.read_text().splitlines():
        stack, _, count_text = line.rpartition(" ")
        if not count_text.isdigit():
            continue
        frames = [frame.split(" (")[0] for frame in stack.split(";")]
        if "worker" not in frames:
            continue
        inner = frames[frames.index("worker") + 1:]
        if not inner or not (inner[0].startswith("0x") or "zel_cpp" in inner[0] or "pybind" in inner[0]):
            continue
        count = int(count_text)
        total += count
        name = next((label for label, marker in stages if any(marker in frame for frame in inner)),
                    "outside run_analysis: frame and result conversion")
        samples[name] = samples.get(name, 0) + count
    return {"total": total, "samples": samples}


def kib_text(kib: float) -> str:
    return f"{kib / 1024:.1f}"


def per_water(kib: float, waters: int) -> str:
    return f"{kib * 1024 / waters:.0f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, nargs=3, default=(28, 28, 28), help="sI cells along x, y, z")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds per measurement")
    parser.add_argument("--py-spy", action="store_true", help="split the call's samples by function (py-spy)")
    parser.add_argument("--folder", help="keep the frame files here and reuse them on the next run")
    parser.add_argument("--repeat", type=int, default=1,
                        help="analyze calls per case, each in a fresh interpreter; the fastest is shown")
    parser.add_argument("--only-calls", action="store_true", help="the analyze calls and stages only")
    parser.add_argument("--skip-default-cli", action="store_true",
                        help="skip zel-analyze with the default options")
    args = parser.parse_args()
    timeout = args.timeout
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        frames = Path(args.folder) if args.folder else folder
        frames.mkdir(parents=True, exist_ok=True)
        stem = f"sI_{'x'.join(map(str, args.reps))}"
        frame_path, gro, native = (frames / f"{stem}.{suffix}" for suffix in ("pickle", "gro", "bin"))
        started = time.perf_counter()
        if not (frame_path.exists() and gro.exists() and native.exists()):
            built = hf.build_frame("sI", tuple(args.reps), seed=1, guests="all")
            with open(frame_path, "wb") as handle:
                pickle.dump(built.frame, handle, protocol=pickle.HIGHEST_PROTOCOL)
            hf.write_gro(gro, built.frame, title=f"sI {'x'.join(map(str, args.reps))} with CH4 in every cage")
            _common.write_native_frame(native, built.frame, guests=False)
            del built
            gc.collect()
        cells = args.reps[0] * args.reps[1] * args.reps[2]
        waters = len(hf.unit_cell("sI").oxygens) * cells
        guests = expected = sum(hf.expected_cages_per_cell("sI").values()) * cells  # one CH4 per cage
        print(f"sI {'x'.join(map(str, args.reps))}: {waters:,} waters, {guests:,} CH4, {expected:,} cages "
              f"expected; .gro {gro.stat().st_size / 2**20:.0f} MiB; built in {time.perf_counter() - started:.0f} s;"
              f" {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}\n", flush=True)
        base = {"frame": str(frame_path), "gro": str(gro), "options": LIMITS}
        limits_text = json.dumps(LIMITS)

        timer_baseline = native_baseline(folder, timeout) or 0.0
        full = not args.only_calls
        read = run_step({**base, "step": "read"}, timeout) if full else None
        convert = run_step({**base, "step": "convert"}, timeout)
        result = run_step({**base, "step": "result"}, timeout) if full else None
        rows, breakdown, cli_rows, notes = [], [], [], []
        for threads in args.threads:
            calls = {api: min((run_step({**base, "step": "call", "api": api, "threads": threads}, timeout)
                               for _ in range(args.repeat)), key=lambda out: out["seconds"])
                     for api in ("_zel_cpp", "zelcore")}
            stages = run_native(native, threads, timeout, folder)
            for api, out in calls.items():
                if out["cages"] != expected or out["warnings"]:
                    notes.append(f"{api} at {threads} threads: {out['cages']} cages, warnings {out['warnings']}")
                rows.append([f"{api}.analyze", threads, f"{out['seconds']:.2f}", f"{out['cpu_seconds']:.2f}",
                             kib_text(out["peak_kib"]), per_water(out["peak_kib"], waters),
                             kib_text(out["result_rss_kib"]), f"{out['free_seconds']:.2f}"])
            call = calls["_zel_cpp"]
            if stages is not None:
                native_seconds = sum(stages[key] for key in ("graph", "rings", "cages", "f3f4"))
                rest = call["seconds"] - convert["seconds"] - native_seconds
                breakdown.append([threads, f"{convert['seconds']:.2f}", f"{stages['graph']:.2f}",
                                  f"{stages['rings']:.2f}", f"{stages['cage_prepare']:.2f}",
                                  f"{stages['cage_walk'] - stages['cage_prepare']:.2f}",
                                  f"{stages['cage_finalize']:.2f}", f"{stages['f3f4']:.2f}", f"{rest:.2f}",
                                  f"{call['seconds']:.2f}", f"{stages['cpu_seconds']:.2f}",
                                  kib_text(stages["maxrss_kib"] - timer_baseline),
                                  per_water(stages["maxrss_kib"] - timer_baseline, waters)])
            extra = ["--options", limits_text] + ([] if threads == 1 else ["--threads", str(threads)])
            runs = [("limits 2^31-1", extra)] if full else []
            if threads == 1 and not args.skip_default_cli:
                runs.append(("default options", []))
            for label, cli_args in runs:
                inside = run_step({**base, "step": "cli", "args": cli_args}, timeout)
                command = run_command(gro, cli_args, timeout, folder)
                if inside["exit"] != 0 or command["exit"] != 0:
                    notes.append(f"zel-analyze {label}: exit {inside['exit']}/{command['exit']}: "
                                 f"{command['stderr']}")
                cli_rows.append([label, threads, f"{inside['seconds']:.2f}", f"{inside['cpu_seconds']:.2f}",
                                 kib_text(inside["peak_kib"]), per_water(inside["peak_kib"], waters),
                                 f"{command['seconds']:.2f}", f"{command['cpu_seconds']:.2f}",
                                 kib_text(command["maxrss_kib"])])
                cli_baseline = inside["baseline_kib"]
                summary = inside["summary"]
            if args.py_spy and threads == args.threads[0]:
                spy = py_spy_split({**base, "step": "call", "api": "_zel_cpp", "threads": threads}, folder, timeout)
                if spy is not None:
                    notes.append(f"py-spy, {threads} thread(s): {json.dumps(spy)}")

    print("## the analyze call (cage limits 2^31-1)\n")
    print(table(["call", "threads", "wall s", "CPU s", "peak MiB", "peak B/water", "freed by del result MiB",
                 "del s"], rows))
    print(f"\nbaseline: VmRSS after importing numpy, _zel_cpp, zelcore and loading the frame dictionary "
          f"(about {kib_text(convert['baseline_kib'])} MiB)\n")
    print("## where the time goes (_zel_cpp.analyze; stages from the stage timer on the same waters, "
          "without guests)\n")
    print(table(["threads", "frame conversion s", "graph s", "rings s", "cage tables s", "cage walk s",
                 "cage finalise s", "F3/F4 s", "rest: occupancy + result conversion s", "call s",
                 "stage timer CPU s", "stage timer peak MiB", "its B/water"], breakdown))
    print(f"\nstage timer peak: its whole peak RSS less its peak on one sI cell ({kib_text(timer_baseline)} MiB); "
          "it includes the timer's frame record")
    print(f"\nframe conversion alone: {convert['seconds']:.2f} s wall, {convert['cpu_seconds']:.2f} s CPU, peak "
          f"{kib_text(convert['peak_kib'])} MiB above the baseline ({per_water(convert['peak_kib'], waters)} B/water)")
    if read is None or result is None:
        for note in notes:
            print(f"\nnote: {note}")
        return
    print(f"result Python objects (tracemalloc): {kib_text(result['traced_kib'])} MiB "
          f"({per_water(result['traced_kib'], waters)} B/water), {result['total_objects']:,} objects "
          f"(edges {result['objects']['edges']:,}, rings {result['objects']['rings']:,}, cages "
          f"{result['objects']['cages']:,}); {result['edges']:,} edges, {result['rings']:,} rings, "
          f"{result['cages']:,} cages\n")
    print("## zel-analyze FRAME.gro (one frame: reading, analysis, summary)\n")
    print(table(["options", "threads", "in-process wall s", "CPU s", "peak MiB", "peak B/water",
                 "command wall s", "command CPU s", "command peak RSS MiB (whole process)"], cli_rows))
    print(f"\nreading the .gro alone: {read['seconds']:.2f} s wall, {read['cpu_seconds']:.2f} s CPU, peak "
          f"{kib_text(read['peak_kib'])} MiB above the baseline ({per_water(read['peak_kib'], waters)} B/water); "
          f"baseline for zel-analyze: VmRSS after importing numpy, _zel_cpp, zelcore and zelcore.cli, no frame "
          f"(about {kib_text(cli_baseline)} MiB)")
    for note in notes:
        print(f"\nnote: {note}")
    print("\nsummary printed:\n" + "\n".join("    " + line for line in summary.splitlines()))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--worker":
        print(json.dumps(worker(json.loads(sys.argv[2]))))
    else:
        main()
