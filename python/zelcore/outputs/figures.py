"""Figures of a run for a paper: cages and the largest cluster over time, a profile along an axis,
and the cage-type composition of every frame. matplotlib (optional dependency), headless, PNG."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path

import numpy as np

from ..analyses.profiles import Profile

# One colour per cage type, the same in every figure; other types take the remaining cycle.
_TYPE_COLOURS = {"512": "#1f77b4", "51262": "#ff7f0e", "51263": "#9467bd", "51264": "#2ca02c",
                 "51268": "#d62728", "435663": "#8c564b"}
_EXTRA_COLOURS = ("#e377c2", "#7f7f7f", "#bcbd22", "#17becf")


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")  # files only, no screen needed
    import matplotlib.pyplot as plt

    return plt


def _colors(types: Sequence[str]) -> dict[str, str]:
    extra = iter(_EXTRA_COLOURS * (1 + len(types) // len(_EXTRA_COLOURS)))
    return {name: _TYPE_COLOURS.get(name) or next(extra) for name in types}


def _type_label(name: str) -> str:
    """5^12 6^2 written with superscripts for the named types; other names as they are."""
    faces = {"512": ((5, 12),), "51262": ((5, 12), (6, 2)), "51263": ((5, 12), (6, 3)),
             "51264": ((5, 12), (6, 4)), "51268": ((5, 12), (6, 8)), "435663": ((4, 3), (5, 6), (6, 3))}
    if name not in faces:
        return name
    return "$" + r"\,".join(f"{size}^{{{count}}}" for size, count in faces[name]) + "$"


def _save(figure, path) -> Path:
    figure.tight_layout()
    figure.savefig(path)
    _pyplot().close(figure)
    return Path(path)


def plot_cage_series(times_ps: Sequence[float], cages_by_type: Mapping[str, Sequence[float]], path, *,
                     largest_cluster: Sequence[float] | None = None, title: str | None = None,
                     xlabel: str = "time / ps") -> Path:
    """Cage counts by type (and their total) against time; below them the largest cluster in cages."""
    plt = _pyplot()
    times = np.asarray(times_ps, dtype=float)
    rows = 2 if largest_cluster is not None else 1
    figure, axes = plt.subplots(rows, 1, figsize=(6.4, 2.6 + 2.0 * rows), dpi=120, sharex=True, squeeze=False)
    top = axes[0, 0]
    colors = _colors(sorted(cages_by_type))
    total = np.zeros(len(times))
    for name in sorted(cages_by_type):
        counts = np.asarray(cages_by_type[name], dtype=float)
        total += counts
        top.plot(times, counts, color=colors[name], label=_type_label(name))
    if len(cages_by_type) > 1:
        top.plot(times, total, color="black", linestyle="--", label="all cages")
    top.set_ylabel("cages")
    top.set_ylim(bottom=0)
    if cages_by_type:
        top.legend(fontsize="small")
    else:
        top.text(0.5, 0.5, "no cages", transform=top.transAxes, ha="center", va="center")
    if largest_cluster is not None:
        bottom = axes[1, 0]
        bottom.plot(times, np.asarray(largest_cluster, dtype=float), color="#444444")
        bottom.set_ylabel("largest cluster\n(cages)")
        bottom.set_ylim(bottom=0)
    axes[-1, 0].set_xlabel(xlabel)
    if title:
        top.set_title(title)
    return _save(figure, path)


def plot_profile(profile: Profile, path, *, title: str | None = None) -> Path:
    """F4, cages, guests and water density against the position along the profile's axis."""
    plt = _pyplot()
    centers = profile.centers
    width = np.diff(profile.edges)
    figure, axes = plt.subplots(4, 1, figsize=(6.4, 7.6), dpi=120, sharex=True)
    axes[0].plot(centers, profile.f4_mean, marker="o", markersize=3, color="#3a7bbf")
    axes[0].axhline(0.0, color="#999999", linewidth=0.8)
    axes[0].set_ylim(-1.0, 1.0)
    axes[0].set_ylabel("mean F4")
    axes[1].bar(centers, profile.cages, width=width * 0.9, color="#ff7f0e")
    axes[1].set_ylabel("cages\n(centres in bin)")
    if not np.any(profile.cages):
        axes[1].text(0.5, 0.5, "no cages", transform=axes[1].transAxes, ha="center", va="center")
    axes[2].bar(centers, profile.guests, width=width * 0.9, color="#cccccc", label="all guests")
    axes[2].bar(centers, profile.enclathrated, width=width * 0.6, color="#2ca02c", label="in a cage")
    axes[2].set_ylabel("guests")
    if np.any(profile.guests):
        axes[2].legend(fontsize="small")
    else:
        axes[2].text(0.5, 0.5, "no guests", transform=axes[2].transAxes, ha="center", va="center")
    for counts, panel in ((profile.cages, axes[1]), (profile.guests, axes[2])):
        panel.set_ylim(0, max(1.0, 1.1 * float(np.max(counts, initial=0))))
    axes[3].plot(centers, profile.water_density, marker="o", markersize=3, color="#1f77b4")
    axes[3].set_ylabel("water density\n/ nm$^{-3}$")
    axes[3].set_ylim(bottom=0)
    axes[3].set_xlabel(f"{profile.axis} / nm")
    axes[3].set_xlim(profile.edges[0], profile.edges[-1])
    if title:
        axes[0].set_title(title)
    return _save(figure, path)


def plot_composition(labels: Sequence[str | float | int], compositions: Sequence[Mapping[str, int]], path, *,
                     xlabel: str = "frame", title: str | None = None) -> Path:
    """One bar per frame, stacked by cage type (`compositions`: type -> count for each frame)."""
    plt = _pyplot()
    types = sorted({name for composition in compositions for name in composition})
    colors = _colors(types)
    positions = np.arange(len(compositions))
    figure, axes = plt.subplots(figsize=(max(4.8, 0.25 * len(compositions) + 3.0), 3.8), dpi=120)
    bottom = np.zeros(len(compositions))
    for name in types:
        counts = np.array([composition.get(name, 0) for composition in compositions], dtype=float)
        axes.bar(positions, counts, bottom=bottom, color=colors[name], label=_type_label(name), width=0.8)
        bottom += counts
    axes.set_xticks(positions, [_tick(label) for label in labels],
                    rotation=90 if len(compositions) > 12 else 0, fontsize="small")
    if len(compositions) > 30:
        # keep the ticks readable: label about 20 of them
        for k, tick in enumerate(axes.get_xticklabels()):
            tick.set_visible(k % int(np.ceil(len(compositions) / 20)) == 0)
    axes.set_xlabel(xlabel)
    axes.set_ylabel("cages")
    if types:
        axes.legend(fontsize="small", loc="upper right")
    else:
        axes.text(0.5, 0.5, "no cages", transform=axes.transAxes, ha="center", va="center")
    if title:
        axes.set_title(title)
    return _save(figure, path)


def _tick(label) -> str:
    if isinstance(label, float):
        return f"{label:g}"
    return str(label)
