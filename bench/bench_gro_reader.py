"""The .gro reader on one frame of about 10^6 waters, another checkout's (the old) beside this one's
(the new) in one run: the reader alone, the frame dictionary and the array frame made from a Frame,
and zel-analyze end to end.

    .venv/bin/python bench/bench_gro_reader.py --base ../base          # sI 28x28x28: 1,009,792 waters
    .venv/bin/python bench/bench_gro_reader.py --base ../base --reps 12 12 12 --profile

`--base` is a checkout with its own .venv (bash scripts/setup.sh there), for
example a worktree of the commit to compare with (git worktree add --detach
../base main); without it only this checkout is measured. The frame is an
sI methane hydrate with a CH4 at the centre of every cage, written once as
a .gro file into --folder (default: a temporary folder; give one to keep the
file for the next run: building and writing 10^6 waters takes about 20 s).

Every measurement runs in a fresh interpreter of the checkout measured, with
one BLAS thread. Peak memory is the peak resident set during the step above
the resident set just before it (see bench_large_frame.Peak); the command's
is the whole process's (wait4). Steps:

  read       the reader alone: zelcore.read_gro (old: it builds the frame
             dictionary), Frame.from_gro (new: the arrays)
  read_gro   new: zelcore.read_gro, the reader and the frame dictionary
  to_dict    new: the frame dictionary of a Frame read before
  native     new: the array frame of a Frame read before
  command    python -m zelcore analyze FRAME.gro with the default options,
             as a user runs it (interpreter start and exit included)

Both readers' frame dictionaries are fingerprinted (tests/support/
frame_fingerprints.py): the line "same frame" says whether they are the
same to the last bit. With --profile the reader runs once more under
cProfile in each checkout, and the functions it spends most time in are
listed.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import PROJECT, hf, table  # noqa: E402
from bench_large_frame import QUIET_BLAS, Peak, _child  # noqa: E402


def worker(job: dict) -> dict:
    import numpy  # noqa: F401 - part of the baseline

    import zelcore
    from support.frame_fingerprints import fingerprint

    gro, step = job["gro"], job["step"]
    arrays = hasattr(zelcore, "Frame")
    if step == "profile":
        import cProfile
        import pstats

        profile = cProfile.Profile()
        profile.enable()
        zelcore.Frame.from_gro(gro) if arrays else zelcore.read_gro(gro)
        profile.disable()
        stats = pstats.Stats(profile)
        entries = stats.stats.items()  # (file, line, function): (calls, primitive calls, own s, cumulative s, ...)
        rows = sorted(entries, key=lambda item: -item[1][2])[:job.get("top", 10)]
        total = sum(value[2] for value in stats.stats.values())
        return {"total": total, "rows": [[f"{Path(key[0]).name}:{key[1]}({key[2]})", value[2], value[3]]
                                         for key, value in rows]}
    if step == "read":
        with Peak() as peak:
            frame = zelcore.Frame.from_gro(gro) if arrays else zelcore.read_gro(gro)
        dictionary = frame.to_dict() if arrays else frame
        return {**peak.figures(), "sha256": fingerprint(dictionary), "waters": len(dictionary["waters"])}
    if step == "read_gro":
        with Peak() as peak:
            zelcore.read_gro(gro)
        return peak.figures()
    frame = zelcore.Frame.from_gro(gro)
    with Peak() as peak:
        made = frame.to_dict() if step == "to_dict" else frame.native()
    del made
    return peak.figures()


def run_step(python: str, job: dict, timeout: float) -> dict:
    env = {**os.environ, **QUIET_BLAS, "PYTHONPATH": str(PROJECT / "tests")}
    done = subprocess.run([python, __file__, "--worker", json.dumps(job)], capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=PROJECT)
    if done.returncode != 0:
        raise RuntimeError(f"{job['step']} with {python} failed: {done.stderr.strip()[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_command(python: str, gro: Path, timeout: float, folder: Path) -> dict:
    # No PYTHONPATH: each checkout's interpreter imports its own installed zelcore.
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"} | QUIET_BLAS
    return _child([python, "-m", "zelcore", "analyze", str(gro)], timeout, folder, env)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, nargs=3, default=(28, 28, 28), help="sI cells along x, y, z")
    parser.add_argument("--base", help="the checkout to compare with (with its .venv)")
    parser.add_argument("--folder", help="keep the .gro file here and reuse it")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each step; the fastest is shown")
    parser.add_argument("--profile", action="store_true", help="where each reader spends its time (cProfile)")
    parser.add_argument("--timeout", type=float, default=900.0)
    args = parser.parse_args()
    trees = {"new": sys.executable}
    if args.base:
        trees = {"old": str(Path(args.base).resolve() / ".venv" / "bin" / "python"), **trees}
    with tempfile.TemporaryDirectory() as name:
        folder = Path(args.folder) if args.folder else Path(name)
        folder.mkdir(parents=True, exist_ok=True)
        stem = "x".join(map(str, args.reps))
        gro = folder / f"sI_{stem}.gro"
        if not gro.exists():
            started = time.perf_counter()
            built = hf.build_frame("sI", tuple(args.reps), seed=1, guests="all")
            hf.write_gro(gro, built.frame, title=f"sI {stem} with CH4 in every cage")
            print(f"built and written in {time.perf_counter() - started:.0f} s")
            del built
        waters = len(hf.unit_cell("sI").oxygens) * args.reps[0] * args.reps[1] * args.reps[2]
        print(f"sI {stem}: {waters:,} waters; {gro} {gro.stat().st_size / 2**20:.0f} MiB; {os.cpu_count()} cores, "
              f"load average {os.getloadavg()[0]:.2f}\n", flush=True)
        base = {"gro": str(gro)}

        def fastest(python: str, step: str) -> dict:
            runs = [run_step(python, {**base, "step": step}, args.timeout) for _ in range(args.repeat)]
            return min(runs, key=lambda out: out["seconds"])

        rows, fingerprints, profiles = [], {}, {}
        for tree, python in trees.items():
            steps = ["read"] + (["read_gro", "to_dict", "native"] if tree == "new" else [])
            for step in steps:
                out = fastest(python, step)
                if step == "read":
                    fingerprints[tree] = out["sha256"]
                rows.append([tree, step, f"{out['seconds']:.2f}", f"{out['cpu_seconds']:.2f}",
                             f"{out['peak_kib'] / 1024:.0f}", f"{out['peak_kib'] * 1024 / waters:.0f}"])
            commands = [run_command(python, gro, args.timeout, folder) for _ in range(args.repeat)]
            command = min(commands, key=lambda out: out["seconds"])
            if command["exit"] != 0:
                raise SystemExit(f"zel-analyze ({tree}) failed: {command['stderr']}")
            rows.append([tree, "command", f"{command['seconds']:.2f}", f"{command['cpu_seconds']:.2f}",
                         f"{command['maxrss_kib'] / 1024:.0f}", f"{command['maxrss_kib'] * 1024 / waters:.0f}"])
            if args.profile:
                profiles[tree] = run_step(python, {**base, "step": "profile"}, args.timeout)

    print(table(["checkout", "step", "wall s", "CPU s", "peak MiB", "peak B/water"], rows))
    if len(fingerprints) == 2:
        print(f"\nsame frame: {'yes' if fingerprints['old'] == fingerprints['new'] else 'NO'} "
              f"(fingerprints {fingerprints['old'][:12]}, {fingerprints['new'][:12]})")
    for tree, profile in profiles.items():
        print(f"\n## {tree} reader under cProfile: {profile['total']:.2f} s in functions; the most by own time\n")
        print(table(["function", "cumulative s", "own s"],
                    [[label, f"{cumulative:.3f}", f"{own:.3f}"] for label, own, cumulative in
                     ((row[0], row[1], row[2]) for row in profile["rows"])]))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--worker":
        print(json.dumps(worker(json.loads(sys.argv[2]))))
    else:
        main()
