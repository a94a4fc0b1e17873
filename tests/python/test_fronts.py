"""Fronts along an axis: synthetic slabs whose fronts and velocities are known, then the mW slab melting at
320 K and growing at 270 K and the TIP4P/Ice slab melting at 300 K, whose front velocities must agree
with the rate at which they lose or gain hydrate-like waters."""

from __future__ import annotations

import csv
import math

import numpy as np
import pytest

import zelcore
from support import md_trajectories as md
from zelcore.analyses import fronts, structure
from zelcore.analyses.profiles import axis_profile


def slab_fraction(centres: np.ndarray, low: float, high: float, box: float, width: float = 0.3) -> np.ndarray:
    """A solid fraction of 1 between `low` and `high` (going up from `low`, round the periodic box)
    and 0 outside, with tanh edges of `width` nm."""
    thickness = (high - low) % box
    middle = low + thickness / 2
    distance = np.abs((centres - middle + box / 2) % box - box / 2)
    return 0.5 * (1.0 - np.tanh((distance - thickness / 2) / width))


BOX, BINS = 8.0, 40
EDGES = np.linspace(0.0, BOX, BINS + 1)
CENTRES = 0.5 * (EDGES[:-1] + EDGES[1:])


@pytest.mark.parametrize("low,high", [(2.0, 5.0), (2.13, 4.77), (7.0, 1.5), (6.31, 0.55), (0.05, 3.9)])
@pytest.mark.parametrize("smooth", [1, 3])
def test_fronts_of_a_slab_at_known_positions(low, high, smooth):
    first, last = fronts.fronts_of_fraction(EDGES, slab_fraction(CENTRES, low, high, BOX), smooth=smooth)
    # the half-height of a symmetric edge, between bin centres 0.2 nm apart
    assert first == pytest.approx(low, abs=0.03)
    assert last == pytest.approx(high, abs=0.03)


@pytest.mark.parametrize("fraction,periodic,expected", [
    (np.ones(10), True, (math.nan, math.nan)),              # solid everywhere: no interface
    (np.zeros(10), True, (math.nan, math.nan)),             # melted
    (np.r_[np.ones(4), np.zeros(6)], False, (math.nan, 4.0)),  # solid at the open end: only its upper front
    (np.r_[np.zeros(6), np.ones(4)], False, (6.0, math.nan)),
    # two solid layers: the one with more solid, not the first
    (np.r_[0, 1, 0, 0, 1, 1, 1, 0, 0, 0], True, (4.0, 7.0)),
    (np.r_[1, 1, 0, 0, 0, 0, 0, 0, 0, 1], True, (9.0, 2.0)),  # round the periodic boundary
])
def test_fronts_of_awkward_profiles(fraction, periodic, expected):
    edges = np.arange(11, dtype=float)
    found = fronts.fronts_of_fraction(edges, np.asarray(fraction, dtype=float), periodic=periodic, smooth=1)
    np.testing.assert_allclose(found, expected, atol=1e-12)


@pytest.mark.parametrize("smooth", [0, 2, -1])
def test_smoothing_takes_an_odd_window(smooth):
    with pytest.raises(ValueError, match="odd number of bins"):
        fronts.fronts_of_fraction(EDGES, slab_fraction(CENTRES, 2.0, 5.0, BOX), smooth=smooth)


def moving_slab_rows(low0: float, high0: float, v_low: float, v_high: float, times_ps: np.ndarray,
                     box: float = BOX) -> list[dict]:
    """Table rows of a slab whose fronts move at v_low and v_high nm/ns, found from its profile."""
    rows = []
    for t in times_ps:
        low, high = (low0 + v_low * t / 1000.0) % box, (high0 + v_high * t / 1000.0) % box
        first, last = fronts.fronts_of_fraction(EDGES, slab_fraction(CENTRES, low, high, box))
        rows.append({"time_ps": t, "box_z_nm": box, "front_1_nm": first, "front_2_nm": last})
    return rows


@pytest.mark.parametrize("low0,high0,v_low,v_high,growth", [
    (3.0, 5.0, -1.5, 1.5, (1.5, 1.5)),     # grows from both faces
    (2.0, 6.0, 2.0, -1.0, (-2.0, -1.0)),   # melts, faster on its lower face
    (0.7, 3.0, -2.4, 0.0, (2.4, 0.0)),     # front 1 crosses the periodic boundary downwards
    (6.5, 1.0, 3.0, 3.0, (-3.0, 3.0)),     # the whole slab drifts up across the boundary: no growth
])
def test_known_front_velocities(low0, high0, v_low, v_high, growth):
    times = np.arange(0.0, 1000.0, 20.0)
    report = fronts.front_report(moving_slab_rows(low0, high0, v_low, v_high, times))
    for front, expected in zip((1, 2), growth):
        velocity, error = report.growth(front)
        assert velocity == pytest.approx(expected, abs=0.02 * 3.0)
        assert error < 0.02
    assert report.combined()[0] == pytest.approx(sum(growth) / 2, abs=0.05)
    thickness = report.positions[:, 1] - report.positions[:, 0]
    assert np.all(thickness > 0) and np.all(thickness < BOX)


def test_the_standard_error_covers_the_slope():
    # noisy positions: the true slope lies within 1.96 standard errors of the fit in 95 % of runs
    rng = np.random.default_rng(7)
    times = np.arange(0.0, 600.0, 20.0)
    covered = 0
    for _ in range(2000):
        fit = fronts.linear_fit(times, 2.0 + 0.8 * times / 1000.0 + rng.normal(0.0, 0.1, times.size))
        covered += abs(fit.slope_per_ns - 0.8) < 1.96 * fit.stderr_per_ns
    assert 0.93 < covered / 2000 < 0.97


def test_fits_of_too_few_points():
    assert math.isnan(fronts.linear_fit([0.0], [1.0]).slope_per_ns)
    two = fronts.linear_fit([0.0, 500.0], [1.0, 2.0])
    assert two.slope_per_ns == pytest.approx(2.0) and math.isnan(two.stderr_per_ns)
    assert fronts.linear_fit([0.0, 10.0, 20.0], [1.0, math.nan, 3.0]).points == 2


# --- real runs ---------------------------------------------------------------------------------------


def chillplus_rows(name: str, selected: slice, *, cages: bool = False) -> list[dict]:
    """Table-like rows of a run's frames: time, box, fronts of the hydrate-like waters (and, with
    `cages`, of the waters in cages) and the counts, from 20-bin profiles along z."""
    if not md.available(name):
        pytest.skip("needs MDAnalysis")
    options = {"bond_mode": "oo"} if md.RUNS[name].hydrogens_per_water == 0 else {}
    rows = []
    for item in md.iter_frames(name, selected):
        frame = item.frame
        labels = structure.chillplus(frame)
        result = zelcore.analyze(frame, {**options, "cage_enabled": cages})
        profile = axis_profile(result, frame, "z", 20, labels)
        first, last = fronts.frame_fronts(profile, "hydrate")
        row = {"time_ps": item.time_ps, "box_x_nm": frame["box"][0], "box_z_nm": frame["box"][2],
               "front_1_nm": first, "front_2_nm": last, "chillplus_clathrate": int(np.sum(labels == 4)),
               "chillplus_interfacial_clathrate": int(np.sum(labels == 5)),
               "slab_z": np.asarray(frame["positions"])[[w["oxygen"] for w in frame["waters"][:1188]], 2]}
        if cages:
            row["cage_fronts"] = fronts.frame_fronts(profile, "cages")
            row["cages_total"] = len(result["cages"])
        rows.append(row)
    return rows


@pytest.fixture(scope="module")
def melting():
    return chillplus_rows("mw_melt_320K", slice(0, 13))  # 0-240 ps, while the faces melt


@pytest.fixture(scope="module")
def growing():
    return chillplus_rows("mw_grow_270K", slice(None))


def hydrate_rate_from_fronts(report: fronts.FrontReport, rows: list[dict], cell_edges: int) -> float:
    """Hydrate-like waters gained per ns if both fronts move as fitted: the crystal's water density
    (46 waters per sI cell, the cell from the cross-section of `cell_edges` cells) x cross-section x the
    sum of the growth velocities."""
    cross = np.mean([row["box_x_nm"] for row in rows]) ** 2
    cell = np.sqrt(cross) / cell_edges
    return 46.0 / cell**3 * cross * (report.growth(1)[0] + report.growth(2)[0])


def test_the_fronts_bracket_the_slab(melting, growing):
    # the 3.3 nm slab, with a few cages the liquid closed on its faces before time 0 at 320 K and a
    # whole layer at 270 K
    for rows, thinnest, thickest in ((melting, 3.3, 4.2), (growing, 4.2, 5.0)):
        report = fronts.front_report(rows)
        first, last = report.positions[0]
        box = rows[0]["box_z_nm"]
        # the slab's waters, unwrapped about the middle of the solid
        middle = (first + last) / 2
        slab = middle + (rows[0]["slab_z"] - middle + box / 2) % box - box / 2
        assert first < np.percentile(slab, 5) and np.percentile(slab, 95) < last
        assert thinnest < last - first < thickest


def test_melting_fronts_move_towards_each_other(melting):
    report = fronts.front_report(melting)
    for front in (1, 2):
        velocity, error = report.growth(front)
        assert velocity + 2 * error < 0
    velocity, error = report.combined()
    assert velocity + 3 * error < 0
    rate = report.rates["hydrate-like waters"]
    assert rate.slope_per_ns < 0
    # the waters the fronts leave behind are the hydrate-like waters lost
    assert rate.slope_per_ns == pytest.approx(hydrate_rate_from_fronts(report, melting, 3), rel=0.25)


def test_growing_fronts_move_apart(growing):
    report = fronts.front_report(growing)
    velocity, error = report.combined()
    assert velocity - 2 * error > 0
    melted = fronts.front_report(chillplus_rows("mw_melt_320K", slice(None, None, 4)))
    assert abs(velocity) < 0.5 * abs(melted.combined()[0])
    rate = report.rates["hydrate-like waters"]
    assert rate.slope_per_ns > 0
    assert rate.slope_per_ns == pytest.approx(hydrate_rate_from_fronts(report, growing, 3), rel=0.3)


def test_fronts_of_cages_and_of_chillplus_agree_on_tip4pice():
    rows = chillplus_rows("tip4pice_300K", slice(0, 25), cages=True)
    for row in rows:
        np.testing.assert_allclose(row["cage_fronts"], (row["front_1_nm"], row["front_2_nm"]), atol=0.3)
    by_chillplus = fronts.front_report(rows)
    by_cages = fronts.front_report([{**row, "front_1_nm": row["cage_fronts"][0], "front_2_nm": row["cage_fronts"][1]}
                                    for row in rows], source="cages")
    for report in (by_chillplus, by_cages):
        velocity, error = report.combined()
        assert velocity + 3 * error < 0
    assert by_chillplus.rates["hydrate-like waters"].slope_per_ns == pytest.approx(
        hydrate_rate_from_fronts(by_chillplus, rows, 3), rel=0.25)


# --- the command ----------------------------------------------------------------------------------


def test_the_command_writes_fronts_rates_and_their_figure(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    from zelcore.cli import main

    if not md.available("mw_melt_320K"):
        pytest.skip("needs MDAnalysis")
    trajectory, topology = (str(path) for path in md.RUNS["mw_melt_320K"].paths)
    table, folder = tmp_path / "melt.csv", tmp_path / "figures"
    assert main([trajectory, "--topology", topology, "--water", "type 1", "--guests", "type 2", "--end", "100",
                 "--labels", "chillplus", "--mcg", "--profile", "z", "--fronts", "hydrate", "--table", str(table),
                 "--figures", str(folder)]) == 0
    out = capsys.readouterr().out
    with open(table, encoding="utf-8") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == 6
    # the table's fronts are those of each frame's own profile
    for row, item in zip(rows, md.iter_frames("mw_melt_320K", slice(0, 6))):
        labels = structure.chillplus(item.frame)
        profile = axis_profile(zelcore.analyze(item.frame, {"bond_mode": "oo", "cage_enabled": False}), item.frame,
                               "z", 20, labels)
        np.testing.assert_allclose([float(row["front_1_nm"]), float(row["front_2_nm"])],
                                   fronts.frame_fronts(profile, "hydrate"), atol=1e-6)
    report = fronts.front_report(rows)
    assert report.lines() == out.splitlines()[-len(report.lines()):]
    assert set(report.rates) == {"hydrate-like waters", "cages", "largest MCG-1"}
    assert all(fit.slope_per_ns < 0 for fit in report.rates.values())
    assert report.combined()[0] < 0 and "(melting; positive into the liquid)" in out
    for name in ("fronts.png", "chillplus_and_mcg.png", "profile.png"):
        assert (folder / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("extra,message", [
    (["--fronts", "cages"], "--fronts needs --profile AXIS"),
    (["--fronts", "hydrate", "--profile", "z"], "--fronts hydrate needs --labels chillplus"),
    (["--fronts", "ice", "--profile", "z"], "--fronts ice needs --labels chillplus"),
])
def test_the_command_refuses_fronts_it_cannot_find(extra, message, capsys):
    from zelcore.cli import main

    if not md.available("tip4pice_300K"):
        pytest.skip("needs MDAnalysis")
    trajectory, topology = (str(path) for path in md.RUNS["tip4pice_300K"].paths)
    assert main([trajectory, "--topology", topology, *extra]) != 0
    assert message in capsys.readouterr().err


def test_the_fronts_figure_shows_both_fronts_and_the_rates(melting):
    pytest.importorskip("matplotlib")
    from zelcore.outputs.figures import make_fronts

    report = fronts.front_report(melting)
    figure = make_fronts(report, title="melting")
    top, bottom = figure.axes
    assert [text.get_text().split("\n")[0] for text in top.get_legend().get_texts()] == ["front 1", "front 2"]
    # measured positions and the fitted line of each front
    assert len(top.lines) == 4
    assert [text.get_text().split("\n")[0] for text in bottom.get_legend().get_texts()] == ["hydrate-like waters"]
    np.testing.assert_allclose(top.lines[0].get_ydata(), report.positions[:, 0])
