"""Cage lifetimes from the track table: the survival of the first frame's cages, the Kaplan–Meier
lifetimes of cages born during the run, medians, and the correlation C(t).

Two populations, because a trajectory sees two different things:

- initial: the cages of the first frame (tracks censored "start" or "both").
  Their births lie before the run, but their deaths are seen: S(t) is the
  fraction of them whose track is still seen after t, t measured from the
  first frame's time, N(t)/N(0) with the tracks still open when the run ends
  right-censored there. A melting crystal is exactly this population, and its
  deaths are events: counting them as censored would hide the melting.
- born: the cages born during the run, whose whole lives are seen: the
  Kaplan–Meier estimate of their lifetimes, the tracks still open at the end
  right-censored.

Two lifetimes, as for hydrogen bonds:

- continuous: how long a cage exists without a break, one observation per
  continuous run of a track (the `runs_ps` column: a track with gaps has
  several runs);
- intermittent: the track's lifetime, absences bridged as the tracker does.

Durations run from the time of the first to the time of the last frame of
presence (a cage seen in one frame lasts 0 ps), as in the track table: a cage
counts as alive up to its last presence.

The lifetimes of the born population cannot use the tracks of the first
frame as they stand: their births were not seen (they are left-truncated).
`left_censored` says how they enter:

- "exclude": they are left out, and the estimate is that of the cages born
  during the run (the command's default);
- "censor": they count as right-censored at their observed length, a true
  statement (each lived at least that long) that keeps the long-lived crystal
  cages in the estimate but never lets one die, as in the hydrogen-bond
  analyses where every bond present at a time origin counts from that origin
  (the default here, as the estimate was first offered);
- "delayed": delayed entry, the standard Kaplan–Meier estimate under left
  truncation: each is at risk only from its age at the first frame,
  `initial_age_ps` (0 for a crystal set free at the first frame: its cages are
  born there), to that age plus its observed length, and its end, when seen,
  is an event.

Only the first run of such a track is left-truncated in the continuous kind:
its later runs start inside the run.

S(t) is the product-limit estimate of P(duration > t): an observation
entering at e and leaving at x is at risk at every t with e <= t <= x; at
each distinct time t, at_risk counts them, entered those with e = t, events
those ending at t with their end seen, censored the others ending at t;
S(t) = prod over t' <= t of (1 - events / at_risk). So at_risk(t) = at_risk
of the previous row - its events - its censored + entered(t). Every curve
starts with a row at t = 0 (S = 1 unless cages seen in one frame end there).
Tracks of unknown times (NaN lifetimes) are left out.

C(t) = <h(0) h(t)> / <h>, h = 1 in the frames where the track's cage is
present, averaged over the tracks and over every time origin that has a frame
t later; C(0) = 1. It comes from sums the tracker accumulates as frames
arrive, over lags up to its `max_lag` frames (default 100) or the run length
if shorter. t_ps is the mean time between frames that many apart (NaN, with
lag_frames still given, when times are unknown).
"""

from __future__ import annotations

import csv
import math
from collections import defaultdict
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import numpy as np

from .tracking import CageTracker

KINDS = ("continuous", "intermittent")
LEFT_CENSORED = ("exclude", "censor", "delayed")
POPULATIONS = ("initial", "born")
SURVIVAL_COLUMNS = ("cage_type", "kind", "t_ps", "at_risk", "events", "censored", "survival", "entered",
                    "population", "left_censored")
CORRELATION_COLUMNS = ("cage_type", "lag_frames", "t_ps", "correlation")
# new columns go at the end, so that tables read by position keep their meaning
LIFETIME_COLUMNS = ("table", "cage_type", "kind", "t_ps", "lag_frames", "at_risk", "events", "censored",
                    "survival", "correlation", "entered", "left_censored")
# the table name of each population's rows in the --lifetimes CSV
TABLES = {"born": "survival", "initial": "initial_survival"}
ALL = "all"

# (entry, exit, end seen): at risk from entry to exit, an event at exit when its end was seen
_Observation = tuple[float, float, bool]


def survival(rows: Iterable[Mapping[str, Any]], *, kind: str = "continuous", left_censored: str = "censor",
             initial_age_ps: float = 0.0) -> list[dict]:
    """Kaplan–Meier S(t) of the lifetimes per cage type, then over all types ("all"), from track rows; the
    tracks of the first frame enter as `left_censored` says (see the module's docstring)."""
    _check(kind, left_censored, initial_age_ps)
    groups: dict[str, list[_Observation]] = defaultdict(list)
    for row in rows:
        left, right = _censoring(row)
        observed = groups[str(row["cage_type"])]
        runs = [(_float(row["lifetime_ps"]), right)] if kind == "intermittent" else _runs(row)
        for number, (duration, cut) in enumerate(runs):
            if math.isnan(duration):
                continue
            if not (left and number == 0):
                observed.append((0.0, duration, not cut))
            elif left_censored == "censor":
                observed.append((0.0, duration, False))
            elif left_censored == "delayed":
                observed.append((initial_age_ps, initial_age_ps + duration, not cut))
    return _curves(groups, kind, "born", left_censored)


def initial_survival(rows: Iterable[Mapping[str, Any]], *, kind: str = "intermittent",
                     run_ps: float = math.nan) -> list[dict]:
    """S(t) of the first frame's cages per cage type, then over all types ("all"), t from the first frame's
    time: the fraction whose track (intermittent) or first continuous run (continuous) is still seen after t,
    the tracks still open when the run ends right-censored.

    A track still open at the end is censored at `run_ps` (the time from the first to the last frame) when
    it is given: the tracker keeps it open through the end, also where face persistence held it after its
    last sight, so S at the end is the share of the first frame's cages still open then. Without `run_ps`
    it is censored at its last sight (all the rows tell)."""
    _check(kind, "exclude", 0.0)
    groups: dict[str, list[_Observation]] = defaultdict(list)
    for row in rows:
        left, right = _censoring(row)
        if not left:
            continue
        # a track of unknown times has an empty runs cell and a NaN lifetime: left out, as in survival()
        if kind == "intermittent":
            lifetime = _float(row["lifetime_ps"])
            runs = [(run_ps if right and not math.isnan(run_ps) and not math.isnan(lifetime) else lifetime, right)]
        else:
            runs = _runs(row)[:1]
        observed = groups[str(row["cage_type"])]
        for duration, cut in runs:
            if not math.isnan(duration):
                observed.append((0.0, duration, not cut))
    return _curves(groups, kind, "initial", "")


def _check(kind: str, left_censored: str, initial_age_ps: float) -> None:
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}, got {kind!r}")
    if left_censored not in LEFT_CENSORED:
        raise ValueError(f"left_censored must be one of {', '.join(LEFT_CENSORED)}, got {left_censored!r}")
    if not (isinstance(initial_age_ps, (int, float)) and math.isfinite(initial_age_ps) and initial_age_ps >= 0):
        raise ValueError(f"initial_age_ps must be a finite time of at least 0 ps, got {initial_age_ps!r}")


def _censoring(row: Mapping[str, Any]) -> tuple[bool, bool]:
    """(present in the first frame, still open when the run ended) of a track row."""
    censored = row["censored"] if isinstance(row["censored"], str) else ""  # pandas reads "" as NaN
    return censored in ("start", "both"), censored in ("end", "both")


def _runs(row: Mapping[str, Any]) -> list[tuple[float, bool]]:
    """(duration, cut by the end of the run) of each continuous run of a track row."""
    return [(float(run.rstrip("+")), run.endswith("+")) for run in str(row["runs_ps"]).split()]


def _float(value) -> float:
    """A number of a row, also as read back from CSV (empty when unknown)."""
    return math.nan if value is None or value == "" else float(value)


def _curves(groups: dict[str, list[_Observation]], kind: str, population: str, left_censored: str) -> list[dict]:
    out = []
    for cage_type in [*sorted(groups), ALL]:
        observed = [item for items in groups.values() for item in items] if cage_type == ALL else groups[cage_type]
        for t, at_risk, entered, events, censored, value in _kaplan_meier(observed):
            out.append({"cage_type": cage_type, "kind": kind, "t_ps": t, "at_risk": at_risk, "events": events,
                        "censored": censored, "survival": value, "entered": entered, "population": population,
                        "left_censored": left_censored})
    return out


def _kaplan_meier(observed: Sequence[_Observation]) -> list[tuple[float, int, int, int, int, float]]:
    """(t, at risk, entered, events, censored, S(t)) at t = 0 and at every distinct entry and exit."""
    if not observed:
        return []
    entries = np.array([entry for entry, _, _ in observed], dtype=np.float64)
    exits = np.array([exit_ for _, exit_, _ in observed], dtype=np.float64)
    ended = np.array([end for _, _, end in observed], dtype=bool)
    times = np.unique(np.concatenate([[0.0], entries, exits]))
    size = len(times)
    leaving = np.searchsorted(times, exits)
    events = np.bincount(leaving, weights=ended, minlength=size).astype(np.int64)
    left = np.bincount(leaving, minlength=size)
    entered = np.bincount(np.searchsorted(times, entries), minlength=size)
    # at risk at t: entered at or before t, not left before t
    at_risk = np.cumsum(entered) - np.concatenate([[0], np.cumsum(left)[:-1]])
    factors = np.where(at_risk > 0, 1.0 - events / np.maximum(at_risk, 1), 1.0)
    values = np.cumprod(factors)
    return [(float(t), int(n), int(e), int(d), int(c), float(s)) for t, n, e, d, c, s in
            zip(times, at_risk, entered, events, left - events, values)]


def _median(curve: Sequence[Mapping[str, Any]]) -> tuple[float, bool]:
    """(first t where S(t) <= 0.5, False), or (the last t, True) when S stays above; (NaN, False) without
    a curve."""
    # the product of the steps' factors rounds: 23/46 of a population may come out a hair above 0.5
    below = [row["t_ps"] for row in curve if row["survival"] <= 0.5 + 1e-12]
    if below:
        return below[0], False
    return (curve[-1]["t_ps"], True) if curve else (math.nan, False)


def _of(curve: Iterable[Mapping[str, Any]], cage_type: str) -> list[Mapping[str, Any]]:
    return [row for row in curve if row["cage_type"] == cage_type]


def median_lifetimes(rows: Iterable[Mapping[str, Any]], *, left_censored: str = "censor",
                     initial_age_ps: float = 0.0) -> list[dict]:
    """Per cage type (then "all"): the Kaplan–Meier medians of both kinds and the track counts.

    `median_<kind>_ps` is the first t where S(t) <= 0.5; when S never falls
    that low, it is the longest duration observed and `<kind>_above` is True
    (the median is longer than that). NaN when times are unknown.
    """
    rows = list(rows)
    curves = {kind: survival(rows, kind=kind, left_censored=left_censored, initial_age_ps=initial_age_ps)
              for kind in KINDS}
    counts: dict[str, list[int]] = defaultdict(lambda: [0, 0])
    for row in rows:
        cut = isinstance(row["censored"], str) and row["censored"] != ""
        for cage_type in (str(row["cage_type"]), ALL):
            counts[cage_type][0] += 1
            counts[cage_type][1] += cut
    out = []
    for cage_type in [*sorted(set(counts) - {ALL}), ALL]:
        entry: dict = {"cage_type": cage_type, "tracks": counts[cage_type][0], "censored": counts[cage_type][1]}
        for kind in KINDS:
            entry[f"median_{kind}_ps"], entry[f"{kind}_above"] = _median(_of(curves[kind], cage_type))
        out.append(entry)
    return out


def format_lifetimes(medians: Sequence[dict]) -> list[str]:
    """One line per cage type: `512: median continuous 12 ps, intermittent > 200 ps (28 of 34 tracks censored)`;
    the line of all types only when there are several."""
    lines = []
    for entry in _shown(medians):
        parts = []
        for kind in KINDS:
            value = entry[f"median_{kind}_ps"]
            text = "times unknown" if math.isnan(value) else f"{'> ' if entry[f'{kind}_above'] else ''}{value:.4g} ps"
            parts.append(f"{kind} {text}")
        lines.append(f"{entry['cage_type']}: median {', '.join(parts)} "
                     f"({entry['censored']} of {entry['tracks']} tracks censored)")
    return lines


def _shown(entries: Sequence[dict]) -> list[dict]:
    """The entries of a per-type summary worth a line: the line of all types only when there are several."""
    several = sum(entry["cage_type"] != ALL for entry in entries) > 1
    return [entry for entry in entries if several or entry["cage_type"] != ALL]


def survival_summary(rows: Iterable[Mapping[str, Any]], *, left_censored: str = "exclude",
                     initial_age_ps: float = 0.0, run_ps: float = math.nan) -> list[dict]:
    """Per cage type (then "all"): the fate of the first frame's cages and the lifetimes of the others.

    `initial`: tracks present in the first frame; `surviving`: those of them
    still open when the run ended (present in the last frame, or missing for
    no longer than the tracker's gap); `initial_survival`: surviving / initial,
    the initial population's S at the end (NaN without initial cages);
    `initial_half_ps`: the first t where that S(t) <= 0.5 (NaN when it stays
    above, or times are unknown). `born`: tracks that began after the first
    frame; `median_<kind>_ps` and `<kind>_above` as in `median_lifetimes`, of
    the lifetimes with the first frame's tracks entering as `left_censored`
    says. `run_ps`, `left_censored` and `initial_age_ps` are carried for the
    text of `format_survival`.
    """
    rows = list(rows)
    _check("intermittent", left_censored, initial_age_ps)
    lifetimes = [row for kind in KINDS for row in
                 survival(rows, kind=kind, left_censored=left_censored, initial_age_ps=initial_age_ps)]
    return _summary(rows, lifetimes, initial_survival(rows, run_ps=run_ps), left_censored, initial_age_ps, run_ps)


def _summary(rows: list[Mapping[str, Any]], lifetimes: list[dict], initial_curve: list[dict], left_censored: str,
             initial_age_ps: float, run_ps: float) -> list[dict]:
    counts: dict[str, list[int]] = defaultdict(lambda: [0, 0, 0])
    for row in rows:
        left, right = _censoring(row)
        for cage_type in (str(row["cage_type"]), ALL):
            counts[cage_type][0] += left
            counts[cage_type][1] += left and right
            counts[cage_type][2] += not left
    intermittent = [row for row in initial_curve if row["kind"] == "intermittent"]
    out = []
    for cage_type in [*sorted(set(counts) - {ALL}), ALL]:
        initial, surviving, born = counts[cage_type]
        half, above = _median(_of(intermittent, cage_type))
        entry: dict = {"cage_type": cage_type, "initial": initial, "surviving": surviving,
                       "initial_survival": surviving / initial if initial else math.nan,
                       "initial_half_ps": math.nan if above else half, "born": born}
        for kind in KINDS:
            curve = [row for row in _of(lifetimes, cage_type) if row["kind"] == kind]
            entry[f"median_{kind}_ps"], entry[f"{kind}_above"] = _median(curve)
        entry.update({"left_censored": left_censored, "initial_age_ps": initial_age_ps, "run_ps": run_ps})
        out.append(entry)
    return out


def format_survival(summary: Sequence[dict], *, populations: Sequence[str] = POPULATIONS) -> list[str]:
    """One line per cage type (the line of all types only when there are several), for instance
    `512: 24 of 28 initial cages survive 250 ps (S = 0.86); 61 born during the run, median lifetime 18 ps`
    (the median of the intermittent kind); `populations` chooses the parts."""
    lines = []
    for entry in _shown(summary):
        parts = ([_initial_text(entry)] if "initial" in populations else []) + (
            [_born_text(entry)] if "born" in populations else [])
        lines.append(f"{entry['cage_type']}: {'; '.join(parts)}")
    return lines


def _initial_text(entry: Mapping[str, Any]) -> str:
    initial, run = entry["initial"], entry["run_ps"]
    if not initial:
        return "no initial cages"
    verb = "cage survives" if initial == 1 else "cages survive"
    span = "the run" if math.isnan(run) else f"{run:.4g} ps"
    notes = [f"S = {entry['initial_survival']:.2f}"]
    if math.isnan(run):
        notes.append("times unknown")
    elif not math.isnan(entry["initial_half_ps"]):
        notes.append(f"half gone by {entry['initial_half_ps']:.4g} ps")
    return f"{entry['surviving']} of {initial} initial {verb} {span} ({', '.join(notes)})"


def _born_text(entry: Mapping[str, Any]) -> str:
    born, initial, choice = entry["born"], entry["initial"], entry["left_censored"]
    joined = initial and choice != "exclude"
    if not born and not joined:
        return "none born during the run"
    who = f"{born} born during the run"
    if joined and choice == "censor":
        who += f" and the first frame's {initial} censored at their observed length"
    elif joined:
        who += f" and the first frame's {initial} entering at {entry['initial_age_ps']:g} ps"
    # the track's lifetime: the continuous kind also counts the runs that the first frame's cages begin
    # after a break, which would read as the born cages' own
    median = entry["median_intermittent_ps"]
    if math.isnan(median):
        return f"{who}, lifetimes unknown (no times)"
    return f"{who}, median lifetime {'> ' if entry['intermittent_above'] else ''}{median:.4g} ps"


def correlation(tracker: CageTracker) -> list[dict]:
    """The intermittent correlation C(t) per cage type, then over all types ("all"), lag by lag."""
    sums = tracker.correlation_sums()
    out = []
    order = sorted(range(len(sums.cage_types)), key=sums.cage_types.__getitem__)
    groups = [(sums.cage_types[c], sums.pairs[c], sums.origins[c]) for c in order]
    if groups:
        groups.append((ALL, sums.pairs.sum(axis=0), sums.origins.sum(axis=0)))
    for cage_type, pairs, origins in groups:
        for lag in range(len(sums.lag_ps)):
            if origins[lag]:
                out.append({"cage_type": cage_type, "lag_frames": lag, "t_ps": float(sums.lag_ps[lag]),
                            "correlation": float(pairs[lag] / origins[lag])})
    return out


@dataclass(frozen=True)
class Choices:
    """How the command estimates lifetimes: how the first frame's tracks enter the lifetimes
    (`left_censored`), their age at the first frame for delayed entry, and the populations reported."""

    left_censored: str = "exclude"
    initial_age_ps: float = 0.0
    populations: tuple[str, ...] = POPULATIONS


@dataclass(frozen=True)
class Tables:
    """Everything the command reports on lifetimes: the born population's survival rows (both kinds), the
    initial population's (both kinds), C(t), and the per-type summary of `survival_summary`. A population
    that is not reported has no rows."""

    survival: list[dict]
    initial: list[dict]
    correlation: list[dict]
    summary: list[dict]


def lifetime_tables(rows: Sequence[Mapping[str, Any]], tracker: CageTracker, choices: Choices = Choices()) -> Tables:
    """The tables of a finished run: `rows` the whole track table, `tracker` the tracker that made it."""
    times = tracker.times_ps
    run_ps = times[-1] - times[0] if times else math.nan
    rows = list(rows)
    lifetimes = [row for kind in KINDS for row in
                 survival(rows, kind=kind, left_censored=choices.left_censored, initial_age_ps=choices.initial_age_ps)]
    initial = [row for kind in KINDS for row in initial_survival(rows, kind=kind, run_ps=run_ps)]
    summary = _summary(rows, lifetimes, initial, choices.left_censored, choices.initial_age_ps, run_ps)
    return Tables(lifetimes if "born" in choices.populations else [],
                  initial if "initial" in choices.populations else [], correlation(tracker), summary)


def write_lifetimes(target: str | Path | IO[str], survival_rows: Iterable[Mapping[str, Any]],
                    correlation_rows: Iterable[Mapping[str, Any]]) -> None:
    """Survival and correlation rows as one long CSV table (columns LIFETIME_COLUMNS, empty where n/a).

    Survival rows of the initial population (`initial_survival`) go to the
    table `initial_survival`, the others to `survival`.
    """
    if isinstance(target, (str, Path)):
        with open(target, "w", encoding="utf-8", newline="") as handle:
            write_lifetimes(handle, survival_rows, correlation_rows)
        return
    writer = csv.writer(target, lineterminator="\n")
    writer.writerow(LIFETIME_COLUMNS)
    for row in survival_rows:
        writer.writerow([TABLES.get(row.get("population", "born"), "survival"), row["cage_type"], row["kind"],
                         _number(row["t_ps"]), "", row["at_risk"], row["events"], row["censored"],
                         f"{row['survival']:.6g}", "", row.get("entered", ""), row.get("left_censored", "")])
    for row in correlation_rows:
        writer.writerow(["correlation", row["cage_type"], "", _number(row["t_ps"]), row["lag_frames"], "", "", "",
                         "", f"{row['correlation']:.6g}", "", ""])


def _number(value: float) -> str:
    return "" if math.isnan(value) else f"{value:.6g}"
