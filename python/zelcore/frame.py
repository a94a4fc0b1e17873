"""`zelcore.Frame`: one snapshot of a system as arrays, made from what users hold.

A frame holds what the analyses read: positions (N, 3) in nm (float64),
every water's oxygen (W,) and hydrogens (W, K) as int32 atom indices (a row
padded with -1 where a water has fewer than K; K = 0 for single-site or
oxygen-only waters), the cell, the guests and optional fixed water-water
bonds ("pair_edges"); and where it comes from: its number in its file
(`index`), its time in ps (`time`, None when the file has none) and the
file (`source`).

The cell (`box`) is None (no periodic box), a list of lengths as the
frame dictionaries hold them (three lengths, or the six cell dimensions
[a, b, c, alpha, beta, gamma]; an axis whose length is 0 is not periodic),
or a (3, 3) float64 array whose rows are the cell vectors a, b, c.

Constructors: `Frame.from_gro`, `Frame.from_mda` (the current frame of an
MDAnalysis Universe or AtomGroup), `Frame.from_ase`, `Frame.from_points`
(freud's `(box, points)`: every point a water oxygen), `Frame.from_indices`
(the same as `Frame(...)`) and `Frame.from_dict` (the frame dictionaries
that `analyze` has always taken). `to_dict()` gives that dictionary back,
`native()` the arrays under the keys the native modules read. Frames are
immutable (their arrays are shared, not copied, so leave them unchanged),
compare by value and pickle (Dask).
"""

from __future__ import annotations

import contextlib
import gc
import itertools
import numbers
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from .readers.gro import GroSource

ANGSTROM_PER_NM = 10.0
INT32_MAX = 2**31 - 1


class _WaterEntries:
    """The "waters" list of the frame dictionary, made on first use and shared by every frame with
    the same waters (the frames of one trajectory), so that it is made once per file."""

    __slots__ = ("entries",)

    def __init__(self) -> None:
        self.entries: list[dict[str, Any]] | None = None

    def get(self, oxygens: np.ndarray, hydrogens: np.ndarray) -> list[dict[str, Any]]:
        if self.entries is None:
            self.entries = water_entries(oxygens, hydrogens)
        return self.entries


class Frame:
    """One frame: positions (N, 3) nm, water oxygens (W,), water hydrogens (W, K) padded with -1, the
    cell, the guests and optional pair_edges, with its index, time and source.

    `Frame(positions, oxygens, hydrogens=None, box=None, guests=None, pair_edges=None, *, index=0,
    time=None, source=None)` checks what it is given as `analyze` would and
    refuses it with the same message: positions of another shape, an oxygen
    or hydrogen index outside the positions, an oxygen named twice.
    `hydrogens` is a (W, K) array padded with -1, or one list of hydrogen
    indices per water; `guests` a list of guest entries as the frame
    dictionaries hold them ({"resid", "resname", "atoms", "center_atom"},
    and any more keys the readers add: "names", "elements").
    """

    __slots__ = ("_box", "_dict", "_guests", "_hydrogens", "_index", "_labels", "_oxygens", "_pair_edges",
                 "_positions", "_source", "_time", "_waters")
    _positions: np.ndarray
    _oxygens: np.ndarray
    _hydrogens: np.ndarray
    _box: list[float] | np.ndarray | None
    _guests: list[dict[str, Any]]
    _pair_edges: np.ndarray | None
    _index: int
    _time: float | None
    _source: str | None
    _waters: _WaterEntries
    _dict: dict[str, Any] | None
    _labels: dict[str, Any] | None

    def __init__(self, positions: Any, oxygens: Any, hydrogens: Any = None, box: Any = None,
                 guests: Iterable[Mapping[str, Any]] | None = None, pair_edges: Any = None, *, index: int = 0,
                 time: float | None = None, source: str | None = None):
        points = _positions(positions)
        waters = _oxygens(oxygens, len(points))
        self._set(points, waters, _hydrogens(hydrogens, len(waters), len(points)), _box(box),
                  _guests(guests, len(points)), _pair_edges(pair_edges), index, time, source, _WaterEntries())

    def _set(self, positions: np.ndarray, oxygens: np.ndarray, hydrogens: np.ndarray, box: Any,
             guests: list[dict[str, Any]], pair_edges: np.ndarray | None, index: int, time: float | None,
             source: str | None, waters: _WaterEntries, labels: dict[str, Any] | None = None) -> None:
        self._positions, self._oxygens, self._hydrogens = positions, oxygens, hydrogens
        self._box, self._guests, self._pair_edges = box, guests, pair_edges
        self._index, self._time, self._source = int(index), None if time is None else float(time), source
        self._waters, self._dict, self._labels = waters, None, labels or None

    @classmethod
    def _trusted(cls, positions: np.ndarray, oxygens: np.ndarray, hydrogens: np.ndarray, box: Any = None,
                 guests: list[dict[str, Any]] | None = None, pair_edges: np.ndarray | None = None, *,
                 index: int = 0, time: float | None = None, source: str | None = None,
                 waters: _WaterEntries | None = None, labels: dict[str, Any] | None = None) -> Frame:
        """A frame of arrays the readers made in the right types and ranges: taken as they are.
        Frames sharing `waters` share the one "waters" list of their dictionaries; `labels` as
        `Frame.labels` gives them."""
        frame = cls.__new__(cls)
        frame._set(positions, oxygens, hydrogens, box, [] if guests is None else guests, pair_edges, index, time,
                   source, _WaterEntries() if waters is None else waters, labels)
        return frame

    @classmethod
    def _keeping(cls, frame: dict[str, Any], like: Frame | None = None, **where: Any) -> Frame:
        """A frame of a frame dictionary made elsewhere, which stays its `.frame`; `like` a frame
        made so before, whose waters and guests are taken over when the dictionary holds the same
        "waters" and "guests" objects (the frames of one trajectory)."""
        same = (like is not None and like._dict is not None and frame["waters"] is like._dict["waters"]
                and frame.get("guests") is like._dict.get("guests"))
        if like is None or not same:
            made = cls.from_dict(frame, **where)
        else:
            box = frame.get("box") if frame.get("box_vectors") is None else np.asarray(frame["box_vectors"])
            made = cls._trusted(_positions(frame["positions"] if "positions" in frame else frame["coordinates"]),
                                like._oxygens, like._hydrogens, _box(box), like._guests, like._pair_edges,
                                waters=like._waters, labels=_labels_of(frame), **where)
        made._dict = frame
        return made

    def located(self, index: int, time: float | None, source: str | None) -> Frame:
        """The same frame (the same arrays, the same guest entries) at another index, time and source."""
        return self._as(type(self), index=index, time=time, source=source)

    def _as(self, cls: type[Frame], **where: Any) -> Frame:
        place = {"index": self._index, "time": self._time, "source": self._source, **where}
        return cls._trusted(self._positions, self._oxygens, self._hydrogens, self._box, self._guests,
                            self._pair_edges, waters=self._waters, labels=self._labels, **place)

    # ------------------------------------------------------------------ what a frame holds

    @property
    def positions(self) -> np.ndarray:
        """(N, 3) float64, nm."""
        return self._positions

    @property
    def oxygens(self) -> np.ndarray:
        """(W,) int32: the oxygen atom of every water."""
        return self._oxygens

    @property
    def hydrogens(self) -> np.ndarray:
        """(W, K) int32: every water's hydrogen atoms, padded with -1."""
        return self._hydrogens

    @property
    def box(self) -> list[float] | np.ndarray | None:
        """None, lengths (list of floats, nm) or a (3, 3) array of rows a, b, c (nm)."""
        return self._box

    @property
    def guests(self) -> list[dict[str, Any]]:
        """The guest entries (resid, resname, atoms, center_atom, and names/elements where read)."""
        return self._guests

    @property
    def pair_edges(self) -> np.ndarray | None:
        """(P, 2) int32 water-water bonds for bond_mode "pairs", or None."""
        return self._pair_edges

    @property
    def labels(self) -> dict[str, Any]:
        """What the reader knows of the input beyond what the analysis takes, for the exports to
        write the atoms as the input has them: "water_resnames" (the residue name of every water,
        where not all are SOL) and "origin" (the lower corner of the input's box in nm, where it is
        not 0: positions are where the input has them, and wrapping into the box starts there). The
        frame dictionary holds them under these keys; `analyze` does not read them."""
        return dict(self._labels or {})

    @property
    def index(self) -> int:
        """The frame's position in its file, counting from 0."""
        return self._index

    @property
    def time(self) -> float | None:
        """ps; None when the file stores no time."""
        return self._time

    @property
    def source(self) -> str | None:
        """The file the frame was read from, or None."""
        return self._source

    @property
    def n_atoms(self) -> int:
        return len(self._positions)

    @property
    def n_waters(self) -> int:
        return len(self._oxygens)

    @property
    def n_guests(self) -> int:
        return len(self._guests)

    # ------------------------------------------------------------------ the forms the calls take

    def to_dict(self) -> dict[str, Any]:
        """The frame dictionary `_zel_cpp.analyze` takes: {"positions", "waters": [{"oxygen",
        "hydrogens"}, ...], "guests", and "box" (lengths) or "box_vectors" (a cell), "pair_edges"}.

        The positions array is the frame's own; the "waters" entries are made
        once and shared with the frame's later dictionaries and those of the
        frames read after it with the same waters: copy an entry before
        changing it. The guest entries are copies.
        """
        waters = self._waters.get(self._oxygens, self._hydrogens)
        with bulk_objects():
            frame: dict[str, Any] = {"positions": self._positions, "waters": list(waters),
                                     "guests": [dict(guest) for guest in self._guests]}
        if isinstance(self._box, np.ndarray):
            frame["box_vectors"] = self._box
        elif self._box is not None:
            frame["box"] = list(self._box)
        if self._pair_edges is not None:
            frame["pair_edges"] = self._pair_edges.tolist()
        if self._labels:
            frame.update(self._labels)
        return frame

    @property
    def frame(self) -> dict[str, Any]:
        """`to_dict()`, made on first use and kept: for code written for the frame dictionaries."""
        if self._dict is None:
            self._dict = self.to_dict()
        return self._dict

    def native(self) -> dict[str, Any]:
        """The array frame: {"positions": (N, 3) float64, "oxygens": (W,) int32, "hydrogens": (W, K)
        int32 padded with -1, "box": None, lengths or a (3, 3) cell, "guests": the guest entries,
        "pair_edges": (P, 2) int32 or None}. The frame's own arrays, not copies."""
        return {"positions": self._positions, "oxygens": self._oxygens, "hydrogens": self._hydrogens,
                "box": self._box, "guests": self._guests, "pair_edges": self._pair_edges}

    # ------------------------------------------------------------------ constructors

    @classmethod
    def from_indices(cls, positions: Any, oxygens: Any, hydrogens: Any = None, box: Any = None,
                     guests: Iterable[Mapping[str, Any]] | None = None, *, pair_edges: Any = None, index: int = 0,
                     time: float | None = None, source: str | None = None) -> Frame:
        """Positions (N, 3) in nm and the atom indices of every water's oxygen and hydrogens; see `Frame`."""
        return cls(positions, oxygens, hydrogens, box, guests, pair_edges, index=index, time=time, source=source)

    @classmethod
    def from_dict(cls, frame: Mapping[str, Any], *, index: int = 0, time: float | None = None,
                  source: str | None = None) -> Frame:
        """A frame dictionary as `analyze` takes it ("coordinates" may stand for "positions"; a cell
        given as "box" of shape (3, 3) becomes `box` as an array, and `to_dict` gives it as
        "box_vectors")."""
        if not isinstance(frame, Mapping):
            raise TypeError(f"expected a frame dictionary, got {type(frame).__name__}")
        if "positions" in frame:
            positions = frame["positions"]
        elif "coordinates" in frame:
            positions = frame["coordinates"]
        else:
            raise ValueError("frame.positions is required")
        if "waters" not in frame:
            raise ValueError("frame.waters is required")
        waters = list(frame["waters"])
        oxygens = [water["oxygen"] for water in waters]
        hydrogens = [water.get("hydrogens") or () for water in waters]
        box, vectors = frame.get("box"), frame.get("box_vectors")
        if box is not None and vectors is not None:
            raise ValueError("frame.box and frame.box_vectors are both given; give one of them")
        if vectors is not None:
            cell = np.asarray(vectors, dtype=np.float64)
            if cell.shape != (3, 3):
                raise ValueError("frame.box_vectors must have shape (3, 3)")
            box = cell
        made = cls(positions, oxygens, hydrogens, box, frame.get("guests"), frame.get("pair_edges"), index=index,
                   time=time, source=source)
        made._labels = _labels_of(frame)
        return made

    @classmethod
    def from_gro(cls, source: GroSource, **selection: Any) -> Frame:
        """The first frame of a .gro file (a path, also .gro.gz/.bz2/.xz, or an open text file).

        Waters and guests are chosen as `zelcore.read_gro` chooses them: by
        residue name, or by atoms (`water_atoms`, `guest_atoms`: 0-based
        indices or an `IndexGroup`), with `water_resnames`, `guest_resnames`
        and `water_oxygen` as keywords.
        """
        from .readers.gro import first_gro_frame

        return first_gro_frame(source, **selection)

    @classmethod
    def from_mda(cls, atoms: Any, **selection: Any) -> Frame:
        """The current frame of an MDAnalysis Universe or AtomGroup, in nm (MDAnalysis works in
        Angstrom); selection keywords as `zelcore.readers.mda.frame_from_atoms` takes them (residue
        names, or atoms by an MDAnalysis selection string, indices or an IndexGroup). Atom indices
        are positions within the group; `index` and `time` are the trajectory's current frame."""
        from .readers.mda import frame_arrays

        return frame_arrays(atoms, **selection)

    @classmethod
    def from_ase(cls, atoms: Any, *, guests: str | Iterable[str] | Iterable[int] | None = None,
                 periodic: bool = True, water_resnames: Iterable[str] | None = None,
                 guest_resnames: Iterable[str] | None = None, water_oxygen: Iterable[str] | str | None = None,
                 index: int = 0, time: float | None = None, source: str | None = None) -> Frame:
        """An ASE `Atoms`: positions and cell from Angstrom to nm.

        Atoms read by ase.io from a .gro or .pdb file carry residue names,
        numbers and atom names (the arrays "residuenames", "residuenumbers",
        "atomtypes"): waters and guests are then found by residue, as in a
        .gro file. Otherwise every O atom is a water oxygen and every H atom
        belongs to the nearest oxygen within 0.13 nm (minimum image), if
        any. `guests` names the guest atoms by chemical symbols ("C" or
        ["C", "N"]) or 0-based indices; read by residue they are grouped by
        residue, otherwise each is a guest of one atom named by its symbol.
        (ASE's tags are not molecules: its .gro reader numbers atom kinds
        with them.)

        The cell is the periodic box along the axes where `atoms.pbc` is
        True (an orthorhombic cell may be periodic along some axes only).
        Atoms without a cell, or periodic along no axis, are refused unless
        `periodic=False`, which analyses them without a box.
        """
        from .readers.ase import frame_arrays

        return frame_arrays(cls, atoms, guests=guests, periodic=periodic, water_resnames=water_resnames,
                            guest_resnames=guest_resnames, water_oxygen=water_oxygen, index=index, time=time,
                            source=source)

    @classmethod
    def from_points(cls, box: Any, points: Any) -> Frame:
        """freud's system `(box, points)`: every point (nm) a water oxygen, no hydrogens (bond the
        waters by their oxygens: bond_mode "oo", which "auto" picks).

        `box` is None (no box), three lengths, freud's [Lx, Ly, Lz, xy, xz,
        yz] (tilt factors, not angles), a (3, 3) array of rows a, b, c, or a
        freud Box (its matrix's columns are the cell vectors); an axis of
        length 0 (a 2D freud box's z) is not periodic.
        """
        positions = _positions(points)
        return cls(positions, np.arange(len(positions), dtype=np.int64), None, _freud_box(box))

    # ------------------------------------------------------------------ value behaviour

    def __repr__(self) -> str:
        # Every position is held: the counts say enough.
        return (f"{type(self).__name__}(index={self._index}, time={self._time!r}, source={self._source!r}, "
                f"waters={self.n_waters}, guests={self.n_guests})")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Frame):
            return NotImplemented
        return (self._index == other._index and self._time == other._time and self._source == other._source
                and self.same_system(other))

    __hash__ = None  # type: ignore[assignment]  # arrays: compared by value, not hashed

    def same_system(self, other: Frame) -> bool:
        """Whether both frames hold the same atoms, waters, cell, guests and pair_edges (wherever and
        whenever they come from)."""
        return (_same_array(self._positions, other._positions) and _same_array(self._oxygens, other._oxygens)
                and _same_array(self._hydrogens, other._hydrogens) and _same_box(self._box, other._box)
                and self._guests == other._guests and _same_pairs(self._pair_edges, other._pair_edges))

    def __reduce__(self) -> tuple[Any, ...]:
        # The cached dictionary and the shared "waters" list stay behind: they are made again on use.
        return (_restore, (type(self), self._positions, self._oxygens, self._hydrogens, self._box, self._guests,
                           self._pair_edges, self._index, self._time, self._source, self._labels))


def _restore(cls: type[Frame], positions: np.ndarray, oxygens: np.ndarray, hydrogens: np.ndarray, box: Any,
             guests: list[dict[str, Any]], pair_edges: np.ndarray | None, index: int, time: float | None,
             source: str | None, labels: dict[str, Any] | None = None) -> Frame:
    return cls._trusted(positions, oxygens, hydrogens, box, guests, pair_edges, index=index, time=time,
                        source=source, labels=labels)


# The keys of `Frame.labels` in a frame dictionary.
LABEL_KEYS = ("water_resnames", "origin")


def _labels_of(frame: Mapping[str, Any]) -> dict[str, Any] | None:
    return {key: frame[key] for key in LABEL_KEYS if frame.get(key) is not None} or None


class TrajectoryFrame(Frame):
    """A frame as `open_frames` yields it (its index, time and source set). The name is kept for code
    written before frames held arrays: `.frame` is the frame dictionary."""

    __slots__ = ()


def as_frame_input(frame: Any) -> Any:
    """What the native calls of zelcore take for `frame`: a Frame as its array frame (no per-water
    objects), a Mapping as a dict; anything else is passed on, for the native call to refuse with its
    own message. (`_zel_cpp.analyze` takes frame dictionaries only: give it `Frame.to_dict()`.)"""
    if isinstance(frame, Frame):
        return frame.native()
    if isinstance(frame, Mapping) and not isinstance(frame, dict):
        return dict(frame)
    return frame


# ---------------------------------------------------------------------- building blocks


@contextlib.contextmanager
def bulk_objects() -> Iterator[None]:
    """No cyclic garbage collection while many containers are made at once: each collection would walk
    every container made so far (4x the time for a million water entries), and none of them is
    garbage."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def water_entries(oxygens: np.ndarray, hydrogens: np.ndarray) -> list[dict[str, Any]]:
    """[{"oxygen": o, "hydrogens": [h, ...]}, ...] of index arrays (padding left out)."""
    with bulk_objects():
        oxygen_list = oxygens.tolist()
        if hydrogens.shape[1] == 0:
            return [{"oxygen": oxygen, "hydrogens": []} for oxygen in oxygen_list]
        rows = hydrogens.tolist()
        if bool(np.all(hydrogens >= 0)):
            return [{"oxygen": oxygen, "hydrogens": row} for oxygen, row in zip(oxygen_list, rows)]
        return [{"oxygen": oxygen, "hydrogens": [h for h in row if h >= 0]}
                for oxygen, row in zip(oxygen_list, rows)]


def padded_rows(rows: np.ndarray, values: Any, count: int) -> np.ndarray:
    """`values` grouped by `rows` (ascending) into `count` rows of int32, padded with -1 to the longest."""
    lengths = np.bincount(rows, minlength=count) if len(rows) else np.zeros(count, dtype=np.int64)
    width = int(lengths.max()) if count else 0
    out = np.full((count, width), -1, dtype=np.int32)
    if len(rows):
        slots = np.arange(len(rows)) - (np.cumsum(lengths) - lengths)[rows]
        out[rows, slots] = values
    return out


def _positions(value: Any) -> np.ndarray:
    try:
        points = np.ascontiguousarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("frame.positions must have shape (N, 3)") from None
    if points.ndim != 2 or points.shape[1] != 3:
        raise ValueError("frame.positions must have shape (N, 3)")
    return points


def _integers(value: Any, what: str) -> np.ndarray:
    """Atom indices as int64 (range-checked by the caller), refusing what is not whole numbers."""
    array = np.asarray(value)
    if array.size == 0:
        return np.zeros(array.shape, dtype=np.int64)
    if array.dtype.kind not in "iu":
        raise ValueError(f"{what} must be whole atom indices, got {array.dtype} values")
    return array.astype(np.int64)


def _oxygens(value: Any, atoms: int) -> np.ndarray:
    oxygens = _integers(value, "water oxygens")
    if oxygens.ndim != 1:
        raise ValueError(f"water oxygens must be one atom index per water, got an array of shape {oxygens.shape}")
    if len(oxygens) and (oxygens.min() < 0 or oxygens.max() >= atoms):
        raise ValueError("water oxygen index is outside positions")
    ordered = np.sort(oxygens)
    if bool(np.any(ordered[1:] == ordered[:-1])):
        raise ValueError("water oxygen indices must be unique")
    return oxygens.astype(np.int32)


def _hydrogens(value: Any, waters: int, atoms: int) -> np.ndarray:
    """(W, K) int32 padded with -1, from an array of that shape or one list of indices per water."""
    if value is None:
        return np.full((waters, 0), -1, dtype=np.int32)
    if isinstance(value, np.ndarray) and value.ndim == 2:
        hydrogens = _integers(value, "water hydrogens")
    else:
        rows = [() if row is None else list(row) for row in value]
        if len(rows) != waters:
            raise ValueError(f"water hydrogens must be one row per water: {len(rows)} rows for {waters} waters")
        lengths = np.fromiter((len(row) for row in rows), dtype=np.int64, count=len(rows))
        flat = _integers(list(itertools.chain.from_iterable(rows)), "water hydrogens").reshape(-1)
        if len(flat) and (flat.min() < 0 or flat.max() >= atoms):
            raise ValueError("water hydrogen index is outside positions")
        return padded_rows(np.repeat(np.arange(len(rows)), lengths), flat, len(rows))
    if hydrogens.shape[0] != waters:
        raise ValueError(f"water hydrogens must have shape (W, K) for W = {waters} waters, got {hydrogens.shape}")
    if hydrogens.size and (hydrogens.min() < -1 or hydrogens.max() >= atoms):
        raise ValueError("water hydrogen index is outside positions")
    return hydrogens.astype(np.int32)


def _box(value: Any) -> list[float] | np.ndarray | None:
    if value is None:
        return None
    try:
        values = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("frame.box must contain at least three lengths") from None
    if values.shape == (3, 3):
        return values.copy()
    if values.ndim != 1 or values.size < 3:
        raise ValueError("frame.box must contain at least three lengths")
    return [float(v) for v in values]


def _freud_box(box: Any) -> list[float] | np.ndarray | None:
    if box is None:
        return None
    if hasattr(box, "to_matrix"):  # a freud Box: the cell vectors are its matrix's columns
        cell = np.asarray(box.to_matrix(), dtype=np.float64).T
        return _box([cell[0, 0], cell[1, 1], cell[2, 2]] if not np.any(cell[~np.eye(3, dtype=bool)]) else cell)
    values = np.asarray(box, dtype=np.float64)
    if values.shape == (3, 3) or values.shape == (3,):
        return _box(values)
    if values.shape == (6,):
        lx, ly, lz, xy, xz, yz = (float(v) for v in values)
        if xy == xz == yz == 0.0:
            return [lx, ly, lz]
        return np.array([[lx, 0.0, 0.0], [xy * ly, ly, 0.0], [xz * lz, yz * lz, lz]])
    raise ValueError(f"box must be None, three lengths, freud's [Lx, Ly, Lz, xy, xz, yz], a (3, 3) array of rows "
                     f"a, b, c or a freud Box, got an array of shape {values.shape}")


def _guests(value: Iterable[Mapping[str, Any]] | None, atoms: int) -> list[dict[str, Any]]:
    """Guest entries as dict copies, their atoms checked as `analyze` checks them."""
    guests: list[dict[str, Any]] = []
    for entry in value or ():
        if not isinstance(entry, Mapping):
            raise TypeError(f"a guest entry must be a dictionary, got {type(entry).__name__}")
        guest = dict(entry)
        centre = guest.get("center_atom")
        if centre is not None and not _inside(centre, atoms):
            raise ValueError("guest center_atom is outside positions")
        members = list(guest.get("atoms") or ())
        if any(not _inside(atom, atoms) for atom in members):
            raise ValueError("guest atom index is outside positions")
        if centre is None and not members:
            raise ValueError("guest requires center_atom or at least one atom")
        guests.append(guest)
    return guests


def _inside(atom: Any, atoms: int) -> bool:
    return isinstance(atom, numbers.Integral) and not isinstance(atom, bool) and 0 <= int(atom) < atoms


def _pair_edges(value: Any) -> np.ndarray | None:
    if value is None:
        return None
    rows = [list(pair) for pair in value]
    if any(len(row) < 2 for row in rows):
        raise ValueError("each pair_edges item must contain two integers")
    pairs = _integers([row[:2] for row in rows], "pair_edges").reshape(-1, 2)
    if len(pairs) and (pairs.min() < -INT32_MAX - 1 or pairs.max() > INT32_MAX):
        raise ValueError("pair_edges entries must fit in 32 bits")
    return pairs.astype(np.int32)


def _same_array(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and bool(np.array_equal(a, b, equal_nan=a.dtype.kind == "f"))


def _same_pairs(a: np.ndarray | None, b: np.ndarray | None) -> bool:
    return a is None and b is None or a is not None and b is not None and _same_array(a, b)


def _same_box(a: Any, b: Any) -> bool:
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, np.ndarray) != isinstance(b, np.ndarray):
        return False
    return _same_array(np.asarray(a), np.asarray(b))
