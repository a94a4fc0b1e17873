"""Checkpoints of a run, so that a run cut short (SIGTERM, SIGKILL, a batch
scheduler's time limit) can continue from its outputs with ``--resume``.

A checkpoint is one file beside the run's first output, replaced atomically:
the frames taken so far and the last of them, the byte length of every file
written frame by frame at that frame, and the pickled state of everything
that carries over from frame to frame (the tracker, lifetimes, profile,
figures' series, totals). It is written only between frames, after every
per-frame file is flushed, so the lengths always end on whole records. A
resumed run cuts those files back to their lengths (dropping the frames
written after the checkpoint and whatever the cut run added at its end),
restores the states and goes on with the next frame; its outputs are then
those of a run that was never cut. The checkpoint is removed when the run
ends cleanly.

`run_key` fingerprints what the outputs depend on (the input files, their
sizes and times, and every option that changes an output): a checkpoint of
other options or other input is refused, naming what differs.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import pickle
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .files import OutputError, replacing

# Bumped when the layout of the saved states changes: an older checkpoint is then refused.
FORMAT = 2  # 2: tracking holds cages by their faces, lifetimes and fronts carry state
SUFFIX = ".zel-resume"


@dataclass
class Checkpoint:
    """Where a run was, and what it carried, after its last whole frame."""

    key: str                    # run_key of the run that wrote it
    settings: dict[str, Any]    # the options and inputs behind the key, to say what differs
    frames: int                 # frames taken (their position among the frames picked)
    last_frame: int | None      # index in the file of the last frame taken
    lengths: dict[str, int]     # per-frame file -> bytes at that frame
    state: dict[str, Any] = field(default_factory=dict)  # picklable states of the outputs
    format: int = FORMAT


def checkpoint_path(first_output: str, *, folder_output: bool = False) -> Path:
    """The checkpoint of a run whose first output is `first_output`: a hidden file beside it (inside
    it, for a folder of figures)."""
    target = Path(first_output)
    if folder_output:
        return target / SUFFIX
    return target.with_name(f".{target.name}{SUFFIX}")


def file_identity(path: str | None) -> list[Any] | None:
    """What tells a file from another or from its earlier self: real path, size, modification time."""
    if path is None:
        return None
    stat = os.stat(path)
    return [os.path.realpath(path), stat.st_size, stat.st_mtime_ns]


def run_key(settings: dict[str, Any]) -> str:
    text = json.dumps(settings, sort_keys=True, default=str)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def differences(old: dict[str, Any], new: dict[str, Any]) -> list[str]:
    """The settings that differ, as "name: old -> new"."""
    names = sorted(set(old) | set(new))
    return [f"{name}: {old.get(name)!r} -> {new.get(name)!r}" for name in names if old.get(name) != new.get(name)]


def write_checkpoint(path: Path, checkpoint: Checkpoint) -> None:
    with replacing(path) as temporary, open(temporary, "wb") as handle:
        pickle.dump(checkpoint, handle, protocol=pickle.HIGHEST_PROTOCOL)


def read_checkpoint(path: Path) -> Checkpoint | None:
    """The checkpoint at `path`; None where there is none. A file that is not one is refused."""
    try:
        with open(path, "rb") as handle:
            checkpoint = pickle.load(handle)
    except FileNotFoundError:
        return None
    except (OSError, pickle.UnpicklingError, EOFError, AttributeError, ImportError) as error:
        raise OutputError(f"--resume: {path} is not a readable checkpoint ({error}); remove it to start afresh") \
            from None
    if not isinstance(checkpoint, Checkpoint) or checkpoint.format != FORMAT:
        raise OutputError(f"--resume: {path} was written by another version of zel-analyze; remove it to start "
                          "afresh")
    return checkpoint


def remove_checkpoint(path: Path) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


class Schedule:
    """When the next checkpoint is due: every `seconds` of wall time (0: after every frame), and
    always when asked to `force` one (the run is stopping)."""

    def __init__(self, seconds: float):
        self.seconds = seconds
        self.last = time.monotonic()

    def due(self) -> bool:
        now = time.monotonic()
        if now - self.last >= self.seconds:
            self.last = now
            return True
        return False
