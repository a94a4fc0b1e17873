"""Pictures of a result, and of a trajectory's series (matplotlib, optional
dependency, imported when used)."""

from __future__ import annotations

import os
from collections import defaultdict
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from _zel_cpp import Result

PathLike = str | os.PathLike[str]


def _pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")  # files only, no screen needed
    import matplotlib.pyplot as plt

    return plt


def frame_title(source: str | None = None, time: float | None = None) -> str:
    """"file, t = 10 ps": what a per-frame picture shows."""
    parts = [os.path.basename(source)] if source else []
    if time is not None:
        parts.append(f"t = {time:g} ps")
    return ", ".join(parts)


def plot_f4_histogram(result: Result, path: PathLike, bins: int = 50, title: str | None = None) -> PathLike:
    """Histogram of the per-water F4 values, written to `path` (PNG).

    `title` (for example from `frame_title`) names the file and time.
    """
    plt = _pyplot()
    values = [w["f4"] for w in result["f3f4"]["per_water"] if w["f4"] is not None]
    figure, axes = plt.subplots(figsize=(5, 3.5), dpi=120)
    axes.hist(values, bins=bins, range=(-1.0, 1.0), color="#3a7bbf")
    mean = result["f3f4"]["f4_mean"]
    if mean is not None:
        axes.axvline(mean, color="#c0392b", linestyle="--", label=f"mean {mean:.3f}")
        axes.legend()
    else:
        axes.text(0.5, 0.5, "no F4 values", transform=axes.transAxes, ha="center", va="center")
    axes.set_xlabel("F4")
    axes.set_ylabel("waters")
    axes.set_title(_joined(f"F4 of {len(values)} waters", title))
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return path


def plot_cage_centers(result: Result, path: PathLike, box: Sequence[float] | None = None,
                      title: str | None = None) -> PathLike:
    """Cage centers in 3D, colored by cage type, written to `path` (PNG)."""
    plt = _pyplot()
    by_type: dict[str, list[tuple[float, ...]]] = defaultdict(list)
    for cage in result["cages"]:
        center: tuple[float, ...] = cage["center"]
        if box is not None:
            # Centers follow their unwrapped cages; show them inside the box.
            center = tuple(c % length if length > 0 else c for c, length in zip(center, box))
        by_type[cage["cage_type"]].append(center)
    figure = plt.figure(figsize=(5.5, 5), dpi=120)
    axes = figure.add_subplot(projection="3d")
    for name in sorted(by_type):
        xs, ys, zs = zip(*by_type[name])
        axes.scatter(xs, ys, zs, s=30, label=f"{name} ({len(xs)})", depthshade=True)
    if box is not None:
        axes.set_xlim(0, box[0])
        axes.set_ylim(0, box[1])
        axes.set_zlim(0, box[2])
    axes.set_xlabel("x / nm")
    axes.set_ylabel("y / nm")
    axes.set_zlabel("z / nm")
    if by_type:
        axes.legend(loc="upper left", fontsize="small")
    else:
        axes.text2D(0.5, 0.5, "no cages", transform=axes.transAxes, ha="center", va="center", fontsize="large")
    axes.set_title(_joined("cage centers", title))
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return path


def plot_series(rows: Sequence[Mapping[str, Any]], path: PathLike, title: str | None = None) -> PathLike:
    """Cage counts by type and mean F4 against time, one point per frame.

    `rows` are the rows of a trajectory table (`zelcore.outputs.series.series_row`).
    Frames without a time are placed by their frame index.
    """
    plt = _pyplot()
    timed = all(row["time_ps"] is not None for row in rows)
    xs = [row["time_ps"] if timed else row["frame"] for row in rows]
    types = sorted({name for row in rows for name in row["cages"]})
    figure, (counts, order) = plt.subplots(2, 1, sharex=True, figsize=(6.5, 5), dpi=120)
    for name in types:
        counts.plot(xs, [row["cages"].get(name, {}).get("count", 0) for row in rows], marker=".", label=name)
    if types:
        counts.legend(loc="best", fontsize="small", title="cage type")
    else:
        counts.text(0.5, 0.5, "no cages", transform=counts.transAxes, ha="center", va="center")
    counts.set_ylabel("cages")
    f4 = [float("nan") if row["f4_mean"] is None else row["f4_mean"] for row in rows]
    order.plot(xs, f4, marker=".", color="#c0392b")
    order.set_ylabel("mean F4")
    order.set_xlabel("time / ps" if timed else "frame")
    counts.set_title(_joined(f"{len(rows)} frames", title))
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return path


def _joined(what: str, title: str | None) -> str:
    return f"{what}: {title}" if title else what
