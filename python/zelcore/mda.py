"""The zel analysis as an MDAnalysis analysis: `HydrateAnalysis` runs on MDAnalysis'
own backends, "serial", "multiprocessing" and "dask", with the same records on each.

    import MDAnalysis
    from zelcore.mda import HydrateAnalysis

    universe = MDAnalysis.Universe("conf.gro", "traj.xtc")
    analysis = HydrateAnalysis(universe, {"cage_report_types": "I"}).run(backend="multiprocessing", n_workers=2)
    analysis.results.records   # one row per frame, as zel-analyze --table writes it
    analysis.results.columns   # the same table as NumPy arrays, one per column
    analysis.to_dataframe()    # and as a pandas DataFrame
    analysis.write_table("series.csv")

Waters and guests are chosen as zel-analyze chooses them in a file that
MDAnalysis reads (residue names, MDAnalysis selections, index groups). Every
frame is analysed on its own, so each worker builds its frames from the
atoms it was given (the waters and guests once, then positions and cell per
frame) and returns its frames' rows; MDAnalysis joins them in frame order.
`HydrateAnalysis` is a producer of the frame pipeline (`zelcore.pipeline`): each frame's row is the
table row of its `FrameRecord`, made as zel-analyze makes it.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Iterable
from typing import Any

import numpy as np
from MDAnalysis.analysis.base import AnalysisBase
from MDAnalysis.analysis.results import ResultsGroup

from .analyses.structure import CHILLPLUS_RULES
from .options import InputWarning, check_option_types, product_options, unknown_option_messages
from .outputs.series import flatten, write_table
from .pipeline import RecordPlan, make_record
from .readers._topology import hydrogen_pairs, reader_labels
from .readers.mda import (
    ANGSTROM_PER_NM,
    DAMAGE_HINT,
    _atom_namer,
    _attribute,
    _check_hydrogens,
    _origin,
    _set_box,
    _source,
    _time,
    frame_from_atoms,
)
from .result import Result


class HydrateAnalysis(AnalysisBase):
    """Rings, cages, guests and F3/F4 of every frame of a trajectory, as rows of the time-series table.

    `atoms` is a Universe or an AtomGroup; `options` are the core's options
    (`zelcore.analyze`; the complete cage search unless they name one). Waters and guests: `water_resnames`,
    `guest_resnames`, `water_oxygen`, or `water_atoms` / `guest_atoms` (an
    MDAnalysis selection string, 0-based indices within `atoms`, or an
    `IndexGroup` from `zelcore.readers.index.index_group`), as for
    `zelcore.readers.mda.frame_from_atoms`. `chillplus_rules` ("published"
    or "ovito") adds the CHILL+ columns, `mcg=True` the MCG columns, as
    zel-analyze --labels chillplus and --mcg. `keep_results=True` also keeps
    every frame's full result (a `zelcore.Result`) in `results.results`.

    After `run()`: `results.records` holds one row per frame (frame number,
    time in ps, box, waters, guests, rings, cages by type, F3/F4 means,
    warnings, cage_search_complete and the cage clusters), `results.columns`
    the same table as one NumPy array per flat column (NaN for a missing
    number), `table()` the flat columns and rows, `to_dataframe()` the table
    as a pandas DataFrame, `write_table(path)` the CSV (or Parquet) that
    zel-analyze --table writes for the same frames.
    """

    _analysis_algorithm_is_parallelizable = True

    @classmethod
    def get_supported_backends(cls) -> tuple[str, ...]:
        return ("serial", "multiprocessing", "dask")

    def __init__(self, atoms: Any, options: dict[str, Any] | None = None, *,
                 water_resnames: Iterable[str] | None = None, guest_resnames: Iterable[str] | None = None,
                 water_oxygen: Iterable[str] | str | None = None, water_atoms: Any = None, guest_atoms: Any = None,
                 chillplus_rules: str | None = None, mcg: bool = False, keep_results: bool = False,
                 verbose: bool = False):
        super().__init__(atoms.universe.trajectory, verbose=verbose)
        self.atoms = atoms.atoms
        given = dict(options or {})
        check_option_types(given)
        for message in unknown_option_messages(given):
            warnings.warn(message, InputWarning, stacklevel=2)
        self.options = product_options(given)  # the complete cage search unless `options` name one
        if chillplus_rules is not None and chillplus_rules not in CHILLPLUS_RULES:
            raise ValueError(f"chillplus_rules must be one of {', '.join(CHILLPLUS_RULES)}, got {chillplus_rules!r}")
        self.selection = {"water_resnames": water_resnames, "guest_resnames": guest_resnames,
                          "water_oxygen": water_oxygen, "water_atoms": water_atoms, "guest_atoms": guest_atoms}
        self.chillplus_rules = chillplus_rules
        self.mcg = mcg
        self.keep_results = keep_results
        # the records' table rows: clusters always, CHILL+ and MCG as asked
        self.plan = RecordPlan(options=given, chillplus_rules=chillplus_rules, mcg=mcg, clusters=True)
        self._builder: FrameBuilder | None = None

    def __getstate__(self) -> dict[str, Any]:
        # a worker finds the waters and guests itself; the builder's atom namer is a closure
        return {**self.__dict__, "_builder": None}

    def _get_aggregator(self) -> ResultsGroup:
        return ResultsGroup(lookup={"records": ResultsGroup.flatten_sequence,
                                    "results": ResultsGroup.flatten_sequence})

    def _prepare(self) -> None:
        self.results.records = []
        self.results.results = []
        self._builder = None

    def _single_frame(self) -> None:
        number = int(self._ts.frame)
        time = _time(self._ts)
        frame = self._frame(number)
        from . import _native  # compiled: the package's pure-Python parts import without it

        result = Result(_native.analyze(frame, self.options))
        record = make_record(self.plan, number, time, frame, result, keep=False)
        self.results.records.append(record.full_row)
        if self.keep_results:
            self.results.results.append(result)

    def _conclude(self) -> None:
        columns, rows = flatten(self.results.records)
        self.results.columns = {name: _column([row.get(name) for row in rows]) for name in columns}

    def _frame(self, number: int) -> dict[str, Any]:
        """The current frame: waters and guests found at the first frame of this worker's frames."""
        if self._builder is None:
            self._builder = FrameBuilder(self.atoms, self.selection)
            return self._builder.start()
        return self._builder.frame(number)

    def table(self) -> tuple[list[str], list[dict[str, Any]]]:
        """The time-series table: its columns and one flat row per frame (0 for a cage type or ring size
        absent from a frame)."""
        return flatten(self.results.records)

    def to_dataframe(self) -> Any:
        """The time-series table as a pandas DataFrame, one row per frame (needs pandas)."""
        import pandas

        columns, rows = self.table()
        return pandas.DataFrame.from_records(rows, columns=columns)

    def write_table(self, path: str | os.PathLike[str]) -> None:
        """Write the time-series table as CSV, or as Parquet for a path ending in ".parquet"."""
        write_table(self.results.records, path)


def _column(values: list[Any]) -> np.ndarray:
    """One table column as an array: integers, floats (NaN where a frame has none) or, for texts, objects."""
    if any(isinstance(value, str) for value in values):
        return np.asarray(values, dtype=object)
    if any(value is None for value in values):
        return np.asarray([np.nan if value is None else value for value in values], dtype=np.float64)
    return np.asarray(values)


class FrameBuilder:
    """Frames of an MDAnalysis AtomGroup (or Universe) as zel-analyze reads them: `start()` finds the waters
    and guests in the current frame and returns it; `frame(number)` then gives every later current frame
    with those waters and guests, its positions and cell, refusing a hydrogen far from its oxygen as damage
    (the first frame had whole waters with the same topology)."""

    def __init__(self, atoms: Any, selection: dict[str, Any]):
        self.atoms = atoms.atoms
        self.selection = selection
        self.template: dict[str, Any] | None = None
        self._checks: tuple[np.ndarray, Any] = (np.empty((0, 2), dtype=np.int64), None)

    def start(self) -> dict[str, Any]:
        group = self.atoms
        self.template = frame_from_atoms(group, **self.selection)
        names = _attribute(group, "names")
        self._checks = (hydrogen_pairs(self.template["waters"]),
                        _atom_namer(group, _attribute(group, "types") if names is None else names,
                                    _attribute(group, "resnames")))
        return self.template

    def frame(self, number: int) -> dict[str, Any]:
        if self.template is None:
            raise RuntimeError("FrameBuilder.start() finds the waters and guests first")
        group = self.atoms
        where = f"{_source(group)}, frame {number}"
        frame = {"positions": np.asarray(group.positions, dtype=np.float64) / ANGSTROM_PER_NM,
                 "waters": self.template["waters"], "guests": self.template["guests"]}
        _set_box(frame, group.dimensions, where)
        _check_hydrogens(frame, *self._checks, where, DAMAGE_HINT)
        # what the reader keeps for the exports: the waters' residue names, this frame's box corner
        frame.update(reader_labels(self.template.get("water_resnames"), _origin(group.universe.trajectory.ts)) or {})
        return frame
