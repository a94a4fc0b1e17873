"""Figures of a run for a paper or a talk: cages and the largest cluster over time, a profile along an
axis, the cage-type composition over time, cage lifetimes, the fronts along an axis, and the CHILL+
classes and MCG clusters over time. matplotlib (optional dependency), headless, PNG.

Every figure has a fixed size (`FIGSIZE` or `TALL_FIGSIZE` inches at `DPI`), whatever the number of
frames or cage types, and shares the same rules:

- cage types are typeset by `type_label` (5^12 6^2 and 4^1 5^10 6^2 with superscripts);
- each type has one colour (`type_colours`): the named types always the same, the others from a
  qualitative palette without repeats, "other" grey, all cages together black;
- types that never occur are not drawn; rare types are drawn together as "other" (`group_types`):
  at most `MAX_TYPES` types are shown, the most frequent, and only those with at least `MIN_SHARE`
  of all cages of the run; a single rare type is shown by itself rather than as "other";
- the legend sits outside the axes, to the right, never on the data (beside its own panel where the
  panels show different things);
- time is in ps, or in ns when the run spans `NS_FROM_PS` ps or more; frame numbers when times are
  unknown.

The `make_*` functions return the matplotlib Figure; the `plot_*` functions write it to a PNG file.
"""

from __future__ import annotations

import math
import re
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from ..analyses.fronts import FrontReport
from ..analyses.profiles import CHILLPLUS_COLUMNS, Profile

FIGSIZE = (8.0, 4.5)  # inches; 1200 x 675 pixels at DPI
TALL_FIGSIZE = (8.0, 6.5)  # two or more panels stacked
DPI = 150
MAX_TYPES = 8
MIN_SHARE = 0.01
NS_FROM_PS = 2000.0

# The named types keep their colours in every figure, so a talk's slides agree with each other.
NAMED_COLOURS = {"512": "#1f77b4", "51262": "#ff7f0e", "51263": "#9467bd", "51264": "#2ca02c",
                 "51268": "#d62728", "435663": "#8c564b"}
# Other types in order of frequency; none of these is a named type's colour, grey or black.
_EXTRA_COLOURS = ("#e377c2", "#bcbd22", "#17becf", "#393b79", "#e7ba52", "#ff9896", "#00635a", "#a55194",
                  "#9edae5", "#c5b0d5", "#637939", "#fdd0a2")
OTHER = "other"
OTHER_COLOUR = "#8c8c8c"
ALL_COLOUR = "#000000"

_NAMED_FACES = {"512": ((5, 12),), "51262": ((5, 12), (6, 2)), "51263": ((5, 12), (6, 3)),
                "51264": ((5, 12), (6, 4)), "51268": ((5, 12), (6, 8)), "435663": ((4, 3), (5, 6), (6, 3))}
_FACES = re.compile(r"\d+\^\d+(?:-\d+\^\d+)*")
FEW_FRAMES = 40  # up to this many frames points get markers and the composition is drawn as bars


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")  # files only, no screen needed
    import matplotlib.pyplot as plt

    return plt


def type_label(name: str) -> str:
    """A cage type as mathtext: "51262" and "4^1-5^10-6^2" as 5¹²6² and 4¹5¹⁰6²; "all" as "all types"."""
    if name in _NAMED_FACES:
        faces = _NAMED_FACES[name]
    elif _FACES.fullmatch(name):
        faces = tuple((int(size), int(count)) for size, count in (face.split("^") for face in name.split("-")))
    elif name == "all":
        return "all types"
    else:
        return name.replace("$", r"\$")
    return "$" + r"\,".join(f"{size}^{{{count}}}" for size, count in faces) + "$"


def type_colours(types: Iterable[str]) -> dict[str, str]:
    """One distinct colour per type: fixed ones for the named types, the palette in the given order for the rest."""
    colours: dict[str, str] = {}
    extra = iter(_EXTRA_COLOURS)
    for name in types:
        if name in NAMED_COLOURS:
            colours[name] = NAMED_COLOURS[name]
        elif name == OTHER:
            colours[name] = OTHER_COLOUR
        elif name == "all":
            colours[name] = ALL_COLOUR
        else:
            colours[name] = next(extra, None) or _spare_colour(len(colours))
    return colours


def _spare_colour(k: int) -> str:
    # only when more types are shown than the palette holds: hues spread by the golden ratio never repeat
    import colorsys

    red, green, blue = colorsys.hsv_to_rgb((0.13 + k * 0.618034) % 1.0, 0.65, 0.75)
    return f"#{round(red * 255):02x}{round(green * 255):02x}{round(blue * 255):02x}"


def group_types(totals: Mapping[str, float], *, keep: int = MAX_TYPES,
                min_share: float = MIN_SHARE) -> tuple[list[str], list[str]]:
    """The types to show (most frequent first) and the rare ones drawn together as "other"; absent types in neither."""
    present = sorted((name for name, total in totals.items() if total > 0), key=lambda name: (-totals[name], name))
    everything = sum(totals[name] for name in present)
    shown = [name for name in present[:keep] if totals[name] >= min_share * everything]
    rare = [name for name in present if name not in shown]
    if len(rare) == 1:
        # "other" standing for one type hides its name for nothing
        shown, rare = shown + rare, []
    return shown, rare


def time_axis(times_ps: Sequence[float | None] | None, count: int | None = None) -> tuple[np.ndarray, str]:
    """x values and their label: ns when the times span NS_FROM_PS ps or more, ps below, frame numbers without times."""
    if times_ps is None or any(t is None or not math.isfinite(t) for t in times_ps):
        return np.arange(len(times_ps) if times_ps is not None else count or 0, dtype=float), "frame"
    times = np.asarray(times_ps, dtype=float)
    if times.size and float(times.max() - times.min()) >= NS_FROM_PS:
        return times / 1000.0, "time / ns"
    return times, "time / ps"


def _x_values(values: Sequence[float | None] | None, xlabel: str | None, count: int) -> tuple[np.ndarray, str]:
    # Callers name the unit of their x values: None or a label in ps means times in ps (shown in ps or ns),
    # any other label (such as "frame") is kept with the values as given.
    if xlabel is None or "ps" in xlabel.split():
        return time_axis(values, count)
    if values is None or any(v is None for v in values):
        return np.arange(count, dtype=float), xlabel
    return np.asarray(values, dtype=float), xlabel


def set_x_label(axes, label: str) -> None:
    """The x label; frames and lags in frames get whole-number ticks."""
    axes.set_xlabel(label)
    if "frame" in label:
        from matplotlib.ticker import MaxNLocator

        axes.xaxis.set_major_locator(MaxNLocator(integer=True))


def new_figure(size: tuple[float, float] = FIGSIZE):
    """An empty figure of a fixed size whose layout makes room for a legend outside the panels."""
    return _pyplot().figure(figsize=size, dpi=DPI, layout="constrained")


def outside_legend(figure, handles: Sequence[Any], labels: Sequence[str], title: str | None = None):
    """The figure's legend, right of every panel."""
    return figure.legend(handles, labels, loc="outside right upper", fontsize="small", title=title,
                         title_fontsize="small", frameon=False)


def other_label(rare: Sequence[str]) -> str:
    """The legend entry of the rare types drawn together."""
    return f"{OTHER} ({len(rare)} types)"


def group_counts(counts_by_type: Mapping[str, Sequence[float] | np.ndarray],
                 frames: int) -> tuple[dict[str, np.ndarray], dict[str, str], list[str]]:
    """Counts of the shown types (most frequent first), then "other" summing the rare ones; labels; the rare types."""
    arrays = {name: np.asarray(values, dtype=float) for name, values in counts_by_type.items()}
    shown, rare = group_types({name: float(np.nansum(values)) for name, values in arrays.items()})
    grouped = {name: arrays[name] for name in shown}
    if rare:
        grouped[OTHER] = np.sum([arrays[name] for name in rare], axis=0) if frames else np.zeros(0)
    labels = {name: type_label(name) for name in shown}
    if rare:
        labels[OTHER] = other_label(rare)
    return grouped, labels, rare


def _save(figure, path) -> Path:
    figure.savefig(path, dpi=DPI)  # no tight bbox: the file keeps the figure's fixed pixel size
    _pyplot().close(figure)
    return Path(path)


def make_cage_series(times_ps: Sequence[float | None] | None, cages_by_type: Mapping[str, Sequence[float]], *,
                     largest_cluster: Sequence[float] | None = None, title: str | None = None,
                     xlabel: str | None = None):
    """The Figure of `plot_cage_series`."""
    frames = len(next(iter(cages_by_type.values()))) if cages_by_type else len(times_ps or ())
    x, label = _x_values(times_ps, xlabel, frames)
    figure = new_figure(TALL_FIGSIZE if largest_cluster is not None else FIGSIZE)
    axes = figure.subplots(2 if largest_cluster is not None else 1, 1, sharex=True, squeeze=False)[:, 0]
    top = axes[0]
    grouped, labels, _ = group_counts(cages_by_type, frames)
    colours = type_colours(grouped)
    marker = {"marker": "o", "markersize": 3} if frames <= FEW_FRAMES else {}
    lines = [top.plot(x, counts, color=colours[name], linewidth=1.2, **marker)[0] for name, counts in grouped.items()]
    names = [labels[name] for name in grouped]
    if len(grouped) > 1:
        total = np.sum(list(grouped.values()), axis=0)
        lines.append(top.plot(x, total, color=ALL_COLOUR, linestyle="--", linewidth=1.2, **marker)[0])
        names.append("all cages")
    top.set_ylabel("cages")
    top.set_ylim(bottom=0)
    if grouped:
        outside_legend(figure, lines, names, title="cage type")
    else:
        top.text(0.5, 0.5, "no cages", transform=top.transAxes, ha="center", va="center")
    if largest_cluster is not None:
        axes[1].plot(x, np.asarray(largest_cluster, dtype=float), color="#444444", linewidth=1.2, **marker)
        axes[1].set_ylabel("largest cluster\n(cages)")
        axes[1].set_ylim(bottom=0)
    set_x_label(axes[-1], label)
    if title:
        top.set_title(title)
    return figure


def plot_cage_series(times_ps: Sequence[float | None] | None, cages_by_type: Mapping[str, Sequence[float]], path, *,
                     largest_cluster: Sequence[float] | None = None, title: str | None = None,
                     xlabel: str | None = None) -> Path:
    """Cage counts by type (and their total) against time; below them the largest cluster in cages.

    `times_ps` are times in ps (drawn in ps or ns) unless `xlabel` names another unit, such as "frame";
    None, or a missing time, draws against frame numbers.
    """
    return _save(make_cage_series(times_ps, cages_by_type, largest_cluster=largest_cluster, title=title,
                                  xlabel=xlabel), path)


def make_profile(profile: Profile, *, title: str | None = None):
    """The Figure of `plot_profile`."""
    centers = profile.centers
    width = np.diff(profile.edges)
    # one-site water (mW) has no F4: its panel is left out rather than drawn empty
    has_f4 = bool(np.any(np.isfinite(np.asarray(profile.f4_mean, dtype=float))))
    has_classes = profile.chillplus is not None
    names = ["f4"] * has_f4 + ["cages", "guests"] + ["classes"] * has_classes + ["density"]
    figure = new_figure((8.0, 2.25 * len(names)))
    panels = dict(zip(names, figure.subplots(len(names), 1, sharex=True, squeeze=False)[:, 0]))
    if has_f4:
        panels["f4"].plot(centers, profile.f4_mean, marker="o", markersize=3, color="#3a7bbf")
        panels["f4"].axhline(0.0, color="#999999", linewidth=0.8)
        panels["f4"].set_ylim(-1.0, 1.0)
        panels["f4"].set_ylabel("mean F4")
    _draw_profile_cages(panels["cages"], profile, centers, width)
    guests = panels["guests"]
    everyone = guests.bar(centers, profile.guests, width=width * 0.9, color="#cccccc")
    caged = guests.bar(centers, profile.enclathrated, width=width * 0.6, color="#2ca02c")
    guests.set_ylabel("guests")
    if np.any(profile.guests):
        panel_legend(guests, [everyone, caged], ["all guests", "in a cage"])
    else:
        guests.text(0.5, 0.5, "no guests", transform=guests.transAxes, ha="center", va="center")
    for counts, panel in ((profile.cages, panels["cages"]), (profile.guests, guests)):
        panel.set_ylim(0, max(1.0, 1.1 * float(np.max(counts, initial=0))))
    if has_classes:
        _draw_profile_classes(panels["classes"], profile, centers)
    density = panels["density"]
    density.plot(centers, profile.water_density, marker="o", markersize=3, color="#1f77b4")
    density.set_ylabel("water density\n/ nm$^{-3}$")
    density.set_ylim(bottom=0)
    density.set_xlabel(f"{profile.axis} / nm")
    density.set_xlim(profile.edges[0], profile.edges[-1])
    if title:
        panels[names[0]].set_title(title)
    return figure


def panel_legend(axes, handles: Sequence[Any], labels: Sequence[str], title: str | None = None):
    """A legend right of one panel, beside the data it names (a figure of several panels)."""
    return axes.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0,
                       fontsize="small", title=title, title_fontsize="small", frameon=False)


def _draw_profile_cages(axes, profile: Profile, centers: np.ndarray, width: np.ndarray) -> None:
    # cages of each type stacked, in the colours of the other figures; a profile without types (made
    # by hand) draws its total in black
    types = {name: np.asarray(counts, dtype=float) for name, counts in profile.cage_types.items()}
    grouped, labels, _ = group_counts(types, len(centers)) if types else ({}, {}, [])
    colours = type_colours(grouped)
    bottom = np.zeros(len(centers))
    handles = []
    for name, counts in grouped.items():
        handles.append(axes.bar(centers, counts, bottom=bottom, width=width * 0.9, color=colours[name]))
        bottom = bottom + counts
    if not grouped and np.any(profile.cages):
        axes.bar(centers, profile.cages, width=width * 0.9, color=ALL_COLOUR)
    axes.set_ylabel("cages\n(centres in bin)")
    if grouped:
        panel_legend(axes, handles[::-1], [labels[name] for name in grouped][::-1], title="cage type")
    elif not np.any(profile.cages):
        axes.text(0.5, 0.5, "no cages", transform=axes.transAxes, ha="center", va="center")


# CHILL+ classes as the figures group them: the waters of the classes, and their colour.
CLASS_GROUPS = (("hydrate-like", (4, 5), "#d95f02"), ("ice-like", (1, 2, 3), "#1b9e77"),
                ("liquid", (0,), "#7570b3"))


def _draw_profile_classes(axes, profile: Profile, centers: np.ndarray) -> None:
    classes = np.asarray(profile.chillplus, dtype=float)
    waters = np.asarray(profile.waters, dtype=float)
    handles = []
    for _, codes, colour in CLASS_GROUPS:
        with np.errstate(invalid="ignore", divide="ignore"):
            share = np.where(waters > 0, classes[list(codes)].sum(axis=0) / np.maximum(waters, 1e-300), np.nan)
        handles.append(axes.plot(centers, share, marker="o", markersize=3, color=colour, linewidth=1.2)[0])
    axes.set_ylim(0.0, 1.05)
    axes.set_ylabel("CHILL+ share\nof the waters")
    panel_legend(axes, handles, [name for name, _, _ in CLASS_GROUPS], title="CHILL+")


def plot_profile(profile: Profile, path, *, title: str | None = None) -> Path:
    """F4, cages by type, guests, CHILL+ classes and water density against the position along the
    profile's axis. F4 is left out where no water has one (one-site water), the CHILL+ panel where the
    profile has no classes; each panel's legend sits beside it."""
    return _save(make_profile(profile, title=title), path)


def make_fronts(report: FrontReport, *, title: str | None = None):
    """The Figure of `plot_fronts`."""
    x, label = time_axis(list(report.times_ps))
    figure = new_figure(TALL_FIGSIZE)
    top, bottom = figure.subplots(2, 1, sharex=True)
    marker = {"marker": "o", "markersize": 3} if len(x) <= FEW_FRAMES else {}
    handles, names = [], []
    ns = np.asarray(report.times_ps, dtype=float) / 1000.0
    for front, colour in ((1, "#1f77b4"), (2, "#d62728")):
        positions = report.positions[:, front - 1]
        if not np.any(np.isfinite(positions)):
            continue
        handles.append(top.plot(x, positions, color=colour, linewidth=1.2, **marker)[0])
        velocity, error = report.growth(front)
        growth = "" if math.isnan(velocity) else f"\n{velocity:+.3g} ± {error:.2g} nm/ns"
        names.append(f"front {front}{growth}")
        fit = report.motion[front - 1]
        if not math.isnan(fit.slope_per_ns):
            top.plot(x, fit.intercept + fit.slope_per_ns * ns, color=colour, linestyle="--", linewidth=0.9)
    top.set_ylabel(f"front position\n{report.axis} / nm")
    if handles:
        panel_legend(top, handles, names, title="growth velocity")
    else:
        top.text(0.5, 0.5, "no fronts", transform=top.transAxes, ha="center", va="center")
    counts, labels = [], []
    for name, fit in report.rates.items():
        colour = _RATE_COLOURS.get(name, OTHER_COLOUR)
        values = np.asarray(report.counts.get(name, ()), dtype=float)
        first = values[np.isfinite(values)][:1]
        if not first.size or first[0] <= 0:
            continue
        counts.append(bottom.plot(x, values / first[0], color=colour, linewidth=1.2, **marker)[0])
        labels.append(f"{name}\n{fit.slope_per_ns:+.3g} per ns")
    bottom.axhline(1.0, color="#999999", linewidth=0.8)
    bottom.set_ylabel("count / count\nat the first frame")
    bottom.set_ylim(bottom=0)
    if counts:
        panel_legend(bottom, counts, labels, title="rate")
    set_x_label(bottom, label)
    if title:
        top.set_title(title)
    return figure


# the colours the other figures give these counts: CHILL+ classes, all cages, MCG-1
_RATE_COLOURS = {"hydrate-like waters": "#d95f02", "ice-like waters": "#1b9e77", "cages": ALL_COLOUR,
                 "largest MCG-1": "#2ca02c"}


def plot_fronts(report: FrontReport, path, *, title: str | None = None) -> Path:
    """The front positions against time with their fitted lines (legend: the growth velocities), and
    below them the counts the rates are fitted to, as shares of the first frame's."""
    return _save(make_fronts(report, title=title), path)


def make_structure_series(times_ps: Sequence[float | None] | None, rows: Sequence[Mapping[str, Any]], *,
                          title: str | None = None, xlabel: str | None = None):
    """The Figure of `plot_structure_series`."""
    frames = len(rows)
    x, label = _x_values(times_ps, xlabel, frames)
    classes = [name for name in CHILLPLUS_COLUMNS if rows and name in rows[0]]
    mcg = bool(rows) and "mcg1_largest" in rows[0]
    panels = ["classes"] * bool(classes) + ["clusters"]
    figure = new_figure(TALL_FIGSIZE if len(panels) > 1 else FIGSIZE)
    axes = dict(zip(panels, figure.subplots(len(panels), 1, sharex=True, squeeze=False)[:, 0]))
    marker = {"marker": "o", "markersize": 3} if frames <= FEW_FRAMES else {}

    def column(name: str) -> np.ndarray:
        return np.array([float(row.get(name) or 0) for row in rows], dtype=float)

    if classes:
        handles = []
        for _, codes, colour in CLASS_GROUPS:
            values = sum(column(CHILLPLUS_COLUMNS[code]) for code in codes)
            handles.append(axes["classes"].plot(x, values, color=colour, linewidth=1.2, **marker)[0])
        axes["classes"].set_ylabel("waters")
        axes["classes"].set_ylim(bottom=0)
        panel_legend(axes["classes"], handles, [name for name, _, _ in CLASS_GROUPS], title="CHILL+")
    shares = axes["clusters"]
    handles, names = [], []
    guests, waters = np.maximum(column("guests"), 1), np.maximum(column("waters"), 1)
    if mcg:
        for name, text, colour in (("mcg1_largest", "largest MCG-1", "#2ca02c"),
                                   ("mcg3_largest", "largest MCG-3", "#98df8a")):
            handles.append(shares.plot(x, column(name) / guests, color=colour, linewidth=1.4, **marker)[0])
            names.append(f"{text}\n/ guests")
    if classes and rows and "largest_hydrate_cluster" in rows[0]:
        handles.append(shares.plot(x, column("largest_hydrate_cluster") / waters, color="#d95f02", linewidth=1.4,
                                   **marker)[0])
        names.append("largest hydrate-like\ncluster / waters")
    shares.set_ylabel("share in the\nlargest cluster")
    shares.set_ylim(0.0, 1.05)
    if handles:
        panel_legend(shares, handles, names)
    set_x_label(axes[panels[-1]], label)
    if title:
        axes[panels[0]].set_title(title)
    return figure


def plot_structure_series(times_ps: Sequence[float | None] | None, rows: Sequence[Mapping[str, Any]], path, *,
                          title: str | None = None, xlabel: str | None = None) -> Path:
    """CHILL+ hydrate-like, ice-like and liquid waters against time (with --labels chillplus), and below
    them the largest MCG-1 and MCG-3 clusters as shares of the guests and the largest hydrate-like
    cluster as a share of the waters. `rows` are the frames' table columns (chillplus_*, mcg1_largest,
    mcg3_largest, largest_hydrate_cluster, waters, guests); times as in `plot_cage_series`."""
    return _save(make_structure_series(times_ps, rows, title=title, xlabel=xlabel), path)


def make_composition(labels: Sequence[str | float | int | None], compositions: Sequence[Mapping[str, int]], *,
                     xlabel: str | None = "frame", title: str | None = None):
    """The Figure of `plot_composition`."""
    frames = len(compositions)
    x, label = _x_values(_numbers(labels), xlabel, frames)
    types = sorted({name for composition in compositions for name in composition})
    grouped, names, _ = group_counts(
        {name: [composition.get(name, 0) for composition in compositions] for name in types}, frames)
    colours = type_colours(grouped)
    figure = new_figure()
    axes = figure.add_subplot()
    bottom = np.zeros(frames)
    handles = []
    # the most frequent type at the bottom, "other" on top
    if frames <= FEW_FRAMES:
        step = float(np.min(np.diff(np.sort(x)))) if frames > 1 and len(set(x)) == frames else 1.0
        for name, counts in grouped.items():
            handles.append(axes.bar(x, counts, bottom=bottom, width=0.8 * step, color=colours[name]))
            bottom = bottom + counts
    else:
        for name, counts in grouped.items():
            handles.append(axes.fill_between(x, bottom, bottom + counts, step="mid", color=colours[name],
                                             linewidth=0))
            bottom = bottom + counts
        axes.set_xlim(x.min(), x.max())
    if grouped:
        # the legend lists the types top to bottom as they are stacked
        outside_legend(figure, handles[::-1], [names[name] for name in grouped][::-1], title="cage type")
    else:
        axes.text(0.5, 0.5, "no cages", transform=axes.transAxes, ha="center", va="center")
    axes.set_ylim(bottom=0)
    axes.set_ylabel("cages")
    set_x_label(axes, label)
    if title:
        axes.set_title(title)
    return figure


def plot_composition(labels: Sequence[str | float | int | None], compositions: Sequence[Mapping[str, int]], path, *,
                     xlabel: str | None = "frame", title: str | None = None) -> Path:
    """Cages of each type stacked over time (`compositions`: type -> count for each frame, at `labels`).

    `labels` are the frames' times in ps (numbers or their text) when `xlabel` is None or names ps; with
    another `xlabel`, such as "frame", they are drawn as given. Up to 40 frames are stacked bars, more a
    stacked area.
    """
    return _save(make_composition(labels, compositions, xlabel=xlabel, title=title), path)


def _numbers(labels: Sequence[str | float | int | None]) -> list[float | None] | None:
    # the command line passes times as text ("2.5"); text that is no number means the frame order is all there is
    try:
        return [None if label is None else float(label) for label in labels]
    except (TypeError, ValueError):
        return None


def make_lifetimes(survival_rows: Sequence[Mapping[str, Any]], correlation_rows: Sequence[Mapping[str, Any]], *,
                   title: str | None = None, initial_rows: Sequence[Mapping[str, Any]] | None = None):
    """The Figure of `plot_lifetimes`."""
    figure = new_figure(TALL_FIGSIZE)
    top = ["continuous", "intermittent"] if initial_rows is None else ["initial", "continuous", "intermittent"]
    panels = figure.subplot_mosaic([top, ["correlation"] * len(top)])
    # the same axes for both kinds, so their curves compare by eye
    panels["intermittent"].sharey(panels["continuous"])
    panels["intermittent"].sharex(panels["continuous"])
    curves = _survival_curves(survival_rows)
    initial = _survival_curves(initial_rows or ())
    # types ranked by their number of lifetimes: the most at risk at any step
    sizes: dict[str, float] = {}
    for row in [*survival_rows, *(initial_rows or ())]:
        sizes[row["cage_type"]] = max(sizes.get(row["cage_type"], 0), row["at_risk"])
    everyone = sizes.pop("all", None) is not None or any(row["cage_type"] == "all" for row in correlation_rows)
    if not sizes:
        # no lifetimes (frames without times give none): C(t) still has its types, in the order of its rows
        listed = list(dict.fromkeys(row["cage_type"] for row in correlation_rows if row["cage_type"] != "all"))
        sizes = {name: float(len(listed) - k) for k, name in enumerate(listed)}
    shown, rare = group_types(sizes)
    order = (["all"] if everyone else []) + shown + ([OTHER] if rare else [])
    colours = type_colours(order)
    labels = {name: other_label(rare) if name == OTHER else type_label(name) for name in order}
    if rare:
        for table in (curves, initial):
            table[OTHER] = {kind: _pooled([table[name][kind] for name in rare if kind in table.get(name, {})])
                            for kind in ("continuous", "intermittent")}
    handles: dict[str, Any] = {}
    empty = "no lifetimes" if not survival_rows else "no lifetimes with times"
    # one time unit for both kinds: they share their axes
    scale = _lifetime_unit(_times(curves, order))
    _draw_survival(panels["continuous"], curves, "continuous", order, colours, handles, empty, scale)
    _draw_survival(panels["intermittent"], curves, "intermittent", order, colours, handles, empty, scale)
    for kind in ("continuous", "intermittent"):
        panels[kind].set_title(f"{kind} lifetimes", fontsize="medium")
    panels["continuous"].set_xlim(left=0.0)  # after both kinds are drawn: the shared limits cover both
    panels["intermittent"].tick_params(labelleft=False)
    first = panels["continuous"]
    if initial_rows is not None:
        # the first frame's cages: their tracks, from the first frame's time
        first = panels["initial"]
        panels["continuous"].sharey(first)
        _draw_survival(first, initial, "intermittent", order, colours, handles,
                       "no initial cages" if not initial_rows else "no initial cages with times",
                       _lifetime_unit(_times(initial, order)))
        first.set_title("cages of the first frame", fontsize="medium")
        first.set_xlim(left=0.0)
        panels["continuous"].tick_params(labelleft=False)
    first.set_ylabel("survival S(t)")
    _draw_correlation(panels["correlation"], correlation_rows, order, colours, handles)
    if handles:
        outside_legend(figure, [handles[name] for name in order if name in handles],
                       [labels[name] for name in order if name in handles], title="cage type")
    if title:
        figure.suptitle(title)
    return figure


def _times(curves: Mapping[str, Mapping[str, tuple[Any, ...]]], order: Sequence[str]) -> np.ndarray:
    """Every time of the curves of the types in `order`, both kinds."""
    times = [t for name in order for t, *_ in curves.get(name, {}).values() if t.size]
    return np.concatenate(times) if times else np.zeros(0)


def _draw_survival(axes, curves: Mapping[str, Mapping[str, tuple[Any, ...]]], kind: str, order: Sequence[str],
                   colours: Mapping[str, str], handles: dict[str, Any], empty: str,
                   unit: tuple[float, str]) -> None:
    """One panel of Kaplan–Meier steps, a curve per type of `order` (`empty` written when none has one), times
    divided by `unit`'s scale."""
    drawn = [(name, curves[name][kind]) for name in order if curves.get(name, {}).get(kind, (np.zeros(0),))[0].size]
    scale, label = unit
    for name, (t, s, _, _) in drawn:
        # S is 1 until the first event and steps down at each event time
        line = axes.step(np.concatenate(([0.0], t)) / scale, np.concatenate(([1.0], s)), where="post",
                         color=colours[name], linewidth=2.0 if name == "all" else 1.2)[0]
        handles.setdefault(name, line)
    if not drawn:
        axes.text(0.5, 0.5, empty, transform=axes.transAxes, ha="center", va="center")
    axes.set_xlabel(label)
    axes.set_ylim(0.0, 1.02)


def plot_lifetimes(survival_rows: Sequence[Mapping[str, Any]], correlation_rows: Sequence[Mapping[str, Any]],
                   path, *, title: str | None = None, initial_rows: Sequence[Mapping[str, Any]] | None = None) -> Path:
    """Kaplan–Meier survival S(t) per cage type, continuous and intermittent, and C(t) per type below them;
    with `initial_rows` (`zelcore.analyses.lifetimes.initial_survival`, intermittent rows drawn), the
    survival of the first frame's cages in a panel before them.

    Rows as `zelcore.analyses.lifetimes` gives them. Types are chosen as in the other figures, ranked by
    their number of lifetimes; the rare ones are pooled into one Kaplan–Meier "other" curve, which C(t)
    cannot have (its rows carry no weights), so C(t) shows the named and frequent types only.
    """
    return _save(make_lifetimes(survival_rows, correlation_rows, title=title, initial_rows=initial_rows), path)


def _survival_curves(rows: Iterable[Mapping[str, Any]]) -> dict[str, dict[str, tuple[np.ndarray, ...]]]:
    # type -> kind -> (t, S, the rows as an (n, 4) array of at_risk, events, censored, entered, and the
    # lifetimes counted)
    grouped: dict[str, dict[str, list[Mapping[str, Any]]]] = {}
    for row in rows:
        if math.isfinite(row["t_ps"]):  # a step without a time cannot be placed
            grouped.setdefault(row["cage_type"], {}).setdefault(row["kind"], []).append(row)
    curves: dict[str, dict[str, tuple[Any, ...]]] = {}
    for name, kinds in grouped.items():
        for kind, steps in kinds.items():
            steps = sorted(steps, key=lambda row: row["t_ps"])
            t = np.array([row["t_ps"] for row in steps], dtype=float)
            table = np.array([[row["at_risk"], row["events"], row["censored"], row.get("entered", 0)]
                              for row in steps], dtype=float)
            curves.setdefault(name, {})[kind] = (t, np.array([row["survival"] for row in steps], dtype=float),
                                                 table, int(table[0, 0]) if len(steps) else 0)
    return curves


def _pooled(curves: Sequence[tuple[Any, ...]]) -> tuple[Any, ...]:
    """The Kaplan–Meier curve of several types' lifetimes together, from their at-risk, event, censored and
    entered counts."""
    if not curves:
        return np.zeros(0), np.zeros(0), np.zeros((0, 4)), 0
    times = np.unique(np.concatenate([t for t, *_ in curves]))
    at_risk = np.zeros(times.size)
    events = np.zeros(times.size)
    for t, _, table, _ in curves:
        # at risk at a time between two rows: the count of the next row less those entering there
        # (nothing ends in between); after the last row, what was left when it closed
        after = np.searchsorted(t, times, side="left")
        next_row = np.minimum(after, t.size - 1)
        left = table[-1, 0] - table[-1, 1] - table[-1, 2]
        same = (after < t.size) & (t[next_row] == times)
        waiting = np.where(same, 0.0, table[next_row, 3])
        at_risk += np.where(after < t.size, table[next_row, 0] - waiting, left)
        events += np.where(same, table[next_row, 1], 0.0)
    factors = np.where(at_risk > 0, 1.0 - events / np.maximum(at_risk, 1.0), 1.0)
    return times, np.cumprod(factors), np.stack([at_risk, events, np.zeros(times.size), np.zeros(times.size)],
                                                axis=1), int(at_risk[0])


def _lifetime_unit(times_ps: np.ndarray) -> tuple[float, str]:
    if times_ps.size and float(np.nanmax(times_ps)) >= NS_FROM_PS:
        return 1000.0, "time / ns"
    return 1.0, "time / ps"


def _draw_correlation(axes, rows: Sequence[Mapping[str, Any]], order: Sequence[str], colours: Mapping[str, str],
                      handles: dict[str, Any]) -> None:
    by_type: dict[str, list[Mapping[str, Any]]] = {}
    for row in rows:
        by_type.setdefault(row["cage_type"], []).append(row)
    drawn = [name for name in order if name in by_type]
    timed = all(math.isfinite(row["t_ps"]) for name in drawn for row in by_type[name])
    every = np.array([row["t_ps"] for name in drawn for row in by_type[name]], dtype=float)
    scale, unit = _lifetime_unit(every) if timed else (1.0, "lag / frames")
    for name in drawn:
        steps = sorted(by_type[name], key=lambda row: row["lag_frames"])
        x = [row["t_ps"] / scale if timed else row["lag_frames"] for row in steps]
        line = axes.plot(x, [row["correlation"] for row in steps], color=colours[name],
                         linewidth=2.0 if name == "all" else 1.2)[0]
        handles.setdefault(name, line)
    if not drawn:
        axes.text(0.5, 0.5, "no correlation", transform=axes.transAxes, ha="center", va="center")
    axes.set_ylabel("C(t)")
    axes.set_xlim(left=0.0)
    axes.set_ylim(bottom=0.0)
    set_x_label(axes, unit)
    axes.set_title("intermittent correlation", fontsize="medium")
