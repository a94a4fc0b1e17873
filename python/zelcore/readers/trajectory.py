"""Frames of a file, whatever its format: .gro (plain or compressed) through
the built-in reader, everything else through MDAnalysis.

`open_frames` checks what can be checked before any frame is read (the file
exists; a coordinate-only trajectory comes with a topology; a trajectory cut
off inside a frame), and the source then yields `TrajectoryFrame`s: the
frame's index in the file, its time and the frame dictionary.
"""

from __future__ import annotations

import gc
import os
import sys
import warnings
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

from ..options import InputWarning
from .gro import _OPENERS, is_gro, iter_gro_frames
from .mda import iter_timed_frames

# Formats that store coordinates only: residue and atom names come from a topology.
COORDINATE_ONLY = (".xtc", ".trr", ".dcd", ".nc", ".ncdf", ".mdcrd", ".crd", ".trj", ".lammpstrj", ".tng")


@dataclass(frozen=True)
class TrajectoryFrame:
    """One frame of a file: where it is, when, and the frame dictionary."""

    index: int  # position of the frame in the file, counting from 0
    time: float | None  # ps: the .gro title's "t=", or the trajectory's time; None when the file has none
    frame: dict[str, Any] = field(repr=False)
    source: str | None = None  # the file read

    def __repr__(self) -> str:
        # The frame dictionary holds every position: the counts say enough.
        waters, guests = (len(self.frame.get(key) or ()) for key in ("waters", "guests"))
        return (f"TrajectoryFrame(index={self.index}, time={self.time!r}, source={self.source!r}, "
                f"waters={waters}, guests={guests})")


class GroFrames:
    """The frames of a .gro file (also .gro.gz, .gro.bz2, .gro.xz)."""

    # A .gro file cut inside a frame raises GroFormatError naming the line once the reader gets there.
    truncation: dict[str, Any] | None = None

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
                yield TrajectoryFrame(number, item.time, item.frame, self.path)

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
    """The frames of any format MDAnalysis reads.

    `truncation` is None, or {"frame": N, "message": ...} when the file ends
    inside frame N (an .xtc, .trr or .dcd cut off or still being written):
    known once the source is open, before any frame is read. Frames from N
    on are not read; an `InputWarning` with the message is raised when the
    reading reaches the cut.
    """

    def __init__(self, path: str, topology: str | None, selection: dict[str, Any]):
        try:
            import MDAnalysis
        except ImportError:
            raise ValueError(
                f"reading {path!r} needs MDAnalysis (pip install MDAnalysis); .gro files are read without it"
            ) from None
        self.path = path
        self.selection = selection
        self.warned: set[str] = set()  # MDAnalysis repeats some warnings on every pass over the file
        with _quiet_unraisable():
            try:
                with _mdanalysis_warnings(path, self.warned):
                    self.universe = MDAnalysis.Universe(*([topology] if topology else []), path)
                    self.truncation = _truncation(self.universe.trajectory, path)
                return
            except Exception as error:  # MDAnalysis raises many kinds; the message is what counts
                message = f"{path}: {error}{_unreadable_hint(path, error)}"
            # Out of the handler the traceback is gone, and with it the half-open reader.
            gc.collect()
        raise ValueError(message)

    def frames(self, selected: slice) -> Iterator[TrajectoryFrame]:
        complete = self.count()
        numbers = range(*selected.indices(complete))
        # Only whole frames are asked for: MDAnalysis stops silently at a cut, or fails on it with a warning.
        stop = numbers.stop if numbers.stop >= 0 else None
        items = iter_timed_frames(self.universe, numbers.start, stop, numbers.step, **self.selection)
        for number in numbers:
            try:
                with _mdanalysis_warnings(self.path, self.warned):
                    item = next(items, None)
            except (OSError, EOFError) as error:  # a damaged frame inside the file
                raise ValueError(f"{self.path}, frame {number}: {error}") from None
            if item is None:
                break
            yield TrajectoryFrame(*item, source=self.path)
        if self.truncation is not None and _reaches(selected, self.truncation["frame"] + 1, complete):
            warnings.warn(self.truncation["message"], InputWarning, stacklevel=2)

    def count(self) -> int:
        """Frames in the file, a frame cut off at its end left out."""
        total = len(self.universe.trajectory)
        return total if self.truncation is None else min(total, self.truncation["frame"])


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


def _truncation(trajectory: Any, path: str) -> dict[str, Any] | None:
    """{"frame": N, "message": ...} when the file ends inside frame N.

    XTC and TRR readers index frames by their headers, so a frame whose
    header made it to disk counts even if its coordinates did not: reading
    the last frame once tells, and bytes after it are a frame cut inside its
    header. A DCD reader counts whole frames only; bytes left over are the
    cut one.
    """
    total = len(trajectory)
    cut = None
    xdr = getattr(trajectory, "_xdr", None)
    dcd = getattr(trajectory, "_file", None)
    if xdr is not None and total > 0:
        try:
            # The low-level file, not the reader: the reader would rescan the whole file and warn.
            xdr.seek(total - 1)
            xdr.read()
            if xdr._bytes_tell() < os.path.getsize(path):
                cut = total
        except (OSError, EOFError, StopIteration, RuntimeError):
            cut = total - 1
        trajectory.rewind()
    elif dcd is not None and all(hasattr(dcd, name) for name in ("_header_size", "_firstframesize", "_framesize")):
        whole = dcd._header_size + dcd._firstframesize + (total - 1) * dcd._framesize if total else dcd._header_size
        if os.path.getsize(path) > whole:
            cut = total
    if cut is None:
        return None
    return {"frame": cut, "message": f"{path} ends inside frame {cut} (cut off or still being written): "
                                     f"frame {cut} is left out, the {cut} frames before it are read"}


def _reaches(selected: slice, total: int, complete: int) -> bool:
    """Whether the selection, over `total` frames with the cut one, asks for it."""
    numbers = range(*selected.indices(total))
    return bool(numbers) and max(numbers[0], numbers[-1]) >= complete


def _unreadable_hint(path: str, error: Exception) -> str:
    if isinstance(error, OSError) and path.lower().endswith((".xtc", ".trr")):
        return " (the file is not an XTC/TRR file, or it ends inside its first frame)"
    return ""


# MDAnalysis warnings that say nothing about the analysis: elements and masses are guessed for
# atoms the readers only know by name; the .tpr's frame has no time, which the frame shows; the
# cache of frame offsets beside an .xtc or .trr only saves time.
_IRRELEVANT = ("Element information is missing", "Failed to guess the mass", "Reader has no dt information",
               "Unknown element", "attribute will not be populated", "offset")


class _mdanalysis_warnings:
    """MDAnalysis' UserWarnings as InputWarnings that name the file; those
    that do not concern the analysis are dropped. Held around single calls
    only, never across a yield: the warning filters are global."""

    def __init__(self, path: str, warned: set[str]):
        self.path = path
        self.warned = warned

    def __enter__(self) -> None:
        self.context = warnings.catch_warnings(record=True)
        self.caught = self.context.__enter__()
        warnings.simplefilter("always")

    def __exit__(self, *exc: Any) -> None:
        self.context.__exit__(*exc)
        for caught in self.caught:
            text = " ".join(str(caught.message).split())  # some span lines
            if not issubclass(caught.category, UserWarning) or issubclass(caught.category, InputWarning):
                warnings.warn_explicit(caught.message, caught.category, caught.filename, caught.lineno)
            elif not any(part in text for part in _IRRELEVANT) and text not in self.warned:
                self.warned.add(text)
                warnings.warn(f"{self.path}: MDAnalysis: {text}", InputWarning, stacklevel=3)


class _quiet_unraisable:
    """MDAnalysis readers that fail to open a file report a second error from
    their destructor ("Exception ignored in ..."); the first one says it all."""

    def __enter__(self) -> None:
        self.saved = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: None

    def __exit__(self, *exc: object) -> None:
        sys.unraisablehook = self.saved
