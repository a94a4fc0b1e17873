"""The time series of a trajectory: one row per frame, written as CSV or
Parquet.

A row holds the frame's index and time, box (the lengths of the cell
vectors, and for a triclinic cell also its angles in columns box_alpha_deg,
box_beta_deg, box_gamma_deg, present only in tables with a triclinic frame),
counts of waters, guests,
rings by size and cages by type (with filled and empty ones), the guests
inside cages, the F3/F4 means and counts, the number of warnings, and
cage_search_complete: 1, or 0 where the cage search stopped short and cages
may be missing (`zelcore.cage_search_complete`). Rings
and cages are nested by size and type in the row; the table has one column
per size and type seen in any frame, so a type that appears late still gets
its column, with 0 in the frames before. The command's hydrate outputs add
their columns after these (clusters; cage tracking's cages_born, cages_died,
cages_vanished and cages_returned, which `cage_type_columns` tells from cage
types; front_1_nm and front_2_nm with --fronts; the CHILL+ and MCG columns).
"""

from __future__ import annotations

import contextlib
import csv
import io
import os
from collections.abc import Iterable, Mapping, Sequence
from typing import IO, TYPE_CHECKING, Any

from ..analyses.summary import box_fields, summarize
from .files import LockedFile, replacing

if TYPE_CHECKING:
    from ..result import ResultLike as Result

CAGE_FIELDS = ("count", "filled", "empty")
# Columns that cage tracking adds: counts of events, not cages of a type, though named "cages_...".
TRACKING_COLUMNS = ("cages_born", "cages_died", "cages_vanished", "cages_returned")


def series_row(index: int, time: float | None, frame: Mapping[str, Any], result: Result) -> dict[str, Any]:
    """The table row of one analysed frame."""
    return row_of_summary(index, time, frame, summarize(result, frame))


def row_of_summary(index: int, time: float | None, frame: Mapping[str, Any], s: Mapping[str, Any]) -> dict[str, Any]:
    """The table row of one analysed frame from its `summarize` (with the frame)."""
    return {
        "frame": index,
        "time_ps": time,
        **box_fields(frame),
        "waters": s["waters"],
        "guests": s["guests"],
        "rings": dict(s["rings"]),
        "cages": {name: {field: entry[field] for field in CAGE_FIELDS} for name, entry in s["cages"].items()},
        "guests_enclathrated": s["guests_enclathrated"],
        "f3_mean": s["f3_mean"],
        "f3_valid": s["f3_valid"],
        "f4_mean": s["f4_mean"],
        "f4_valid": s["f4_valid"],
        "warnings": len(s["warnings"]),
        "cage_search_complete": int(s["cage_search_complete"]),  # 1/0, as the table's counts are integers
    }


def flatten(rows: Sequence[Mapping[str, Any]]) -> tuple[list[str], list[dict[str, Any]]]:
    """Columns and flat rows: "rings_5", "cages_512", "filled_512", "empty_512", ...

    Ring sizes ascend; cage types are in the core's order (byte order of the
    names). Other scalar fields keep the order of the rows.
    """
    sizes = {size for row in rows for size in row["rings"]}
    types = {name for row in rows for name in row["cages"]}
    keys: list[str] = []
    for row in rows:  # later rows may carry fields the first did not
        keys += [key for key in row if key not in keys]
    return _columns(keys, sizes, types), [_flat_row(row, sizes, types) for row in rows]


def _columns(keys: Sequence[str], sizes: Iterable[int], types: Iterable[str]) -> list[str]:
    columns: list[str] = []
    for key in keys:
        if key == "rings":
            columns += [f"rings_{size}" for size in sorted(sizes)]
        elif key == "cages":
            columns += [f"{_prefix(field)}_{name}" for name in _type_order(types) for field in CAGE_FIELDS]
        else:
            columns.append(key)
    return columns


def _flat_row(row: Mapping[str, Any], sizes: Iterable[int], types: Iterable[str]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for key, value in row.items():
        if key == "rings":
            out.update({f"rings_{size}": value.get(size, 0) for size in sorted(sizes)})
        elif key == "cages":
            out.update({f"{_prefix(field)}_{name}": value.get(name, {}).get(field, 0)
                        for name in _type_order(types) for field in CAGE_FIELDS})
        else:
            out[key] = value
    return out


def cage_type_columns(columns: Iterable[str]) -> list[str]:
    """The columns of a flat table (its header, or a row's keys) that count the cages of one type
    ("cages_512", ...): those with a "filled_" twin, never the tracking columns."""
    names = list(columns)
    present = set(names)
    return [name for name in names if name.startswith("cages_") and name not in TRACKING_COLUMNS
            and f"filled_{name[len('cages_'):]}" in present]


def _type_order(types: Iterable[str]) -> list[str]:
    return sorted(types, key=lambda name: name.encode())


def _cells(flat: Mapping[str, Any], columns: Sequence[str]) -> list[Any]:
    return ["" if flat.get(c) is None else flat.get(c) for c in columns]


def write_table(rows: Sequence[Mapping[str, Any]], path: str | os.PathLike[str]) -> None:
    """Write the rows as CSV, or as Parquet when `path` ends in ".parquet"
    (needs pandas and pyarrow: the "parquet" extra)."""
    columns, flat = flatten(rows)
    if os.fspath(path).lower().endswith(".parquet"):
        import pandas

        table = pandas.DataFrame.from_records(flat, columns=columns)
        table.to_parquet(path, index=False)
        return
    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(columns)
        for row in flat:
            writer.writerow(_cells(row, columns))


class TableWriter:
    """The time-series table of a run, a row per frame, on disk as soon as its frame is done.

    CSV is appended and flushed row by row. A ring size or cage type first
    seen late adds its columns: the file is then rewritten whole (atomically)
    with 0 in the earlier rows, the same table `write_table` gives. Parquet
    cannot be appended to safely, so its rows stream into the CSV
    "NAME.parquet.partial.csv" beside it, which becomes the Parquet file when
    the run ends; a killed run leaves that CSV.
    """

    def __init__(self, path: str | os.PathLike[str], option: str = "--table", *, truncate: bool = True):
        self.path = os.fspath(path)
        self.parquet = self.path.lower().endswith(".parquet")
        self.stream_path = self.path + ".partial.csv" if self.parquet else self.path
        self.file = LockedFile(option, self.stream_path, truncate=truncate)
        self.rows = 0
        self._keys: list[str] = []
        self._sizes: set[int] = set()
        self._types: set[str] = set()
        self._columns: list[str] = []

    def add(self, row: Mapping[str, Any]) -> None:
        """Append one frame's row (as `series_row` builds it)."""
        self._keys += [key for key in row if key not in self._keys]
        self._sizes.update(row.get("rings", {}))
        self._types.update(row.get("cages", {}))
        columns = _columns(self._keys, self._sizes, self._types)
        if columns != self._columns:
            self._widen(columns)
        writer = csv.writer(self.file.text(), lineterminator="\n")
        writer.writerow(_cells(_flat_row(row, self._sizes, self._types), columns))
        self.file.text().flush()
        self.rows += 1

    def _widen(self, columns: list[str]) -> None:
        old = self._columns
        self._columns = columns
        if not self.rows:
            csv.writer(self.file.text(), lineterminator="\n").writerow(columns)
            return
        records = list(csv.reader(io.StringIO(self.file.read())))[1:]
        position = {name: k for k, name in enumerate(old)}
        # earlier frames had none of a ring size or cage type seen now for the first time
        counted = set(_columns(["rings", "cages"], self._sizes, self._types))

        def write(stream: IO[str]) -> None:
            writer = csv.writer(stream, lineterminator="\n")
            writer.writerow(columns)
            for record in records:
                writer.writerow([record[position[name]] if name in position
                                 else "0" if name in counted else "" for name in columns])

        self.file.replace(write)

    def state(self) -> dict[str, Any]:
        """What a resumed run needs to write on: rows and columns so far."""
        return {"rows": self.rows, "keys": list(self._keys), "sizes": set(self._sizes), "types": set(self._types),
                "columns": list(self._columns), "length": self.file.length}

    def restore(self, state: dict[str, Any]) -> None:
        """Write on after the rows of `state`. Rows written after it are dropped; so are the columns
        they added (the file was then rewritten wider: it is rewritten back, every earlier row had
        0 or nothing in them)."""
        self.rows, self._keys, self._columns = state["rows"], state["keys"], state["columns"]
        self._sizes, self._types = state["sizes"], state["types"]
        text = self.file.read()
        header = next(csv.reader(io.StringIO(text)), [])
        if header == self._columns or not self.rows:
            self.file.truncate(state["length"] if self.rows else 0)
            return
        position = {name: k for k, name in enumerate(header)}
        records = list(csv.reader(io.StringIO(text)))[1:1 + self.rows]
        columns = self._columns

        def write(stream: IO[str]) -> None:
            writer = csv.writer(stream, lineterminator="\n")
            writer.writerow(columns)
            for record in records:
                writer.writerow([record[position[name]] for name in columns])

        self.file.replace(write)

    def close(self) -> bool:
        """Finish the table; True when it holds at least one row."""
        if self.file.fd < 0:
            return self.rows > 0
        if self.parquet and self.rows:
            import pandas

            table = pandas.read_csv(io.StringIO(self.file.read()), keep_default_na=True)
            with replacing(self.path) as temporary:
                table.to_parquet(temporary, index=False)
            with contextlib.suppress(OSError):
                os.unlink(self.stream_path)
        elif self.parquet:
            with contextlib.suppress(OSError):
                os.unlink(self.stream_path)
        self.file.close()
        return self.rows > 0


def _prefix(field: str) -> str:
    return "cages" if field == "count" else field
