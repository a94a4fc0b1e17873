"""Cages followed through a trajectory.

Every cage gets a persistent track id. A cage of frame k continues a track of
frame k-1 when both have the same cage type and their water sets differ by at
most `tolerance` waters: at most `tolerance` waters of either cage are missing
from the other. Water ids are oxygen atom indices, so the frames must list
the same atoms in the same order (as any trajectory does).

Candidates come from a sparse product of the two frames' cage-by-water
incidence matrices (the shared waters of every overlapping pair). When a cage
has several candidates, pairs are taken in the order (fewest differing
waters, earlier cage of frame k-1, earlier cage of frame k), each cage used
once; the ids of new tracks follow the order of the cages in their frame. So
the tracks depend only on the results and their order, never on how many
threads produced them: feed the results in frame order.

Per frame, `born` counts the cages that continue no track and `died` the
tracks of the previous frame that did not continue, so that
cages[k] = cages[k-1] + born[k] - died[k]; both are 0 for the first frame.
"""

from __future__ import annotations

import csv
import math
from collections.abc import Iterable
from dataclasses import dataclass, field

import numpy as np

from .._cages import Ragged, Record, cage_arrays

TRACK_COLUMNS = ("track_id", "cage_type", "first_frame", "last_frame", "frames", "lifetime_ps", "mean_occupancy")


@dataclass
class _Frame:
    types: np.ndarray    # (cages,) type code
    sizes: np.ndarray    # (cages,) waters per cage
    waters: Ragged       # water ids of each cage
    tracks: np.ndarray   # (cages,) track id


@dataclass
class CageTracker:
    """Feed it one result per frame, in frame order, with `add`."""

    tolerance: int = 0
    frame_numbers: list[int] = field(default_factory=list)
    times_ps: list[float] = field(default_factory=list)
    cages: list[int] = field(default_factory=list)
    born: list[int] = field(default_factory=list)
    died: list[int] = field(default_factory=list)

    def __post_init__(self) -> None:
        if isinstance(self.tolerance, bool) or not isinstance(self.tolerance, int) or self.tolerance < 0:
            raise ValueError(f"tolerance must be a non-negative integer number of waters, got {self.tolerance!r}")
        self._type_codes: dict[str, int] = {}
        self._previous: _Frame | None = None
        # per track
        self._type = np.zeros(0, dtype=np.int64)
        self._first = np.zeros(0, dtype=np.int64)
        self._last = np.zeros(0, dtype=np.int64)
        self._first_time = np.zeros(0, dtype=np.float64)
        self._last_time = np.zeros(0, dtype=np.float64)
        self._frames = np.zeros(0, dtype=np.int64)
        self._guests = np.zeros(0, dtype=np.int64)

    def add(self, result: Record, *, frame: int | None = None, time_ps: float | None = None) -> np.ndarray:
        """Track the cages of the next frame; returns the track id of each of its cages, in result order.

        `frame` is the frame's number in the trajectory (default: one more than the last),
        `time_ps` its time (None if unknown: lifetimes are then NaN).
        """
        number = (self.frame_numbers[-1] + 1 if self.frame_numbers else 0) if frame is None else int(frame)
        time = math.nan if time_ps is None else float(time_ps)
        arrays = cage_arrays(result)
        types = np.fromiter((self._type_codes.setdefault(name, len(self._type_codes)) for name in arrays.types),
                            dtype=np.int64, count=arrays.count)
        current = _Frame(types, arrays.waters.lengths, arrays.waters, np.full(arrays.count, -1, dtype=np.int64))

        previous = self._previous
        if previous is not None and len(previous.tracks) and arrays.count:
            before, after = self._match(previous, current)
            current.tracks[after] = previous.tracks[before]
        continued = int(np.count_nonzero(current.tracks >= 0))
        new = np.flatnonzero(current.tracks < 0)
        current.tracks[new] = len(self._type) + np.arange(len(new))
        self._start_tracks(types[new], number, time)

        alive = current.tracks
        self._last[alive] = number
        self._last_time[alive] = time
        self._frames[alive] += 1
        self._guests[alive] += arrays.guests.lengths

        self.born.append(0 if previous is None else len(new))
        self.died.append(0 if previous is None else len(previous.tracks) - continued)
        self.cages.append(arrays.count)
        self.frame_numbers.append(number)
        self.times_ps.append(time)
        self._previous = current
        return current.tracks.copy()

    def _match(self, previous: _Frame, current: _Frame) -> tuple[np.ndarray, np.ndarray]:
        """(cages of the previous frame, cages of this one) continued, one to one."""
        columns = int(max(previous.waters.values.max(initial=-1), current.waters.values.max(initial=-1))) + 1
        shared = (previous.waters.incidence(columns) @ current.waters.incidence(columns).T).tocoo()
        rows, cols, common = shared.row.astype(np.int64), shared.col.astype(np.int64), shared.data
        differing = np.maximum(previous.sizes[rows] - common, current.sizes[cols] - common)
        keep = (previous.types[rows] == current.types[cols]) & (differing <= self.tolerance)
        rows, cols, differing = rows[keep], cols[keep], differing[keep]
        order = np.lexsort((cols, rows, differing))
        return _one_to_one(rows[order], cols[order])

    def _start_tracks(self, types: np.ndarray, number: int, time: float) -> None:
        count = len(types)
        self._type = np.concatenate([self._type, types])
        self._first = np.concatenate([self._first, np.full(count, number, dtype=np.int64)])
        self._last = np.concatenate([self._last, np.full(count, number, dtype=np.int64)])
        self._first_time = np.concatenate([self._first_time, np.full(count, time)])
        self._last_time = np.concatenate([self._last_time, np.full(count, time)])
        self._frames = np.concatenate([self._frames, np.zeros(count, dtype=np.int64)])
        self._guests = np.concatenate([self._guests, np.zeros(count, dtype=np.int64)])

    # ------------------------------------------------------------------ output

    @property
    def track_count(self) -> int:
        return len(self._type)

    def lifetimes_ps(self) -> np.ndarray:
        """Per track: time of its last frame minus time of its first (0 for a cage seen once)."""
        return self._last_time - self._first_time

    def tracks(self) -> list[dict]:
        """The track table: one row per track, by track id."""
        names = {code: name for name, code in self._type_codes.items()}
        lifetimes = self.lifetimes_ps()
        occupancy = self._guests / np.maximum(self._frames, 1)
        return [
            {
                "track_id": track,
                "cage_type": names[int(self._type[track])],
                "first_frame": int(self._first[track]),
                "last_frame": int(self._last[track]),
                "frames": int(self._frames[track]),
                "lifetime_ps": float(lifetimes[track]),
                "mean_occupancy": float(occupancy[track]),
            }
            for track in range(self.track_count)
        ]

    def frame_rows(self) -> list[dict]:
        """Per frame: its number, time, cages, and cages born and died since the previous frame."""
        return [
            {"frame": number, "time_ps": time, "cages": cages, "born": born, "died": died}
            for number, time, cages, born, died in zip(self.frame_numbers, self.times_ps, self.cages,
                                                        self.born, self.died)
        ]

    def write_tracks(self, path) -> None:
        """The track table as CSV (columns TRACK_COLUMNS; lifetime_ps empty when times are unknown)."""
        with open(path, "w", encoding="utf-8", newline="") as handle:
            writer = csv.writer(handle, lineterminator="\n")
            writer.writerow(TRACK_COLUMNS)
            for row in self.tracks():
                lifetime = "" if math.isnan(row["lifetime_ps"]) else f"{row['lifetime_ps']:.6g}"
                writer.writerow([row["track_id"], row["cage_type"], row["first_frame"], row["last_frame"],
                                 row["frames"], lifetime, f"{row['mean_occupancy']:.4f}"])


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
                times_ps: Iterable[float] | None = None, tolerance: int = 0) -> Tracks:
    """Track the cages of `results`, given in frame order."""
    tracker = CageTracker(tolerance)
    numbers = iter(frames) if frames is not None else None
    times = iter(times_ps) if times_ps is not None else None
    ids = [tracker.add(result, frame=None if numbers is None else next(numbers),
                       time_ps=None if times is None else next(times))
           for result in results]
    return Tracks(ids, tracker)
