"""A side view of the CHILL+ classes written by --labels chillplus, and the classes along z.

    zel-analyze slab.gro --frames 0 --labels chillplus --xyz chillplus.xyz
    python examples/preview_chillplus.py chillplus.xyz slab_chillplus.png

Reads the first frame of the extended XYZ file and draws the water oxygens
projected on the x-z plane, coloured by their CHILL+ class (the `chillplus`
column), and below them the share of the waters of each class in slices along
z. Guest atoms (class -1) are left out. Needs matplotlib.
"""

from __future__ import annotations

import argparse

import numpy as np

from preview_labels import read_first_frame
from zelcore.analyses.structure import CHILLPLUS_CLASSES
from zelcore.outputs.figures import DPI, new_figure, outside_legend

# one colour per class code: greys for liquid, blues for ice, oranges for clathrate
CLASS_COLOURS = ("#bdbdbd", "#1f78b4", "#6a3d9a", "#a6cee3", "#d95f02", "#fdae61")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("labels", help="extended XYZ written by --xyz with --labels chillplus")
    parser.add_argument("output", help="PNG to write")
    parser.add_argument("--slice", type=float, default=0.25, metavar="NM", help="slice width along z (0.25 nm)")
    parser.add_argument("--title", default="CHILL+ classes of a hydrate slab beside liquid water")
    args = parser.parse_args()

    _, positions, columns = read_first_frame(args.labels)
    if "chillplus" not in columns:
        raise SystemExit(f"{args.labels} has no chillplus column: write it with --labels chillplus")
    code = columns["chillplus"].astype(int)
    water = code >= 0
    nm = positions[water] / 10.0
    code = code[water]

    figure = new_figure((8.0, 5.0))
    side, profile = figure.subplots(2, 1, sharex=True, height_ratios=(3, 2))
    present = [k for k in range(len(CHILLPLUS_CLASSES)) if np.any(code == k)]
    handles = []
    for k in present:
        chosen = code == k
        # the rare classes on top, so that the few interfacial waters are not hidden
        handles.append(side.scatter(nm[chosen, 2], nm[chosen, 0], s=5, color=CLASS_COLOURS[k],
                                    zorder=3 if k in (0, 4) else 4))
    side.set_ylabel("x / nm")
    side.set_aspect("equal")

    edges = np.arange(nm[:, 2].min(), nm[:, 2].max() + args.slice, args.slice)
    counts = np.array([np.histogram(nm[code == k, 2], edges)[0] for k in range(len(CHILLPLUS_CLASSES))], float)
    share = counts / np.maximum(counts.sum(axis=0), 1.0)
    bottom = np.zeros(len(edges) - 1)
    for k in present:
        profile.bar(edges[:-1], share[k], width=args.slice, bottom=bottom, align="edge", color=CLASS_COLOURS[k],
                    linewidth=0)
        bottom += share[k]
    profile.set_ylim(0.0, 1.0)
    profile.set_ylabel(f"share of the waters\n({args.slice:g} nm slices)")
    profile.set_xlabel("z / nm")
    totals = [f"{CHILLPLUS_CLASSES[k]} ({int(np.sum(code == k))})" for k in present]
    outside_legend(figure, handles, totals, title="CHILL+ class (waters)")
    side.set_title(args.title)
    figure.savefig(args.output, dpi=DPI)


if __name__ == "__main__":
    main()
