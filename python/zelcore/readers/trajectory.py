"""Frames of a file, whatever its format: .gro (plain or compressed) through
the built-in reader, everything else through MDAnalysis.

`open_frames` checks what can be checked before any frame is read (the file
exists; a coordinate-only trajectory comes with a topology), and the source
then yields `TrajectoryFrame`s: the frame's index in the file, its time and
the frame dictionary.
"""

from __future__ import annotations

import gc
import os
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any

from .gro import _OPENERS, is_gro, iter_gro_frames
from .mda import iter_timed_frames

# Formats that store coordinates only: residue and atom names come from a topology.
COORDINATE_ONLY = (".xtc", ".trr", ".dcd", ".nc", ".ncdf", ".mdcrd", ".crd", ".trj", ".lammpstrj", ".tng")


@dataclass(frozen=True)
class TrajectoryFrame:
    index: int  # position of the frame in the file, counting from 0
    time: float | None  # ps: the .gro title's "t=", or the trajectory's time
    frame: dict[str, Any]


class GroFrames:
    """The frames of a .gro file (also .gro.gz, .gro.bz2, .gro.xz)."""

    def __init__(self, path: str, selection: dict[str, Any]):
        self.path = path
        self.selection = selection

    def frames(self, selected: slice) -> Iterator[TrajectoryFrame]:
        start, stop, step = selected.start or 0, selected.stop, selected.step or 1
        if start < 0 or (stop is not None and stop < 0):
            raise ValueError("negative frame numbers need a trajectory reader: use MDAnalysis formats")
        items = iter_gro_frames(self.path, **self.selection)
        for number, item in enumerate(items):
            if stop is not None and number >= stop:
                return
            if number >= start and (number - start) % step == 0:
                yield TrajectoryFrame(number, item.time, item.frame)

    def count(self) -> int:
        """Frames in the file, from its lines: every frame has the atom count
        of the first, plus a title, a count and a box line."""
        opener: Any = open
        for suffix, compressed in _OPENERS.items():
            if self.path.lower().endswith(suffix):
                opener = compressed
        lines = 0
        with opener(self.path, "rb") as handle:
            handle.readline()
            atoms = int(handle.readline().strip() or 0)
            lines = 2 + sum(chunk.count(b"\n") for chunk in iter(lambda: handle.read(1 << 20), b""))
        return lines // (atoms + 3)


class UniverseFrames:
    """The frames of any format MDAnalysis reads."""

    def __init__(self, path: str, topology: str | None, selection: dict[str, Any]):
        try:
            import MDAnalysis
        except ImportError:
            raise ValueError(
                f"reading {path!r} needs MDAnalysis (pip install MDAnalysis); .gro files are read without it"
            ) from None
        self.path = path
        self.selection = selection
        with _quiet_unraisable():
            try:
                self.universe = MDAnalysis.Universe(*([topology] if topology else []), path)
                return
            except Exception as error:  # MDAnalysis raises many kinds; the message is what counts
                message = f"{path}: {error}"
            # Out of the handler the traceback is gone, and with it the half-open reader.
            gc.collect()
        raise ValueError(message)

    def frames(self, selected: slice) -> Iterator[TrajectoryFrame]:
        for number, time, frame in iter_timed_frames(self.universe, selected.start, selected.stop, selected.step,
                                                     **self.selection):
            yield TrajectoryFrame(number, time, frame)

    def count(self) -> int:
        return len(self.universe.trajectory)


FrameSource = GroFrames | UniverseFrames


def open_frames(path: str, topology: str | None = None, *, water_resnames: Iterable[str] | None = None,
                guest_resnames: Iterable[str] | None = None) -> FrameSource:
    """The frames of `path`, read with `topology` when given.

    A missing file or topology, or a coordinate-only trajectory (.xtc, .dcd,
    ...) without a topology, is refused here with a message that says what
    to do, before any reader starts.
    """
    selection = {"water_resnames": water_resnames, "guest_resnames": guest_resnames}
    for what, name in (("file", path), ("topology file", topology)):
        if name is not None and not os.path.isfile(name):
            raise FileNotFoundError(f"No such {what}: {name}")
    if is_gro(path) and topology is None:
        return GroFrames(path, selection)
    if topology is None and path.lower().endswith(COORDINATE_ONLY):
        raise ValueError(f"{path} holds coordinates only, without residue and atom names: "
                         "pass --topology with a structure of the same system (.gro, .pdb, .tpr, .psf, ...)")
    return UniverseFrames(path, topology, selection)


class _quiet_unraisable:
    """MDAnalysis readers that fail to open a file report a second error from
    their destructor ("Exception ignored in ..."); the first one says it all."""

    def __enter__(self) -> None:
        self.saved = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: None

    def __exit__(self, *exc: object) -> None:
        sys.unraisablehook = self.saved
