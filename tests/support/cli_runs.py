"""Trajectories for runs of `zel-analyze` as a separate process: hydrate frames
that analyse in a blink, and a dense frame that keeps the cage search busy for
minutes, so that a test can stop, kill or race a run while it works.

The dense frame is a random cluster of 120 waters in a cube of 1 nm with
random hydrogen directions: tens of thousands of rings, and a bounded cage
search ("cage_search": "bounded") that runs to its state limits; the complete
search ends it in milliseconds. It is never analysed to its end by a test.
"""

from __future__ import annotations

import contextlib
import json
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest

from .hydrate_frames import build_frame, write_gro

ROOT = Path(__file__).resolve().parents[2]
OH_NM = 0.0957


def gro_text(frame: dict, title: str) -> str:
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "frame.gro"
        write_gro(path, frame, title=title)
        return path.read_text()


def hydrate_frame(k: int) -> dict:
    """Frame k of a slowly heated sI methane hydrate (2x2x2 cells): the same atoms every frame."""
    return build_frame("sI", (2, 2, 2), seed=0, jitter=0.002 * k, guests="all").frame


def dense_frame(seed: int = 7) -> dict:
    rng = np.random.default_rng(seed)
    oxygens = rng.uniform(2.0, 3.0, size=(120, 3))
    directions = rng.normal(size=(120, 2, 3))
    directions /= np.linalg.norm(directions, axis=2, keepdims=True)
    hydrogens = oxygens[:, None, :] + OH_NM * directions
    positions = np.concatenate([oxygens[:, None, :], hydrogens], axis=1).reshape(-1, 3)
    waters = [{"oxygen": 3 * w, "hydrogens": [3 * w + 1, 3 * w + 2]} for w in range(120)]
    return {"positions": positions, "waters": waters, "box": [5.0, 5.0, 5.0]}


def write_series(path: Path, fast_before: int, *, slow: bool = True, fast_after: int = 1) -> Path:
    """`fast_before` hydrate frames, the dense frame (if `slow`), then `fast_after` hydrate frames;
    frame k is titled with t = 2k ps."""
    frames = [hydrate_frame(k) for k in range(fast_before)]
    if slow:
        frames.append(dense_frame())
    frames += [hydrate_frame(fast_before + k) for k in range(fast_after)]
    path.write_text("".join(gro_text(frame, f"series t= {2.0 * k:.5f}") for k, frame in enumerate(frames)))
    return path


def start_cli(*args, env: dict | None = None) -> subprocess.Popen:
    """`zel-analyze ARGS` as its own process (own process group: signals reach it alone)."""
    return subprocess.Popen([sys.executable, "-m", "zelcore", "analyze", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT,
                            env=env or dict(os.environ), start_new_session=True)


def json_lines(path: Path) -> list[dict]:
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


def wait_for_lines(path: Path, count: int, process: subprocess.Popen, timeout: float = 120) -> None:
    """Wait until `path` holds `count` lines (the run is then inside the frame after them)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and len(path.read_text().splitlines()) >= count:
            time.sleep(0.5)  # well into the next frame
            return
        if process.poll() is not None:
            raise AssertionError(f"the run ended early: {process.communicate()}")
        time.sleep(0.05)
    process.kill()
    raise AssertionError(f"{path} did not reach {count} lines")


@contextlib.contextmanager
def read_only(folder: Path) -> Iterator[Path]:
    """A new folder nothing can be written in, also for root: a read-only tmpfs where it can be
    mounted, a folder without write permission for other users."""
    folder.mkdir()
    if os.geteuid() != 0:
        folder.chmod(0o555)
        try:
            yield folder
        finally:
            folder.chmod(0o755)
        return
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", str(folder)],
                             capture_output=True).returncode == 0
    if not mounted:
        pytest.skip("cannot make a read-only folder here (root without mount)")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], capture_output=True)
