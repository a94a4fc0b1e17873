"""The run figures are written as PNG also for the awkward cases: no cages at all, empty bins."""

from __future__ import annotations

import pytest

import _zel_cpp
from support import interface_frames as itf
from zelcore.analyses.profiles import axis_profile

figures = pytest.importorskip("zelcore.outputs.figures")
pytest.importorskip("matplotlib")
PNG = b"\x89PNG\r\n\x1a\n"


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

