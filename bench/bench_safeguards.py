"""What the safeguards of zel-analyze's outputs cost per frame, side by side in one run.

- the decoding check of .xtc frames (a forked child decodes every frame first, so that a damaged
  frame cannot end the process): frames read per second through zelcore's reader with and without
  it (ZEL_DECODE_CHECK=0), on an .xtc of 736 TIP4P/Ice waters (the first 736 waters of
  tests/data/md/tip4pice_300K.xtc, its 51 frames repeated to FRAMES) and on the MD runs as stored;
- the whole command on that file with and without the check (1 thread, cages searched);
- a checkpoint of the run's state (pickled and replaced atomically) after 1,000 frames with
  tracking and lifetimes, and the per-frame cost of holding the stopping signals around each frame's
  outputs.

    .venv/bin/python bench/bench_safeguards.py [--frames 2000]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[1]
MD = PROJECT / "tests" / "data" / "md"
WATERS = 736


def write_small_xtc(folder: Path, frames: int) -> tuple[Path, Path]:
    """The first WATERS waters of the TIP4P/Ice run (4 sites each), its frames repeated."""
    import MDAnalysis

    universe = MDAnalysis.Universe(str(MD / "tip4pice_300K.tpr"), str(MD / "tip4pice_300K.xtc"))
    waters = universe.select_atoms(f"resname SOL and resid 1:{WATERS}")
    assert len(waters.residues) == WATERS, len(waters.residues)
    topology = folder / "water736.gro"
    waters.write(str(topology))
    trajectory = folder / "water736.xtc"
    with MDAnalysis.Writer(str(trajectory), waters.n_atoms) as writer:
        written = 0
        while written < frames:
            for _ in universe.trajectory:
                writer.write(waters)
                written += 1
                if written == frames:
                    break
    return trajectory, topology


def reading_rate(trajectory: Path, topology: Path | None, checked: bool, **selection) -> float:
    """Frames per second through open_frames, in a fresh interpreter."""
    env = {**os.environ, "ZEL_DECODE_CHECK": "1" if checked else "0"}
    code = f"""
import time
from zelcore.readers.trajectory import open_frames
source = open_frames({str(trajectory)!r}, {None if topology is None else str(topology)!r}, **{selection!r})
started = time.perf_counter()
count = sum(1 for _ in source.frames(slice(None)))
print(count / (time.perf_counter() - started))
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return float(result.stdout.split()[-1])


def command_rate(trajectory: Path, topology: Path, checked: bool, *extra: str) -> float:
    env = {**os.environ, "ZEL_DECODE_CHECK": "1" if checked else "0"}
    started = time.perf_counter()
    result = subprocess.run([sys.executable, "-m", "zelcore", "analyze", str(trajectory), "--topology",
                             str(topology), *extra], capture_output=True, text=True, env=env, check=True)
    elapsed = time.perf_counter() - started
    frames = int(result.stderr.split(" frames in ")[0].split()[-1])
    return frames / elapsed


def checkpoint_cost(trajectory: Path, topology: Path, folder: Path) -> tuple[float, int, float]:
    """(seconds per checkpoint, checkpoint bytes, microseconds of holding the signals per frame) after a run of
    the whole file with tracking and lifetimes."""
    from zelcore.cli import run as cli

    out = folder / "checkpointed"
    out.mkdir(exist_ok=True)
    args = cli._parser().parse_args([str(trajectory), "--topology", str(topology), "--table", str(out / "t.csv"),
                                     "--lifetimes", str(out / "l.csv"), "--tracks", str(out / "tr.csv")])
    command = cli._Run(args)
    command.finish = lambda: None  # keep the state for the measurement
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet), contextlib.redirect_stderr(quiet):
        command.execute()
    repeats = 20
    started = time.perf_counter()
    for _ in range(repeats):
        command.save_checkpoint()
    seconds = (time.perf_counter() - started) / repeats
    assert command._checkpoint is not None
    size = command._checkpoint.stat().st_size
    holds = 100_000
    stopper = cli._Stopper()
    with cli._stop_signals(stopper):
        started = time.perf_counter()
        for _ in range(holds):
            with stopper:
                pass
        held = (time.perf_counter() - started) / holds * 1e6
    return seconds, size, held


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=2000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        small, small_top = write_small_xtc(folder, args.frames)
        cases = [(f"{WATERS} waters, {args.frames} frames", small, small_top, {}),
                 ("tip4pice_300K (2907 waters, 51 frames)", MD / "tip4pice_300K.xtc", MD / "tip4pice_300K.tpr", {}),
                 ("mw_melt_320K (2955 waters, 61 frames)", MD / "mw_melt_320K.xtc", MD / "mw.data",
                  {"water_atoms": "type 1", "guest_atoms": "type 2"})]
        print("| file | read, frames/s, no check | with the check | check per frame (us) |")
        print("| --- | ---: | ---: | ---: |")
        for label, trajectory, topology, selection in cases:
            off = max(reading_rate(trajectory, topology, False, **selection) for _ in range(3))
            on = max(reading_rate(trajectory, topology, True, **selection) for _ in range(3))
            print(f"| {label} | {off:.0f} | {on:.0f} | {(1 / on - 1 / off) * 1e6:.1f} |")
        off = max(command_rate(small, small_top, False) for _ in range(2))
        on = max(command_rate(small, small_top, True) for _ in range(2))
        print(f"\nzel-analyze on the {WATERS}-water file (1 thread, cages searched): {off:.0f} frames/s without "
              f"the check, {on:.0f} with it ({(1 / on - 1 / off) * 1e6:.1f} us per frame)")
        seconds, size, mask = checkpoint_cost(small, small_top, folder)
        print(f"checkpoint after {args.frames} frames with tracking and lifetimes: {seconds * 1e3:.1f} ms, "
              f"{size / 1e3:.0f} kB; holding the stopping signals around a frame's outputs: {mask:.2f} us")


if __name__ == "__main__":
    main()
