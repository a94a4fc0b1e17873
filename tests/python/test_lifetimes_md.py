"""Cage lifetimes on real MD runs (tests/data/md): the mW slab melting at 320 K (61 frames, 20 ps apart)
and the TIP4P/Ice slab slowly melting at 300 K (51 frames, 10 ps apart).

The cages of the first frame are a crystal melting: their deaths must be
counted. Each is followed on its own through the per-frame cage lists, by
its type and waters, and the tracker's table, the survival of the first
frame's cages, the command's closing lines and its --tracks and --lifetimes
files must all tell the same deaths.
"""

from __future__ import annotations

import csv
import re
import subprocess
import sys
from collections import Counter
from functools import cache
from pathlib import Path

import pytest

import zelcore
from support import md_trajectories as md
from zelcore.analyses.lifetimes import initial_survival, lifetime_tables, survival
from zelcore.analyses.tracking import DEFAULT_FACES, DEFAULT_GAP, track_cages

pytestmark = pytest.mark.skipif(not md.available(), reason="needs MDAnalysis")

RUNS = ("mw_melt_320K", "tip4pice_300K")
CRYSTAL = ("512", "51262")
# the command's arguments that choose each run's waters and guests
INPUTS = {"mw_melt_320K": ["--topology", str(md.DATA_DIR / "mw.data"), "--water", "type 1", "--guests", "type 2"],
          "tip4pice_300K": ["--topology", str(md.DATA_DIR / "tip4pice_300K.tpr")]}


@cache
def cage_lists(name: str) -> tuple[list[dict], list[float]]:
    """Every frame's result (as the command analyses it) and time."""
    # mW has no hydrogens: its graph is the O-O one, which the command picks by itself
    options = {"bond_mode": "oo"} if md.RUNS[name].hydrogens_per_water == 0 else {}
    frames = md.frames(name)
    return [zelcore.analyze(item.frame, options) for item in frames], [item.time_ps for item in frames]


def keys(result: dict) -> list[tuple[str, tuple[int, ...]]]:
    return [(cage["cage_type"], tuple(sorted(cage["waters"]))) for cage in result["cages"]]


def faces_of(result: dict, cage: dict) -> list[frozenset[int]]:
    rings = result["rings"]
    return [frozenset(rings[index]["nodes"]) for index in cage["ring_indices"]]


def followed(results: list[dict], gap: int, faces: float | None = None
             ) -> dict[tuple[str, tuple[int, ...]], tuple[int, bool]]:
    """Each cage of the first frame, by its type and waters: the last frame it is seen in before it is missing
    from more than `gap` frames in a row, and whether it is still open when the run ends (missing from no more
    than `gap` frames at the end). With `faces`, a frame where at least that share of its faces (as last seen)
    are rings of the frame holds it: the gap counts again from there."""
    present = [dict(zip(keys(result), result["cages"])) for result in results]
    rings = [{frozenset(ring["nodes"]) for ring in result["rings"]} for result in results] if faces else []
    fates = {}
    for key, cage in present[0].items():
        seen = held = 0
        last_faces = faces_of(results[0], cage) if faces else []
        for index in range(1, len(present)):
            if index - held - 1 > gap:
                break
            if key in present[index]:
                seen = held = index
                last_faces = faces_of(results[index], present[index][key]) if faces else []
            elif faces and sum(face in rings[index] for face in last_faces) >= faces * len(last_faces) - 1e-9:
                held = index
        fates[key] = (seen, len(present) - 1 - held <= gap)
    return fates


def product_limit(fates: list[tuple[int, bool]]) -> float:
    """S at the end from (last frame seen, still open) of each cage: the product over the frames of death of
    1 - deaths / at risk, a cage still open at the end at risk up to its last sight (where face persistence
    holds a track, that may be well before the end)."""
    product = 1.0
    for last in sorted({seen for seen, still_open in fates if not still_open}):
        at_risk = sum(seen >= last for seen, _ in fates)
        product *= 1 - sum(seen == last and not still_open for seen, still_open in fates) / at_risk
    return product


@pytest.mark.parametrize("gap,faces", [(0, None), (DEFAULT_GAP, None), (5, None), (0, DEFAULT_FACES),
                                       (DEFAULT_GAP, DEFAULT_FACES)])
@pytest.mark.parametrize("name", RUNS)
def test_each_first_frame_cage_ends_where_it_is_lost(name, gap, faces):
    results, times = cage_lists(name)
    tracks = track_cages(results, times_ps=times, gap=gap, faces=faces)
    rows = tracks.tracker.tracks()
    fates = followed(results, gap, faces)
    by_key = dict(zip(keys(results[0]), tracks.track_ids[0].tolist()))
    for key, (last, still_open) in fates.items():
        row = rows[by_key[key]]
        assert (row["last_frame"], row["censored"]) == (last, "both" if still_open else "start"), key
    deaths = Counter(key[0] for key, (_, still_open) in fates.items() if not still_open)
    assert all(deaths[cage_type] > 0 for cage_type in CRYSTAL), deaths
    assert sum(row["censored"] == "start" for row in rows) == sum(deaths.values())

    # S(t) of the first frame's cages: the share still to be seen after t, until the first track is censored
    curve = initial_survival(rows)
    for cage_type in (*CRYSTAL, "all"):
        mine = [key for key in fates if cage_type in ("all", key[0])]
        steps = {row["t_ps"]: row["survival"] for row in curve if row["cage_type"] == cage_type}
        # up to the first censoring (a track still open at the end, last seen then; with face persistence
        # that may be long before the end) S is the share of them still to be seen
        first_cut = min((fates[key][0] for key in mine if fates[key][1]), default=len(times) - 1)
        value = 1.0
        for index, time in enumerate(times[: min(len(times) - 1 - gap, first_cut)]):
            value = steps.get(time - times[0], value)
            assert value == pytest.approx(sum(fates[key][0] > index for key in mine) / len(mine)), (cage_type, time)
        assert sum(row["events"] for row in curve if row["cage_type"] == cage_type) == sum(
            not fates[key][1] for key in mine)
        assert list(steps.values())[-1] == pytest.approx(product_limit([fates[key] for key in mine]))
        # censored at the run's end instead, the open tracks survive it: S ends at their share
        ended = [row["survival"] for row in initial_survival(rows, run_ps=times[-1] - times[0])
                 if row["cage_type"] == cage_type]
        assert ended[-1] == pytest.approx(sum(fates[key][1] for key in mine) / len(mine))


@pytest.mark.parametrize("name,end_below", [("mw_melt_320K", 0.5), ("tip4pice_300K", 0.8)])
def test_the_first_frames_cages_die_as_the_slab_melts(name, end_below):
    results, times = cage_lists(name)
    curve = initial_survival(track_cages(results, times_ps=times).tracker.tracks())
    for cage_type in CRYSTAL:
        values = {row["t_ps"]: row["survival"] for row in curve if row["cage_type"] == cage_type}
        # not only the first frame's flicker: the crystal keeps losing cages long after its first frame
        first_step = max(value for t, value in values.items() if t <= times[1] - times[0])
        assert list(values.values())[-1] < min(end_below, first_step - 0.1), (cage_type, values)


# ---------------------------------------------------------------- the command


def run_command(name: str, folder: Path, *extra: str) -> subprocess.CompletedProcess:
    trajectory = str(md.DATA_DIR / md.RUNS[name].trajectory)
    return subprocess.run([sys.executable, "-m", "zelcore", "analyze", trajectory, *INPUTS[name],
                           "--tracks", str(folder / "tracks.csv"), "--lifetimes", str(folder / "lifetimes.csv"),
                           *extra], capture_output=True, text=True, timeout=300)


def read_csv(path: Path) -> list[dict[str, str]]:
    with open(path, encoding="utf-8") as handle:
        return list(csv.DictReader(handle))


LINE = re.compile(r"zel-analyze: (?P<type>\S+): (?P<alive>\d+) of (?P<initial>\d+) initial cages? survives? "
                  r"(?P<run>\S+) ps \(S = (?P<s>[\d.]+)(?:, half gone by (?P<half>\S+) ps)?\); (?P<born>.*)$")


@cache
def default_run(name: str, folder: Path) -> tuple[list[str], list[dict[str, str]], list[dict[str, str]]]:
    done = run_command(name, folder)
    assert done.returncode == 0, done.stderr
    return done.stderr.splitlines(), read_csv(folder / "tracks.csv"), read_csv(folder / "lifetimes.csv")


@pytest.fixture(scope="module")
def folder(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("lifetimes_md")


@pytest.mark.parametrize("name", RUNS)
def test_the_command_counts_the_deaths_of_the_first_frames_cages(name, folder):
    (folder / name).mkdir(exist_ok=True)
    lines, tracks, table = default_run(name, folder / name)
    results, times = cage_lists(name)
    fates = followed(results, DEFAULT_GAP, DEFAULT_FACES)  # the command's tracking defaults
    parsed = {m["type"]: m for m in map(LINE.fullmatch, lines) if m is not None}
    assert not any("intermittent >" in line for line in lines)
    for cage_type in CRYSTAL:
        line = parsed[cage_type]
        mine = [still_open for (kind, _), (_, still_open) in fates.items() if kind == cage_type]
        deaths = mine.count(False)
        assert deaths > 0
        assert (int(line["initial"]), int(line["alive"])) == (len(mine), len(mine) - deaths)
        assert float(line["run"]) == times[-1] - times[0]
        # the command censors the tracks still open (held by their faces, too) at the run's end
        assert float(line["s"]) == pytest.approx((len(mine) - deaths) / len(mine), abs=0.005)
        assert sum(row["cage_type"] == cage_type and row["censored"] == "start" for row in tracks) == deaths
        initial = [row for row in table if (row["table"], row["cage_type"], row["kind"]) == (
            "initial_survival", cage_type, "intermittent")]
        assert sum(int(row["events"]) for row in initial) == deaths
        assert float(initial[-1]["survival"]) == pytest.approx((len(mine) - deaths) / len(mine), rel=1e-5)
        # the lifetimes are those of the cages born during the run
        born = [row for row in tracks if row["cage_type"] == cage_type and row["censored"] in ("", "end")]
        assert line["born"].startswith(f"{len(born)} born during the run, median lifetime ")
        first = next(row for row in table if (row["table"], row["cage_type"], row["kind"]) == (
            "survival", cage_type, "intermittent"))
        assert (int(first["at_risk"]), first["left_censored"]) == (len(born), "exclude")


def lifetime_rows(table: list[dict[str, str]], name: str) -> list[tuple]:
    return [(row["cage_type"], row["kind"], float(row["t_ps"]), int(row["at_risk"]), int(row["events"]),
             pytest.approx(float(row["survival"]), rel=1e-5)) for row in table if row["table"] == name]


@pytest.mark.parametrize("extra,left,age,words", [
    (["--left-censored", "censor"], "censor", 0.0, "and the first frame's 46 censored at their observed length"),
    (["--left-censored", "delayed"], "delayed", 0.0, "and the first frame's 46 entering at 0 ps"),
    (["--left-censored", "delayed", "--initial-age-ps", "100"], "delayed", 100.0,
     "and the first frame's 46 entering at 100 ps"),
])
def test_the_command_lets_the_first_frames_tracks_enter_the_lifetimes_as_asked(extra, left, age, words, tmp_path):
    done = run_command("mw_melt_320K", tmp_path, *extra)
    assert done.returncode == 0, done.stderr
    tracks, table = read_csv(tmp_path / "tracks.csv"), read_csv(tmp_path / "lifetimes.csv")
    expected = [row for kind in ("continuous", "intermittent")
                for row in survival(tracks, kind=kind, left_censored=left, initial_age_ps=age)]
    assert lifetime_rows(table, "survival") == [
        (r["cage_type"], r["kind"], r["t_ps"], r["at_risk"], r["events"], r["survival"]) for r in expected]
    assert {row["left_censored"] for row in table if row["table"] == "survival"} == {left}
    assert words in next(line for line in done.stderr.splitlines() if line.startswith("zel-analyze: 512: "))


@pytest.mark.parametrize("populations,tables,parts", [
    ("initial", {"initial_survival", "correlation"}, ("initial cages",)),
    ("born", {"survival", "correlation"}, ("born during the run",)),
    ("born,initial", {"survival", "initial_survival", "correlation"}, ("initial cages", "born during the run")),
])
def test_the_command_reports_the_populations_asked_for(populations, tables, parts, tmp_path):
    done = run_command("tip4pice_300K", tmp_path, "--lifetime-populations", populations)
    assert done.returncode == 0, done.stderr
    assert {row["table"] for row in read_csv(tmp_path / "lifetimes.csv")} == tables
    line = next(line for line in done.stderr.splitlines() if line.startswith("zel-analyze: 51262: "))
    assert [part in line for part in ("initial cages", "born during the run")] == [
        part in parts for part in ("initial cages", "born during the run")]


@pytest.mark.parametrize("extra,code,message", [
    # 2: refused by the argument parser; 1: by the checks before the first frame
    (["--initial-age-ps", "5"], 1, "--initial-age-ps needs --left-censored delayed"),
    (["--left-censored", "delayed", "--initial-age-ps", "-1"], 2, "expected a finite time of at least 0 ps"),
    (["--left-censored", "delayed", "--initial-age-ps", "nan"], 2, "expected a finite time of at least 0 ps"),
    (["--lifetime-populations", "dead"], 2, "expected initial and/or born joined by a comma"),
    (["--left-censored", "kept"], 2, "invalid choice: 'kept'"),
])
def test_the_command_refuses_lifetime_choices_it_cannot_follow(extra, code, message, tmp_path):
    done = run_command("tip4pice_300K", tmp_path, *extra)
    assert done.returncode == code and message in done.stderr, done.stderr
    assert not (tmp_path / "lifetimes.csv").exists()


def test_a_lifetime_choice_alone_turns_tracking_on(tmp_path):
    trajectory = str(md.DATA_DIR / md.RUNS["tip4pice_300K"].trajectory)
    done = subprocess.run([sys.executable, "-m", "zelcore", "analyze", trajectory, *INPUTS["tip4pice_300K"],
                           "--left-censored", "censor"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert re.search(r"^zel-analyze: 512: \d+ of \d+ initial cages survive 500 ps .*censored at their observed "
                     r"length", done.stderr, re.MULTILINE), done.stderr


# ---------------------------------------------------------------- the figure


def test_the_lifetime_figure_shows_the_first_frames_cages():
    pytest.importorskip("matplotlib")
    from matplotlib.colors import to_hex

    from zelcore.analyses.lifetimes import Choices
    from zelcore.outputs import figures

    results, times = cage_lists("mw_melt_320K")
    tracker = track_cages(results, times_ps=times).tracker
    rows = tracker.tracks()
    tables = lifetime_tables(rows, tracker, Choices(left_censored="delayed", initial_age_ps=50.0))
    figure = figures.make_lifetimes(tables.survival, tables.correlation, initial_rows=tables.initial)
    panels = {axes.get_title(): axes for axes in figure.axes}

    def curve(title: str, colour: str) -> list[float]:
        line = next(line for line in panels[title].get_lines() if to_hex(line.get_color()) == colour)
        return list(line.get_ydata())

    drawn = curve("cages of the first frame", figures.NAMED_COLOURS["512"])
    mine = [row["survival"] for row in tables.initial if (row["cage_type"], row["kind"]) == ("512", "intermittent")]
    assert drawn == pytest.approx([1.0, *mine])
    # the rare types' curve is the Kaplan–Meier estimate of their lifetimes together, the first frame's
    # cages among them entering late
    # the figure's choice of types: ranked by the most at risk at any step
    sizes: Counter[str] = Counter()
    for row in [*tables.survival, *tables.initial]:
        sizes[row["cage_type"]] = max(sizes[row["cage_type"]], row["at_risk"])
    del sizes["all"]
    shown, rare = figures.group_types(sizes)
    assert len(rare) > 1 and any(row["cage_type"] in rare and row["censored"] == "start" for row in rows)
    pooled = survival([{**row, "cage_type": "other"} for row in rows if row["cage_type"] in rare],
                      kind="intermittent", left_censored="delayed", initial_age_ps=50.0)
    expected = [row["survival"] for row in pooled if row["cage_type"] == "other"]
    assert curve("intermittent lifetimes", figures.OTHER_COLOUR) == pytest.approx([1.0, *expected])
