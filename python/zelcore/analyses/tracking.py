"""Cages followed through a trajectory, with short absences bridged.

Every cage gets a persistent track id. A cage of frame k continues a track
when both have the same cage type and their water sets differ by at most
`tolerance` waters (at most `tolerance` waters of either cage are missing from
the other), and the track is still open: it was last seen (or held, below) at
most `gap` frames before, or, with `gap_ps`, at most `gap_ps` ps before the
frame it is missing from. Frames count as fed to `add`, whatever their
trajectory numbers; a gap in ps needs every frame's time. Water ids are oxygen
atom indices, so the frames must list the same atoms in the same order (as any
trajectory does).

Tolerance and gap mend different things. A cage whose search fails in one
frame (one hydrogen bond of its faces breaks for a moment) is simply absent
from that frame: there is nothing for any tolerance on waters to compare, so
with gap=0 its track ends there and the cage comes back as a new track,
whatever the tolerance. The gap bridges that absence. The tolerance helps
when a cage re-forms around a swapped water (a water of the lattice trades
places with one from the liquid): same shape, one water id changed.

Face persistence (`faces`, a fraction f of a cage's faces): a track missing
from frame k is held in that frame when the waters of at least f of its faces,
as the cage was last seen, are a ring of frame k (the same set of waters). A
flickering hydrogen bond breaks one or two faces of a cage and the search
loses the whole cage; its other faces are still there, while a melted cage's
waters close none. A held track is not present (it adds nothing to `cages`,
`frames`, lifetimes or C(t)), but its gap starts again from that frame, so it
stays open for as long as its faces last, and a gap is only needed for frames
where most of its faces are broken too. Results without rings (a dict with only
"cages") hold no track.

Candidates are the open tracks (with gap=0 and no face persistence, the
previous frame's cages, as before). They are kept in order of last sight,
most recent first, and within one frame in that frame's cage order.
Candidate pairs come from a sparse product of the open tracks' and the
new frame's cage-by-water incidence matrices (the shared waters of every
overlapping pair), so the cost follows the cages, never the number of tracks
of the whole run. When a cage has several candidates, pairs are taken in the
order (fewest differing waters, most recently seen track, earlier cage in
the frame where that track was last seen, earlier cage of frame k), each
track and each cage used once; the ids of new tracks follow the order of the
cages in their frame. So the tracks depend only on the results and their
order, never on how many threads produced them: feed the results in frame
order.

Counts per frame k (all 0 in the first frame):

- `born`: cages that start a new track;
- `returned`: cages that continue a track missing from frame k-1;
- `vanished`: tracks present in frame k-1 and missing from frame k;
- `died`: tracks whose end became certain in frame k: missing (and not held)
  for longer than their gap;
- `open`: tracks present in frame k, held, or still within their gap.

Then cages[k] = cages[k-1] + born[k] + returned[k] - vanished[k] and
open[k] = open[k-1] + born[k] - died[k]. With gap=0 and no face
persistence nothing returns and a vanished track dies at once, so
cages[k] = cages[k-1] + born[k] - died[k].

Lifetimes are measured between frame times: a track's (intermittent)
lifetime is the time of its last presence minus the time of its first, so a
cage seen in a single frame lives 0 ps; its continuous runs (maximal stretches
of consecutive presence) are measured the same way. A track present in the
first frame fed is censored at the start, one still open when the run ends is
censored at the end: its true lifetime is longer than the one observed.

For the intermittent correlation C(t) = <h(0) h(t)> / <h> (h = 1 in frames
where the track's cage is present) the tracker keeps, per open track, its
presence in the last `max_lag` frames as packed bits, and sums the products
over time origins as frames arrive; memory follows the open tracks, never the
length of the run.
"""

from __future__ import annotations

import csv
import math
from collections import deque
from collections.abc import Iterable
from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import IO, Any

import numpy as np
from scipy.sparse import csr_matrix  # type: ignore[import-untyped]

from .. import _cages
from .._cages import Ragged, Record, cage_arrays

# One flickering hydrogen bond hides a cage for one frame at 1-2 ps output
# spacing, now and then two frames in a row; a cage that really melted loses
# its waters to the liquid long before it could re-form from the same ones.
DEFAULT_GAP = 2
DEFAULT_MAX_LAG = 100
# The command's face persistence: a missing cage's track is held while 80% of its faces are still rings.
# One broken hydrogen bond costs a cage the two faces that share it (10 of 12 faces of a 5^12 are left,
# 12 of 14 of a 5^12 6^2), so 0.8 bridges a bond that flickers; a lower share holds the dead cages of a
# melting crystal too, since the faces they share with surviving neighbours stay rings (on real runs at
# 250-340 K, 0.5 left five times as many tracks open at the end without their cage in the last frame as
# the gap alone did, 0.8 about as many; see the README).
DEFAULT_FACES = 0.8
# Times in the files are 32-bit floats: a gap in ps is compared with this much slack.
_TIME_SLACK = 2.0 ** -20

TRACK_COLUMNS = ("track_id", "cage_type", "first_frame", "last_frame", "frames", "gaps", "lifetime_ps",
                 "longest_continuous_ps", "censored", "mean_occupancy", "runs_ps")

_TRACK_FIELDS: dict[str, type] = {
    "type": np.int64, "first": np.int64, "last": np.int64, "first_index": np.int64, "last_index": np.int64,
    "first_time": np.float64, "last_time": np.float64, "frames": np.int64, "guests": np.int64,
    "gaps": np.int64, "run_time": np.float64, "longest": np.float64, "last_run": np.int64,
    "settled": np.bool_, "clock_index": np.int64, "clock_time": np.float64,
}
_RUN_FIELDS: dict[str, type] = {"duration": np.float64, "previous": np.int64}


class _Columns:
    """Equal-length growable columns; the capacity doubles, so appending a few rows per frame stays cheap."""

    def __init__(self, fields: dict[str, type]):
        self.size = 0
        self._data: dict[str, np.ndarray] = {name: np.zeros(16, dtype=dtype) for name, dtype in fields.items()}

    def __getitem__(self, name: str) -> np.ndarray:
        return self._data[name][: self.size]

    def append(self, count: int, **values) -> np.ndarray:
        """Add `count` rows (every column given, scalars broadcast); returns their indices."""
        start, end = self.size, self.size + count
        capacity = len(next(iter(self._data.values())))
        if end > capacity:
            grown = max(end, 2 * capacity)
            for name, array in self._data.items():
                bigger = np.zeros(grown, dtype=array.dtype)
                bigger[:start] = array[:start]
                self._data[name] = bigger
        for name, array in self._data.items():
            array[start:end] = values[name]
        self.size = end
        return np.arange(start, end, dtype=np.int64)


@dataclass
class _Open:
    """The open tracks, most recently seen first: their cages as last seen and their recent presence."""

    tracks: np.ndarray   # (n,) track id
    types: np.ndarray    # (n,) type code
    sizes: np.ndarray    # (n,) waters per cage
    waters: Ragged       # water ids of each cage
    history: np.ndarray  # (n, bytes) packed bits: bit j set if present j frames before the last sight
    faces: Ragged        # face groups: row i lists the rows of `rings` that are cage i's faces
    rings: Ragged        # the water ids of every face (kept only with face persistence)


@dataclass(frozen=True)
class CorrelationSums:
    """The intermittent correlation's sums per cage type (row) and lag in frames (column).

    pairs[c, j]: over time origins t0 with a frame t0 + j fed, the tracks of type c present at both;
    origins[c, j]: the tracks of type c present at those origins. C(j) = pairs / origins.
    lag_ps[j]: mean time between frames j apart (NaN when times are unknown).
    """

    cage_types: list[str]
    pairs: np.ndarray
    origins: np.ndarray
    lag_ps: np.ndarray


class _Correlation:
    def __init__(self, max_lag: int):
        self.max_lag = max_lag
        self.pairs = np.zeros((0, max_lag + 1), dtype=np.int64)
        self.origins = np.zeros((0, max_lag + 1), dtype=np.int64)
        self.lag_time = np.zeros(max_lag + 1, dtype=np.float64)
        self.lag_count = np.zeros(max_lag + 1, dtype=np.int64)
        # per-type present counts and times of the last max_lag + 1 frames, newest first
        self.counts: deque[np.ndarray] = deque(maxlen=max_lag + 1)
        self.times: deque[float] = deque(maxlen=max_lag + 1)

    def add(self, types: np.ndarray, presence: np.ndarray, type_count: int, time: float) -> None:
        """One frame: its cages' types and their presence bits by lag (cages x (max_lag + 1), bool)."""
        if len(self.pairs) < type_count:
            grow = np.zeros((type_count - len(self.pairs), self.max_lag + 1), dtype=np.int64)
            self.pairs, self.origins = np.vstack([self.pairs, grow]), np.vstack([self.origins, grow])
        by_type = csr_matrix((np.ones(len(types), dtype=np.int64), (types, np.arange(len(types)))),
                             shape=(type_count, len(types)))
        self.pairs += by_type @ presence.view(np.uint8)
        self.counts.appendleft(np.bincount(types, minlength=type_count))
        self.times.appendleft(time)
        for lag, (counts, then) in enumerate(zip(self.counts, self.times)):
            self.origins[: len(counts), lag] += counts
            self.lag_time[lag] += time - then
            self.lag_count[lag] += 1


@dataclass
class CageTracker:
    """Feed it one result per frame, in frame order, with `add`.

    `gap` (frames) or `gap_ps` (ps, which replaces `gap` when given) bounds an absence; `faces`
    (None: off) is the share of its faces a missing cage's waters must still close to hold its track.
    """

    tolerance: int = 0
    gap: int = DEFAULT_GAP
    max_lag: int = DEFAULT_MAX_LAG
    gap_ps: float | None = None
    faces: float | None = None
    frame_numbers: list[int] = field(default_factory=list)
    times_ps: list[float] = field(default_factory=list)
    cages: list[int] = field(default_factory=list)
    born: list[int] = field(default_factory=list)
    died: list[int] = field(default_factory=list)
    vanished: list[int] = field(default_factory=list)
    returned: list[int] = field(default_factory=list)
    open: list[int] = field(default_factory=list)

    def __post_init__(self) -> None:
        for name, unit in (("tolerance", "number of waters"), ("gap", "number of frames"),
                           ("max_lag", "number of frames")):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                raise ValueError(f"{name} must be a non-negative integer {unit}, got {value!r}")
        if self.gap_ps is not None:
            if isinstance(self.gap_ps, bool) or not isinstance(self.gap_ps, (int, float)) or \
                    not math.isfinite(self.gap_ps) or self.gap_ps < 0:
                raise ValueError(f"gap_ps must be a non-negative time in ps, got {self.gap_ps!r}")
            self.gap_ps = float(self.gap_ps)
        if self.faces is not None:
            if isinstance(self.faces, bool) or not isinstance(self.faces, (int, float)) or \
                    not 0.0 < self.faces <= 1.0:
                raise ValueError(f"faces must be a fraction of a cage's faces in (0, 1], got {self.faces!r}")
            self.faces = float(self.faces)
        self._type_codes: dict[str, int] = {}
        self._tracks = _Columns(_TRACK_FIELDS)
        self._runs = _Columns(_RUN_FIELDS)
        self._open: _Open | None = None
        self._correlation = _Correlation(self.max_lag)
        self._ended: list[np.ndarray] = []   # tracks settled and not yet reported by `ended`
        self._finished = False

    def add(self, result: Record, *, frame: int | None = None, time_ps: float | None = None) -> np.ndarray:
        """Track the cages of the next frame; returns the track id of each of its cages, in result order.

        `frame` is the frame's number in the trajectory (default: one more than the last),
        `time_ps` its time (None if unknown: lifetimes are then NaN).
        """
        if self._finished:
            raise RuntimeError("the tracker is finished: no frame can be added after finish()")
        index = len(self.frame_numbers)
        number = (self.frame_numbers[-1] + 1 if self.frame_numbers else 0) if frame is None else int(frame)
        time = math.nan if time_ps is None else float(time_ps)
        if self.gap_ps is not None and math.isnan(time):
            raise ValueError(f"frame {number} has no time, so a gap in ps (gap_ps, --track-gap-ps) cannot be "
                             "counted: give the gap in frames instead (gap, --track-gap)")
        arrays = cage_arrays(result)
        types = np.fromiter((self._type_codes.setdefault(name, len(self._type_codes)) for name in arrays.types),
                            dtype=np.int64, count=arrays.count)
        sizes = arrays.waters.lengths
        tracks = np.full(arrays.count, -1, dtype=np.int64)
        table = self._tracks
        frame_rings = ring_waters(result) if self.faces is not None else _EMPTY_RAGGED

        pool = self._open
        if pool is None:
            empty = np.zeros(0, dtype=np.int64)
            pool = _Open(empty, empty, empty, _EMPTY_RAGGED, self._empty_history(0), _EMPTY_RAGGED, _EMPTY_RAGGED)
        before = after = np.zeros(0, dtype=np.int64)
        if len(pool.tracks) and arrays.count:
            before, after = self._match(pool, types, sizes, arrays.waters)
            tracks[after] = pool.tracks[before]
        matched = np.zeros(len(pool.tracks), dtype=bool)
        matched[before] = True
        seen_last = table["last_index"][pool.tracks]

        # continued tracks: a return after an absence starts a new continuous run
        continued = pool.tracks[before]
        absence = index - 1 - table["last_index"][continued]
        back = continued[absence > 0]
        table["gaps"][back] += 1
        table["run_time"][back] = time

        # tracks of the previous frame missing now: their continuous run ends
        gone = pool.tracks[~matched & (seen_last == index - 1)]
        self._close_runs(gone)

        new = np.flatnonzero(tracks < 0)
        tracks[new] = table.append(
            len(new), type=types[new], first=number, last=number, first_index=index, last_index=index,
            first_time=time, last_time=time, frames=0, guests=0, gaps=0, run_time=time, longest=math.nan,
            last_run=-1, settled=False, clock_index=index, clock_time=time)

        # presence bits of this frame's tracks, lag 0 = now
        presence = self._presence(pool.history[before], arrays.count, after, absence + 1)
        self._correlation.add(types, presence, len(self._type_codes), time)

        table["last"][tracks] = number
        table["last_index"][tracks] = index
        table["last_time"][tracks] = time
        table["frames"][tracks] += 1
        table["guests"][tracks] += arrays.guests.lengths

        # A missing track stays open while its gap lasts: `gap` frames, or `gap_ps`, after it was last seen
        # or held; held means that its waters still close enough of its faces as rings of this frame.
        waiting = ~matched
        if self.faces is not None and waiting.any():
            held = waiting & (self._face_share(pool, waiting, frame_rings) >= self.faces - 1e-12)
            table["clock_index"][pool.tracks[held]] = index
            table["clock_time"][pool.tracks[held]] = time
        table["clock_index"][tracks] = index
        table["clock_time"][tracks] = time
        clocks = pool.tracks
        if self.gap_ps is None:
            within = index - table["clock_index"][clocks] <= self.gap
        else:
            since = time - table["clock_time"][clocks]
            within = since <= self.gap_ps + _TIME_SLACK * max(1.0, abs(time))
        keep = waiting & within
        dead = pool.tracks[waiting & ~keep]
        table["settled"][dead] = True
        if len(dead):
            self._ended.append(dead)
        kept = np.flatnonzero(keep)
        faces, rings = _EMPTY_RAGGED, _EMPTY_RAGGED
        if self.faces is not None:
            faces, rings = _face_groups(arrays.rings, frame_rings, _take(pool.faces, kept), pool.rings)
        self._open = _Open(
            np.concatenate([tracks, pool.tracks[kept]]),
            np.concatenate([types, pool.types[kept]]),
            np.concatenate([sizes, pool.sizes[kept]]),
            _concat(arrays.waters, _take(pool.waters, kept)),
            np.concatenate([np.packbits(presence, axis=1), pool.history[kept]]),
            faces, rings,
        )

        first = index == 0
        self.born.append(0 if first else len(new))
        self.died.append(0 if first else len(dead))
        self.vanished.append(0 if first else len(gone))
        self.returned.append(0 if first else len(back))
        self.open.append(len(self._open.tracks))
        self.cages.append(arrays.count)
        self.frame_numbers.append(number)
        self.times_ps.append(time)
        return tracks.copy()

    def _face_share(self, pool: _Open, rows: np.ndarray, frame_rings: Ragged) -> np.ndarray:
        """Per open track (the `rows` mask chooses which; 0 for the others): the fraction of its faces
        whose waters are a ring of this frame, each face matched by its exact set of waters."""
        share = np.zeros(len(pool.tracks), dtype=np.float64)
        groups = _take(pool.faces, np.flatnonzero(rows))
        if not groups.rows or not frame_rings.rows:
            return share
        faces = _take(pool.rings, groups.values)
        columns = int(max(faces.values.max(initial=-1), frame_rings.values.max(initial=-1))) + 1
        common = (faces.incidence(columns) @ frame_rings.incidence(columns).T).tocoo()
        face_sizes, ring_sizes = faces.lengths[common.row], frame_rings.lengths[common.col]
        exact = (common.data == face_sizes) & (common.data == ring_sizes)
        found = np.zeros(faces.rows, dtype=bool)
        found[common.row[exact]] = True
        owner = np.flatnonzero(rows)[groups.row_of_value()]
        closed = np.bincount(owner, weights=found, minlength=len(pool.tracks))
        counts = pool.faces.lengths
        share[rows] = closed[rows] / np.maximum(counts[rows], 1)
        return share

    def _empty_history(self, count: int) -> np.ndarray:
        return np.zeros((count, (self.max_lag + 8) // 8), dtype=np.uint8)

    def _presence(self, stored: np.ndarray, count: int, rows: np.ndarray, since: np.ndarray) -> np.ndarray:
        """Presence by lag (count x (max_lag + 1) bool) of this frame's cages: present now, and for the
        cages in `rows` the `stored` bits of their track moved by the frames `since` its last sight."""
        lags = self.max_lag + 1
        presence = np.zeros((count, lags), dtype=bool)
        if len(rows):
            bits = np.unpackbits(stored, axis=1, count=lags).view(bool)
            # few distinct shifts (1 .. gap + 1): one slice copy each
            for shift in np.unique(since).tolist():
                if shift < lags:
                    chosen = since == shift
                    presence[rows[chosen], shift:] = bits[chosen, : lags - shift]
        presence[:, 0] = True
        return presence

    def _match(self, pool: _Open, types: np.ndarray, sizes: np.ndarray,
               waters: Ragged) -> tuple[np.ndarray, np.ndarray]:
        """(open tracks' rows, cages of this frame) continued, one to one."""
        columns = int(max(pool.waters.values.max(initial=-1), waters.values.max(initial=-1))) + 1
        shared = (pool.waters.incidence(columns) @ waters.incidence(columns).T).tocoo()
        rows, cols, common = shared.row.astype(np.int64), shared.col.astype(np.int64), shared.data
        differing = np.maximum(pool.sizes[rows] - common, sizes[cols] - common)
        keep = (pool.types[rows] == types[cols]) & (differing <= self.tolerance)
        rows, cols, differing = rows[keep], cols[keep], differing[keep]
        # the pool's row order is its recency order
        order = np.lexsort((cols, rows, differing))
        return _one_to_one(rows[order], cols[order])

    def _close_runs(self, tracks: np.ndarray) -> None:
        """The continuous runs of `tracks` end at their last sight."""
        table = self._tracks
        durations = table["last_time"][tracks] - table["run_time"][tracks]
        runs = self._runs.append(len(tracks), duration=durations, previous=table["last_run"][tracks])
        table["last_run"][tracks] = runs
        longest = table["longest"]
        longest[tracks] = np.fmax(longest[tracks], durations)

    # ------------------------------------------------------------------ output

    @property
    def track_count(self) -> int:
        return self._tracks.size

    def lifetimes_ps(self) -> np.ndarray:
        """Per track: time of its last frame minus time of its first (0 for a cage seen once)."""
        return self._tracks["last_time"] - self._tracks["first_time"]

    def ended(self) -> list[dict]:
        """Rows of the tracks whose end became certain since the previous call, by track id."""
        ids = np.sort(np.concatenate(self._ended)) if self._ended else np.zeros(0, dtype=np.int64)
        self._ended.clear()
        return self._rows(ids)

    def finish(self) -> list[dict]:
        """Close the run: rows of every track not yet reported, open ones censored at the end, by track id.

        Call it once, at the end of a run or when the run is cut; `add` raises afterwards.
        """
        if self._finished:
            return self.ended()
        self._finished = True
        if self._open is not None:
            self._ended.append(self._open.tracks)
        return self.ended()

    def tracks(self) -> list[dict]:
        """The track table: one row per track, by track id; open tracks censored at the end."""
        return self._rows(np.arange(self.track_count, dtype=np.int64))

    def _rows(self, ids: np.ndarray) -> list[dict]:
        table = self._tracks
        names = {code: name for name, code in self._type_codes.items()}
        final = len(self.frame_numbers) - 1
        lifetimes = table["last_time"][ids] - table["first_time"][ids]
        occupancy = table["guests"][ids] / np.maximum(table["frames"][ids], 1)
        # a track seen in the last frame is in a continuous run that the end of the run cuts
        running = table["last_index"][ids] == final
        current = np.where(running, table["last_time"][ids] - table["run_time"][ids], math.nan)
        longest = np.fmax(table["longest"][ids], current)
        start = table["first_index"][ids] == 0
        end = ~table["settled"][ids]
        durations, previous = self._runs["duration"], self._runs["previous"]
        rows = []
        for k, track in enumerate(ids.tolist()):
            runs = []
            run = int(table["last_run"][track])
            while run >= 0:
                runs.append(f"{durations[run]:.6g}")
                run = int(previous[run])
            runs.reverse()
            if running[k]:
                runs.append(f"{current[k]:.6g}+")
            # a run without times has no duration: the cell is left empty, as the lifetimes are
            if any(run.startswith("nan") for run in runs):
                runs = []
            rows.append({
                "track_id": track,
                "cage_type": names[int(table["type"][track])],
                "first_frame": int(table["first"][track]),
                "last_frame": int(table["last"][track]),
                "frames": int(table["frames"][track]),
                "gaps": int(table["gaps"][track]),
                "lifetime_ps": float(lifetimes[k]),
                "longest_continuous_ps": float(longest[k]),
                "censored": _CENSORED[bool(start[k]), bool(end[k])],
                "mean_occupancy": float(occupancy[k]),
                "runs_ps": " ".join(runs),
            })
        return rows

    def correlation_sums(self) -> CorrelationSums:
        """The sums behind the intermittent correlation C(t), lags 0 .. min(max_lag, frames - 1)."""
        sums = self._correlation
        lags = int(np.count_nonzero(sums.lag_count))
        names = sorted(self._type_codes, key=self._type_codes.__getitem__)
        with np.errstate(invalid="ignore", divide="ignore"):
            lag_ps = sums.lag_time[:lags] / sums.lag_count[:lags]
        return CorrelationSums(names, sums.pairs[:, :lags].copy(), sums.origins[:, :lags].copy(), lag_ps)

    def frame_rows(self) -> list[dict]:
        """Per frame: its number, time, cages, and the track counts of the module's docstring."""
        return [
            {"frame": number, "time_ps": time, "cages": cages, "born": born, "died": died,
             "vanished": vanished, "returned": returned, "open": open_}
            for number, time, cages, born, died, vanished, returned, open_ in zip(
                self.frame_numbers, self.times_ps, self.cages, self.born, self.died, self.vanished,
                self.returned, self.open)
        ]

    def write_tracks(self, path) -> None:
        """The whole track table as CSV (columns TRACK_COLUMNS), open tracks censored at the end."""
        with open(path, "w", encoding="utf-8", newline="") as handle:
            write_track_rows(handle, self.tracks(), header=True)


_CENSORED = {(False, False): "", (True, False): "start", (False, True): "end", (True, True): "both"}


def write_track_rows(handle: IO[str], rows: Iterable[dict], *, header: bool) -> None:
    """Track rows as CSV lines onto an open text handle (times empty when unknown)."""
    writer = csv.writer(handle, lineterminator="\n")
    if header:
        writer.writerow(TRACK_COLUMNS)
    for row in rows:
        writer.writerow([row["track_id"], row["cage_type"], row["first_frame"], row["last_frame"], row["frames"],
                         row["gaps"], _time(row["lifetime_ps"]), _time(row["longest_continuous_ps"]),
                         row["censored"], f"{row['mean_occupancy']:.4f}", row["runs_ps"]])


def _time(value: float) -> str:
    return "" if math.isnan(value) else f"{value:.6g}"


_EMPTY_RAGGED = Ragged(np.zeros(1, dtype=np.int64), np.zeros(0, dtype=np.int64))


def ring_waters(result: Record) -> Ragged:
    """The water ids (oxygen atom indices) of every ring of the frame, in ring order: from a
    `zelcore.Result`, from "ring_offsets" and "ring_nodes" arrays, or from the "rings" of a result dict
    (none for a dict without rings)."""
    held: Any = result if not isinstance(result, dict) and hasattr(result, "ring_offsets") else None
    if held is None and "ring_offsets" in result:
        held = SimpleNamespace(ring_offsets=result["ring_offsets"], ring_nodes=result["ring_nodes"])
    if held is not None:
        return Ragged(np.asarray(held.ring_offsets, dtype=np.int64), np.asarray(held.ring_nodes, dtype=np.int64))
    if "rings" not in result:
        # a reduced result (only its "cages"): no face can be checked, so no track is held in this frame
        return _EMPTY_RAGGED
    return _cages.ragged([list(ring["nodes"]) for ring in result["rings"]])


def _face_groups(cage_rings: Ragged, frame_rings: Ragged, kept_groups: Ragged,
                 kept_rings: Ragged) -> tuple[Ragged, Ragged]:
    """The open pool's faces: this frame's cages (their faces as rings of the frame) first, then the
    kept tracks' faces as they were last seen. A result without its rings (only "cages") gives its cages
    no faces: their tracks cannot be held by them later."""
    if frame_rings.rows:
        faces = _take(frame_rings, cage_rings.values)
        groups = Ragged(cage_rings.offsets.copy(), np.arange(faces.rows, dtype=np.int64))
    else:
        faces = _EMPTY_RAGGED
        groups = Ragged(np.zeros(cage_rings.rows + 1, dtype=np.int64), np.zeros(0, dtype=np.int64))
    kept_faces = _take(kept_rings, kept_groups.values)
    kept = Ragged(kept_groups.offsets, np.arange(kept_faces.rows, dtype=np.int64) + faces.rows)
    return _concat(groups, kept), _concat(faces, kept_faces)


def _take(ragged: Ragged, rows: np.ndarray) -> Ragged:
    """The given rows of a ragged array, in that order."""
    lengths = ragged.lengths[rows]
    offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    entries = np.repeat(ragged.offsets[:-1][rows] - offsets[:-1], lengths) + np.arange(offsets[-1])
    return Ragged(offsets, ragged.values[entries])


def _concat(first: Ragged, second: Ragged) -> Ragged:
    offsets = np.concatenate([first.offsets, second.offsets[1:] + first.offsets[-1]])
    return Ragged(offsets, np.concatenate([first.values, second.values]))


def _one_to_one(rows: np.ndarray, cols: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Greedy one-to-one choice from candidate pairs listed best first.

    Equivalent to walking the list and taking every pair whose two cages are
    still free, but done in rounds: a pair that is the first candidate of
    both its cages can always be taken; taking all such pairs at once and
    dropping the pairs they block repeats until no candidate is left. The
    first remaining pair is always such a pair, so every round makes progress;
    with exact matches there is one round.
    """
    taken_rows, taken_cols = [], []
    while len(rows):
        position = np.arange(len(rows))
        first_of_row = np.full(int(rows.max()) + 1, len(rows), dtype=np.int64)
        np.minimum.at(first_of_row, rows, position)
        first_of_col = np.full(int(cols.max()) + 1, len(rows), dtype=np.int64)
        np.minimum.at(first_of_col, cols, position)
        mutual = (first_of_row[rows] == position) & (first_of_col[cols] == position)
        taken_rows.append(rows[mutual])
        taken_cols.append(cols[mutual])
        blocked_rows = np.zeros(len(first_of_row), dtype=bool)
        blocked_rows[rows[mutual]] = True
        blocked_cols = np.zeros(len(first_of_col), dtype=bool)
        blocked_cols[cols[mutual]] = True
        free = ~(blocked_rows[rows] | blocked_cols[cols])
        rows, cols = rows[free], cols[free]
    if not taken_rows:
        empty = np.zeros(0, dtype=np.int64)
        return empty, empty
    return np.concatenate(taken_rows), np.concatenate(taken_cols)


@dataclass(frozen=True)
class Tracks:
    """Tracking of a whole run: the track id of every cage of every frame, and the tracker's tables."""

    track_ids: list[np.ndarray]
    tracker: CageTracker


def track_cages(results: Iterable[dict], *, frames: Iterable[int] | None = None,
                times_ps: Iterable[float] | None = None, tolerance: int = 0, gap: int = DEFAULT_GAP,
                max_lag: int = DEFAULT_MAX_LAG, gap_ps: float | None = None,
                faces: float | None = None) -> Tracks:
    """Track the cages of `results`, given in frame order (see `CageTracker` for the options)."""
    tracker = CageTracker(tolerance, gap, max_lag, gap_ps, faces)
    numbers = iter(frames) if frames is not None else None
    times = iter(times_ps) if times_ps is not None else None
    ids = [tracker.add(result, frame=None if numbers is None else next(numbers),
                       time_ps=None if times is None else next(times))
           for result in results]
    return Tracks(ids, tracker)
