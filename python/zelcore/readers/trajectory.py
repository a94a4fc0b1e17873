"""Frames of a file, whatever its format: .gro (plain or compressed) through
the built-in reader, everything else through MDAnalysis.

`open_frames` checks what can be checked before any frame is read (the file
exists; a coordinate-only trajectory comes with a topology; a trajectory cut
off inside a frame), and the source then yields `TrajectoryFrame`s: Frames
with the frame's index in the file, its time and the file as source (and
`.frame`, the frame dictionary). Iterating the source gives every frame in
file order; `frames(selected, window)` picks them as gmx picks them: by time
first (`TimeWindow`: -b, -e, -dt), then by position among the frames inside
the window (a slice, like -skip).
"""

from __future__ import annotations

import gc
import math
import os
import re
import sys
import warnings
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any, cast

import numpy as np

from ..frame import TrajectoryFrame
from ..options import InputWarning
from .decode_check import DamagedFrame, DecodeGuard, atom_count_change
from .gro import _OPENERS, KEEP, SKIP, STOP, is_gro, iter_gro_frames
from .mda import ORIGIN_KEY, iter_timed_frames

# Formats that store coordinates only: residue and atom names come from a topology.
COORDINATE_ONLY = (".xtc", ".trr", ".dcd", ".nc", ".ncdf", ".mdcrd", ".crd", ".trj", ".lammpstrj", ".lammpsdump",
                   ".tng")
# LAMMPS files: data files (topology and one frame) and text dumps.
LAMMPS_DATA = (".data", ".lmp")
LAMMPS_DUMP = (".lammpstrj", ".lammpsdump")
# The columns of the Atoms section of a data file per LAMMPS atom style, as MDAnalysis names them;
# without them MDAnalysis guesses from the number of columns, and reads "charge" as "molecular".
# LAMMPS unit styles whose lengths are Angstrom, with the time unit of each (MDAnalysis' names): the
# unit style decides how a DCD file's time step reads, which the file does not say.
LAMMPS_UNITS = {"real": "fs", "metal": "ps"}
ATOM_STYLES = {"atomic": "id type x y z", "charge": "id type charge x y z", "bond": "id resid type x y z",
               "angle": "id resid type x y z", "molecular": "id resid type x y z",
               "full": "id resid type charge x y z"}


@dataclass(frozen=True)
class TimeWindow:
    """Frames picked by time (ps) as gmx -b, -e and -dt pick them: from `begin` to `end`
    (both included), and with `dt` only frames whose time is a multiple of it."""

    begin: float | None = None
    end: float | None = None
    dt: float | None = None

    def __post_init__(self) -> None:
        for name, value in (("begin", self.begin), ("end", self.end), ("dt", self.dt)):
            if value is not None and not math.isfinite(value):
                raise ValueError(f"time window: {name} must be a finite time in ps, got {value}")
        if self.dt is not None and self.dt <= 0:
            raise ValueError(f"time window: dt must be positive, got {self.dt:g} ps")
        if self.begin is not None and self.end is not None and self.end < self.begin:
            raise ValueError(f"time window: the end ({self.end:g} ps) lies before the begin ({self.begin:g} ps)")

    def describe(self) -> str:
        """The window in words: "from 10 ps to 50 ps, every 5 ps"."""
        parts = [f"from {self.begin:g} ps" if self.begin is not None else "",
                 f"to {self.end:g} ps" if self.end is not None else ""]
        text = " ".join(part for part in parts if part) or "at any time"
        return text + (f", every {self.dt:g} ps" if self.dt is not None else "")

    def keeps(self, time: float) -> bool:
        """Whether a frame at `time` ps is inside the window (within the rounding of stored times)."""
        slack = _slack(time)
        if self.begin is not None and time < self.begin - slack:
            return False
        if self.past(time):
            return False
        if self.dt is not None:
            remainder = abs(time - self.dt * round(time / self.dt))
            return remainder <= min(self.dt / 4, max(slack, 1e-4 * self.dt))
        return True

    def past(self, time: float) -> bool:
        """Whether `time` lies after the window's end."""
        return self.end is not None and time > self.end + _slack(time)


def _slack(time: float) -> float:
    # .xtc and .trr files store times as 32-bit floats: about 7 digits.
    return 2.0 ** -20 * max(1.0, abs(time))


class _Picker:
    """Decides frame by frame, before a frame is converted: the time window first, then the
    slice over the frames inside it (over every frame without a window)."""

    def __init__(self, path: str, selected: slice, window: TimeWindow | None):
        self.path = path
        self.window = window
        self.start, self.stop, self.step = selected.start or 0, selected.stop, selected.step or 1
        if window is not None and (self.start < 0 or (self.stop is not None and self.stop < 0)):
            raise ValueError(f"{path}: frame numbers counted from the end (negative) do not combine with a time "
                             "window, whose frames are counted as they are read: give non-negative ones")
        self.inside = 0  # frames inside the window so far
        self.kept = 0
        self.first: float | None = None  # times of the first and the last frame read
        self.last: float | None = None
        self.frames = 0
        self.next_index = 0
        self.stopped = False

    def __call__(self, index: int, time: float | None) -> str:
        self.frames += 1
        self.next_index = index + 1
        position = index
        if self.window is not None:
            if time is None:
                raise ValueError(f"{self.path}, frame {index}: the frame has no time (the file stores none; a "
                                 "LAMMPS dump stores steps), so frames cannot be picked by time "
                                 "(--begin, --end, --dt): give the run's time step with --timestep-ps PS "
                                 "(a dump's frame is then at its step x PS), or pick them by number with "
                                 "--frames")
            self.first = time if self.first is None else self.first
            self.last = time
            if not self.window.keeps(time):
                # Times grow through a file: past the end nothing more is picked, as gmx stops there;
                # before a first frame is picked the rest is still read, to tell the file's time span.
                if self.window.past(time) and self.kept:
                    self.stopped = True
                    return STOP
                return SKIP
            position = self.inside
            self.inside += 1
        if self.stop is not None and position >= self.stop:
            self.stopped = True
            return STOP
        if position < self.start or (position - self.start) % self.step:
            return SKIP
        self.kept += 1
        return KEEP

    def check(self) -> None:
        """Refuse a time window that picked nothing, naming the file's time span."""
        if self.window is None or self.kept:
            return
        window = self.window.describe()
        if not self.frames:
            raise ValueError(f"{self.path}: no frame {window}: the file holds no frame")
        span = (f"its {self.frames} frames run from t = {self.first:g} to {self.last:g} ps"
                if self.frames > 1 else f"its one frame is at t = {self.first:g} ps")
        if self.inside:
            raise ValueError(f"{self.path}: {self.inside} frames lie {window}, and the frame numbers "
                             f"{_slice_text(self.start, self.stop, self.step)} pick none of them; {span}")
        raise ValueError(f"{self.path}: no frame {window}; {span}: choose --begin/--end/--dt within it")


def _slice_text(start: int, stop: int | None, step: int) -> str:
    return f"{start}:{'' if stop is None else stop}" + (f":{step}" if step != 1 else "")


class _FrameFile:
    """A file's frames: `for frame in source` reads every one, in file order."""

    def frames(self, selected: slice, window: TimeWindow | None = None) -> Iterator[TrajectoryFrame]:
        raise NotImplementedError

    def __iter__(self) -> Iterator[TrajectoryFrame]:
        return self.frames(slice(None))


class GroFrames(_FrameFile):
    """The frames of a .gro file (also .gro.gz, .gro.bz2, .gro.xz)."""

    # A .gro file cut inside a frame raises GroFormatError naming the line once the reader gets there.
    truncation: dict[str, Any] | None = None

    def __init__(self, path: str, selection: dict[str, Any], timestep_ps: float | None = None):
        self.path = path
        self.selection = selection
        self.timestep_ps = timestep_ps

    def frames(self, selected: slice, window: TimeWindow | None = None) -> Iterator[TrajectoryFrame]:
        """The frames picked by `window` (by time) and then `selected` (by position)."""
        picker = _Picker(self.path, selected, window)
        if window is None and (picker.start < 0 or (picker.stop is not None and picker.stop < 0)):
            raise ValueError("negative frame numbers need a trajectory reader: use MDAnalysis formats")
        for item in iter_gro_frames(self.path, **self.selection, pick=picker, cls=TrajectoryFrame,
                                    timestep_ps=self.timestep_ps):
            yield cast(TrajectoryFrame, item.data)
        picker.check()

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


class UniverseFrames(_FrameFile):
    """The frames of any format MDAnalysis reads.

    `truncation` is None, or {"frame": N, "message": ...} when the file ends
    inside frame N (an .xtc, .trr or .dcd cut off or still being written):
    known once the source is open, before any frame is read. Frames from N
    on are not read; an `InputWarning` with the message is raised when the
    reading reaches the cut.
    """

    def __init__(self, path: str, topology: str | None, selection: dict[str, Any], *,
                 timestep_ps: float | None = None, lammps_units: str | None = None):
        try:
            import MDAnalysis
        except ImportError:
            needs = "selections" if any(isinstance(v, str) for v in selection.values() if v is not None) else ""
            raise ValueError(
                f"reading {path!r}{' with atom ' + needs if needs else ''} needs MDAnalysis (pip install "
                "MDAnalysis); .gro files are read without it, choosing waters by residue names or index groups"
            ) from None
        self.path = path
        self.selection = selection
        self.warned: set[str] = set()  # MDAnalysis repeats some warnings on every pass over the file
        # frames from this one on are left out: the header of this one is damaged
        self.damaged_from: int | None = None
        self.guard = DecodeGuard.start(path)
        with _quiet_unraisable():
            try:
                if self.guard is not None:
                    self.guard, self.damaged_from = self.guard.settle()
                    self.guard.before(1)  # MDAnalysis decodes the first two frames as it opens the file
                with _mdanalysis_warnings(path, self.warned):
                    keywords = _universe_keywords(path, topology, lammps_units)
                    if timestep_ps is not None:
                        keywords["dt"] = timestep_ps
                    self.universe = MDAnalysis.Universe(*([topology] if topology else []), path, **keywords)
                    _check_timestep(self.universe.trajectory, timestep_ps)
                    if keywords.get("format") == "LAMMPSDUMP":
                        self.universe.trajectory.add_transformations(DumpOrigin(path, self.universe.trajectory))
                    if self.guard is not None:
                        self.guard.watch(self.universe.trajectory)
                    self.truncation = _truncation(self.universe.trajectory, path, self.guard)
                    if self.damaged_from is not None:
                        self.truncation = None  # the frames after the good ones are damaged, not cut off
                    self.resized = _resized(path, self.universe)
                if keywords.get("format") == "LAMMPS" and lammps_units is None:
                    warnings.warn(f"{path}: a LAMMPS DCD file does not say its units: its time step is read in "
                                  "LAMMPS real units (fs); for a run in `units metal` (ps) pass --lammps-units "
                                  "metal (API: lammps_units=\"metal\"), or its times are 1000 times too small",
                                  InputWarning, stacklevel=2)
                return
            except DamagedFrame as error:
                message = str(error)
            except Exception as error:  # MDAnalysis raises many kinds; the message is what counts
                message = f"{path}: {error}{_unreadable_hint(path, error)}"
            # Out of the handler the traceback is gone, and with it the half-open reader.
            gc.collect()
        self.close()
        raise ValueError(message)

    def close(self) -> None:
        """Stop the decoding check (the process ends it too)."""
        if self.guard is not None:
            self.guard.stop()

    def frames(self, selected: slice, window: TimeWindow | None = None) -> Iterator[TrajectoryFrame]:
        """The frames picked by `window` (by time) and then `selected` (by position)."""
        if window is not None:
            yield from self._window_frames(selected, window)
            return
        complete = self.count()
        numbers = range(*selected.indices(complete))
        # Only whole frames are asked for: MDAnalysis stops silently at a cut, or fails on it with a warning.
        stop = numbers.stop if numbers.stop >= 0 else None
        items = iter_timed_frames(self.universe, numbers.start, stop, numbers.step, cls=TrajectoryFrame,
                                  **self.selection)
        yield from self._read(items, lambda done: numbers[min(done, len(numbers) - 1)])
        if self.damaged_from is not None and self.guard is not None and _reaches(selected, complete + 1, complete):
            self.guard.header_damaged(self.damaged_from)
        if self.truncation is not None and _reaches(selected, self.truncation["frame"] + 1, complete):
            warnings.warn(self.truncation["message"], InputWarning, stacklevel=2)
        if self.resized is not None and _reaches(selected, self.resized["frame"] + 1, complete):
            raise ValueError(self.resized["message"])

    def _read(self, items: Iterator[tuple[int, float | None, Any]],
              failing: Callable[[int], int]) -> Iterator[TrajectoryFrame]:
        """The frames of `items`, read one at a time; a frame that cannot be read is refused as
        frame `failing(frames read before it)` of the file."""
        done = 0
        made: TrajectoryFrame | None = None  # the last frame made of a frame dictionary
        while True:
            try:
                with _mdanalysis_warnings(self.path, self.warned):
                    item = next(items, None)
            except (OSError, EOFError) as error:  # a damaged frame inside the file
                raise ValueError(f"{self.path}, frame {failing(done)}: {error}") from None
            if item is None:
                return
            done += 1
            number, time, frame = item
            if isinstance(frame, dict):  # made by another builder (a Dask worker's)
                made = cast(TrajectoryFrame, TrajectoryFrame._keeping(frame, made, index=number, time=time,
                                                                      source=self.path))
                yield made
            else:
                yield frame.located(number, time, self.path)

    def _window_frames(self, selected: slice, window: TimeWindow) -> Iterator[TrajectoryFrame]:
        picker = _Picker(self.path, selected, window)
        complete = self.count()
        items = iter_timed_frames(self.universe, 0, complete, 1, pick=picker, cls=TrajectoryFrame, **self.selection)
        yield from self._read(items, lambda done: picker.next_index)
        if self.damaged_from is not None and self.guard is not None and not picker.stopped:
            self.guard.header_damaged(self.damaged_from)
        if self.resized is not None and not picker.stopped:
            raise ValueError(self.resized["message"])
        picker.check()
        if self.truncation is not None and not picker.stopped:
            warnings.warn(self.truncation["message"], InputWarning, stacklevel=2)

    def count(self) -> int:
        """Frames in the file, a frame cut off at its end left out."""
        total = len(self.universe.trajectory)
        for end in (self.truncation, self.resized):
            total = total if end is None else min(total, end["frame"])
        return total


FrameSource = GroFrames | UniverseFrames


def open_frames(path: str, topology: str | None = None, *, water_resnames: Iterable[str] | None = None,
                guest_resnames: Iterable[str] | None = None, water_oxygen: Iterable[str] | str | None = None,
                water_atoms: Any = None, guest_atoms: Any = None, timestep_ps: float | None = None,
                lammps_units: str | None = None) -> FrameSource:
    """The frames of `path`, read with `topology` when given.

    Waters and guests are chosen by residue names, or by atoms:
    `water_atoms` / `guest_atoms` take an MDAnalysis selection string (the
    file is then read by MDAnalysis, a .gro file too), 0-based atom indices
    or an `IndexGroup` (see `index_group`). `water_oxygen` names the water
    oxygen where it is not OW, O or OH2. LAMMPS data files (.data, .lmp) are
    read in the atom style their Atoms section names, dumps (.lammpstrj,
    .lammpsdump) as dumps and DCD files beside a data file with LAMMPS'
    units: `lammps_units` "real" (Angstrom and fs, the default, with an
    InputWarning for a DCD file) or "metal" (Angstrom and ps). Positions of
    a dump stay in the dump's own frame, its box origin included.

    `timestep_ps` gives times to files that store none: a LAMMPS dump's
    frame is at its TIMESTEP times `timestep_ps`, as LAMMPS counts time;
    a frame of another file without times (a .gro without "t=", a
    multi-frame .pdb) at its position in the file times `timestep_ps`. A
    file that stores its times (.xtc, .trr, .dcd) is refused with it.

    A missing file or topology, or a coordinate-only trajectory (.xtc, .dcd,
    ...) without a topology, is refused here with a message that says what
    to do, before any reader starts.
    """
    selection = {"water_resnames": water_resnames, "guest_resnames": guest_resnames, "water_oxygen": water_oxygen,
                 "water_atoms": water_atoms, "guest_atoms": guest_atoms}
    if timestep_ps is not None and not (math.isfinite(timestep_ps) and timestep_ps > 0):
        raise ValueError(f"the time step must be a positive time in ps, got {timestep_ps!r}")
    if lammps_units is not None and lammps_units not in LAMMPS_UNITS:
        raise ValueError(f"LAMMPS units {lammps_units!r} are not read: give one of {', '.join(LAMMPS_UNITS)} "
                         "(lengths in Angstrom)")
    for what, name in (("file", path), ("topology file", topology)):
        if name is not None and not os.path.isfile(name):
            raise FileNotFoundError(f"No such {what}: {name}")
    by_selection = isinstance(water_atoms, str) or isinstance(guest_atoms, str)
    if is_gro(path) and topology is None and not by_selection:
        return GroFrames(path, selection, timestep_ps)
    if topology is None and path.lower().endswith(COORDINATE_ONLY):
        raise ValueError(f"{path} holds coordinates only, without residue and atom names: "
                         "pass --topology with a structure of the same system (.gro, .pdb, .tpr, .psf, ...)")
    return UniverseFrames(path, topology, selection, timestep_ps=timestep_ps, lammps_units=lammps_units)


def _universe_keywords(path: str, topology: str | None, lammps_units: str | None = None) -> dict[str, Any]:
    """What MDAnalysis needs to read LAMMPS files right: the atom style of a data file, the
    dump format of a dump, LAMMPS units for a DCD file written beside a data file (or any DCD
    file when the units are given)."""
    keywords: dict[str, Any] = {}
    data = topology if topology is not None else path
    if data.lower().endswith(LAMMPS_DATA):
        keywords["topology_format"] = "DATA"
        style = atom_style(data)
        if style is not None:
            keywords["atom_style"] = ATOM_STYLES[style]
        if topology is None:
            keywords["format"] = "DATA"
        elif path.lower().endswith(".dcd"):
            keywords["format"] = "LAMMPS"
    if path.lower().endswith(".dcd") and lammps_units is not None:
        keywords.update(format="LAMMPS", timeunit=LAMMPS_UNITS[lammps_units], lengthunit="Angstrom")
    if path.lower().endswith(LAMMPS_DUMP):
        keywords["format"] = "LAMMPSDUMP"
    return keywords


def _check_timestep(trajectory: Any, timestep_ps: float | None) -> None:
    """Refuse a time step for a file that stores its own times (a dump stores steps, which it times)."""
    data = trajectory.ts.data
    if timestep_ps is None or "step" in data and type(trajectory).__name__ == "DumpReader":
        return
    if "time" in data:
        raise ValueError("the file stores the time of every frame: --timestep-ps (timestep_ps) gives times to "
                         "files without them (LAMMPS dumps); for a LAMMPS DCD file give its units with "
                         "--lammps-units instead")


class DumpOrigin:
    """An MDAnalysis transformation that puts a LAMMPS dump's positions back in the dump's own
    frame. MDAnalysis' dump reader subtracts the lower corner of every frame's box (xlo, ylo,
    zlo), so that positions start at 0; exports overlaid on the dump (in OVITO, VMD) must match
    it, and the minimum image does not depend on where the box starts. The corner is read from
    the frame's BOX BOUNDS lines, found at the reader's offset of the frame."""

    def __init__(self, path: str, reader: Any):
        self.path = path
        self.offsets = reader._offsets  # where each frame's "ITEM: TIMESTEP" line starts
        self.origins: dict[int, np.ndarray] = {}

    def __call__(self, ts: Any) -> Any:
        origin = self.origins.get(ts.frame)
        if origin is None:
            origin = self.origins[ts.frame] = self._origin(ts.frame)
        if origin.any():
            ts.positions = ts.positions + origin.astype(ts.positions.dtype)
        ts.data[ORIGIN_KEY] = origin
        return ts

    def _origin(self, frame: int) -> np.ndarray:
        from MDAnalysis.lib.util import anyopen

        with anyopen(self.path) as handle:
            handle.seek(self.offsets[frame])
            head = [handle.readline() for _ in range(8)]
        return dump_origin(head[4:8], f"{self.path}, frame {frame}")


def dump_origin(lines: list[str], where: str) -> np.ndarray:
    """The lower corner (Angstrom) of a dump frame's box from its "ITEM: BOX BOUNDS" line and the
    three lines after it: xlo, ylo, zlo, or for a tilted box the corner of the cell (its bounds
    are those of the box around the cell, widened by the tilts), as MDAnalysis' reader takes it."""
    try:
        if not lines[0].startswith("ITEM: BOX BOUNDS"):
            raise ValueError(lines[0])
        rows = [[float(value) for value in line.split()] for line in lines[1:4]]
        if len(lines[0].split()) == 9:  # "ITEM: BOX BOUNDS xy xz yz pp pp pp"
            xy, xz, yz = rows[0][2], rows[1][2], rows[2][2]
            corner = [rows[0][0] - min(0.0, xy, xz, xy + xz), rows[1][0] - min(0.0, yz), rows[2][0]]
        else:
            corner = [row[0] for row in rows]
    except (ValueError, IndexError):
        raise ValueError(f"{where}: no box bounds where the frame's box should be") from None
    return np.asarray(corner, dtype=np.float64)


_ATOMS_HEADER = re.compile(r"^\s*Atoms\b\s*(?:#\s*(\w+))?")


def atom_style(path: str) -> str | None:
    """The atom style a LAMMPS data file names after its Atoms header ("Atoms # full"), if
    MDAnalysis can read it."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        handle.readline()  # the title, free text
        for line in handle:
            match = _ATOMS_HEADER.match(line)
            if match:
                style = (match.group(1) or "").lower()
                return style if style in ATOM_STYLES else None
    return None


def _truncation(trajectory: Any, path: str, guard: DecodeGuard | None = None) -> dict[str, Any] | None:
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
            if guard is not None:
                guard.before_last()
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


def _resized(path: str, universe: Any) -> dict[str, Any] | None:
    """{"frame": N, "message": ...} when frame N of an .xtc file holds another number of atoms than
    the frames before it: frames from N on are not read, and reading up to them is refused."""
    if not path.lower().endswith(".xtc"):
        return None
    change = atom_count_change(path)
    if change is None:
        return None
    frame, atoms, before = change
    return {"frame": frame, "message": (
        f"{path}, frame {frame}: the frame holds {atoms} atoms, the {frame} frames before it {before} (the "
        f"topology {len(universe.atoms)}): every frame of a trajectory must hold the same atoms; the frames "
        "before it are read. Cut the file where the atom count changes (gmx trjconv -b/-e) and read each part "
        "with a topology of its atoms")}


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

