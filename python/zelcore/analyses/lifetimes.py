"""Cage lifetimes from the track table: Kaplan–Meier survival, medians, and the correlation C(t).

Two lifetimes, as for hydrogen bonds:

- continuous: how long a cage exists without a break, one observation per
  continuous run of a track (the `runs_ps` column: a track with gaps has
  several runs);
- intermittent: the track's lifetime, absences of up to the tracker's `gap`
  frames bridged.

Durations run from the time of the first to the time of the last frame of
presence (a cage seen in one frame lasts 0 ps), as in the track table.

Censoring: a run or track still going at the end of the run is right-censored
(it lives longer than observed). One present in the first frame began before
the run, so its duration from birth is unknown too; by default it counts as
right-censored at its observed length, which is a true statement (it lived
at least that long), keeps the long-lived crystal cages (which in a hydrate
run are exactly the cages of frame 0) in the estimate, and mirrors the
hydrogen-bond analyses where every bond present at a time origin counts from
that origin. `left_censored="exclude"` drops those observations instead (the
birth of every remaining cage is seen), at the price of leaving out the
oldest cages. Only the first run of such a track is affected in the
continuous kind: its later runs start inside the run.

S(t) is the Kaplan–Meier estimate of P(duration > t): at each distinct
duration t, at_risk counts the observations lasting t or longer, events
those ending at t with their end seen, censored the others ending at t (at
risk at t, as usual); S(t) = prod over t' <= t of (1 - events / at_risk).
Every curve starts with a row at t = 0 (S = 1 unless cages seen in one frame
end there). Tracks of unknown times (NaN lifetimes) are left out.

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
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import IO

import numpy as np

from .tracking import CageTracker

KINDS = ("continuous", "intermittent")
SURVIVAL_COLUMNS = ("cage_type", "kind", "t_ps", "at_risk", "events", "censored", "survival")
CORRELATION_COLUMNS = ("cage_type", "lag_frames", "t_ps", "correlation")
LIFETIME_COLUMNS = ("table", "cage_type", "kind", "t_ps", "lag_frames", "at_risk", "events", "censored",
                    "survival", "correlation")
ALL = "all"


def survival(rows: Iterable[dict], *, kind: str = "continuous", left_censored: str = "censor") -> list[dict]:
    """Kaplan–Meier S(t) per cage type, then over all types ("all"), from track rows."""
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}, got {kind!r}")
    if left_censored not in ("censor", "exclude"):
        raise ValueError(f"left_censored must be 'censor' or 'exclude', got {left_censored!r}")
    groups = _observations(rows, kind, left_censored == "exclude")
    out = []
    for cage_type in [*sorted(groups), ALL]:
        durations, ended = _group(groups, cage_type)
        for t, at_risk, events, censored, value in _kaplan_meier(durations, ended):
            out.append({"cage_type": cage_type, "kind": kind, "t_ps": t, "at_risk": at_risk, "events": events,
                        "censored": censored, "survival": value})
    return out


def _observations(rows: Iterable[dict], kind: str, exclude_left: bool) -> dict[str, list[tuple[float, bool]]]:
    """Per cage type: (duration, end seen) of every track (intermittent) or continuous run."""
    groups: dict[str, list[tuple[float, bool]]] = defaultdict(list)
    for row in rows:
        censored = row["censored"] if isinstance(row["censored"], str) else ""  # pandas reads "" as NaN
        left = censored in ("start", "both")
        right = censored in ("end", "both")
        observed = groups[str(row["cage_type"])]
        if kind == "intermittent":
            lifetime = _float(row["lifetime_ps"])
            if not math.isnan(lifetime) and not (left and exclude_left):
                observed.append((lifetime, not (left or right)))
            continue
        for number, run in enumerate(str(row["runs_ps"]).split()):
            duration = float(run.rstrip("+"))
            first = number == 0 and left
            if math.isnan(duration) or (first and exclude_left):
                continue
            observed.append((duration, not (first or run.endswith("+"))))
    return groups


def _float(value) -> float:
    """A number of a row, also as read back from CSV (empty when unknown)."""
    return math.nan if value is None or value == "" else float(value)


def _group(groups: dict[str, list[tuple[float, bool]]], cage_type: str) -> tuple[np.ndarray, np.ndarray]:
    observed = [item for items in groups.values() for item in items] if cage_type == ALL else groups[cage_type]
    durations = np.array([duration for duration, _ in observed], dtype=np.float64)
    ended = np.array([end for _, end in observed], dtype=bool)
    return durations, ended


def _kaplan_meier(durations: np.ndarray, ended: np.ndarray) -> list[tuple[float, int, int, int, float]]:
    """(t, at risk, events, censored, S(t)) at t = 0 and at every distinct duration."""
    if not len(durations):
        return []
    times, where = np.unique(durations, return_inverse=True)
    events = np.bincount(where, weights=ended, minlength=len(times)).astype(np.int64)
    censored = np.bincount(where, minlength=len(times)) - events
    at_risk = len(durations) - np.concatenate([[0], np.cumsum(events + censored)[:-1]])
    values = np.cumprod(1.0 - events / at_risk)
    curve = [(float(t), int(n), int(d), int(c), float(s)) for t, n, d, c, s in
             zip(times, at_risk, events, censored, values)]
    if times[0] > 0:
        curve.insert(0, (0.0, len(durations), 0, 0, 1.0))
    return curve


def median_lifetimes(rows: Iterable[dict], *, left_censored: str = "censor") -> list[dict]:
    """Per cage type (then "all"): the Kaplan–Meier medians of both kinds and the track counts.

    `median_<kind>_ps` is the first t where S(t) <= 0.5; when S never falls
    that low, it is the longest duration observed and `<kind>_above` is True
    (the median is longer than that). NaN when times are unknown.
    """
    rows = list(rows)
    curves = {kind: survival(rows, kind=kind, left_censored=left_censored) for kind in KINDS}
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
            curve = [row for row in curves[kind] if row["cage_type"] == cage_type]
            below = [row["t_ps"] for row in curve if row["survival"] <= 0.5]
            entry[f"median_{kind}_ps"] = below[0] if below else (curve[-1]["t_ps"] if curve else math.nan)
            entry[f"{kind}_above"] = not below and bool(curve)
        out.append(entry)
    return out


def format_lifetimes(medians: Sequence[dict]) -> list[str]:
    """One line per cage type: `512: median continuous 12 ps, intermittent > 200 ps (28 of 34 tracks censored)`;
    the line of all types only when there are several."""
    lines = []
    several = sum(entry["cage_type"] != ALL for entry in medians) > 1
    for entry in medians:
        if entry["cage_type"] == ALL and not several:
            continue
        parts = []
        for kind in KINDS:
            value = entry[f"median_{kind}_ps"]
            text = "times unknown" if math.isnan(value) else f"{'> ' if entry[f'{kind}_above'] else ''}{value:.4g} ps"
            parts.append(f"{kind} {text}")
        lines.append(f"{entry['cage_type']}: median {', '.join(parts)} "
                     f"({entry['censored']} of {entry['tracks']} tracks censored)")
    return lines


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


def write_lifetimes(target: str | Path | IO[str], survival_rows: Iterable[dict],
                    correlation_rows: Iterable[dict]) -> None:
    """Survival and correlation rows as one long CSV table (columns LIFETIME_COLUMNS, empty where n/a)."""
    if isinstance(target, (str, Path)):
        with open(target, "w", encoding="utf-8", newline="") as handle:
            write_lifetimes(handle, survival_rows, correlation_rows)
        return
    writer = csv.writer(target, lineterminator="\n")
    writer.writerow(LIFETIME_COLUMNS)
    for row in survival_rows:
        writer.writerow(["survival", row["cage_type"], row["kind"], _number(row["t_ps"]), "", row["at_risk"],
                         row["events"], row["censored"], f"{row['survival']:.6g}", ""])
    for row in correlation_rows:
        writer.writerow(["correlation", row["cage_type"], "", _number(row["t_ps"]), row["lag_frames"], "", "", "",
                         "", f"{row['correlation']:.6g}"])


def _number(value: float) -> str:
    return "" if math.isnan(value) else f"{value:.6g}"
