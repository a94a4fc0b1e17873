"""Reading GROMACS .gro files (one frame or a trajectory of frames; plain,
.gz, .bz2 or .xz)."""

from __future__ import annotations

import bz2
import gzip
import io
import itertools
import lzma
import os
import re
import warnings
import zlib
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import IO, Any, Literal, TextIO

import numpy as np

from ..options import InputWarning
from ._topology import (
    Selection,
    TopologyError,
    build_molecules,
    hydrogen_pairs,
    stretched_hydrogen,
    unit_messages,
    whole_water_hint,
)

# Endings of the files this reader takes, compressed ones included.
GRO_SUFFIXES = (".gro", ".gro.gz", ".gro.bz2", ".gro.xz")
_OPENERS: dict[str, Callable[..., Any]] = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}
# GROMACS writes the time into the title as "t= 10.00000".
_TIME = re.compile(r"(?:^|\s)t=\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)")


def is_gro(path: str | os.PathLike[str]) -> bool:
    """Whether this reader takes `path` (by its ending, compressed or not)."""
    return os.fspath(path).lower().endswith(GRO_SUFFIXES)


def title_time(title: str) -> float | None:
    """The time in ps that GROMACS writes into a frame's title ("t= 10.0"), if any."""
    match = _TIME.search(title)
    return float(match.group(1)) if match else None


class GroFormatError(ValueError):
    """A .gro file that does not parse; the message names the line."""


@dataclass(frozen=True)
class GroFrame:
    """One frame of a .gro file with its title and the time read from it."""

    title: str
    time: float | None
    frame: dict[str, Any]
    index: int = 0  # position of the frame in the file, counting from 0


def read_gro(source: str | os.PathLike[str] | TextIO, *, water_resnames: Iterable[str] | None = None,
             guest_resnames: Iterable[str] | None = None, water_oxygen: Iterable[str] | str | None = None,
             water_atoms: Any = None, guest_atoms: Any = None) -> dict[str, Any]:
    """The first frame of a .gro file as a frame dictionary for `analyze`.

    Waters are recognised by residue name (SOL, HOH, WAT, TIP3, TIP4, ...),
    or by atoms (`water_atoms`: 0-based indices or an `IndexGroup`), their
    oxygen by atom name (OW, O, OH2, ... or `water_oxygen`) and hydrogens by
    atom name (H...); virtual sites (MW, EPW, ...) are skipped, and a water
    of one atom (mW, coarse-grained) has no hydrogens. Every other residue is
    a guest unless `guest_resnames` or `guest_atoms` limits them. Positions
    are in nm; the box comes from the last line: "box" of 3 lengths, or
    "box_vectors" (rows a, b, c) for a triclinic cell.
    """
    for frame in iter_gro(source, water_resnames=water_resnames, guest_resnames=guest_resnames,
                          water_oxygen=water_oxygen, water_atoms=water_atoms, guest_atoms=guest_atoms):
        return frame
    raise GroFormatError(f"{_name(source)}: the file holds no frame")


def iter_gro(source: str | os.PathLike[str] | TextIO, **selection: Any) -> Iterator[dict[str, Any]]:
    """Every frame of a (possibly multi-frame) .gro file, in order; keywords as for `read_gro`."""
    for item in iter_gro_frames(source, **selection):
        yield item.frame


# What a frame picker says of a frame from its number and time: read it, skip it, or stop reading.
KEEP, SKIP, STOP = "keep", "skip", "stop"


def iter_gro_frames(source: str | os.PathLike[str] | TextIO, *, water_resnames: Iterable[str] | None = None,
                    guest_resnames: Iterable[str] | None = None, water_oxygen: Iterable[str] | str | None = None,
                    water_atoms: Any = None, guest_atoms: Any = None,
                    pick: Callable[[int, float | None], str] | None = None) -> Iterator[GroFrame]:
    """Every frame of a .gro file with its title and time, in order
    (selection keywords as for `read_gro`).

    `pick(index, time)` returns KEEP, SKIP or STOP for each frame before its
    coordinates are read. A frame that breaks off (a truncated or still
    growing file, a cut-off compressed stream), or a water with a hydrogen
    far from its oxygen, raises `GroFormatError` after the complete frames
    before it have been yielded.
    """
    try:
        selection = Selection.make(water_resnames, guest_resnames, water_oxygen, water_atoms, guest_atoms)
    except TypeError as error:
        raise ValueError(f"{_name(source)}: {error}") from None
    name = _name(source)
    with _open(source) as handle:
        reader = _LineReader(handle, name)
        topology_key = None
        molecules: tuple[list[dict[str, Any]], list[dict[str, Any]]] = ([], [])
        pairs = hydrogen_pairs([])
        label: Callable[[int], str] = str
        for index in itertools.count():
            block = _read_block(reader)
            if block is None:
                return
            title, first_line, atom_lines, box_line = block
            time = title_time(title)
            choice = KEEP if pick is None else pick(index, time)
            if choice == STOP:
                return
            if choice == SKIP:
                continue
            key = [line[:15] for line in atom_lines]
            new_topology = key != topology_key
            if new_topology:
                residue_keys = [line[:10] for line in atom_lines]
                resids = [_field_int(line[0:5], first_line + k, "residue number", name)
                          for k, line in enumerate(atom_lines)]
                resnames = [line[5:10] for line in atom_lines]
                atom_names = [line[10:15] for line in atom_lines]
                try:
                    molecules = build_molecules(residue_keys, resnames, resids, atom_names, selection,
                                                where=_line_namer(name, first_line), source=f"{name}, frame {index}"
                                                if index else name)
                except TopologyError as error:
                    raise GroFormatError(str(error)) from None
                topology_key = key
                pairs = hydrogen_pairs(molecules[0])
                label = _atom_namer(first_line, resnames, resids, atom_names)
            positions = _positions(atom_lines, first_line, name)
            cell = _box(box_line, first_line + len(atom_lines), name)
            waters, guests = molecules
            frame: dict[str, Any] = {"positions": positions, "waters": [dict(w) for w in waters],
                                     "guests": [dict(g) for g in guests]}
            if isinstance(cell, np.ndarray):
                frame["box_vectors"] = cell
            elif cell is not None:
                frame["box"] = cell
            if new_topology:
                for message in unit_messages(frame, name):
                    warnings.warn(message, InputWarning, stacklevel=2)
            problem = stretched_hydrogen(positions, frame, pairs, label)
            if problem is not None:
                raise GroFormatError(f"{name}, frame {index}: {problem}; {whole_water_hint(frame)}")
            yield GroFrame(title.strip(), time, frame, index)


def _atom_namer(first_line: int, resnames: list[str], resids: list[int],
                atom_names: list[str]) -> Callable[[int], str]:
    """Names atom i of a frame by atom name, residue and line."""
    return lambda atom: (f"{atom_names[atom].strip()} of {resnames[atom].strip()}{resids[atom]} "
                         f"(line {first_line + atom})")


def _line_namer(name: str, first_line: int) -> Callable[[int], str]:
    """Names atom i of a frame by its line in the file."""
    return lambda atom: f"{name}, line {first_line + atom}"


class _LineReader:
    def __init__(self, handle: IO[str], name: str):
        self.handle = handle
        self.name = name
        self.number = 0

    def next(self) -> str | None:
        try:
            line = self.handle.readline()
        except (EOFError, OSError, lzma.LZMAError, zlib.error) as error:
            raise GroFormatError(f"{self.name}, line {self.number + 1}: {_stream_problem(error)}") from None
        if not line:
            return None
        self.number += 1
        return line.rstrip("\r\n")


def _stream_problem(error: Exception) -> str:
    if isinstance(error, EOFError):
        return "the compressed stream breaks off (the file is cut off or still being written)"
    if isinstance(error, gzip.BadGzipFile):
        return f"not a gzip file ({error})"
    return f"the file cannot be read or decompressed ({error})"


def _read_block(reader: _LineReader) -> tuple[str, int, list[str], str] | None:
    title = reader.next()
    if title is None:
        return None
    count_line = reader.next()
    if count_line is None:
        raise GroFormatError(f"{reader.name}, line {reader.number + 1}: missing atom count after the title")
    try:
        count = int(count_line.strip())
    except ValueError:
        raise GroFormatError(
            f"{reader.name}, line {reader.number}: expected the number of atoms, got {count_line.strip()!r}"
        ) from None
    if count < 0:
        raise GroFormatError(f"{reader.name}, line {reader.number}: negative atom count {count}")
    first_line = reader.number + 1
    atom_lines: list[str] = []
    for _ in range(count):
        line = reader.next()
        if line is None:
            raise GroFormatError(
                f"{reader.name}, line {reader.number + 1}: file ends after {len(atom_lines)} of {count} atoms"
            )
        atom_lines.append(line)
    box_line = reader.next()
    if box_line is None:
        raise GroFormatError(f"{reader.name}, line {reader.number + 1}: missing box line")
    return title, first_line, atom_lines, box_line


def _field_int(text: str, line: int, what: str, name: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise GroFormatError(f"{name}, line {line}: {what} {text.strip()!r} is not an integer") from None


def _positions(atom_lines: list[str], first_line: int, name: str) -> np.ndarray:
    positions = np.empty((len(atom_lines), 3), dtype=np.float64)
    width = None
    for k, line in enumerate(atom_lines):
        if width is None:
            width = _coordinate_width(line, first_line + k, name)
        try:
            positions[k] = (float(line[20:20 + width]), float(line[20 + width:20 + 2 * width]),
                            float(line[20 + 2 * width:20 + 3 * width]))
        except ValueError:
            raise GroFormatError(
                f"{name}, line {first_line + k}: expected three coordinates of width {width} from column 21, "
                f"got {line[20:20 + 3 * width]!r}"
            ) from None
    return positions


def _coordinate_width(line: str, number: int, name: str) -> int:
    # The precision may vary between files; the distance between the first
    # two decimal points gives the field width (8 for the usual %8.3f).
    first = line.find(".", 20)
    second = line.find(".", first + 1) if first >= 0 else -1
    if first < 0 or second < 0:
        raise GroFormatError(f"{name}, line {number}: no coordinates found from column 21: {line!r}")
    return second - first


# Where the nine numbers of a triclinic .gro box line go: v1x v2y v3z v1y v1z v2x v2z v3x v3y,
# as (row, column) of the cell vectors a, b, c.
GRO_BOX_ORDER = ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1))


def _box(line: str, number: int, name: str) -> list[float] | np.ndarray | None:
    """3 box lengths, a (3, 3) array of cell vectors for a triclinic cell, or None for a zero box."""
    try:
        values = [float(v) for v in line.split()]
    except ValueError:
        raise GroFormatError(f"{name}, line {number}: box line {line.strip()!r} is not a list of numbers") from None
    if len(values) not in (3, 9):
        raise GroFormatError(f"{name}, line {number}: box line must hold 3 or 9 numbers, got {len(values)}")
    if len(values) == 9 and any(v != 0.0 for v in values[3:]):
        vectors = np.zeros((3, 3), dtype=np.float64)
        for value, place in zip(values, GRO_BOX_ORDER):
            vectors[place] = value
        volume = float(np.linalg.det(vectors)) if np.all(np.isfinite(vectors)) else float("nan")
        if not volume > 1e-12:
            raise GroFormatError(f"{name}, line {number}: the triclinic box vectors {vectors.tolist()} span no "
                                 f"positive volume ({volume:g} nm^3); the line's order is v1x v2y v3z v1y v1z v2x "
                                 "v2z v3x v3y")
        return vectors
    lengths = values[:3]
    if all(v == 0.0 for v in lengths):
        return None
    return lengths


def _name(source: str | os.PathLike[str] | TextIO) -> str:
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    return str(getattr(source, "name", "<gro>"))


def _open(source: str | os.PathLike[str] | TextIO) -> Any:
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        # Compressed files are common for large frames.
        for suffix, opener in _OPENERS.items():
            if path.lower().endswith(suffix):
                return opener(path, "rt", encoding="utf-8", errors="replace")
        return open(path, encoding="utf-8", errors="replace")
    if isinstance(source, io.TextIOBase) or hasattr(source, "readline"):
        return _Borrowed(source)
    raise TypeError(f"expected a path or a text file, got {type(source).__name__}")


class _Borrowed:
    """A caller's open file: used, not closed."""

    def __init__(self, handle: TextIO):
        self.handle = handle

    def __enter__(self) -> TextIO:
        return self.handle

    def __exit__(self, *exc: object) -> Literal[False]:
        return False
