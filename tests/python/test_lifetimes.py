"""Cage lifetimes: Kaplan–Meier survival against hand-computed curves (censoring, delayed entry, the first
frame's cages), the closing lines, C(t) against a direct sum, melting."""

from __future__ import annotations

import csv
import io
import math

import numpy as np
import pytest

import _zel_cpp
from support import flicker_frames as ff
from support import interface_frames as itf
from zelcore.analyses.lifetimes import (
    CORRELATION_COLUMNS,
    LIFETIME_COLUMNS,
    SURVIVAL_COLUMNS,
    correlation,
    format_lifetimes,
    format_survival,
    initial_survival,
    median_lifetimes,
    survival,
    survival_summary,
    write_lifetimes,
)
from zelcore.analyses.tracking import track_cages


def track(cage_type="512", lifetime=math.nan, censored="", runs="nan"):
    return {"cage_type": cage_type, "lifetime_ps": lifetime, "censored": censored, "runs_ps": runs}


def curve(rows, cage_type):
    return [(r["t_ps"], r["at_risk"], r["events"], r["censored"], pytest.approx(r["survival"]))
            for r in rows if r["cage_type"] == cage_type]


INTERMITTENT = [track(lifetime=2), track(lifetime=4, censored="end"), track(lifetime=4), track(lifetime=6),
                track(lifetime=8, censored="start"), track(lifetime=10), track("51262", lifetime=3)]


@pytest.mark.parametrize("left,expected", [
    # a track present in the first frame counts as censored at its observed length
    ("censor", [(0, 6, 0, 0, 1), (2, 6, 1, 0, 5 / 6), (4, 5, 1, 1, 2 / 3), (6, 3, 1, 0, 4 / 9), (8, 2, 0, 1, 4 / 9),
                (10, 1, 1, 0, 0)]),
    ("exclude", [(0, 5, 0, 0, 1), (2, 5, 1, 0, 4 / 5), (4, 4, 1, 1, 3 / 5), (6, 2, 1, 0, 3 / 10), (10, 1, 1, 0, 0)]),
])
def test_kaplan_meier_of_whole_tracks_by_hand(left, expected):
    rows = survival(INTERMITTENT, kind="intermittent", left_censored=left)
    assert all(tuple(row) == SURVIVAL_COLUMNS and row["kind"] == "intermittent" for row in rows)
    assert curve(rows, "512") == expected
    assert curve(rows, "51262") == [(0, 1, 0, 0, 1), (3, 1, 1, 0, 0)]
    if left == "censor":
        assert curve(rows, "all") == [(0, 7, 0, 0, 1), (2, 7, 1, 0, 6 / 7), (3, 6, 1, 0, 5 / 7), (4, 5, 1, 1, 4 / 7),
                                      (6, 3, 1, 0, 8 / 21), (8, 2, 0, 1, 8 / 21), (10, 1, 1, 0, 0)]
    assert [row["cage_type"] for row in median_lifetimes(INTERMITTENT, left_censored=left)] == ["512", "51262", "all"]
    assert median_lifetimes(INTERMITTENT, left_censored=left)[0]["median_intermittent_ps"] == 6


CONTINUOUS = [track(runs="2 4"), track(runs="4 6+", censored="end"), track(runs="6", censored="start"),
              track(runs="0 2 8+", censored="both")]


@pytest.mark.parametrize("left,expected", [
    # the first run of a track present in the first frame and every run cut by the end are censored
    ("censor", [(0, 8, 0, 1, 1), (2, 7, 2, 0, 5 / 7), (4, 5, 2, 0, 3 / 7), (6, 3, 0, 2, 3 / 7), (8, 1, 0, 1, 3 / 7)]),
    ("exclude", [(0, 6, 0, 0, 1), (2, 6, 2, 0, 2 / 3), (4, 4, 2, 0, 1 / 3), (6, 2, 0, 1, 1 / 3), (8, 1, 0, 1, 1 / 3)]),
])
def test_kaplan_meier_of_continuous_runs_by_hand(left, expected):
    assert curve(survival(CONTINUOUS, kind="continuous", left_censored=left), "512") == expected


def test_median_lines_say_when_censoring_hides_the_median():
    rows = ([track(lifetime=200, censored="both", runs="4 12 12 180+")] * 28 +
            [track(lifetime=5, runs="5")] * 6)
    lines = format_lifetimes(median_lifetimes(rows))
    assert lines == ["512: median continuous 12 ps, intermittent > 200 ps (28 of 34 tracks censored)"]
    lines = format_lifetimes(median_lifetimes([*rows, track("51262", lifetime=1, runs="1")]))
    assert lines[1:] == ["51262: median continuous 1 ps, intermittent 1 ps (0 of 1 tracks censored)",
                         "all: median continuous 12 ps, intermittent > 200 ps (28 of 35 tracks censored)"]
    unknown = format_lifetimes(median_lifetimes([track(censored="start", runs="nan+")]))
    assert unknown == ["512: median continuous times unknown, intermittent times unknown (1 of 1 tracks censored)"]


def steps(rows, cage_type):
    """(t, at risk, entered, events, censored, S) of one type's curve."""
    return [(r["t_ps"], r["at_risk"], r["entered"], r["events"], r["censored"], pytest.approx(r["survival"]))
            for r in rows if r["cage_type"] == cage_type]


@pytest.mark.parametrize("kind,age,expected", [
    # the first frame's track (8 ps, its end seen) is at risk from its age at the first frame on
    ("intermittent", 0.0, [(0, 6, 6, 0, 0, 1), (2, 6, 0, 1, 0, 5 / 6), (4, 5, 0, 1, 1, 2 / 3), (6, 3, 0, 1, 0, 4 / 9),
                           (8, 2, 0, 1, 0, 2 / 9), (10, 1, 0, 1, 0, 0)]),
    # entering at 5 ps: the risk set grows there, after two of the others ended
    ("intermittent", 5.0, [(0, 5, 5, 0, 0, 1), (2, 5, 0, 1, 0, 4 / 5), (4, 4, 0, 1, 1, 3 / 5), (5, 3, 1, 0, 0, 3 / 5),
                           (6, 3, 0, 1, 0, 2 / 5), (10, 2, 0, 1, 0, 1 / 5), (13, 1, 0, 1, 0, 0)]),
])
def test_delayed_entry_of_whole_tracks_by_hand(kind, age, expected):
    rows = survival(INTERMITTENT, kind=kind, left_censored="delayed", initial_age_ps=age)
    assert steps(rows, "512") == expected
    assert {(row["population"], row["left_censored"]) for row in rows} == {("born", "delayed")}


def test_delayed_entry_of_continuous_runs_by_hand():
    # only first runs of the first frame's tracks enter late (at 1 ps); the run cut by the end stays censored
    rows = survival(CONTINUOUS, kind="continuous", left_censored="delayed", initial_age_ps=1.0)
    assert steps(rows, "512") == [(0, 6, 6, 0, 0, 1), (1, 8, 2, 1, 0, 7 / 8), (2, 7, 0, 2, 0, 5 / 8),
                                  (4, 5, 0, 2, 0, 3 / 8), (6, 3, 0, 0, 1, 3 / 8), (7, 2, 0, 1, 0, 3 / 16),
                                  (8, 1, 0, 0, 1, 3 / 16)]


def product_limit(observed: list[tuple[float, float, bool]], t: float) -> float:
    """S(t) straight from its definition: at each event time up to t, 1 - ended there / at risk there."""
    value = 1.0
    for u in sorted({exit_ for _, exit_, end in observed if end and exit_ <= t}):
        at_risk = sum(entry <= u <= exit_ for entry, exit_, _ in observed)
        value *= 1 - sum(exit_ == u and end for _, exit_, end in observed) / at_risk
    return value


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("left,age", [("exclude", 0.0), ("censor", 0.0), ("delayed", 0.0), ("delayed", 7.0)])
def test_survival_of_random_track_tables_follows_its_definition(seed, left, age):
    rng = np.random.default_rng(seed)
    rows, observed = [], []
    for _ in range(40):
        censored = str(rng.choice(["", "start", "end", "both"]))
        lifetime = float(rng.integers(0, 12))
        rows.append(track(lifetime=lifetime, censored=censored))
        late, cut = censored in ("start", "both"), censored in ("end", "both")
        if not late:
            observed.append((0.0, lifetime, not cut))
        elif left == "censor":
            observed.append((0.0, lifetime, False))
        elif left == "delayed":
            observed.append((age, age + lifetime, not cut))
    curve = survival(rows, kind="intermittent", left_censored=left, initial_age_ps=age)
    mine = [row for row in curve if row["cage_type"] == "512"]
    for row in mine:
        assert row["survival"] == pytest.approx(product_limit(observed, row["t_ps"]), abs=1e-12)
        assert row["at_risk"] == sum(entry <= row["t_ps"] <= exit_ for entry, exit_, _ in observed)
    # at_risk(t) = at_risk of the row before - its events - its censored + entered(t)
    for before, after in zip(mine, mine[1:]):
        assert after["at_risk"] == before["at_risk"] - before["events"] - before["censored"] + after["entered"]


FIRST_FRAME = [track(lifetime=0, censored="start", runs="0"), track(lifetime=4, censored="start", runs="2 1"),
               track(lifetime=10, censored="both", runs="4 5+"), track(lifetime=6, censored="both", runs="6"),
               track(lifetime=3, runs="3"), track("51262", lifetime=10, censored="both", runs="10+")]


@pytest.mark.parametrize("kind,expected", [
    # two of the four 512 cages of the first frame end (at 0 and 4 ps), two are still open at 10 ps
    ("intermittent", [(0, 4, 4, 1, 0, 3 / 4), (4, 3, 0, 1, 0, 1 / 2), (6, 2, 0, 0, 1, 1 / 2), (10, 1, 0, 0, 1, 1 / 2)]),
    # the first run of each: one missing from the last frame has ended its run, though its track is open
    ("continuous", [(0, 4, 4, 1, 0, 3 / 4), (2, 3, 0, 1, 0, 1 / 2), (4, 2, 0, 1, 0, 1 / 4), (6, 1, 0, 1, 0, 0)]),
])
def test_survival_of_the_first_frames_cages_by_hand(kind, expected):
    rows = initial_survival(FIRST_FRAME, kind=kind)
    assert all(tuple(row) == SURVIVAL_COLUMNS for row in rows)
    assert {(row["population"], row["kind"]) for row in rows} == {("initial", kind)}
    assert steps(rows, "512") == expected
    assert [row["cage_type"] for row in rows if row["t_ps"] == 0] == ["512", "51262", "all"]


@pytest.mark.parametrize("left,age,born,continuous", [
    # what follows the first frame's cages on the lines of 512, 51262 and all types, and the continuous medians
    # of the same types (of every run begun during the run in the "exclude" case, so none for 51262)
    ("exclude", 0.0, ["1 born during the run, median lifetime 3 ps",
                      "none born during the run",
                      "1 born during the run, median lifetime 3 ps"], [(3, False), (math.nan, False), (3, False)]),
    ("censor", 0.0, ["1 born during the run and the first frame's 4 censored at their observed length, "
                     "median lifetime > 10 ps",
                     "0 born during the run and the first frame's 1 censored at their observed length, "
                     "median lifetime > 10 ps",
                     "1 born during the run and the first frame's 5 censored at their observed length, "
                     "median lifetime > 10 ps"], [(6, True), (10, True), (10, True)]),
    ("delayed", 0.0, ["1 born during the run and the first frame's 4 entering at 0 ps, median lifetime 4 ps",
                      "0 born during the run and the first frame's 1 entering at 0 ps, median lifetime > 10 ps",
                      "1 born during the run and the first frame's 5 entering at 0 ps, median lifetime 4 ps"],
     [(3, False), (10, True), (3, False)]),
    ("delayed", 2.0, ["1 born during the run and the first frame's 4 entering at 2 ps, median lifetime 6 ps",
                      "0 born during the run and the first frame's 1 entering at 2 ps, median lifetime > 12 ps",
                      "1 born during the run and the first frame's 5 entering at 2 ps, median lifetime 6 ps"],
     [(3, False), (12, True), (3, False)]),
])
def test_closing_lines_say_what_the_first_frames_cages_became(left, age, born, continuous):
    summary = survival_summary(FIRST_FRAME, left_censored=left, initial_age_ps=age, run_ps=10.0)
    initial = ["512: 2 of 4 initial cages survive 10 ps (S = 0.50, half gone by 4 ps)",
               "51262: 1 of 1 initial cage survives 10 ps (S = 1.00)",
               "all: 3 of 5 initial cages survive 10 ps (S = 0.60)"]
    assert format_survival(summary) == [f"{first}; {then}" for first, then in zip(initial, born)]
    assert format_survival(summary, populations=("initial",)) == initial
    assert format_survival(summary, populations=("born",)) == [
        f"{first.split(':')[0]}: {then}" for first, then in zip(initial, born)]
    assert [(e["initial"], e["surviving"], e["born"]) for e in summary] == [(4, 2, 1), (1, 1, 0), (5, 3, 1)]
    assert [(e["median_continuous_ps"], e["continuous_above"]) for e in summary] == [
        (pytest.approx(value, nan_ok=True), above) for value, above in continuous]


@pytest.mark.parametrize("cut, whole", [("nan+", "nan"), ("", "")], ids=["nan runs", "empty runs cell"])
def test_closing_lines_without_times_or_without_initial_cages(cut, whole):
    # a cage born during the run and open at its end is no survivor of the first frame; the tracker writes
    # the runs of a track without times as an empty cell
    unknown = [track(censored="both", runs=cut), track(censored="start", runs=whole), track(runs=whole),
               track(censored="end", runs=cut)]
    assert [initial_survival(unknown, kind=kind) for kind in ("continuous", "intermittent")] == [[], []]
    assert format_survival(survival_summary(unknown)) == [
        "512: 1 of 2 initial cages survive the run (S = 0.50, times unknown); 2 born during the run, "
        "lifetimes unknown (no times)"]
    born_only = [track(lifetime=2, runs="2"), track("51262", lifetime=0, censored="start", runs="0")]
    assert format_survival(survival_summary(born_only, run_ps=40.0)) == [
        "512: no initial cages; 1 born during the run, median lifetime 2 ps",
        "51262: 0 of 1 initial cage survives 40 ps (S = 0.00, half gone by 0 ps); none born during the run",
        "all: 0 of 1 initial cage survives 40 ps (S = 0.00, half gone by 0 ps); 1 born during the run, "
        "median lifetime 2 ps"]


@pytest.mark.parametrize("kind,left,age", [("sometimes", "censor", 0.0), ("continuous", "drop", 0.0),
                                           ("intermittent", "delayed", -1.0), ("intermittent", "delayed", math.nan)])
def test_survival_refuses_unknown_choices(kind, left, age):
    with pytest.raises(ValueError):
        survival(INTERMITTENT, kind=kind, left_censored=left, initial_age_ps=age)


def flickering_tracks(gap=2):
    rng = np.random.default_rng(11)
    presence = rng.random((25, 64)) < 0.75
    presence[:, :10] = rng.random((25, 10)) < 0.35
    results = ff.presence_results(ff.crystal_result(), presence)
    return track_cages(results, times_ps=[1.5 * k for k in range(25)], gap=gap).tracker


def test_survival_reads_the_track_table_back_from_csv(tmp_path):
    tracker = flickering_tracks()
    tracker.write_tracks(tmp_path / "tracks.csv")
    with open(tmp_path / "tracks.csv", encoding="utf-8") as handle:
        read = list(csv.DictReader(handle))
    for kind in ("continuous", "intermittent"):
        assert survival(read, kind=kind) == survival(tracker.tracks(), kind=kind)
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_csv(tmp_path / "tracks.csv")
    for kind in ("continuous", "intermittent"):
        assert survival(frame.to_dict("records"), kind=kind) == survival(tracker.tracks(), kind=kind)


# ---------------------------------------------------------------- correlation


def direct_correlation(presence: np.ndarray, types: list[str], gap: int) -> dict[str, np.ndarray]:
    """C(lag) straight from the presence pattern: a pair of frames counts when the cage is present in both
    and never missing for more than `gap` frames in a row in between (else its track ended)."""
    frames, cages = presence.shape
    pairs, origins = {}, {}
    for cage in range(cages):
        pair, origin = np.zeros(frames), np.zeros(frames)
        for t0 in np.flatnonzero(presence[:, cage]):
            run = 0
            for t1 in range(t0, frames):
                run = 0 if presence[t1, cage] else run + 1
                if run > gap:
                    break
                pair[t1 - t0] += presence[t1, cage]
            origin[: frames - t0] += 1
        for key in (types[cage], "all"):
            pairs[key] = pairs.get(key, 0) + pair
            origins[key] = origins.get(key, 0) + origin
    return {key: pairs[key] / origins[key] for key in pairs}


@pytest.mark.parametrize("gap", [0, 1, 3, 30])
def test_correlation_matches_a_direct_sum_over_time_origins(gap):
    rng = np.random.default_rng(gap)
    presence = rng.random((30, 64)) < 0.8
    presence[:, :6] = rng.random((30, 6)) < 0.4
    result = ff.crystal_result()
    types = [cage["cage_type"] for cage in result["cages"]]
    tracker = track_cages(ff.presence_results(result, presence), times_ps=[0.5 * k for k in range(30)],
                          gap=gap).tracker
    rows = correlation(tracker)
    assert all(tuple(row) == CORRELATION_COLUMNS for row in rows)
    expected = direct_correlation(presence, types, gap)
    for cage_type in ("512", "51262", "all"):
        mine = [row for row in rows if row["cage_type"] == cage_type]
        assert [row["lag_frames"] for row in mine] == list(range(30))
        np.testing.assert_allclose([row["t_ps"] for row in mine], 0.5 * np.arange(30))
        np.testing.assert_allclose([row["correlation"] for row in mine], expected[cage_type], rtol=1e-12)


def test_correlation_up_to_the_maximum_lag_and_without_times():
    rng = np.random.default_rng(3)
    presence = rng.random((20, 64)) < 0.7
    results = ff.presence_results(ff.crystal_result(), presence)
    full = correlation(track_cages(results, times_ps=range(20)).tracker)
    short = correlation(track_cages(results, max_lag=5).tracker)
    assert [row["lag_frames"] for row in short if row["cage_type"] == "all"] == list(range(6))
    assert all(math.isnan(row["t_ps"]) for row in short)
    as_in_full = [(r["cage_type"], r["lag_frames"], r["correlation"]) for r in full if r["lag_frames"] <= 5]
    assert [(r["cage_type"], r["lag_frames"], r["correlation"]) for r in short] == as_in_full


def test_lifetime_table_is_one_long_csv(tmp_path):
    tracker = flickering_tracks()
    rows = tracker.finish()
    curves = survival(rows, kind="continuous") + survival(rows, kind="intermittent")
    initial = initial_survival(rows)
    lags = correlation(tracker)
    write_lifetimes(tmp_path / "lifetimes.csv", curves + initial, lags)
    buffer = io.StringIO()
    write_lifetimes(buffer, curves + initial, lags)
    assert buffer.getvalue() == (tmp_path / "lifetimes.csv").read_text(encoding="utf-8")
    with open(tmp_path / "lifetimes.csv", encoding="utf-8") as handle:
        table = list(csv.DictReader(handle))
    assert tuple(table[0]) == LIFETIME_COLUMNS
    assert [row["table"] for row in table] == (["survival"] * len(curves) + ["initial_survival"] * len(initial) +
                                               ["correlation"] * len(lags))
    first = table[0]
    assert (first["cage_type"], first["kind"], float(first["t_ps"]), int(first["at_risk"]), first["lag_frames"]) == (
        curves[0]["cage_type"], curves[0]["kind"], curves[0]["t_ps"], curves[0]["at_risk"], "")
    assert (int(first["entered"]), first["left_censored"]) == (curves[0]["entered"], "censor")
    start = table[len(curves)]
    assert (start["kind"], float(start["t_ps"]), int(start["at_risk"]), int(start["entered"]), start["left_censored"],
            float(start["survival"])) == ("intermittent", 0.0, initial[0]["at_risk"], initial[0]["at_risk"], "",
                                          pytest.approx(initial[0]["survival"], rel=1e-5))
    last = table[-1]
    assert int(last["lag_frames"]) == lags[-1]["lag_frames"]
    assert float(last["correlation"]) == pytest.approx(lags[-1]["correlation"], rel=1e-5)


# ---------------------------------------------------------------- melting


def test_median_lifetimes_fall_as_the_crystal_heats():
    """The same crystal at rising temperature (rms displacement per axis, nm), 16 frames 0.5 ps apart."""
    medians = []
    for amplitude in (0.005, 0.02, 0.024, 0.028):
        crystal = itf.vibrating_crystal("sI", (2, 2, 2), [amplitude] * 16, dt_ps=0.5, seed=4)
        results = [_zel_cpp.analyze(frame, {}) for frame in crystal.frames]
        tracker = track_cages(results, times_ps=crystal.times_ps).tracker
        medians.append(median_lifetimes(tracker.finish())[-1])
    cold = medians[0]
    # cold: every cage lives through the run, so only a bound is known
    assert cold["continuous_above"] and cold["intermittent_above"] and cold["median_intermittent_ps"] == 7.5
    continuous = [entry["median_continuous_ps"] for entry in medians]
    intermittent = [entry["median_intermittent_ps"] for entry in medians]
    assert all(a > b for a, b in zip(continuous, continuous[1:])), continuous
    assert all(a >= b for a, b in zip(intermittent, intermittent[1:])) and intermittent[1] > intermittent[-1]
    assert all(i >= c for i, c in zip(intermittent, continuous))


def test_the_figure_pools_rare_types_with_late_entries_as_one_estimate():
    """A rare type whose only cage enters late (at 2 ps) is not at risk before: at 1 ps, 1 of the 2 cages at
    risk ends, S = 1/2, then the late one joins."""
    pytest.importorskip("matplotlib")
    from matplotlib.colors import to_hex

    from zelcore.outputs import figures

    rows = ([track(lifetime=10, runs="10")] * 300 + [track("4^6", lifetime=1, runs="1"), track("4^6", lifetime=3,
            runs="3"), track("4^5-5^2", lifetime=4, censored="start", runs="4")])
    curves = survival(rows, kind="intermittent", left_censored="delayed", initial_age_ps=2.0)
    figure = figures.make_lifetimes(curves, [])
    panel = next(axes for axes in figure.axes if axes.get_title() == "intermittent lifetimes")
    other = next(line for line in panel.get_lines() if to_hex(line.get_color()) == figures.OTHER_COLOUR)
    assert list(other.get_xdata()) == [0, 0, 1, 2, 3, 6]
    assert list(other.get_ydata()) == pytest.approx([1, 1, 1 / 2, 1 / 2, 1 / 4, 0])
