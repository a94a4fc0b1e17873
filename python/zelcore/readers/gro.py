"""Reading GROMACS .gro files (one frame or a trajectory of frames; plain,
.gz, .bz2 or .xz)."""

from __future__ import annotations

import bz2
import gzip
import itertools
import lzma
import os
import re
import warnings
import zlib
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import IO, Any, BinaryIO, Literal, TextIO

import numpy as np

from ..frame import Frame, _WaterEntries
from ..options import InputWarning
from ._topology import (
    Molecules,
    Selection,
    TopologyError,
    _text,
    array_unit_messages,
    build_molecules,
    reader_labels,
    stretched_hydrogen,
    water_pairs,
    whole_water_hint,
)

# A .gro file: its path, or a file open for reading (text or bytes).
GroSource = str | os.PathLike[str] | TextIO | BinaryIO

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
    data: Frame  # the frame's arrays
    index: int = 0  # position of the frame in the file, counting from 0

    @property
    def frame(self) -> dict[str, Any]:
        """The frame dictionary for `analyze` (made once)."""
        return self.data.frame


def read_gro(source: GroSource, *, water_resnames: Iterable[str] | None = None,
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
    "box_vectors" (rows a, b, c) for a triclinic cell. `Frame.from_gro`
    gives the same frame as arrays.
    """
    return first_gro_frame(source, water_resnames=water_resnames, guest_resnames=guest_resnames,
                           water_oxygen=water_oxygen, water_atoms=water_atoms, guest_atoms=guest_atoms).to_dict()


def first_gro_frame(source: GroSource, **selection: Any) -> Frame:
    """The first frame of a .gro file as a `Frame`; keywords as for `read_gro`."""
    for item in iter_gro_frames(source, **selection):
        return item.data
    raise GroFormatError(f"{_name(source)}: the file holds no frame")


def iter_gro(source: GroSource, **selection: Any) -> Iterator[dict[str, Any]]:
    """Every frame of a (possibly multi-frame) .gro file, in order; keywords as for `read_gro`."""
    for item in iter_gro_frames(source, **selection):
        yield item.data.to_dict()


# What a frame picker says of a frame from its number and time: read it, skip it, or stop reading.
KEEP, SKIP, STOP = "keep", "skip", "stop"


@dataclass
class _Topology:
    """What the names of a frame's atoms give, kept while the next frames name the same atoms."""

    key: np.ndarray  # the first 15 columns of every atom line
    molecules: Molecules
    pairs: np.ndarray  # (oxygen, hydrogen) of every water hydrogen
    label: Callable[[int], str]
    waters: _WaterEntries


def iter_gro_frames(source: GroSource, *, water_resnames: Iterable[str] | None = None,
                    guest_resnames: Iterable[str] | None = None, water_oxygen: Iterable[str] | str | None = None,
                    water_atoms: Any = None, guest_atoms: Any = None,
                    pick: Callable[[int, float | None], str] | None = None,
                    cls: type[Frame] = Frame, timestep_ps: float | None = None) -> Iterator[GroFrame]:
    """Every frame of a .gro file with its title and time, in order
    (selection keywords as for `read_gro`); each frame's arrays are a `cls`
    with its index, time and the file's name as source.

    `pick(index, time)` returns KEEP, SKIP or STOP for each frame before its
    coordinates are read. A frame that breaks off (a truncated or still
    growing file, a cut-off compressed stream), or a water with a hydrogen
    far from its oxygen, raises `GroFormatError` after the complete frames
    before it have been yielded.

    The file is read as bytes, a frame's atom lines at once: the fixed
    columns are cut out of them as arrays and the numbers parsed by NumPy;
    a field NumPy's fast parse does not take (an exponent, a line shorter
    than its columns) is read by Python's own `float`/`int`, which also
    names the faults. Frames naming the same atoms as the frame before them
    keep its waters and guests.

    `timestep_ps` times frames whose title holds no "t=": frame i is at
    i x `timestep_ps`; a frame with its own time is then refused.
    """
    try:
        selection = Selection.make(water_resnames, guest_resnames, water_oxygen, water_atoms, guest_atoms)
    except TypeError as error:
        raise ValueError(f"{_name(source)}: {error}") from None
    name = _name(source)
    opened = _open(source)
    with opened as handle:
        reader = _ByteLines(handle, name, borrowed=isinstance(opened, _Borrowed))
        topology: _Topology | None = None
        for index in itertools.count():
            block = _read_block(reader)
            if block is None:
                return
            title, first_line, atoms, box_line = block
            time = title_time(title)
            if timestep_ps is not None:
                if time is not None:
                    raise GroFormatError(f"{name}, frame {index}: the title gives the frame's time (t= {time:g}): "
                                         "--timestep-ps (timestep_ps) gives times to files without them")
                time = index * timestep_ps
            choice = KEEP if pick is None else pick(index, time)
            if choice == STOP:
                return
            if choice == SKIP:
                continue
            head = atoms.columns(NAME_COLUMNS)
            new_topology = topology is None or not np.array_equal(topology.key, head)
            if new_topology:
                before = topology
                topology = _read_topology(head, first_line, selection, name, index)
                if before is not None:
                    warnings.warn(_system_change(name, index, before, topology), InputWarning, stacklevel=2)
            assert topology is not None
            positions = _positions(atoms, first_line, name)
            cell = _box(box_line, first_line + atoms.count, name)
            molecules = topology.molecules
            frame = cls._trusted(positions, molecules.oxygens, molecules.hydrogens, cell, molecules.guests,
                                 index=index, time=time, source=name, waters=topology.waters,
                                 labels=reader_labels(molecules.water_resnames))
            if new_topology:
                for message in array_unit_messages(positions, molecules.oxygens, molecules.hydrogens, name):
                    warnings.warn(message, InputWarning, stacklevel=2)
            problem = stretched_hydrogen(positions, cell, topology.pairs, topology.label)
            if problem is not None:
                raise GroFormatError(f"{name}, frame {index}: {problem}; {whole_water_hint(cell)}")
            yield GroFrame(title.strip(), time, frame, index)


# Columns of an atom line: residue number 0-5, residue name 5-10, atom name 10-15, atom number
# 15-20 (not read: it wraps at 100000), then the coordinates from column 20.
NAME_COLUMNS = 15
COORDINATES_FROM = 20


def _system_change(name: str, index: int, before: _Topology, now: _Topology) -> str:
    """What changed between the atoms of a frame and those of the frames before it: each frame is
    analysed with its own waters and guests, so counts over time then compare other systems."""
    def counted(topology: _Topology) -> str:
        return (f"{len(topology.key)} atoms, {len(topology.molecules.oxygens)} waters and "
                f"{len(topology.molecules.guests)} guests")

    same = (len(before.key) == len(now.key) and len(before.molecules.oxygens) == len(now.molecules.oxygens)
            and len(before.molecules.guests) == len(now.molecules.guests))
    what = "names other atoms than" if same else f"holds {counted(now)}, against {counted(before)} in"
    return (f"{name}, frame {index}: the frame {what} the frame before it: each frame is analysed with its own "
            "waters and guests, so its counts are not those of the same system")


def _read_topology(head: np.ndarray, first_line: int, selection: Selection, name: str, index: int) -> _Topology:
    resids = _integers(head[:, 0:5], head, first_line, name)
    residue_keys = _strings(head[:, 0:10])
    resnames, atom_names = _strings(head[:, 5:10]), _strings(head[:, 10:15])
    try:
        molecules = build_molecules(residue_keys, resnames, resids, atom_names, selection,
                                    where=_line_namer(name, first_line),
                                    source=f"{name}, frame {index}" if index else name)
    except TopologyError as error:
        raise GroFormatError(str(error)) from None
    return _Topology(head.copy(), molecules, water_pairs(molecules.oxygens, molecules.hydrogens),
                     _atom_namer(first_line, resnames, resids, atom_names), _WaterEntries())


def _atom_namer(first_line: int, resnames: np.ndarray, resids: np.ndarray,
                atom_names: np.ndarray) -> Callable[[int], str]:
    """Names atom i of a frame by atom name, residue and line."""
    return lambda atom: (f"{_text(atom_names[atom]).strip()} of {_text(resnames[atom]).strip()}{resids[atom]} "
                         f"(line {first_line + atom})")


def _line_namer(name: str, first_line: int) -> Callable[[int], str]:
    """Names atom i of a frame by its line in the file."""
    return lambda atom: f"{name}, line {first_line + atom}"


class _Lines:
    """`count` lines of a file as character codes: uint8 where they are ASCII, else uint32 (one code
    per character, as the columns of a .gro file count characters)."""

    def __init__(self, codes: np.ndarray, count: int, width: int | None, starts: np.ndarray | None = None,
                 lengths: np.ndarray | None = None):
        self.codes = codes  # with width: (count, width + 1), every line and its newline; else flat
        self.count = count
        self.width = width
        self.starts = starts
        self.lengths = lengths

    def text(self, line: int) -> str:
        """Line `line` (from 0) as text."""
        if self.width is not None:
            row = self.codes[line, :self.width]
        else:
            assert self.starts is not None and self.lengths is not None
            row = self.codes[self.starts[line]:self.starts[line] + self.lengths[line]]
        return row.tobytes().decode("ascii" if row.dtype == np.uint8 else "utf-32-le")

    def columns(self, stop: int, begin: int = 0, end: int | None = None) -> np.ndarray:
        """Columns [0, stop) of lines [begin, end) as a (lines, stop) array, 0 past a line's end
        (0 is no character a .gro file holds; NumPy's byte and text strings drop it at the end)."""
        end = self.count if end is None else end
        if self.width is not None:
            if stop <= self.width:
                return self.codes[begin:end, :stop]
            out = np.zeros((end - begin, stop), dtype=self.codes.dtype)
            out[:, :self.width] = self.codes[begin:end, :self.width]
            return out
        assert self.starts is not None and self.lengths is not None
        out = np.zeros((end - begin, stop), dtype=self.codes.dtype)
        columns = np.arange(stop)
        for low in range(begin, end, CHUNK_LINES):
            high = min(low + CHUNK_LINES, end)
            inside = columns < self.lengths[low:high, None]
            places = np.minimum(self.starts[low:high, None] + columns, len(self.codes) - 1)
            out[low - begin:high - begin] = np.where(inside, self.codes[places], 0)
        return out


# Lines parsed at once: a few MB of temporary arrays, which stay in the CPU's caches.
CHUNK_LINES = 1 << 16


class _ByteLines:
    """A file's lines, read as bytes a piece at a time; "\\r\\n" and a lone "\\r" end lines as in
    text mode. A failing read (a cut-off compressed stream) is raised, naming the line, when a line
    it holds back is asked for: the lines before it are still read. A caller's open file
    (`borrowed`) is read line by line, no further than the lines asked for, so that it can be read
    on from the end of the frames taken."""

    PIECE = 1 << 20

    def __init__(self, handle: IO[Any], name: str, borrowed: bool = False):
        self.handle = handle
        self.borrowed = borrowed
        self.name = name
        self.number = 0  # lines taken
        self.data = b""
        self.start = 0  # where the next line starts in data
        self.ended = False
        self.failure: Exception | None = None
        self.carriage_return = False  # the last piece ended in "\r": a "\n" first in the next is its pair
        self.open_line = False  # the bytes read so far end inside a line
        self._read = getattr(handle, "read1", None) or handle.read  # text files have no read1

    def _pieces(self, enough: Callable[[bytes], bool], read: Callable[[], Any] | None = None) -> None:
        """Read pieces (`read()`, by default PIECE bytes) until `enough(piece)` or the end of the
        file, then append them to the data."""
        pieces: list[bytes] = []
        while not self.ended:
            piece = self._piece(read or (lambda: self._read(self.PIECE)))
            if piece:
                pieces.append(piece)
                if enough(piece):
                    break
        if pieces:
            self.data = self.data[self.start:] + b"".join(pieces)
            self.start = 0

    def _piece(self, read: Callable[[], Any]) -> bytes:
        try:
            # read1: one read of the stream below, so a cut-off compressed stream gives what it holds
            # before the cut instead of losing the piece it fails in.
            piece = read()
        except (EOFError, OSError, lzma.LZMAError, zlib.error) as error:
            self.failure = error
            self.ended = True
            return b""
        if isinstance(piece, str):
            piece = piece.encode("utf-8", "surrogatepass")
        if not piece:
            self.ended = True
            # The last line may lack its newline.
            return b"\n" if self.open_line else b""
        if self.carriage_return and piece.startswith(b"\n"):
            piece = piece[1:]
        self.carriage_return = piece.endswith(b"\r")
        if b"\r" in piece:
            piece = piece.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        if piece:
            self.open_line = not piece.endswith(b"\n")
        return piece

    def _fail(self) -> GroFormatError:
        assert self.failure is not None
        return GroFormatError(f"{self.name}, line {self.number + 1}: {_stream_problem(self.failure)}")

    def next(self) -> str | None:
        """The next line without its newline; None at the end of the file."""
        end = self.data.find(b"\n", self.start)
        if end < 0:
            self._pieces(lambda piece: b"\n" in piece, self.handle.readline if self.borrowed else None)
            end = self.data.find(b"\n", self.start)
            if end < 0:
                if self.failure is not None:
                    raise self._fail()
                return None
        line = self.data[self.start:end].decode("utf-8", "replace")
        self.start = end + 1
        self.number += 1
        return line

    def lines(self, count: int) -> _Lines | int:
        """The next `count` lines, or how many whole lines are left when fewer."""
        have = self.data.count(b"\n", self.start)
        if have < count:
            counted = [have]

            def enough(piece: bytes) -> bool:
                counted[0] += piece.count(b"\n")
                return counted[0] >= count

            wanted = count - have
            self._pieces(enough, (lambda: _joined(list(itertools.islice(self.handle, wanted)))) if self.borrowed
                         else None)
            have = counted[0]
            if have < count:
                if self.failure is not None:
                    self.number += have
                    raise self._fail()
                return have
        lines = self._cut(count)
        self.number += count
        return lines

    def _cut(self, count: int) -> _Lines:
        data, begin = self.data, self.start
        if count == 0:
            return _Lines(np.zeros((0, 1), dtype=np.uint8), 0, 0)
        width = data.find(b"\n", begin) - begin
        stop = begin + count * (width + 1)
        codes = np.frombuffer(data, dtype=np.uint8)
        if (stop <= len(data) and data.count(b"\n", begin, stop) == count
                and bool(np.all(codes[begin + width:stop:width + 1] == NEWLINE))):
            block = codes[begin:stop]
            self.start = stop
            if int(block.max()) < 0x80:
                return _Lines(block.reshape(count, width + 1), count, width)
        else:
            ends = np.flatnonzero(codes[begin:] == NEWLINE)[:count] + begin
            stop = int(ends[-1]) + 1
            self.start = stop
            block = codes[begin:stop]
            if int(block.max()) < 0x80:
                starts = np.concatenate(([0], ends[:-1] + 1 - begin))
                return _Lines(block, count, None, starts, ends - begin - starts)
        # Characters, not bytes: decoded as text mode decodes (UTF-8, errors replaced).
        text = data[begin:stop].decode("utf-8", "replace")
        characters = np.frombuffer(text.encode("utf-32-le"), dtype=np.uint32)
        ends = np.flatnonzero(characters == NEWLINE)
        starts = np.concatenate(([0], ends[:-1] + 1))
        return _Lines(characters, count, None, starts, ends - starts)


NEWLINE = 10


def _joined(lines: list[Any]) -> Any:
    """Lines read from a file (text or bytes) as one piece."""
    return lines[0][:0].join(lines) if lines else b""


def _stream_problem(error: Exception) -> str:
    if isinstance(error, EOFError):
        return "the compressed stream breaks off (the file is cut off or still being written)"
    if isinstance(error, gzip.BadGzipFile):
        return f"not a gzip file ({error})"
    return f"the file cannot be read or decompressed ({error})"


def _read_block(reader: _ByteLines) -> tuple[str, int, _Lines, str] | None:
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
    atoms = reader.lines(count)
    if isinstance(atoms, int):
        raise GroFormatError(
            f"{reader.name}, line {reader.number + atoms + 1}: file ends after {atoms} of {count} atoms"
        )
    box_line = reader.next()
    if box_line is None:
        raise GroFormatError(f"{reader.name}, line {reader.number + 1}: missing box line")
    return title, first_line, atoms, box_line


def _strings(columns: np.ndarray) -> np.ndarray:
    """Fixed columns of every line as one NumPy string per line (bytes for ASCII codes)."""
    width = columns.shape[1]
    kind = "S" if columns.dtype == np.uint8 else "U"
    return np.ascontiguousarray(columns).view(f"{kind}{width}").reshape(-1)


# A character of the integer part of a number as GROMACS writes it ("%8.3f", "%5d"): a space, a
# minus sign or a digit (classes 0, 1, 2, in the order they come), or anything else (3).
SPACE, MINUS, DOT, ZERO = 32, 45, 46, 48
_CLASS = np.full(256, 3, dtype=np.uint8)
_CLASS[SPACE], _CLASS[MINUS], _CLASS[ZERO:ZERO + 10] = 0, 1, 2
# Digits of a mantissa that stays an exact double (below 2^53): divided once by an exact power of
# ten, it rounds as float() rounds the same text.
EXACT_DIGITS = 15


def _plain_numbers(columns: np.ndarray, width: int, point: int) -> np.ndarray | None:
    """Fields of `width` ASCII codes written as GROMACS writes them, right-aligned spaces, an
    optional minus and digits with the decimal point at offset `point` (`width` for integers), as
    float64; None when a field is written otherwise (Python's parse then decides). Column by
    column over all fields: a few operations on long arrays."""
    fields = columns.reshape(-1, width)
    decimals = max(width - point - 1, 0)
    if point < 1 or point + decimals > EXACT_DIGITS or not len(fields):
        return None
    mantissa = np.zeros(len(fields))
    negative = np.zeros(len(fields), dtype=bool)
    previous = None
    for column in range(width):
        codes = fields[:, column]
        if column == point:
            if not bool(np.all(codes == DOT)):
                return None
            continue
        if column > point:
            digits = codes - ZERO  # wraps below 0: not a digit
            if not bool(np.all(digits < 10)):
                return None
        else:
            kind = _CLASS.take(codes)
            # Spaces, at most one minus, then digits up to the point: the classes never fall, and the
            # point follows a digit (anything else is class 3, which no later column falls below).
            if previous is not None and (not bool(np.all(kind >= previous))
                                         or bool(np.any((kind == 1) & (previous == 1)))):
                return None
            if column == point - 1 and not bool(np.all(kind == 2)):
                return None
            negative |= kind == 1
            digits = (codes - ZERO) * (kind == 2)
            previous = kind
        mantissa *= 10
        mantissa += digits
    if decimals:
        mantissa /= 10.0 ** decimals
    return np.negative(mantissa, out=mantissa, where=negative)


def _numbers(columns: np.ndarray, width: int, dtype: type, point: int | None = None) -> np.ndarray | None:
    """Fields of `width` characters (rows of codes, 0 past a line's end) as numbers, or None when one
    does not parse. Fields written as GROMACS writes them are parsed by arithmetic on their codes
    (`point`: the offset of their decimal point, None for integers); any other by NumPy, which
    parses each string as Python's float or int does, after dropping the trailing zeros that stand
    for a line's missing end: what the field holds."""
    if columns.dtype == np.uint8:
        values = _plain_numbers(columns, width, width if point is None else point)
        if values is not None:
            return values.astype(dtype) if dtype is not np.float64 else values
    kind = "S" if columns.dtype == np.uint8 else "U"
    strings = np.ascontiguousarray(columns).view(f"{kind}{width}").reshape(-1)
    try:
        return strings.astype(dtype)
    except (ValueError, OverflowError):
        return None


def _integers(columns: np.ndarray, lines: np.ndarray, first_line: int, name: str) -> np.ndarray:
    """The residue numbers of every atom line; the first that is no integer is refused, naming its line."""
    values = _numbers(columns, columns.shape[1], np.int64)
    if values is not None:
        return values
    for line in range(len(lines)):
        _field_int(_line_text(lines, line)[0:5], first_line + line, "residue number", name)
    raise AssertionError("a residue number NumPy refused was read")  # unreachable: one of them fails


def _line_text(head: np.ndarray, line: int) -> str:
    """The first columns of a line as the line holds them (without the padding zeros)."""
    row = head[line]
    return row.tobytes().decode("ascii" if row.dtype == np.uint8 else "utf-32-le").rstrip("\0")


def _field_int(text: str, line: int, what: str, name: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise GroFormatError(f"{name}, line {line}: {what} {text.strip()!r} is not an integer") from None


def _positions(lines: _Lines, first_line: int, name: str) -> np.ndarray:
    positions = np.empty((lines.count, 3), dtype=np.float64)
    if not lines.count:
        return positions
    text = lines.text(0)
    width = _coordinate_width(text, first_line, name)
    point = text.find(".", COORDINATES_FROM) - COORDINATES_FROM
    stop = COORDINATES_FROM + 3 * width
    for low in range(0, lines.count, CHUNK_LINES):
        high = min(low + CHUNK_LINES, lines.count)
        values = _numbers(lines.columns(stop, low, high)[:, COORDINATES_FROM:], width, np.float64, point)
        if values is not None:
            positions[low:high] = values.reshape(-1, 3)
            continue
        for line in range(low, high):  # the first line that does not parse names the fault
            positions[line] = _coordinates(lines.text(line), width, first_line + line, name)
    return positions


def _coordinates(line: str, width: int, number: int, name: str) -> tuple[float, float, float]:
    try:
        return (float(line[20:20 + width]), float(line[20 + width:20 + 2 * width]),
                float(line[20 + 2 * width:20 + 3 * width]))
    except ValueError:
        raise GroFormatError(
            f"{name}, line {number}: expected three coordinates of width {width} from column 21, "
            f"got {line[20:20 + 3 * width]!r}"
        ) from None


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


def _name(source: GroSource) -> str:
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    return str(getattr(source, "name", "<gro>"))


def _open(source: GroSource) -> Any:
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        # Compressed files are common for large frames.
        for suffix, opener in _OPENERS.items():
            if path.lower().endswith(suffix):
                return opener(path, "rb")
        return open(path, "rb")
    if hasattr(source, "read"):
        return _Borrowed(source)
    raise TypeError(f"expected a path or an open file, got {type(source).__name__}")


class _Borrowed:
    """A caller's open file: used, not closed."""

    def __init__(self, handle: IO[Any]):
        self.handle = handle

    def __enter__(self) -> IO[Any]:
        return self.handle

    def __exit__(self, *exc: object) -> Literal[False]:
        return False
