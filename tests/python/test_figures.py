"""The run figures: written as PNG also for the awkward cases (no cages at all, empty bins), of one
size whatever the run, with the legend off the data, one colour per typeset cage type, rare types as
"other", and time in ps or ns."""

from __future__ import annotations

import struct

import numpy as np
import pytest

import _zel_cpp
from support import interface_frames as itf
from zelcore.analyses.profiles import axis_profile

figures = pytest.importorskip("zelcore.outputs.figures")
pytest.importorskip("matplotlib")
from matplotlib.colors import to_hex  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402

from zelcore.outputs import plots  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    import matplotlib.pyplot as plt

    plt.close("all")


def heated_crystal():
    crystal = itf.vibrating_crystal("sI", (2, 2, 2), [0.0, 0.02, 0.05], dt_ps=2.0, seed=1)
    return crystal, [_zel_cpp.analyze(frame, {}) for frame in crystal.frames]


def composition(result):
    counts: dict[str, int] = {}
    for cage in result["cages"]:
        counts[cage["cage_type"]] = counts.get(cage["cage_type"], 0) + 1
    return counts


def series(tmp_path, results, times):
    types = sorted({cage["cage_type"] for result in results for cage in result["cages"]})
    counts = {name: [composition(result).get(name, 0) for result in results] for name in types}
    return figures.plot_cage_series(times, counts, tmp_path / "series.png",
                                    largest_cluster=[len(r["cages"]) for r in results], title="sI 2x2x2")


def profile(tmp_path, results, frames):
    # 64 bins on a 2.4 nm box: some bins hold no water, so F4 has gaps
    return figures.plot_profile(axis_profile(results[-1], frames[-1], "z", bins=64), tmp_path / "profile.png")


def bars(tmp_path, results, times):
    return figures.plot_composition(times, [composition(r) for r in results], tmp_path / "bars.png",
                                    xlabel="time / ps")


@pytest.mark.parametrize("draw", [series, profile, bars])
@pytest.mark.parametrize("frames", ["heated", "no cages"])
def test_figures_are_written(tmp_path, draw, frames):
    crystal, results = heated_crystal()
    if frames == "no cages":
        results = [_zel_cpp.analyze(crystal.frames[0], {"cage_enabled": False})]
        crystal.frames, crystal.times_ps = crystal.frames[:1], crystal.times_ps[:1]
    second = crystal.frames if draw is profile else crystal.times_ps
    path = draw(tmp_path, results, second)
    assert path.read_bytes()[:8] == PNG



# A 176-frame run of a growing hydrate: six named and ten irregular cage types, the rarest in a few
# frames only, and one type that never occurs; cages per frame drawn from Poisson rates.
RATES = {"512": 40.0, "51262": 80.0, "51263": 2.0, "51264": 12.0, "51268": 0.03, "435663": 0.8,
         "4^1-5^10-6^2": 5.0, "4^1-5^10-6^3": 2.5, "4^2-5^8-6^2": 0.6, "4^1-5^10-6^4": 0.3,
         "4^2-5^8-6^3": 0.1, "4^3-5^6-6^4": 0.05, "4^1-5^10-6^5": 0.02, "4^2-5^8-6^4": 0.02,
         "5^10-6^4-7^1": 0.01, "4^1-5^9-6^4-7^1": 0.01, "4^4-5^4-6^4": 0.0}
LONG, SHORT = 176, 3
TIMES = {"ns": (LONG, 20.0), "ps": (SHORT, 10.0), "frame": (LONG, None)}


def run_counts(frames: int) -> dict[str, list[int]]:
    rng = np.random.default_rng(3)
    growth = 0.3 + 0.7 * np.linspace(0.0, 1.0, frames)
    counts = {name: rng.poisson(rate * growth) for name, rate in RATES.items()}
    counts["4^1-5^10-6^5"][frames // 2] = 1
    return {name: [int(c) for c in values] for name, values in counts.items()}


def run_times(frames: int, step_ps: float | None) -> list[float] | None:
    return None if step_ps is None else [k * step_ps for k in range(frames)]


def make_cage_series(frames, step_ps=20.0):
    return figures.make_cage_series(run_times(frames, step_ps), run_counts(frames),
                                    largest_cluster=list(range(frames)), title="run")


def make_composition(frames, step_ps=20.0):
    # as the command line calls it: times as text, or frame numbers with "frame"
    counts = run_counts(frames)
    compositions = [{name: values[k] for name, values in counts.items() if values[k]} for k in range(frames)]
    times = run_times(frames, step_ps)
    if times is None:
        return figures.make_composition([f"{k:g}" for k in range(frames)], compositions, xlabel="frame")
    return figures.make_composition([f"{t:g}" for t in times], compositions, xlabel="time / ps")


def make_series(frames, step_ps=20.0):
    counts = run_counts(frames)
    times = run_times(frames, step_ps)
    rows = [{"frame": k, "time_ps": None if times is None else times[k], "f4_mean": 0.1 + 0.001 * k,
             "cages": {name: {"count": values[k]} for name, values in counts.items() if values[k]}}
            for k in range(frames)]
    return plots.make_series(rows, title="run")


MAKERS = [make_cage_series, make_composition, make_series]


def km_rows(name: str, kind: str, lifetimes_ps: dict[float, tuple[int, int]]) -> list[dict]:
    """Kaplan–Meier rows of one type from {duration: (ended, censored)}."""
    rows, at_risk, survival = [], sum(e + c for e, c in lifetimes_ps.values()), 1.0
    for t in sorted(lifetimes_ps):
        events, censored = lifetimes_ps[t]
        survival *= 1 - events / at_risk
        rows.append({"cage_type": name, "kind": kind, "t_ps": t, "at_risk": at_risk, "events": events,
                     "censored": censored, "survival": survival})
        at_risk -= events + censored
    return rows


# two frequent types and two rare ones (3 and 4 lifetimes among more than a thousand)
LIFETIMES = {"51262": {2.0: (300, 0), 4.0: (200, 5), 8.0: (80, 15)},
             "512": {2.0: (250, 0), 6.0: (200, 10), 10.0: (40, 0)},
             "4^1-5^10-6^2": {2.0: (1, 0), 6.0: (1, 1)},
             "4^2-5^8-6^2": {4.0: (2, 0), 6.0: (1, 0), 12.0: (0, 1)}}


def lifetime_rows(times_known: bool = True):
    survival = [row for kind in ("continuous", "intermittent") for name, table in LIFETIMES.items()
                for row in km_rows(name, kind, table)]
    merged: dict[float, tuple[int, int]] = {}
    for table in LIFETIMES.values():
        for t, (e, c) in table.items():
            merged[t] = (merged.get(t, (0, 0))[0] + e, merged.get(t, (0, 0))[1] + c)
    survival += km_rows("all", "continuous", merged) + km_rows("all", "intermittent", merged)
    correlation = [{"cage_type": name, "lag_frames": lag, "t_ps": 2.0 * lag if times_known else float("nan"),
                    "correlation": float(np.exp(-lag / (3 + k)))}
                   for k, name in enumerate(["all", *LIFETIMES]) for lag in range(30)]
    return survival, correlation


def drawn(figure):
    figure.canvas.draw()
    return figure


def png_size(path) -> tuple[int, int]:
    header = path.read_bytes()[:24]
    assert header[:8] == PNG
    return struct.unpack(">II", header[16:24])


def legend_colours(legend) -> list[str]:
    return [to_hex(h.get_color() if isinstance(h, Line2D) else h.get_facecolor()) for h in legend.legend_handles]


@pytest.mark.parametrize("make", MAKERS)
def test_figure_size_does_not_grow_with_the_frames(tmp_path, make):
    sizes = set()
    for frames in (SHORT, LONG):
        path = tmp_path / f"{frames}.png"
        figure = make(frames)
        figure.savefig(path, dpi=figures.DPI)
        sizes.add(png_size(path))
    assert len(sizes) == 1
    width, height = sizes.pop()
    assert 900 <= width <= 1600 and 500 <= height <= 1100


def test_written_files_have_the_figure_size(tmp_path):
    counts = run_counts(LONG)
    compositions = [{name: values[k] for name, values in counts.items() if values[k]} for k in range(LONG)]
    path = figures.plot_composition([f"{20.0 * k:g}" for k in range(LONG)], compositions, tmp_path / "c.png",
                                    xlabel="time / ps")
    assert png_size(path) == tuple(round(v * figures.DPI) for v in figures.FIGSIZE)
    survival, correlation = lifetime_rows()
    path = figures.plot_lifetimes(survival, correlation, tmp_path / "l.png", title="run")
    assert png_size(path) == tuple(round(v * figures.DPI) for v in figures.TALL_FIGSIZE)


def the_legend(figure):
    legends = figure.legends + [ax.get_legend() for ax in figure.axes if ax.get_legend()]
    assert len(legends) == 1
    return legends[0]


def every_figure(frames=LONG):
    return [make(frames) for make in MAKERS] + [figures.make_lifetimes(*lifetime_rows(), title="run")]


@pytest.mark.parametrize("frames", [SHORT, LONG])
def test_legend_stays_off_the_data(frames):
    for figure in map(drawn, every_figure(frames)):
        box = the_legend(figure).get_window_extent()
        for axes in figure.axes:
            assert not box.overlaps(axes.get_window_extent())


@pytest.mark.parametrize("frames", [SHORT, LONG])
def test_legend_types_distinct_typeset_and_rare_ones_grouped(frames):
    for figure in every_figure(frames):
        legend = the_legend(figure)
        labels = [text.get_text() for text in legend.get_texts()]
        colours = legend_colours(legend)
        assert len(set(colours)) == len(colours), labels
        assert all("$" in label or "^" not in label for label in labels), labels
        assert any(label.startswith("other") for label in labels), labels
        # never present: not drawn, not even as "other"; shown types are few enough to read
        assert "$4^{4}\\,5^{4}\\,6^{4}$" not in labels
        assert len(labels) <= figures.MAX_TYPES + 2


def test_named_types_keep_their_colours_whatever_else_is_shown():
    def colours(figure):
        legend = the_legend(figure)
        return dict(zip([text.get_text() for text in legend.get_texts()], legend_colours(legend)))

    many = colours(make_cage_series(LONG))
    few = colours(figures.make_cage_series([0.0, 1.0], {"435663": [1, 2], "51262": [3, 0], "4^1-5^10-6^2": [2, 2]}))
    assert few[figures.type_label("51262")] == many[figures.type_label("51262")] == figures.NAMED_COLOURS["51262"]
    # rare in the long run (grouped as "other"), yet with its own colour where it is shown
    assert few[figures.type_label("435663")] == figures.NAMED_COLOURS["435663"]
    assert figures.type_label("435663") not in many


@pytest.mark.parametrize("name, label", [
    ("512", "$5^{12}$"),
    ("51262", "$5^{12}\\,6^{2}$"),
    ("435663", "$4^{3}\\,5^{6}\\,6^{3}$"),
    ("4^1-5^10-6^2", "$4^{1}\\,5^{10}\\,6^{2}$"),
    ("5^10-6^4-7^1", "$5^{10}\\,6^{4}\\,7^{1}$"),
    ("all", "all types"),
    ("odd $name", "odd \\$name"),
])
def test_type_label(name, label):
    assert figures.type_label(name) == label


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("unit", TIMES)
def test_time_axis_unit(make, unit):
    frames, step = TIMES[unit]
    figure = make(frames, step)
    label = figure.axes[-1].get_xlabel() if make is not make_composition else figure.axes[0].get_xlabel()
    assert label == {"ns": "time / ns", "ps": "time / ps", "frame": "frame"}[unit]
    if unit == "ns":
        assert figure.axes[-1].get_xlim()[1] < 10.0  # 3.5 ns, not 3500


def test_many_frames_are_an_area_not_a_bar_each():
    axes = make_composition(LONG).axes[0]
    assert len(axes.patches) == 0 and len(axes.collections) > 0
    assert len([tick for tick in axes.get_xticklabels() if tick.get_text()]) <= 12


def test_rare_lifetimes_are_pooled_into_one_survival_curve():
    figure = figures.make_lifetimes(*lifetime_rows())
    legend = the_legend(figure)
    labels = [text.get_text() for text in legend.get_texts()]
    assert labels == ["all types", "$5^{12}\\,6^{2}$", "$5^{12}$", "other (2 types)"]
    other = figures.OTHER_COLOUR
    continuous = next(ax for ax in figure.axes if ax.get_title() == "continuous lifetimes")
    (line,) = [line for line in continuous.get_lines() if to_hex(line.get_color()) == other]
    # Kaplan–Meier of the rare types' seven lifetimes together: 1 of 7 ends at 2, 2 of 6 at 4, 2 of 4 at 6
    # (and one censored there), the last one is censored at 12
    expected = [1.0, 6 / 7, 6 / 7 * 4 / 6, 6 / 7 * 4 / 6 * 2 / 4, 6 / 7 * 4 / 6 * 2 / 4]
    assert np.allclose(line.get_xdata(), [0.0, 2.0, 4.0, 6.0, 12.0])
    assert np.allclose(line.get_ydata(), expected)


def test_lifetimes_without_times():
    survival, correlation = lifetime_rows(times_known=False)
    figure = figures.make_lifetimes(survival, correlation)
    assert [ax.get_xlabel() for ax in figure.axes] == ["time / ps", "time / ps", "lag / frames"]
    survival = [dict(row, t_ps=float("nan")) for row in survival]
    figure = drawn(figures.make_lifetimes(survival, correlation))
    texts = [text.get_text() for ax in figure.axes for text in ax.texts]
    assert texts.count("no lifetimes with times") == 2
    assert the_legend(figure).get_texts()  # C(t) still has its types
    # without times there are no lifetimes at all, only C(t) against the lag
    figure = drawn(figures.make_lifetimes([], correlation))
    texts = [text.get_text() for ax in figure.axes for text in ax.texts]
    assert texts.count("no lifetimes") == 2
    labels = [text.get_text() for text in the_legend(figure).get_texts()]
    assert labels[:3] == ["all types", "$5^{12}\\,6^{2}$", "$5^{12}$"] and len(labels) == 5


def test_no_cages_no_legend():
    figure = figures.make_cage_series([0.0, 1.0], {"512": [0, 0]})
    assert not figure.legends and not figure.axes[0].get_legend()
    assert [text.get_text() for text in figure.axes[0].texts] == ["no cages"]


# --- profiles and structure series of the real MD runs --------------------------------------------------


@pytest.fixture(scope="module")
def md_profiles():
    """The 20-bin profile along z of frame 0 of the mW run at 320 K (one-site water: no F4) and of the
    TIP4P/Ice run, with CHILL+ classes."""
    import zelcore
    from support import md_trajectories as md
    from zelcore.analyses import structure

    found = {}
    for name, options in (("mw_melt_320K", {"bond_mode": "oo"}), ("tip4pice_300K", {})):
        if not md.available(name):
            pytest.skip("needs MDAnalysis")
        frame = md.frame(name, 0).frame
        found[name] = axis_profile(zelcore.analyze(frame, options), frame, "z", 20, structure.chillplus(frame))
    return found


PANELS = {"mw_melt_320K": ["cages\n(centres in bin)", "guests", "CHILL+ share\nof the waters",
                           "water density\n/ nm$^{-3}$"],
          "tip4pice_300K": ["mean F4", "cages\n(centres in bin)", "guests", "CHILL+ share\nof the waters",
                            "water density\n/ nm$^{-3}$"]}


@pytest.mark.parametrize("run", sorted(PANELS))
def test_profile_panels_and_legends_beside_their_panels(md_profiles, run, tmp_path):
    profile = md_profiles[run]
    figure = drawn(figures.make_profile(profile, title=run))
    assert [axes.get_ylabel() for axes in figure.axes] == PANELS[run]
    assert not figure.legends  # each legend belongs to its panel
    panels = {axes.get_ylabel(): axes for axes in figure.axes}
    cages, guests = panels["cages\n(centres in bin)"], panels["guests"]
    # the cage panel stacks the types in their own colours and names them
    legend = cages.get_legend()
    colours = dict(zip([text.get_text() for text in legend.get_texts()], legend_colours(legend)))
    assert colours[figures.type_label("512")] == figures.NAMED_COLOURS["512"]
    assert colours[figures.type_label("51262")] == figures.NAMED_COLOURS["51262"]
    heights = {to_hex(bar.get_facecolor()) for bar in cages.patches}
    assert {figures.NAMED_COLOURS["512"], figures.NAMED_COLOURS["51262"]} <= heights
    total = np.zeros(profile.bins)
    for bar in cages.patches:
        total[int(np.argmin(np.abs(profile.centers - (bar.get_x() + bar.get_width() / 2))))] += bar.get_height()
    np.testing.assert_allclose(total, profile.cages)
    # the guest legend sits beside the guest panel, and no legend lies on any panel's data
    box = guests.get_legend().get_window_extent()
    panel = guests.get_window_extent()
    assert panel.y0 <= (box.y0 + box.y1) / 2 <= panel.y1 and box.x0 >= panel.x1
    for legend in (axes.get_legend() for axes in figure.axes if axes.get_legend()):
        for axes in figure.axes:
            assert not legend.get_window_extent().overlaps(axes.get_window_extent())
    assert figures.plot_profile(profile, tmp_path / "profile.png").read_bytes()[:8] == PNG


@pytest.mark.parametrize("columns,panels", [
    (("chillplus", "mcg"), ["waters", "share in the\nlargest cluster"]),
    (("mcg",), ["share in the\nlargest cluster"]),
    (("chillplus",), ["waters", "share in the\nlargest cluster"]),
])
def test_chillplus_and_mcg_series(columns, panels, tmp_path):
    from support import md_trajectories as md
    from zelcore.pipeline import frame_structure

    if not md.available("mw_melt_320K"):
        pytest.skip("needs MDAnalysis")
    rows, times = [], []
    for item in md.iter_frames("mw_melt_320K", slice(0, 30, 6)):
        result = _zel_cpp.analyze(item.frame, {"bond_mode": "oo", "cage_enabled": False})
        local = frame_structure(item.frame, result, "published" if "chillplus" in columns else None,
                                mcg="mcg" in columns)
        rows.append({**local.columns(), "waters": len(item.frame["waters"]), "guests": len(item.frame["guests"])})
        times.append(item.time_ps)
    figure = figures.make_structure_series(times, rows, title="mW 320 K")
    assert [axes.get_ylabel() for axes in figure.axes] == panels
    shares = figure.axes[-1]
    names = [text.get_text() for text in shares.get_legend().get_texts()] if shares.get_legend() else []
    assert any("MCG-1" in name for name in names) == ("mcg" in columns)
    assert any("hydrate-like" in name for name in names) == ("chillplus" in columns)
    if "chillplus" in columns:
        hydrate = [row["chillplus_clathrate"] + row["chillplus_interfacial_clathrate"] for row in rows]
        np.testing.assert_allclose(figure.axes[0].lines[0].get_ydata(), hydrate)
        assert hydrate[-1] < 0.8 * hydrate[0]  # the slab melts
        assert [text.get_text() for text in figure.axes[0].get_legend().get_texts()] == [
            "hydrate-like", "ice-like", "liquid"]
    path = figures.plot_structure_series(times, rows, tmp_path / "structure.png")
    assert png_size(path) == (1200, 975 if len(panels) > 1 else 675)


@pytest.mark.parametrize("f4,panels", [(None, ["cages"]), (0.3, ["cages", "mean F4"])])
def test_the_series_plot_has_an_f4_panel_only_with_f4(f4, panels, tmp_path):
    # one-site water (mW) has no F4 in any frame: the --plot figure is the cages alone
    rows = [{"frame": k, "time_ps": 20.0 * k, "f4_mean": f4, "cages": {"51262": {"count": 10 - k}}}
            for k in range(5)]
    figure = plots.make_series(rows, title="run")
    assert [axes.get_ylabel() for axes in figure.axes] == panels
    assert figure.axes[-1].get_xlabel() == "time / ps"
    path = plots.plot_series(rows, tmp_path / "series.png")
    assert png_size(path) == (1200, 675 if len(panels) == 1 else 975)
