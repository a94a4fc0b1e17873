"""Plot per-water F4 as a histogram and the cage centres coloured by type.

    python examples/plot_result.py data/sI_2x2x2_methane.gro --out plots/
"""

from __future__ import annotations

import argparse
from pathlib import Path

import zelcore
from zelcore.plots import plot_cage_centres, plot_f4_histogram


def make_plots(path, out_dir) -> list[Path]:
    frame = zelcore.read_gro(path)
    result = zelcore.analyze(frame)
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    return [
        plot_f4_histogram(result, out_dir / "f4_histogram.png"),
        plot_cage_centres(result, out_dir / "cage_centres.png", box=frame.get("box")),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file")
    parser.add_argument("--out", default="plots")
    args = parser.parse_args()
    for path in make_plots(args.file, args.out):
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
