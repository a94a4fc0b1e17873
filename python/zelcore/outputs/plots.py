"""Pictures of a result, and of a trajectory's series (matplotlib, optional
dependency, imported when used)."""

from __future__ import annotations

import math
import os
from collections import defaultdict
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._cages import cell_matrix, is_triclinic, wrap_points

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
    from .figures import DPI, FIGSIZE

    plt = _pyplot()
    values = [w["f4"] for w in result["f3f4"]["per_water"] if w["f4"] is not None]
    figure, axes = plt.subplots(figsize=FIGSIZE, dpi=DPI, layout="constrained")
    axes.hist(values, bins=bins, range=(-1.0, 1.0), color="#3a7bbf")
    mean = result["f3f4"]["f4_mean"]
    if mean is not None:
        axes.axvline(mean, color="#c0392b", linestyle="--", label=f"mean {mean:.3f}")
        figure.legend(loc="outside right upper", fontsize="small", frameon=False)
    else:
        axes.text(0.5, 0.5, "no F4 values", transform=axes.transAxes, ha="center", va="center")
    axes.set_xlabel("F4")
    axes.set_ylabel("waters")
    axes.set_title(_joined(f"F4 of {len(values)} waters", title))
    figure.savefig(path, dpi=DPI)
    plt.close(figure)
    return path


def _drawn_box(box: Sequence[float] | Mapping[str, Any] | None) -> tuple[list[float] | None, np.ndarray | None]:
    """(box lengths, None) for a box, (None, cell vectors) for a triclinic cell, (None, None) without one."""
    if box is None:
        return None, None
    cell, periodic = cell_matrix(box if isinstance(box, Mapping) else {"box": box})
    if cell is None:
        return None, None
    if is_triclinic(cell):
        return None, cell
    if isinstance(box, Mapping) or np.ndim(box) == 2:
        return [float(v) for v in np.where(periodic, np.diag(cell), 0.0)], None
    return [float(v) for v in list(box)[:3]], None


def plot_cage_centers(result: Result, path: PathLike, box: Sequence[float] | Mapping[str, Any] | None = None,
                      title: str | None = None) -> PathLike:
    """Cage centers in 3D, colored by cage type, written to `path` (PNG).

    `box` is the frame (its "box" or "box_vectors") or a box as a frame's "box" holds it. The
    centers are drawn wrapped into it; a triclinic cell is drawn as its edges, in Cartesian nm.
    """
    from .figures import DPI, OTHER, group_types, other_label, outside_legend, type_colours, type_label

    plt = _pyplot()
    lengths, cell = _drawn_box(box)
    by_type: dict[str, list[tuple[float, ...]]] = defaultdict(list)
    for cage in result["cages"]:
        center: tuple[float, ...] = cage["center"]
        if cell is not None:
            center = tuple(float(v) for v in wrap_points(np.asarray(center), cell)[0])
        elif lengths is not None:
            # Centers follow their unwrapped cages; show them inside the box.
            center = tuple(c % length if length > 0 else c for c, length in zip(center, lengths))
        by_type[cage["cage_type"]].append(center)
    shown, rare = group_types({name: len(centers) for name, centers in by_type.items()})
    groups = {name: by_type[name] for name in shown}
    labels = {name: f"{type_label(name)} ({len(by_type[name])})" for name in shown}
    if rare:
        groups[OTHER] = [center for name in rare for center in by_type[name]]
        labels[OTHER] = f"{other_label(rare)} ({len(groups[OTHER])})"
    colours = type_colours(groups)
    figure = plt.figure(figsize=(8.0, 6.5), dpi=DPI, layout="constrained")
    axes = figure.add_subplot(projection="3d")
    handles = []
    for name, centers in groups.items():
        xs, ys, zs = zip(*centers)
        handles.append(axes.scatter(xs, ys, zs, s=30, color=colours[name], depthshade=True))
    limits = (axes.set_xlim, axes.set_ylim, axes.set_zlim)
    if cell is not None:
        corners = np.array([[i, j, k] for i in (0, 1) for j in (0, 1) for k in (0, 1)], dtype=np.float64) @ cell
        for a in range(8):
            for bit in (1, 2, 4):
                if not a & bit:  # each edge once: from a corner to the one a cell vector further
                    axes.plot(*zip(corners[a], corners[a | bit]), color="0.6", linewidth=0.8)
        for limit, low, high in zip(limits, corners.min(axis=0), corners.max(axis=0)):
            limit(low, high)
        axes.set_box_aspect(np.ptp(corners, axis=0))  # a tilted cell keeps its true shape
    elif lengths is not None:
        for limit, length in zip(limits, lengths):
            if math.isfinite(length) and length > 0:  # an open axis keeps the range of its centers
                limit(0, length)
    axes.set_xlabel("x / nm")
    axes.set_ylabel("y / nm")
    axes.set_zlabel("z / nm")
    if groups:
        outside_legend(figure, handles, list(labels.values()), title="cage type")
    else:
        axes.text2D(0.5, 0.5, "no cages", transform=axes.transAxes, ha="center", va="center", fontsize="large")
    axes.set_title(_joined("cage centers", title))
    figure.savefig(path, dpi=DPI)
    plt.close(figure)
    return path


def make_series(rows: Sequence[Mapping[str, Any]], title: str | None = None) -> Any:
    """The Figure of `plot_series`."""
    from .figures import (
        ALL_COLOUR,
        FEW_FRAMES,
        FIGSIZE,
        TALL_FIGSIZE,
        group_counts,
        new_figure,
        outside_legend,
        set_x_label,
        time_axis,
        type_colours,
    )

    timed = all(row["time_ps"] is not None for row in rows)
    xs, label = time_axis([row["time_ps"] for row in rows]) if timed else (
        [row["frame"] for row in rows], "frame")
    types = sorted({name for row in rows for name in row["cages"]})
    grouped, labels, _ = group_counts(
        {name: [row["cages"].get(name, {}).get("count", 0) for row in rows] for name in types}, len(rows))
    colours = type_colours(grouped)
    f4 = [float("nan") if row["f4_mean"] is None else row["f4_mean"] for row in rows]
    # one-site water (mW) has no F4: no panel for it rather than an empty one
    has_f4 = any(math.isfinite(value) for value in f4)
    figure = new_figure(TALL_FIGSIZE if has_f4 else FIGSIZE)
    panels = figure.subplots(2 if has_f4 else 1, 1, sharex=True, squeeze=False)[:, 0]
    counts = panels[0]
    marker = {"marker": "o", "markersize": 3} if len(rows) <= FEW_FRAMES else {}
    lines = [counts.plot(xs, values, color=colours[name], linewidth=1.2, **marker)[0]
             for name, values in grouped.items()]
    names = [labels[name] for name in grouped]
    if len(grouped) > 1:
        lines.append(counts.plot(xs, sum(grouped.values()), color=ALL_COLOUR, linestyle="--", linewidth=1.2,
                                 **marker)[0])
        names.append("all cages")
    if grouped:
        outside_legend(figure, lines, names, title="cage type")
    else:
        counts.text(0.5, 0.5, "no cages", transform=counts.transAxes, ha="center", va="center")
    counts.set_ylabel("cages")
    counts.set_ylim(bottom=0)
    if has_f4:
        panels[1].plot(xs, f4, color="#c0392b", linewidth=1.2, **marker)
        panels[1].set_ylabel("mean F4")
    set_x_label(panels[-1], label)
    counts.set_title(_joined(f"{len(rows)} frames", title))
    return figure


def plot_series(rows: Sequence[Mapping[str, Any]], path: PathLike, title: str | None = None) -> PathLike:
    """Cage counts by type and mean F4 against time, one point per frame (the cages alone when no
    frame has an F4 value: one-site water).

    `rows` are the rows of a trajectory table (`zelcore.outputs.series.series_row`).
    Frames without a time are placed by their frame index. Types, colours and
    the legend follow the rules of `zelcore.outputs.figures`.
    """
    from .figures import DPI

    figure = make_series(rows, title)
    figure.savefig(path, dpi=DPI)
    _pyplot().close(figure)
    return path


def _joined(what: str, title: str | None) -> str:
    return f"{what}: {title}" if title else what
