"""The time series of a trajectory: one row per frame, written as CSV or
Parquet.

A row holds the frame's index and time, box, counts of waters, guests,
rings by size and cages by type (with filled and empty ones), the guests
inside cages, the F3/F4 means and counts, and the number of warnings. Rings
and cages are nested by size and type in the row; the table has one column
per size and type seen in any frame, so a type that appears late still gets
its column, with 0 in the frames before.
"""

from __future__ import annotations

import csv
import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from ..analyses.summary import summarize

if TYPE_CHECKING:
    from _zel_cpp import Result

CAGE_FIELDS = ("count", "filled", "empty")


def series_row(index: int, time: float | None, frame: Mapping[str, Any], result: Result) -> dict[str, Any]:
    """The table row of one analysed frame."""
    s = summarize(result, frame)
    box = frame.get("box")
    lengths = [None, None, None] if box is None else [float(v) for v in list(box)[:3]]
    return {
        "frame": index,
        "time_ps": time,
        "box_x_nm": lengths[0],
        "box_y_nm": lengths[1],
        "box_z_nm": lengths[2],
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
    }


def flatten(rows: Sequence[Mapping[str, Any]]) -> tuple[list[str], list[dict[str, Any]]]:
    """Columns and flat rows: "rings_5", "cages_512", "filled_512", "empty_512", ...

    Ring sizes ascend; cage types are in the core's order (byte order of the
    names). Other scalar fields keep the order of the rows.
    """
    sizes = sorted({size for row in rows for size in row["rings"]})
    types = sorted({name for row in rows for name in row["cages"]}, key=lambda name: name.encode())
    columns: list[str] = []
    for key in (rows[0] if rows else {}):
        if key == "rings":
            columns += [f"rings_{size}" for size in sizes]
        elif key == "cages":
            columns += [f"{_prefix(field)}_{name}" for name in types for field in CAGE_FIELDS]
        else:
            columns.append(key)
    flat = []
    for row in rows:
        out: dict[str, Any] = {}
        for key, value in row.items():
            if key == "rings":
                out.update({f"rings_{size}": value.get(size, 0) for size in sizes})
            elif key == "cages":
                out.update({f"{_prefix(field)}_{name}": value.get(name, {}).get(field, 0)
                            for name in types for field in CAGE_FIELDS})
            else:
                out[key] = value
        flat.append(out)
    for row in flat[1:]:  # later rows may carry fields the first did not
        columns += [key for key in row if key not in columns]
    return columns, flat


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
            writer.writerow(["" if row.get(c) is None else row.get(c) for c in columns])


def _prefix(field: str) -> str:
    return "cages" if field == "count" else field
