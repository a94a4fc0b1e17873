"""Whether a cage search is complete, and the complete search as the default of every zelcore path.

A search that gives up loses cages: on the sI crystal (64 cages) each limit of the bounded search, and the
complete search's safety bound, set low, cost cages and make `cage_search_complete` false, naming the
bound, and the summary says so with the hint for it; skip_futile_seeds' warning does not.
zelcore.analyze, analyze_frames, HydrateAnalysis and zel-analyze (local, on threads, in the Dask worker's
task) ask the core for the complete search unless the options name one, and refuse a search the core does
not know, naming the key; `_zel_cpp.analyze` itself keeps the bounded one.
"""

from __future__ import annotations

import json

import pytest

import _zel_cpp
import zelcore
from support import hydrate_frames as hf
from support.cli_runs import gro_text
from zelcore.analyses.summary import COMPLETE_HINT, LIMIT_HINT, NO_CAGE_HINT
from zelcore.options import OptionError

SI_CAGES = 64
BOUNDED = {"cage_search": "bounded"}


@pytest.fixture(scope="module")
def crystal():
    return hf.build_frame("sI", (2, 2, 2), guests="all").frame


@pytest.mark.parametrize(("options", "reached", "hint"), [
    ({}, [], None),
    (BOUNDED, [], None),
    ({**BOUNDED, "max_states_per_seed": 50}, ["max_states_per_seed"], LIMIT_HINT),
    ({**BOUNDED, "max_total_states": 3000}, ["max_total_states"], LIMIT_HINT),
    ({**BOUNDED, "max_boundary_candidates": 1}, ["max_boundary_candidates"], LIMIT_HINT),
    ({**BOUNDED, "max_states_per_seed": 50, "max_total_states": 3000}, ["max_states_per_seed", "max_total_states"],
     LIMIT_HINT),
    ({"complete_max_states_per_seed": 20}, ["complete_max_states_per_seed"], COMPLETE_HINT),
    ({"complete_max_states_per_seed": 30}, [], None),
])
def test_a_search_that_gives_up_loses_cages_and_says_so(crystal, options, reached, hint):
    result = zelcore.analyze(crystal, options)
    assert zelcore.search_limits(result) == reached
    assert zelcore.cage_search_complete(result) is (not reached)
    assert (len(result["cages"]) < SI_CAGES) is bool(reached)  # what the verdict is for
    summary = zelcore.summarize(result, crystal)
    assert summary["cage_search_complete"] is (not reached)
    text = zelcore.format_summary(result, crystal)
    line = f"cage search       incomplete ({', '.join(reached)} reached): cages may be missing"
    assert (line in text.splitlines()) is bool(reached)
    # a hint for every incomplete frame, here one that still has cages
    assert summary["hints"] == ([] if hint is None else [hint])
    assert (f"  hint: {hint}" in text.splitlines()) is bool(reached)


def test_skipping_futile_seeds_leaves_the_search_complete():
    ice = hf.build_frame("Ih", (4, 2, 2), jitter=0.005, seed=1).frame
    result = _zel_cpp.analyze(ice, {"skip_futile_seeds": True})
    assert result["warnings"][0].startswith("Cage search skipped ")
    assert zelcore.cage_search_complete(result) and zelcore.summarize(result)["hints"] == []
    assert "cage search" not in zelcore.format_summary(result, ice)


def test_ice_that_reaches_the_limits_without_a_cage_gets_the_target_hint():
    ice = hf.build_frame("Ih", (2, 2, 2)).frame
    result = zelcore.analyze(ice, {**BOUNDED, "max_states_per_seed": 200})
    assert result["cages"] == [] and not zelcore.cage_search_complete(result)
    assert zelcore.summarize(result)["hints"] == [NO_CAGE_HINT]



# --------------------------------------------------------------------------
# The complete search by default, on every path


@pytest.fixture
def searches(monkeypatch):
    """The "cage_search" of every call that reaches the core, through either module."""
    from zelcore import _native

    seen = []

    def recorder(analyze):
        def recording(frame, options):
            seen.append(options.get("cage_search"))
            return analyze(frame, options)
        return recording

    for module in (_zel_cpp, _native):
        monkeypatch.setattr(module, "analyze", recorder(module.analyze))
    return seen


def _by_analyze(frames, options, folder):
    return [zelcore.analyze(frame, options) for frame in frames]


def _by_frames(threads):
    def run(frames, options, folder):
        return list(zelcore.analyze_frames(frames, options, threads=threads))
    return run


def _gro(frames, folder):
    path = folder / "frames.gro"
    path.write_text("".join(gro_text(frame, f"t= {k}") for k, frame in enumerate(frames)))
    return path


def _by_command(threads):
    def run(frames, options, folder):
        from zelcore.cli import main

        assert main([str(_gro(frames, folder)), "--threads", str(threads), "--options", json.dumps(options),
                     "--json", str(folder / "out.jsonl")]) == 0
    return run


def _by_dask_task(frames, options, folder):
    """The task a Dask worker runs for a block of frames, run here."""
    from zelcore.cli import distributed, run

    path = _gro(frames, folder)
    args = run._parser().parse_args([str(path), "--workers", "2"])
    done = distributed.analyse_block(distributed.Block(0, slice(0, len(frames)), 0), args, options,
                                     run.chosen_atoms(args), 2)
    assert done.error is None and len(done.records) == len(frames)


def _by_hydrate_analysis(frames, options, folder):
    mda = pytest.importorskip("MDAnalysis")
    pytest.importorskip("zelcore._structure")
    from zelcore.mda import HydrateAnalysis

    universe = mda.Universe(str(_gro(frames, folder)))
    HydrateAnalysis(universe, options).run()


PATHS = {"analyze": _by_analyze, "analyze_frames": _by_frames(1), "analyze_frames on threads": _by_frames(2),
         "zel-analyze": _by_command(1), "zel-analyze on threads": _by_command(2), "Dask task": _by_dask_task,
         "HydrateAnalysis": _by_hydrate_analysis}


@pytest.mark.parametrize(("options", "search"), [({}, "complete"), ({"cage_search": None}, "complete"),
                                                 ({"cage_search": "bounded"}, "bounded"),
                                                 ({"cage_search": "complete"}, "complete")])
@pytest.mark.parametrize("path", sorted(PATHS))
def test_every_path_asks_for_the_complete_search_unless_told(crystal, tmp_path, capsys, searches, path, options,
                                                             search):
    given = dict(options)
    PATHS[path]([crystal, crystal], options, tmp_path)
    capsys.readouterr()
    assert options == given  # the caller's options are left as they were
    assert searches and set(searches) == {search}


@pytest.mark.parametrize("value", ["Complete", "exhaustive", "", 1])
@pytest.mark.parametrize("path", ["analyze", "analyze_frames", "HydrateAnalysis"])
def test_a_search_the_core_does_not_know_is_refused_naming_the_key(crystal, tmp_path, path, value):
    with pytest.raises(OptionError, match="^option 'cage_search' must be "):
        PATHS[path]([crystal], {"cage_search": value}, tmp_path)


def test_the_core_called_itself_keeps_its_bounded_default(crystal):
    limited = {"max_states_per_seed": 50}  # read by the bounded search only
    assert zelcore.search_limits(_zel_cpp.analyze(crystal, limited)) == ["max_states_per_seed"]
    result = zelcore.analyze(crystal, limited)
    assert zelcore.cage_search_complete(result) and len(result["cages"]) == SI_CAGES
