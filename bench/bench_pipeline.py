"""zel-analyze against what it is made of: the native call alone, the reading alone, and the command,
of two checkouts side by side (`--old` another worktree, e.g. one of main before a change).

Trajectories (written once into --data, not kept in git):

- slab: an sI hydrate layer (3 x 3 x 1 cells) beside liquid water (the real SPC/E liquid that
  tests/support/interface_frames.py stacks), .xtc with a .gro topology, 741 waters, 1,000 frames
  (the liquid's 11 frames repeat, the hydrate vibrates), with cages;
- crystal: a vibrating sI crystal of 6 x 6 x 12 cells, 19,872 waters and 3,456 CH4, .xtc with a .gro
  topology, 1 and 4 threads;
- mw: the mW-M run that melts at 320 K (tests/data/md) as a LAMMPS text dump, a one-site CHILL+-only run
  (`--labels chillplus --options '{"cage_enabled": false}'`).

Per case: frames/s of the command (from its closing line, so without the interpreter's start and the
topology), of the native call alone on frames read beforehand (the call the checkout's command makes:
`zelcore._native.analyze` where it exists, else `_zel_cpp.analyze`; plus CHILL+ for the mW run) and
of the reading alone (zelcore's reader, every frame); per-frame times and the ratios the targets
name. Every measurement runs in a fresh interpreter of the checkout it belongs to; the fastest of
`--repeat` is kept against neighbours on the machine.

    .venv/bin/python bench/bench_pipeline.py --old /work/wt-pipeline-base
    .venv/bin/python bench/bench_pipeline.py --cases slab --repeat 3
    .venv/bin/python bench/bench_pipeline.py --profile slab     # cProfile of the command, top 25
"""

from __future__ import annotations

import argparse
import json
import re
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

PROJECT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(PROJECT / "tests"))

CLOSING = re.compile(r"^(\d+) frames? in ([0-9.]+) s", re.MULTILINE)
MD = PROJECT / "tests" / "data" / "md"


def _write_xtc(topology: Path, xtc: Path, frames: list[dict], box: np.ndarray, dt: float) -> None:
    import MDAnalysis
    from MDAnalysis.coordinates.memory import MemoryReader

    from support import interface_frames as itf

    itf.write_gro_frames(topology, frames[:1], ["t= 0.0"])
    coordinates = np.stack([frame["positions"] for frame in frames]).astype(np.float32) * 10.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        universe = MDAnalysis.Universe(str(topology))
        universe.load_new(coordinates, format=MemoryReader, dt=dt, dimensions=[*(box * 10.0), 90.0, 90.0, 90.0])
        with MDAnalysis.Writer(str(xtc), universe.atoms.n_atoms) as writer:
            for _ in universe.trajectory:
                writer.write(universe.atoms)


def make_slab(folder: Path, frames: int) -> tuple[Path, Path]:
    from support import interface_frames as itf

    topology, xtc = folder / f"slab_{frames}.gro", folder / f"slab_{frames}.xtc"
    if not xtc.exists():
        built = itf.slab_trajectory((("hydrate", 1), ("liquid", 1.0)), frames=itf.LIQUID_FRAMES, amplitude=0.008,
                                    seed=3)
        _write_xtc(topology, xtc, [built.frames[k % len(built.frames)] for k in range(frames)], built.box, 1.0)
    return topology, xtc


def make_crystal(folder: Path, frames: int) -> tuple[Path, Path]:
    from support import interface_frames as itf

    topology, xtc = folder / f"crystal_{frames}.gro", folder / f"crystal_{frames}.xtc"
    if not xtc.exists():
        built = itf.vibrating_crystal("sI", (6, 6, 12), np.full(frames, 0.01), dt_ps=2.0, seed=5)
        _write_xtc(topology, xtc, built.frames, built.box, 2.0)
    return topology, xtc


def make_mw_dump(folder: Path) -> Path:
    """The 320 K mW-M run as a LAMMPS text dump (id type x y z, Angstrom), as LAMMPS writes it."""
    import MDAnalysis

    dump = folder / "mw_melt_320K.lammpstrj"
    if dump.exists():
        return dump
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        universe = MDAnalysis.Universe(str(MD / "mw.data"), str(MD / "mw_melt_320K.xtc"), format="XTC",
                                       atom_style="id type x y z")
    lines = []
    types = universe.atoms.types
    for ts in universe.trajectory:
        box = ts.dimensions[:3]
        lines += ["ITEM: TIMESTEP", str(int(round(ts.time / 0.01))), "ITEM: NUMBER OF ATOMS", str(len(types)),
                  "ITEM: BOX BOUNDS pp pp pp", *(f"0 {length:.6f}" for length in box), "ITEM: ATOMS id type x y z"]
        lines += [f"{k + 1} {types[k]} {x:.4f} {y:.4f} {z:.4f}" for k, (x, y, z) in enumerate(universe.atoms.positions)]
    dump.write_text("\n".join(lines) + "\n", encoding="ascii")
    return dump


def cases(folder: Path, slab_frames: int, crystal_frames: int) -> dict[str, dict]:
    slab_top, slab_xtc = make_slab(folder, slab_frames)
    crystal_top, crystal_xtc = make_crystal(folder, crystal_frames)
    dump = make_mw_dump(folder)
    mw = [str(dump), "--topology", str(MD / "mw.data"), "--water", "type 1", "--guests", "type 2"]
    return {
        "slab": {"argv": [str(slab_xtc), "--topology", str(slab_top)], "threads": [1], "chillplus": False},
        "crystal": {"argv": [str(crystal_xtc), "--topology", str(crystal_top)], "threads": [1, 4],
                    "chillplus": False},
        "mw": {"argv": [*mw, "--labels", "chillplus", "--options", json.dumps({"cage_enabled": False})],
               "threads": [1], "chillplus": True},
    }


def _python(checkout: Path) -> str:
    return str(checkout / ".venv" / "bin" / "python")


def command_rate(checkout: Path, argv: list[str], threads: int, outputs: Path) -> float:
    """Frames per second of the command's frame loop (its closing line), with a --table written."""
    table = outputs / f"table_{threads}.csv"
    run = subprocess.run([_python(checkout), "-m", "zelcore", "analyze", *argv, "--threads", str(threads),
                          "--table", str(table)], capture_output=True, text=True, check=False, cwd=checkout)
    found = CLOSING.search(run.stderr)
    if run.returncode != 0 or found is None:
        raise RuntimeError(f"{checkout}: zel-analyze failed ({run.returncode}): {run.stderr[-1500:]}")
    return int(found.group(1)) / float(found.group(2))


PARTS = r"""
import json, sys, time, warnings
import numpy as np
import _zel_cpp
from zelcore.readers.trajectory import open_frames
argv, chillplus = json.loads(sys.argv[1]), json.loads(sys.argv[2])
path, rest = argv[0], argv[1:]
keys = {"--topology": "topology", "--water": "water_atoms", "--guests": "guest_atoms"}
given = {keys[rest[k]]: rest[k + 1] for k in range(0, len(rest) - 1) if rest[k] in keys}
topology = given.pop("topology", None)
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    source = open_frames(path, topology, **given)
    start = time.perf_counter()
    frames = [item.frame for item in source.frames(slice(None))]
    read = time.perf_counter() - start
options = {"cage_search": "complete", "threads": 1}
try:  # the call the checkout's command makes: the arrays where it has them, else the dict
    from zelcore._native import analyze
except ImportError:
    analyze = _zel_cpp.analyze
if chillplus:
    options["cage_enabled"] = False
    from zelcore import chillplus as chill
start = time.perf_counter()
for frame in frames:
    result = analyze(frame, options)
    if chillplus:
        chill(frame)
native = time.perf_counter() - start
print(json.dumps({"frames": len(frames), "read": read, "native": native}))
"""


def parts(checkout: Path, argv: list[str], chillplus: bool) -> dict:
    run = subprocess.run([_python(checkout), "-c", PARTS, json.dumps(argv), json.dumps(chillplus)],
                         capture_output=True, text=True, check=False, cwd=checkout)
    if run.returncode != 0:
        raise RuntimeError(f"{checkout}: parts failed: {run.stderr[-1500:]}")
    return json.loads(run.stdout.strip().splitlines()[-1])


def profile(checkout: Path, argv: list[str], threads: int) -> str:
    code = ("import cProfile, pstats, sys, io; from zelcore.cli import main; argv = sys.argv[1:]; "
            "p = cProfile.Profile(); p.enable(); main(argv); p.disable(); s = io.StringIO(); "
            "pstats.Stats(p, stream=s).sort_stats('tottime').print_stats(25); print(s.getvalue())")
    with tempfile.TemporaryDirectory() as folder:
        run = subprocess.run([_python(checkout), "-c", code, "analyze", *argv, "--threads", str(threads),
                              "--table", str(Path(folder) / "t.csv")], capture_output=True, text=True,
                             check=False, cwd=checkout)
    return run.stdout[-6000:] + run.stderr[-500:]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--old", type=Path, help="another checkout (with its .venv) to measure beside this one")
    parser.add_argument("--data", type=Path, default=Path(tempfile.gettempdir()) / "zel-bench-pipeline")
    parser.add_argument("--cases", nargs="+", default=["slab", "crystal", "mw"])
    parser.add_argument("--slab-frames", type=int, default=1000)
    parser.add_argument("--crystal-frames", type=int, default=40)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--profile", metavar="CASE", help="print a cProfile of the command on CASE and stop")
    args = parser.parse_args()
    args.data.mkdir(parents=True, exist_ok=True)
    known = cases(args.data, args.slab_frames, args.crystal_frames)
    checkouts = {"new": PROJECT, **({"old": args.old} if args.old else {})}
    if args.profile:
        for name, checkout in checkouts.items():
            print(f"== {name} ({checkout})\n{profile(checkout, known[args.profile]['argv'], 1)}")
        return
    print(f"load before: {open('/proc/loadavg').read().split()[:3]}")
    for case in args.cases:
        spec = known[case]
        measured: dict[str, list[dict]] = {name: [] for name in checkouts}
        rates: dict[str, dict[int, float]] = {name: {} for name in checkouts}
        # the checkouts take turns within each repeat, so that a busier minute of the machine costs both
        for _ in range(args.repeat):
            for name, checkout in checkouts.items():
                measured[name].append(parts(checkout, spec["argv"], spec["chillplus"]))
                with tempfile.TemporaryDirectory() as folder:
                    for threads in spec["threads"]:
                        rate = command_rate(checkout, spec["argv"], threads, Path(folder))
                        rates[name][threads] = max(rates[name].get(threads, 0.0), rate)
        for name in checkouts:
            frames = measured[name][0]["frames"]
            read = min(m["read"] for m in measured[name]) / frames
            native = min(m["native"] for m in measured[name]) / frames
            line = (f"{case:8} {name}: {frames} frames; read {1e3 * read:.2f} ms/frame ({1 / read:.0f}/s), "
                    f"native {1e3 * native:.2f} ms/frame ({1 / native:.0f}/s)")
            for threads, rate in rates[name].items():
                line += (f"; command {threads} thread(s) {rate:.1f} frames/s = {1e3 / rate:.2f} ms/frame, "
                         f"{(1 / rate) / native:.2f} x native, {(1 / rate) / (read + native):.2f} x read + native")
            if len(rates[name]) > 1:
                few, many = min(rates[name]), max(rates[name])
                line += f"; {rates[name][many] / rates[name][few]:.2f} x faster on {many} threads"
            print(line, flush=True)
    print(f"load after: {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    main()
