"""A quick side view of the files written for OVITO: what a viewer will show, without one.

    zel-analyze slab.gro --frames 0 --xyz labels.xyz --centers centres.xyz
    python examples/preview_labels.py labels.xyz centres.xyz preview.png

Reads the first frame of both extended XYZ files and draws the water
oxygens projected on the x-z plane, coloured by the cage cluster they belong
to (grey: in no cage, so liquid or interface), and the centres of the cages
present in that frame marked by cage type. Needs matplotlib.
"""

from __future__ import annotations

import argparse

import numpy as np


def read_first_frame(path: str) -> tuple[list[str], np.ndarray, dict[str, np.ndarray]]:
    """Species, positions (Angstrom) and per-atom columns of the first frame of an extended XYZ file."""
    with open(path, encoding="utf-8") as handle:
        count = int(handle.readline())
        header = handle.readline()
        rows = [handle.readline().split() for _ in range(count)]
    properties = header.split("Properties=")[1].split()[0].split(":")
    columns: dict[str, np.ndarray] = {}
    position = 0
    for name, kind, width in zip(properties[0::3], properties[1::3], properties[2::3]):
        values = [row[position:position + int(width)] for row in rows]
        position += int(width)
        dtype = {"R": float, "I": int}.get(kind, object)
        columns[name] = np.array(values, dtype=dtype)[:, 0] if width == "1" else np.array(values, dtype=dtype)
    return list(columns["species"]), columns["pos"], columns


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("labels", help="extended XYZ written by --xyz")
    parser.add_argument("centres", help="extended XYZ written by --centers")
    parser.add_argument("output", help="PNG to write")
    args = parser.parse_args()

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    species, positions, columns = read_first_frame(args.labels)
    oxygen = np.array([name == "O" for name in species])
    cluster = columns["cluster"]
    nm = positions / 10.0
    figure, axes = plt.subplots(figsize=(7.5, 3.0), dpi=120)
    free = oxygen & (cluster < 0)
    axes.scatter(nm[free, 2], nm[free, 0], s=4, color="#bbbbbb", label="water in no cage")
    for rank in sorted(set(cluster[oxygen & (cluster >= 0)].tolist())):
        chosen = oxygen & (cluster == rank)
        axes.scatter(nm[chosen, 2], nm[chosen, 0], s=4, label=f"water in cluster {rank}")
    # one pseudo-atom per cage track: those absent from this frame are left out
    _, centres, centre_columns = read_first_frame(args.centres)
    present = centre_columns["present"].astype(int) == 1
    types = centre_columns["cage_type"]
    markers = {"512": "o", "51262": "s", "51264": "D", "51268": "^", "435663": "v"}
    for name in sorted(set(types[present].tolist())):
        chosen = present & (types == name)
        axes.scatter(centres[chosen, 2] / 10.0, centres[chosen, 0] / 10.0, s=28, marker=markers.get(name, "x"),
                     facecolors="none", edgecolors="black", linewidths=0.8, label=f"{name} cage centre")
    axes.set_xlabel("z / nm")
    axes.set_ylabel("x / nm")
    axes.set_aspect("equal")
    axes.legend(fontsize="x-small", loc="upper left", bbox_to_anchor=(1.01, 1.0), markerscale=2)
    axes.set_title("side view of the labelled atoms and the cage centres")
    figure.tight_layout()
    figure.savefig(args.output)


if __name__ == "__main__":
    main()
