"""A frame as arrays, its result as arrays and pandas tables, CHILL+ beside F3/F4.

    .venv/bin/python examples/arrays_and_tables.py data/sI_2x2x2_methane.gro
"""

from __future__ import annotations

import sys

import numpy as np

import zelcore
from zelcore import Frame


def tables(path: str) -> dict:
    """The cage, water and guest tables of the first frame of `path`, and a few numbers read off the arrays."""
    frame = Frame.from_gro(path)
    result = zelcore.analyze(frame, {"cage_report_types": "I"})
    labels = zelcore.chillplus(frame)
    waters = result.to_dataframe("waters", chillplus=labels)
    cages = result.to_dataframe("cages")
    return {
        "frame": frame,
        "result": result,
        "bonds per water": 2 * len(result.edges) / frame.n_waters,
        "rings by size": dict(zip(*np.unique(result.ring_sizes, return_counts=True))),
        "waters": waters,
        "cages": cages,
        "guests": result.to_dataframe("guests"),
        "CHILL+ classes": waters["chillplus"].value_counts().to_dict(),
    }


def main(path: str) -> None:
    found = tables(path)
    print(found["frame"])
    print(found["result"])
    print(f"bonds per water: {found['bonds per water']:.2f}")
    print("rings by size:", {int(k): int(v) for k, v in found["rings by size"].items()})
    print(found["cages"].groupby("type").size().to_string())
    print(found["waters"].groupby("chillplus", observed=True)[["f3", "f4"]].mean().round(3).to_string())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "data/sI_2x2x2_methane.gro")
