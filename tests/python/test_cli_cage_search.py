"""zel-analyze never hides an incomplete cage search: on every runner (one thread, threads, a Dask cluster),
for the bounded search at a limit and the complete one at its safety bound, each frame whose search stopped
short says so in its line, its JSON records and its table row, the run counts them after the closing line
with the hint for them, and --strict makes the run exit with code 3 after writing the same outputs. A
single frame says it in its summary; a run that fails on a later frame still counts them. The search flags
are checked before anything starts.

The trajectory is an sI methane hydrate (2x2x2 cells, 368 waters, 64 CH4) heated over six frames: the bounded
search with max_states_per_seed 50, and the complete one with complete_max_states_per_seed 20, give up in
the two frames that still hold cages and end within their bounds in the molten ones.
"""

from __future__ import annotations

import csv
import json
import subprocess
import sys

import numpy as np
import pytest

import zelcore
from support import interface_frames as itf
from support.cli_runs import ROOT, json_lines

AMPLITUDES = np.linspace(0.005, 0.09, 6)
LIMITS = {"max_states_per_seed": 50}
BOUNDED = ["--cage-search", "bounded", "--options", json.dumps(LIMITS)]
# search -> (arguments, the options they make, the bound reached, the closing hint's beginning)
SEARCHES = {
    "bounded": (BOUNDED, {**LIMITS, "cage_search": "bounded"}, "max_states_per_seed",
                "the cage search hit its limits, so cages may be missing: run the complete search"),
    "complete": (["--complete-max-states-per-seed", "20"], {"complete_max_states_per_seed": 20},
                 "complete_max_states_per_seed", "the complete cage search stopped at complete_max_states_per_seed "
                 "in some seed rings, so cages through them may be missing"),
}
RUNNERS = {"one thread": [], "threads": ["--threads", "2"], "dask": ["--workers", "2", "--block-frames", "2"]}
OUTPUTS = ("frames.jsonl", "summary.jsonl", "series.csv")


def run_cli(*args, timeout=300):
    return subprocess.run([sys.executable, "-m", "zelcore", "analyze", *map(str, args)], capture_output=True,
                          text=True, cwd=ROOT, timeout=timeout)


@pytest.fixture(scope="module")
def heated(tmp_path_factory):
    """The heated crystal as a .gro trajectory, and which of its frames the limited bounded search completes."""
    folder = tmp_path_factory.mktemp("heated")
    trajectory = itf.vibrating_crystal("sI", (2, 2, 2), AMPLITUDES, dt_ps=2.0, seed=2)
    path = folder / "heated.gro"
    trajectory.write_gro(path)
    complete = {search: [zelcore.cage_search_complete(zelcore.analyze(frame, options)) for frame in trajectory.frames]
                for search, (_, options, _, _) in SEARCHES.items()}
    assert all(not all(done) and any(done) for done in complete.values())  # both kinds of frame
    return {"path": path, "frames": trajectory.frames, "complete": complete}


def outputs(folder):
    folder.mkdir()
    return ["--json", folder / "frames.jsonl", "--json-summary", folder / "summary.jsonl", "--table",
            folder / "series.csv", "--clusters"]  # --clusters: the frame lines beside --json


@pytest.mark.parametrize("search", sorted(SEARCHES))
@pytest.mark.parametrize("runner", sorted(RUNNERS))
def test_every_incomplete_frame_is_said_everywhere_and_strict_fails_after_writing_it(heated, tmp_path, runner,
                                                                                     search):
    if runner == "dask":
        pytest.importorskip("distributed")
    arguments, options, bound, hint = SEARCHES[search]
    complete = heated["complete"][search]
    frames, incomplete = len(complete), complete.count(False)
    runs = {strict: run_cli(heated["path"], *arguments, *RUNNERS[runner], *outputs(tmp_path / strict),
                            *(["--strict"] if strict == "strict" else []))
            for strict in ("plain", "strict")}
    assert runs["plain"].returncode == 0, runs["plain"].stderr
    assert runs["strict"].returncode == 3, runs["strict"].stderr
    for name in OUTPUTS:  # written and closed alike
        assert (tmp_path / "strict" / name).read_bytes() == (tmp_path / "plain" / name).read_bytes(), name
    completed = runs["strict"]

    lines = [line for line in completed.stdout.splitlines() if line.startswith("frame ")]
    assert [not line.endswith(f"; cage search incomplete ({bound} reached)") for line in lines] == complete
    closing = completed.stderr.splitlines()
    count = f"zel-analyze: cage search incomplete in {incomplete} of {frames} frames"
    hint = f"zel-analyze: hint: in {incomplete} of {frames} frames {hint}"
    assert count in closing and any(line.startswith(hint) for line in closing)
    assert closing[-1] == f"zel-analyze: error: --strict: cage search incomplete in {incomplete} of {frames} frames"
    assert count in runs["plain"].stderr.splitlines() and "--strict" not in runs["plain"].stderr

    records, summaries = (json_lines(tmp_path / "strict" / name) for name in OUTPUTS[:2])
    assert [record["cage_search_complete"] for record in records] == complete
    assert [record["cage_search_complete"] for record in summaries] == complete
    assert [record["summary"]["cage_search_complete"] for record in summaries] == complete
    assert all(record["options"] == options for record in records)
    with open(tmp_path / "strict" / "series.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [row["cage_search_complete"] for row in rows] == ["1" if done else "0" for done in complete]


def test_the_default_search_finds_every_cage_and_says_nothing(heated, tmp_path):
    out = tmp_path / "frames.jsonl"
    completed = run_cli(heated["path"], "--strict", "--complete-max-states-per-seed", "100000000", "--json", out,
                        "--clusters")
    assert completed.returncode == 0, completed.stderr
    assert "incomplete" not in completed.stdout + completed.stderr
    records = json_lines(out)
    assert [record["cage_search_complete"] for record in records] == [True] * len(heated["frames"])
    assert records[0]["options"] == {"complete_max_states_per_seed": 100000000}
    assert len(records[0]["result"]["cages"]) == 64


def test_one_frame_says_it_in_its_summary(heated, tmp_path):
    path, out = tmp_path / "frame.gro", tmp_path / "frame.json"
    first = heated["path"].read_text().splitlines(keepends=True)
    path.write_text("".join(first[: len(first) // len(heated["frames"])]))
    completed = run_cli(path, *BOUNDED, "--strict", "--json", out)
    assert completed.returncode == 3, completed.stderr
    assert "cage search       incomplete (max_states_per_seed reached): cages may be missing" in completed.stdout
    assert "  hint: the cage search hit its limits, so cages may be missing" in completed.stdout
    assert completed.stderr.splitlines()[-1] == "zel-analyze: error: --strict: cage search incomplete in 1 of 1 frames"
    assert json.loads(out.read_text())["cage_search_complete"] is False


def test_a_run_that_fails_later_still_counts_the_incomplete_frames(heated, tmp_path):
    text = heated["path"].read_text()
    cut = tmp_path / "cut.gro"
    cut.write_text(text[: len(text) * 9 // 12])  # inside frame 4
    completed = run_cli(cut, *BOUNDED, "--strict", "--table", tmp_path / "t.csv")
    assert completed.returncode == 1  # a failed run stays a failure, not an incomplete one
    incomplete = heated["complete"]["bounded"][:4].count(False)
    assert f"zel-analyze: cage search incomplete in {incomplete} of 4 frames" in completed.stderr.splitlines()


@pytest.mark.parametrize(("args", "code", "message"), [
    (["--cage-search", "fast"], 2, "argument --cage-search: invalid choice: 'fast'"),
    (["--complete-max-states-per-seed", "0"], 2, "expected a positive integer, got '0'"),
    (["--cage-search", "bounded", "--options", '{"cage_search": "complete"}'], 1,
     "zel-analyze: error: --cage-search bounded and --options' cage_search 'complete' disagree: give one of them"),
    (["--complete-max-states-per-seed", "5", "--options", '{"complete_max_states_per_seed": 6}'], 1,
     "zel-analyze: error: --complete-max-states-per-seed 5 and --options' complete_max_states_per_seed 6 disagree"),
])
def test_search_flags_are_checked_before_anything_starts(heated, tmp_path, args, code, message):
    completed = run_cli(heated["path"], *args, "--table", tmp_path / "t.csv")
    assert completed.returncode == code and message in completed.stderr
    assert not (tmp_path / "t.csv").exists()
