"""Plot per-water F4 as a histogram and the cage centers colored by type.

    python examples/plot_result.py data/sI_2x2x2_methane.gro --out plots/
"""

from __future__ import annotations

import argparse
from pathlib import Path

import zelcore
from zelcore.outputs.plots import frame_title, plot_cage_centers, plot_f4_histogram
from zelcore.readers.gro import iter_gro_frames


def make_plots(path, out_dir) -> list[Path]:
    item = next(iter_gro_frames(path))
    result = zelcore.analyze(item.frame)
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    title = frame_title(str(path), item.time)
    return [
        Path(plot_f4_histogram(result, out_dir / "f4_histogram.png", title=title)),
        Path(plot_cage_centers(result, out_dir / "cage_centers.png", box=item.frame.get("box"), title=title)),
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
