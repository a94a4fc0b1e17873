"""`Result`: one analysis as NumPy arrays, and as the mapping `_zel_cpp.analyze` returns.

The arrays come straight from the native records (`zelcore._native`), without
a Python object per edge, ring or water. Ragged parts (the nodes of each ring,
the waters, rings and guests of each cage) are an offsets array and a values
array: the nodes of ring k are ``ring_nodes[ring_offsets[k]:ring_offsets[k + 1]]``
(see `Result.ring`). Every array is read-only.

The same object is a read-only `Mapping` whose keys and values equal the dict
of `_zel_cpp.analyze` for the same frame and options (``result["cages"]``
keeps working); that dict is built on first item access and kept.
"""

from __future__ import annotations

import html
from collections import Counter
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

from _zel_cpp import core_version

if TYPE_CHECKING:
    from typing import TypeAlias

    import pandas as pd

    import _zel_cpp

    from ._native import NativeResult

    # What the functions over results take: a Result, or the dict of _zel_cpp.analyze.
    ResultLike: TypeAlias = "Result | _zel_cpp.Result"

TABLE_KINDS = ("waters", "rings", "cages", "guests")


class WarningRecord(NamedTuple):
    """A warning of one analysis.

    `code` is stable and meant for programs: "max_states_per_seed",
    "max_total_states", "complete_max_states_per_seed",
    "max_boundary_candidates" (the cage search reached that limit),
    "skipped_futile_seeds" (skip_futile_seeds left seed rings out),
    "f4_unavailable" (no water has the hydrogens F4 needs). `option` is the
    option it concerns, or None; `text` the sentence of the result dict.
    """

    code: str
    option: str | None
    text: str


def _field(name: str, doc: str) -> Any:
    """A read-only attribute of the native result; Any, so that each attribute can be annotated with its type."""
    def get(self: Result) -> Any:
        return getattr(self._native, name)

    return property(get, doc=doc)


class Result(Mapping[str, Any]):
    """One analysis of a frame: arrays, and the mapping of `_zel_cpp.analyze` (see the module).

    Counts below: E edges, R rings, C cages, G guests of the frame, W waters.
    """

    __slots__ = ("_dict", "_native")

    def __init__(self, native: NativeResult) -> None:
        self._native = native
        self._dict: dict[str, Any] | None = None

    graph_mode: str = _field("graph_mode", 'The graph that was built: "hbond", "oo_distance" or "pairs".')
    edges: npt.NDArray[np.int32] = _field(
        "edges", "int32 (E, 2): the water graph's bonds as (smaller, larger) oxygen indices, ascending, unique.")
    ring_sizes: npt.NDArray[np.int32] = _field("ring_sizes", "int32 (R,): the size (4, 5 or 6) of each ring.")
    ring_offsets: npt.NDArray[np.int64] = _field(
        "ring_offsets", "int64 (R + 1,): ring k's nodes are ring_nodes[ring_offsets[k]:ring_offsets[k + 1]].")
    ring_nodes: npt.NDArray[np.int32] = _field(
        "ring_nodes", "int32: the oxygen indices of every ring in its canonical order, ring after ring.")
    cage_types: npt.NDArray[np.int32] = _field(
        "cage_types", "int32 (C,): each cage's type as a code into cage_type_names.")
    cage_type_names: tuple[str, ...] = _field(
        "cage_type_names", 'The cage type texts ("512", "51262", ...) the codes of cage_types stand for.')
    cage_object_ids: npt.NDArray[np.str_] = _field(
        "cage_object_ids", 'str (C,): each cage\'s id within the frame ("51262_00003").')
    cage_centers: npt.NDArray[np.float64] = _field("cage_centers", "float64 (C, 3): each cage's centre, nm.")
    cage_water_offsets: npt.NDArray[np.int64] = _field(
        "cage_water_offsets", "int64 (C + 1,): offsets of each cage's waters in cage_waters.")
    cage_waters: npt.NDArray[np.int32] = _field(
        "cage_waters", "int32: the oxygen indices of each cage's waters, ascending, cage after cage.")
    cage_ring_offsets: npt.NDArray[np.int64] = _field(
        "cage_ring_offsets", "int64 (C + 1,): offsets of each cage's faces in cage_rings.")
    cage_rings: npt.NDArray[np.int32] = _field(
        "cage_rings", "int32: each cage's faces as indices of rings, cage after cage.")
    cage_guest_offsets: npt.NDArray[np.int64] = _field(
        "cage_guest_offsets", "int64 (C + 1,): offsets of each cage's guests in cage_guests.")
    cage_guests: npt.NDArray[np.int32] = _field(
        "cage_guests", "int32: the guests inside each cage as indices into the frame's guests, cage after cage.")
    cage_isomers: npt.NDArray[np.int32] = _field(
        "cage_isomers", "int32 (C,): each cage's isomer label as a code into isomer_names, -1 for none.")
    isomer_names: tuple[str, ...] = _field("isomer_names", "The isomer labels the codes of cage_isomers stand for.")
    guest_ids: tuple[str, ...] = _field(
        "guest_ids", 'The id of each guest of the frame (G,): its resname followed by its resid ("CH41").')
    water_index: npt.NDArray[np.int32] = _field(
        "water_index", "int32 (W,): the position of each water in the frame's waters (0, 1, ...).")
    oxygens: npt.NDArray[np.int32] = _field("oxygens", "int32 (W,): each water's oxygen atom index.")
    f3: npt.NDArray[np.float64] = _field("f3", "float64 (W,): each water's F3, NaN where it has none.")
    f4: npt.NDArray[np.float64] = _field("f4", "float64 (W,): each water's F4, NaN where it has none.")
    f3_mean: float | None = _field("f3_mean", "The mean F3 over the waters that have one, or None.")
    f4_mean: float | None = _field("f4_mean", "The mean F4 over the waters that have one, or None.")
    f3_valid: int = _field("f3_valid", "How many waters have an F3.")
    f4_valid: int = _field("f4_valid", "How many waters have an F4.")
    occupancy_evaluated: bool = _field("occupancy_evaluated", "Whether guests were given (and placed in cages).")

    @property
    def warnings(self) -> tuple[WarningRecord, ...]:
        """The analysis' warnings in the order of the result dict's "warnings"."""
        return tuple(WarningRecord(*warning) for warning in self._native.warnings)

    @property
    def core_version(self) -> str:
        return core_version()

    @property
    def native(self) -> NativeResult:
        """The `zelcore._native.NativeResult` behind this result."""
        return self._native

    def ring(self, k: int) -> npt.NDArray[np.int32]:
        """The nodes of ring k (a view of ring_nodes)."""
        return self.ring_nodes[self.ring_offsets[k]:self.ring_offsets[k + 1]]

    def cage_type_labels(self) -> npt.NDArray[np.str_]:
        """str (C,): each cage's type text."""
        return np.asarray(self.cage_type_names, dtype=str)[self.cage_types] if len(self.cage_types) else \
            np.empty(0, dtype=str)

    # -------------------------------------------------------------- mapping

    def to_dict(self) -> dict[str, Any]:
        """A new dict equal to what `_zel_cpp.analyze` returns for the same frame and options."""
        return self._native.to_dict()

    def _mapping(self) -> dict[str, Any]:
        if self._dict is None:
            self._dict = self._native.to_dict()
        return self._dict

    def __getitem__(self, key: str) -> Any:
        return self._mapping()[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._mapping())

    def __len__(self) -> int:
        return len(self._mapping())

    def __contains__(self, key: object) -> bool:
        return key in self._mapping()

    # -------------------------------------------------------------- pickling

    def __reduce__(self) -> tuple[Any, ...]:
        return (Result, (self._native,))

    # -------------------------------------------------------------- tables

    def to_dataframe(self, kind: str, *, chillplus: npt.ArrayLike | None = None) -> pd.DataFrame:
        """A pandas DataFrame of one part of the result.

        - "waters": water_index, oxygen, f3, f4 (NaN where none); with `chillplus` (the labels of
          `zelcore.chillplus` for the same frame) also "chillplus", a Categorical of the CHILL+ class
          names (`zelcore.CHILLPLUS_CLASSES`);
        - "rings": ring, size, nodes (a tuple of oxygen indices per ring);
        - "cages": cage, object_id, type (Categorical), center_x, center_y, center_z (nm), waters, rings
          and guests (counts), isomer (Categorical, NaN where none);
        - "guests": one row per guest in a cage: guest_index, guest_id, cage, object_id, cage_type.
        """
        try:
            import pandas as pd
        except ImportError as error:  # pragma: no cover - pandas is a test dependency
            raise ImportError("Result.to_dataframe needs pandas: pip install pandas") from error
        if kind not in TABLE_KINDS:
            raise ValueError(f"kind must be one of {', '.join(TABLE_KINDS)}, got {kind!r}")
        if chillplus is not None and kind != "waters":
            raise ValueError("chillplus labels belong to the waters table")
        if kind == "waters":
            return self._waters_frame(pd, chillplus)
        if kind == "rings":
            nodes = [tuple(self.ring(k).tolist()) for k in range(len(self.ring_sizes))]
            return pd.DataFrame({"ring": np.arange(len(self.ring_sizes), dtype=np.int32),
                                 "size": self.ring_sizes, "nodes": pd.Series(nodes, dtype=object)})
        if kind == "cages":
            return self._cages_frame(pd)
        return self._guests_frame(pd)

    def _waters_frame(self, pd: Any, chillplus: npt.ArrayLike | None) -> pd.DataFrame:
        table = pd.DataFrame({"water_index": self.water_index, "oxygen": self.oxygens, "f3": self.f3,
                              "f4": self.f4})
        if chillplus is not None:
            from .analyses.structure import CHILLPLUS_CLASSES

            labels = np.asarray(chillplus)
            if labels.shape != (len(self.water_index),):
                raise ValueError(f"chillplus has shape {labels.shape}; the result has {len(self.water_index)} waters")
            table["chillplus"] = pd.Categorical.from_codes(labels.astype(np.int64), categories=CHILLPLUS_CLASSES)
        return table

    def _cages_frame(self, pd: Any) -> pd.DataFrame:
        count = len(self.cage_types)
        isomers = pd.Categorical.from_codes(self.cage_isomers, categories=list(self.isomer_names)) if count else \
            pd.Categorical([], categories=list(self.isomer_names))
        return pd.DataFrame({
            "cage": np.arange(count, dtype=np.int32),
            "object_id": self.cage_object_ids.astype(object),
            "type": pd.Categorical.from_codes(self.cage_types, categories=list(self.cage_type_names)) if count
            else pd.Categorical([], categories=list(self.cage_type_names)),
            "center_x": self.cage_centers[:, 0], "center_y": self.cage_centers[:, 1],
            "center_z": self.cage_centers[:, 2],
            "waters": np.diff(self.cage_water_offsets).astype(np.int32),
            "rings": np.diff(self.cage_ring_offsets).astype(np.int32),
            "guests": np.diff(self.cage_guest_offsets).astype(np.int32),
            "isomer": isomers,
        })

    def _guests_frame(self, pd: Any) -> pd.DataFrame:
        cage = np.repeat(np.arange(len(self.cage_types), dtype=np.int32), np.diff(self.cage_guest_offsets))
        guest = self.cage_guests
        ids = np.asarray(self.guest_ids, dtype=object)
        return pd.DataFrame({
            "guest_index": guest,
            "guest_id": ids[guest] if len(guest) else np.empty(0, dtype=object),
            "cage": cage,
            "object_id": self.cage_object_ids[cage].astype(object),
            "cage_type": self.cage_type_labels()[cage].astype(object),
        })

    # -------------------------------------------------------------- display

    def _counts(self) -> tuple[str, str, str]:
        sizes = Counter(self.ring_sizes.tolist())
        rings = ", ".join(f"{sizes[s]}x{s}" for s in sorted(sizes)) or "none"
        types = Counter(self.cage_types.tolist())
        cages = ", ".join(f"{types[t]} {self.cage_type_names[t]}" for t in sorted(types)) or "none"
        warnings = ", ".join(w.code for w in self.warnings) or "none"
        return rings, cages, warnings

    def __repr__(self) -> str:
        rings, cages, warnings = self._counts()
        return (f"<zelcore.Result: {len(self.water_index)} waters, {len(self.edges)} edges ({self.graph_mode}), "
                f"rings {rings}, cages {cages}, warnings {warnings}>")

    def _repr_html_(self) -> str:
        rings, cages, warnings = self._counts()
        rows = [("waters", str(len(self.water_index))), ("edges", f"{len(self.edges)} ({self.graph_mode})"),
                ("rings", rings), ("cages", cages),
                ("F3 / F4 mean", f"{_number(self.f3_mean)} / {_number(self.f4_mean)}"), ("warnings", warnings)]
        body = "".join(f"<tr><th style='text-align:left'>{html.escape(k)}</th><td>{html.escape(v)}</td></tr>"
                       for k, v in rows)
        return f"<table><caption>zelcore.Result</caption>{body}</table>"


def _number(value: float | None) -> str:
    return "-" if value is None else f"{value:.4f}"
