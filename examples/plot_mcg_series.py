"""Cages and the largest cluster of mutually coordinated guests against time, from a --table written with --mcg.

    zel-analyze heated.gro --mcg --labels chillplus --table series.csv
    python examples/plot_mcg_series.py series.csv mcg_series.png

Draws the cages of each type (and all together) against time and, below
them, the largest MCG-1 and MCG-3 clusters as shares of the guests; with
--labels chillplus also the largest cluster of hydrate-like waters as a share
of the waters. On a table made with --tracks the tracking columns
(cages_born, cages_died, ...) are left out: only cage types are drawn and
summed. The cage search needs whole cages with every hydrogen bond of their
faces; MCG needs only waters between neighbouring guests, and CHILL+ each
water's own bonds, so the three fall at different stages of melting.
Needs matplotlib and pandas.
"""

from __future__ import annotations

import argparse

import numpy as np
import pandas

from zelcore.outputs.figures import DPI, FEW_FRAMES, make_cage_series
from zelcore.outputs.series import cage_type_columns


def make_figure(table: pandas.DataFrame, title: str):
    """The figure of a table with mcg1_largest (and with or without the tracking and CHILL+ columns)."""
    if "mcg1_largest" not in table:
        raise ValueError("the table has no mcg1_largest column: write it with --mcg")
    times = table["time_ps"].tolist() if table["time_ps"].notna().all() else None
    # cage types only: cages_born, cages_died, ... of a table made with --tracks count events
    by_type = {column[len("cages_"):]: table[column].to_numpy() for column in cage_type_columns(table.columns)}
    # the run figure of cages by type; its lower panel is redrawn with the clusters
    figure = make_cage_series(times, by_type, largest_cluster=np.zeros(len(table)), title=title,
                              xlabel=None if times else "frame")
    shares = figure.axes[1]
    x = shares.lines[0].get_xdata()
    shares.lines[0].remove()
    marker = {"marker": "o", "markersize": 3} if len(table) <= FEW_FRAMES else {}
    handles, names = [], []
    guests = table["guests"].to_numpy(dtype=float)
    for column, label, colour in (("mcg1_largest", "largest MCG-1 cluster", "#2ca02c"),
                                  ("mcg3_largest", "largest MCG-3 cluster", "#98df8a")):
        handles.append(shares.plot(x, table[column] / np.maximum(guests, 1), color=colour, linewidth=1.4,
                                   **marker)[0])
        names.append(f"{label}\n/ guests")
    if "largest_hydrate_cluster" in table:
        waters = table["waters"].to_numpy(dtype=float)
        handles.append(shares.plot(x, table["largest_hydrate_cluster"] / np.maximum(waters, 1), color="#d95f02",
                                   linewidth=1.4, **marker)[0])
        names.append("largest CHILL+\nhydrate-like cluster\n/ waters")
    shares.set_ylabel("share in the\nlargest cluster")
    shares.set_ylim(0.0, 1.05)
    figure.legend(handles, names, loc="outside right lower", fontsize="small", frameon=False)
    return figure


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("table", help="CSV or Parquet table written by --table with --mcg")
    parser.add_argument("output", help="PNG to write")
    parser.add_argument("--title", default=None, help="figure title (default: the table's name)")
    args = parser.parse_args()

    table = pandas.read_parquet(args.table) if args.table.endswith(".parquet") else pandas.read_csv(args.table)
    try:
        figure = make_figure(table, args.title or args.table.rsplit("/", 1)[-1])
    except ValueError as error:
        raise SystemExit(f"{args.table}: {error}") from None
    figure.savefig(args.output, dpi=DPI)


if __name__ == "__main__":
    main()
