"""Growth and melting fronts along one axis, and the rates of a run.

Per frame, the solid fraction of each bin of a profile (`zelcore.analyses.profiles`) is the share of
its waters that are solid by one of three measures (`SOURCES`):

- "hydrate": CHILL+ hydrate-like waters (clathrate and interfacial clathrate);
- "ice": CHILL+ ice-like waters (hexagonal, cubic and interfacial ice);
- "cages": waters in at least one cage of the cage search.

The fraction is smoothed by a running mean over `smooth` bins (wrapping round a periodic axis), and a
front is where it crosses `level` (half of a solid plateau of 1 by default), placed by linear
interpolation between bin centres. The solid region is the run of bins above the level with the most
solid waters; its lower and upper ends are front 1 and front 2. A slab in a periodic box has both; a
slab that straddles the periodic boundary has front 1 above front 2. A frame with no bin above the
level, or with every bin above it, has no front (NaN).

Over a run, each front's positions are unwrapped (a jump of more than half the box is a crossing of
the boundary) and fitted by least squares against time. A front's growth velocity is the speed at
which it moves into the liquid: -d(front 1)/dt and +d(front 2)/dt, positive while the solid grows,
negative while it melts; the combined velocity is their mean. The standard errors are those of the
least-squares slope (frames taken as independent, so they are a lower bound when frames are closer
than the front's correlation time). Where the solid straddles the periodic boundary, front 1 is
given below 0, so that front 2 - front 1 is its thickness. The rates of hydrate-like waters (ice-like
ones for fronts of ice), cages and the largest MCG-1 cluster are least-squares slopes of the table's
columns, per ns.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..outputs.series import cage_type_columns
from .profiles import Profile
from .structure import HYDRATE_LIKE, ICE_LIKE

SOURCES = ("hydrate", "ice", "cages")
FRONT_COLUMNS = ("front_1_nm", "front_2_nm")
# Table columns whose rates a run reports: name -> the columns summed.
RATE_COLUMNS = {
    "hydrate-like waters": ("chillplus_clathrate", "chillplus_interfacial_clathrate"),
    "ice-like waters": ("chillplus_hexagonal_ice", "chillplus_cubic_ice", "chillplus_interfacial_ice"),
    "largest MCG-1": ("mcg1_largest",),
}
Numbers = Sequence[float] | np.ndarray


def solid_fraction(profile: Profile, source: str = "hydrate") -> np.ndarray:
    """The share of each bin's waters that is solid by `source`; NaN in a bin without waters."""
    if source not in SOURCES:
        raise ValueError(f"source must be one of {', '.join(SOURCES)}, got {source!r}")
    if source == "cages":
        if profile.cage_waters is None:
            raise ValueError("the profile has no waters in cages")
        solid = np.asarray(profile.cage_waters, dtype=np.float64)
    else:
        if profile.chillplus is None:
            raise ValueError(f"fronts of {source}-like waters need the CHILL+ classes of the waters")
        codes = HYDRATE_LIKE if source == "hydrate" else ICE_LIKE
        solid = np.sum(np.asarray(profile.chillplus, dtype=np.float64)[list(codes)], axis=0)
    waters = np.asarray(profile.waters, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(waters > 0, solid / np.where(waters > 0, waters, 1.0), np.nan)


def smoothed(values: np.ndarray, window: int, *, periodic: bool) -> np.ndarray:
    """Running mean over `window` bins (odd; 1 leaves the values), ignoring NaN; round the ends on a
    periodic axis, over the bins there are at the ends of an open one."""
    if window < 1 or window % 2 == 0:
        raise ValueError(f"smooth must be an odd number of bins, got {window!r}")
    values = np.asarray(values, dtype=np.float64)
    n = len(values)
    if window == 1 or n == 0:
        return values.copy()
    half = window // 2
    present = ~np.isnan(values)
    filled = np.where(present, values, 0.0)
    if periodic:
        offsets = np.arange(-half, half + 1)
        index = (np.arange(n)[:, None] + offsets[None, :]) % n
        sums, counts = filled[index].sum(axis=1), present[index].sum(axis=1)
    else:
        kernel = np.ones(window)
        sums = np.convolve(filled, kernel, mode="same")
        counts = np.convolve(present.astype(np.float64), kernel, mode="same")
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)


def fronts_of_fraction(edges: np.ndarray, fraction: np.ndarray, *, periodic: bool = True, level: float = 0.5,
                       smooth: int = 3) -> tuple[float, float]:
    """Front 1 and front 2 (nm, in the span of `edges`) of a solid fraction per bin, NaN where there is none."""
    edges = np.asarray(edges, dtype=np.float64)
    values = smoothed(np.asarray(fraction, dtype=np.float64), smooth, periodic=periodic)
    n = len(values)
    if n < 2 or len(edges) != n + 1:
        raise ValueError("fronts need at least two bins and one more edge than bins")
    above = np.nan_to_num(values, nan=0.0) > level
    if above.all() or not above.any():
        return math.nan, math.nan
    centers = 0.5 * (edges[:-1] + edges[1:])
    length = float(edges[-1] - edges[0])
    start, stop = _solid_run(above, np.nan_to_num(values, nan=0.0), periodic=periodic)

    def crossing(inside: int, outside: int, shift: float) -> float:
        # between the centre of the last solid bin and the first liquid one; `shift` places the
        # liquid bin across the periodic boundary
        solid, liquid = values[inside], np.nan_to_num(values[outside], nan=0.0)
        x_in, x_out = centers[inside], centers[outside] + shift
        share = (solid - level) / (solid - liquid)  # solid > level >= liquid
        position = x_in + share * (x_out - x_in)
        return float(edges[0] + np.mod(position - edges[0], length)) if periodic else float(position)

    first = math.nan
    if periodic or start > 0:
        before = (start - 1) % n
        first = crossing(start, before, -length if before > start else 0.0)
    last = math.nan
    if periodic or stop < n - 1:
        after = (stop + 1) % n
        last = crossing(stop, after, length if after < stop else 0.0)
    return first, last


def _solid_run(above: np.ndarray, values: np.ndarray, *, periodic: bool) -> tuple[int, int]:
    """First and last bin of the run of bins above the level that holds the most solid (on a
    periodic axis a run may wrap, its last bin then before its first)."""
    n = len(above)
    # start from a bin below the level so that a run wrapping round the end is one run
    origin = int(np.argmin(above)) if periodic else 0
    order = (np.arange(n) + origin) % n if periodic else np.arange(n)
    best: tuple[float, int, int] | None = None
    k = 0
    while k < n:
        if not above[order[k]]:
            k += 1
            continue
        begin = k
        while k < n and above[order[k]]:
            k += 1
        weight = float(values[order[begin:k]].sum())
        if best is None or weight > best[0]:
            best = (weight, int(order[begin]), int(order[k - 1]))
    assert best is not None
    return best[1], best[2]


def frame_fronts(profile: Profile, source: str = "hydrate", *, level: float = 0.5,
                 smooth: int = 3) -> tuple[float, float]:
    """Front 1 and front 2 of one frame's profile (nm along its axis), NaN where there is none."""
    return fronts_of_fraction(profile.edges, solid_fraction(profile, source), periodic=profile.periodic,
                              level=level, smooth=smooth)


@dataclass(frozen=True)
class LinearFit:
    """A least-squares line through (time, value): slope per ns with its standard error."""

    slope_per_ns: float
    stderr_per_ns: float
    intercept: float  # at time 0
    points: int

    def text(self, unit: str) -> str:
        if math.isnan(self.slope_per_ns):
            return f"unknown ({self.points} points)"
        error = "" if math.isnan(self.stderr_per_ns) else f" ± {self.stderr_per_ns:.3g}"
        return f"{self.slope_per_ns:+.3g}{error} {unit} ({self.points} frames)"


def linear_fit(times_ps: Numbers, values: Numbers) -> LinearFit:
    """The least-squares slope of `values` against `times_ps`, per ns; points with a NaN are left out;
    fewer than two points give NaN, two give no standard error."""
    t = np.asarray(times_ps, dtype=np.float64) / 1000.0
    y = np.asarray(values, dtype=np.float64)
    keep = np.isfinite(t) & np.isfinite(y)
    t, y = t[keep], y[keep]
    n = len(t)
    if n < 2 or np.ptp(t) == 0:
        return LinearFit(math.nan, math.nan, math.nan, n)
    t_mean, y_mean = t.mean(), y.mean()
    sxx = float(np.sum((t - t_mean) ** 2))
    slope = float(np.sum((t - t_mean) * (y - y_mean)) / sxx)
    intercept = float(y_mean - slope * t_mean)
    if n < 3:
        return LinearFit(slope, math.nan, intercept, n)
    residual = y - (intercept + slope * t)
    stderr = math.sqrt(float(np.sum(residual ** 2)) / (n - 2) / sxx)
    return LinearFit(slope, stderr, intercept, n)


def unwrap(positions: Numbers, lengths: Numbers) -> np.ndarray:
    """Positions of one front made continuous across the periodic boundary (`lengths`: the box along
    the axis in each frame, 0 or NaN where it is not periodic); NaN frames are skipped over."""
    values = np.asarray(positions, dtype=np.float64).copy()
    boxes = np.asarray(lengths, dtype=np.float64)
    shift = 0.0
    previous = math.nan
    for k, value in enumerate(values):
        if math.isnan(value):
            continue
        box = boxes[k]
        if not math.isnan(previous) and box > 0:
            jump = value + shift - previous
            shift -= box * round(jump / box)
        values[k] = value + shift
        previous = values[k]
    return values


@dataclass(frozen=True)
class FrontReport:
    """The fronts of a run along one axis and the rates of its counts."""

    axis: str
    source: str
    times_ps: np.ndarray
    positions: np.ndarray     # (frames, 2) nm, unwrapped
    motion: tuple[LinearFit, LinearFit]  # d(front)/dt of fronts 1 and 2, nm/ns
    rates: dict[str, LinearFit] = field(default_factory=dict)  # counts per ns
    counts: dict[str, np.ndarray] = field(default_factory=dict)  # the counts of each rate, per frame

    def growth(self, front: int) -> tuple[float, float]:
        """The growth velocity of front 1 or 2 (nm/ns, positive into the liquid) and its standard error."""
        fit = self.motion[front - 1]
        sign = -1.0 if front == 1 else 1.0
        return sign * fit.slope_per_ns, fit.stderr_per_ns

    def combined(self) -> tuple[float, float]:
        """The mean growth velocity of both fronts (nm/ns) and its standard error; one front's alone
        where the other is unknown."""
        known = [self.growth(front) for front in (1, 2) if not math.isnan(self.motion[front - 1].slope_per_ns)]
        if not known:
            return math.nan, math.nan
        velocity = sum(v for v, _ in known) / len(known)
        error = math.sqrt(sum(e * e for _, e in known)) / len(known)
        return velocity, error

    def lines(self) -> list[str]:
        """The closing lines of a run."""
        names = {"hydrate": "CHILL+ hydrate-like waters", "ice": "CHILL+ ice-like waters",
                 "cages": "waters in cages"}
        lines = [f"fronts along {self.axis} ({names[self.source]}), {self._span()}:"]
        for front in (1, 2):
            fit = self.motion[front - 1]
            velocity, error = self.growth(front)
            growth = "" if math.isnan(velocity) else f"; growth {_value(velocity, error)} nm/ns"
            lines.append(f"  front {front}: moves {fit.text('nm/ns')}{growth}")
        velocity, error = self.combined()
        if not math.isnan(velocity):
            state = "growing" if velocity > 0 else "melting"
            lines.append(f"  front velocity {_value(velocity, error)} nm/ns ({state}; positive into the liquid)")
        for name, fit in self.rates.items():
            lines.append(f"  {name}: {fit.text('per ns')}")
        return lines

    def _span(self) -> str:
        if not len(self.times_ps):
            return "no frames"
        return f"{len(self.times_ps)} frames, {self.times_ps[0]:.6g}-{self.times_ps[-1]:.6g} ps"


def _value(value: float, error: float) -> str:
    return f"{value:+.3g}" if math.isnan(error) else f"{value:+.3g} ± {error:.3g}"


def _count(row: Mapping[str, Any], columns: Sequence[str]) -> float:
    if any(row.get(column) in (None, "") for column in columns):
        return math.nan
    return float(sum(float(row[column]) for column in columns))


def _cages(row: Mapping[str, Any]) -> float:
    if "cages_total" in row:
        return float(row["cages_total"])
    cages = row.get("cages")
    if isinstance(cages, Mapping):  # a row as the pipeline builds it, types nested
        return float(sum(entry["count"] if isinstance(entry, Mapping) else entry for entry in cages.values()))
    columns = cage_type_columns(row)
    return float(sum(float(row[column] or 0) for column in columns)) if columns else math.nan


def report_row(row: Mapping[str, Any], axis: str) -> dict[str, Any]:
    """What `front_report` reads of one table row: time, box, fronts and the counts (cages summed)."""
    kept = {key: row.get(key) for key in ("time_ps", f"box_{axis}_nm", *FRONT_COLUMNS)}
    kept.update({column: row[column] for columns in RATE_COLUMNS.values() for column in columns if column in row})
    kept["cages_total"] = _cages(row)
    return kept


def front_report(rows: Sequence[Mapping[str, Any]], *, axis: str = "z", source: str = "hydrate") -> FrontReport:
    """Fronts and rates of a run from its table rows (as `zel-analyze --table` writes them, read back
    with csv.DictReader or pandas' to_dict("records"), or the pipeline's rows): time_ps, box_<axis>_nm,
    front_1_nm and front_2_nm, and the count columns there are. Rows without a time are left out."""
    if axis not in ("x", "y", "z"):
        raise ValueError(f"axis must be x, y or z, got {axis!r}")
    if source not in SOURCES:
        raise ValueError(f"source must be one of {', '.join(SOURCES)}, got {source!r}")
    timed = [row for row in rows if _number(row.get("time_ps")) is not None]
    times = np.array([_number(row["time_ps"]) for row in timed], dtype=np.float64)
    boxes = np.array([_number(row.get(f"box_{axis}_nm")) or 0.0 for row in timed], dtype=np.float64)
    raw = np.array([[math.nan if (v := _number(row.get(column))) is None else v for column in FRONT_COLUMNS]
                    for row in timed], dtype=np.float64).reshape(-1, 2)
    # the solid lies from front 1 up to front 2: where it straddles the periodic boundary, front 1 is
    # drawn below 0 so that front 2 - front 1 is the thickness of the solid
    both = np.flatnonzero(np.isfinite(raw).all(axis=1) & (boxes > 0))
    if both.size and raw[both[0], 0] > raw[both[0], 1]:
        raw[:, 0] -= np.where(boxes > 0, boxes, 0.0)
    positions = np.stack([unwrap(raw[:, 0], boxes), unwrap(raw[:, 1], boxes)], axis=1)
    motion = (linear_fit(times, positions[:, 0]), linear_fit(times, positions[:, 1]))
    rates: dict[str, LinearFit] = {}
    counts = {"cages": [_cages(row) for row in timed]}
    for name, columns in RATE_COLUMNS.items():
        counts[name] = [_count(row, columns) for row in timed]
    kept: dict[str, np.ndarray] = {}
    # the ice-like waters of a hydrate run (or the hydrate-like ones of an ice run) are a few misplaced
    # waters, whose rate says nothing
    solid = "ice-like waters" if source == "ice" else "hydrate-like waters"
    for name in (solid, "cages", "largest MCG-1"):
        values = counts[name]
        if timed and not all(math.isnan(v) for v in values):
            rates[name] = linear_fit(times, values)
            kept[name] = np.asarray(values, dtype=np.float64)
    return FrontReport(axis, source, times, positions, motion, rates, kept)


def _number(value: Any) -> float | None:
    if value is None or value == "":
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None
