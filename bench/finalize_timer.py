"""Times the cage finalisation step by step (bench/finalize_timer.cpp).

Builds an sI crystal with a CH4 guest in every cage, writes it in the native
frame layout, compiles the timer against a built ``libzel_core.a`` (the
``dev`` preset by default) and prints its JSON line: seconds of the whole
``finish_cage_search`` and of each finalisation step alone, fastest of N runs.

    .venv/bin/python bench/finalize_timer.py                     # sI 14x14x14, 126,224 waters
    .venv/bin/python bench/finalize_timer.py --rep 8 8 8 --repeat 9 --mode auto
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from _common import PROJECT, hf, write_native_frame


def write_guests(path: Path, frame: dict) -> None:
    with open(path, "wb") as out:
        guests = frame.get("guests") or []
        np.array([len(guests)], dtype=np.int32).tofile(out)
        for guest in guests:
            atoms = list(guest.get("atoms") or [])
            center = guest.get("center_atom")
            np.array([guest.get("resid", 0), len(atoms), *atoms, -1 if center is None else center],
                     dtype=np.int32).tofile(out)


def build_timer(build: Path, target: Path) -> None:
    source = PROJECT / "bench" / "finalize_timer.cpp"
    command = ["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-fno-omit-frame-pointer",
               f"-I{PROJECT / 'src'}", f"-I{PROJECT / 'bench'}", str(source), str(build / "libzel_core.a"),
               "-lpthread", "-o", str(target)]
    subprocess.run(command, check=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rep", type=int, nargs=3, default=(14, 14, 14))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--mode", default="polyhedron")
    parser.add_argument("--build", type=Path, default=PROJECT / "build" / "dev",
                        help="build folder holding libzel_core.a")
    parser.add_argument("--keep", type=Path,
                        help="folder that keeps the frame files and the timer, reused when present, "
                             "so that two builds can be timed on the same files")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        if not (folder / "frame.bin").exists():
            frame = hf.build_frame("sI", tuple(args.rep), seed=1, jitter=0.003, guests="all").frame
            write_native_frame(folder / "frame.bin", frame)
            write_guests(folder / "guests.bin", frame)
        if not (folder / "finalize_timer").exists():
            build_timer(args.build, folder / "finalize_timer")
        done = subprocess.run([str(folder / "finalize_timer"), str(folder / "frame.bin"), str(folder / "guests.bin"),
                               "--repeat", str(args.repeat), "--mode", args.mode],
                              capture_output=True, text=True, check=True)
    sys.stdout.write(done.stdout)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
