"""Nucleation kinetics over an ensemble of independent runs of the same system.

Every run contributes one time series of an order parameter n(t), any column
of the `zel-analyze --table` series (CSV or Parquet): by default
"mcg1_largest", the largest cluster of mutually coordinated guests
(``--mcg``); "largest_ice_cluster" or "largest_hydrate_cluster" (``--labels
chillplus``) for ice or hydrate-like waters; a count such as
"chillplus_hexagonal_ice" works the same way. Times count from each run's
first frame.

First passage. The first-passage time of a run to size n is the first time
its order parameter reaches n, t_run(n) = min {t : n(t) >= n}. A run that
never reaches n is right-censored at its last time.

Induction times (`induction_times`). The first-passage times to a threshold
well beyond the critical size. Assuming a Poisson process of rate k per run,
the maximum-likelihood rate with right censoring is k = d / sum_i t_i, d the
number of runs that reached the threshold and t_i the first-passage or
censoring time of every run; J = k / V. Its one-sided 95 % upper limit,
chi2_0.95(2d + 2) / (2 sum_i t_i) (3.0 / sum_i t_i when no run reached it),
bounds the rate of an ensemble that has not frozen.

Mean first-passage time (`mfpt_curve`, `fit_mfpt`). tau(n) is the mean over
the runs of t_run(n), for every n up to the largest size all runs used reach.
For a barrier crossed by a rare event, Wedekind, Reguera and Reiss (J. Chem.
Phys. 126, 134103 (2007)) give

    tau(n) = (tau_J / 2) [1 + erf(c (n - n*))],

whose inflection is the critical size n* and whose plateau tau_J is the mean
nucleation time: J = 1 / (tau_J V), and the Zeldovich factor is
Z = c / sqrt(pi) (c^2 = |beta G''(n*)| / 2).

Survival probability (`survival_fit`). After Yuhara, Barnes, Molinero and
Koga (Faraday Discuss. 179, 219 (2015)): P(t), the fraction of runs that
have not yet reached a threshold by time t (Kaplan-Meier, right censoring at
each run's end), decays after a lag t0 as

    P(t) = exp(-J V (t - t0)),

which is fitted by least squares to ln P at the times runs reach the
threshold (P at each step taken halfway between its values before and after
it, the usual plotting position, so that the last run's step stays finite).
Several thresholds beyond n* should give the same J.

Errors (`bootstrap`): the runs are drawn with replacement, every estimate is
recomputed on each sample, and the standard deviation and the 2.5 and 97.5
percentiles over the samples are reported. A seeded generator
(numpy's default PCG64) makes them the same on every run.

Units: times in ps, rates per run k in 1/ns, J in nm^-3 ns^-1 (1 nm^-3 ns^-1
= 1e36 m^-3 s^-1); V in nm^3, by default the mean box volume over every
frame of every run (box columns of the table), or given.
"""

from __future__ import annotations

import csv
import math
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

import numpy as np
from scipy import optimize, special, stats  # type: ignore[import-untyped]

DEFAULT_ORDER = "mcg1_largest"
# Names the order parameters go by elsewhere (the mcg dictionary of `zelcore.analyses.mcg`).
ORDER_ALIASES = {"largest_mcg1": "mcg1_largest", "largest_mcg3": "mcg3_largest"}
PS_PER_NS = 1000.0
M3S_PER_NM3NS = 1e36  # 1 nm^-3 ns^-1 in m^-3 s^-1
DEFAULT_BOOTSTRAP = 200
DEFAULT_SEED = 2015


@dataclass(frozen=True)
class Run:
    """One run's order parameter against time (ps from its first frame)."""

    name: str
    time_ps: np.ndarray
    order: np.ndarray
    volume_nm3: float | None = None  # mean box volume over its frames, None where no frame has a box

    def __post_init__(self) -> None:
        if len(self.time_ps) != len(self.order) or len(self.order) == 0:
            raise ValueError(f"{self.name}: needs as many times as values, and at least one")
        if np.any(np.diff(self.time_ps) <= 0):
            raise ValueError(f"{self.name}: times must increase from frame to frame")
        if not np.all(np.isfinite(self.order)):
            raise ValueError(f"{self.name}: the order parameter has empty or non-finite values")

    @property
    def duration_ps(self) -> float:
        return float(self.time_ps[-1] - self.time_ps[0])

    def first_passage(self, n: float) -> float:
        """The time (ps from the first frame) the order parameter first reaches n, NaN if it never does."""
        reached = np.flatnonzero(self.order >= n)
        return float(self.time_ps[reached[0]] - self.time_ps[0]) if len(reached) else math.nan


def make_run(name: str, time_ps: Iterable[float], order: Iterable[float], volume_nm3: float | None = None) -> Run:
    return Run(name, np.asarray(list(time_ps), dtype=np.float64), np.asarray(list(order), dtype=np.float64),
               volume_nm3)


def _number(text: object) -> float:
    if text is None or (isinstance(text, str) and text.strip() == ""):
        return math.nan
    return float(text)  # type: ignore[arg-type]


def _columns_of(path: str | os.PathLike[str]) -> dict[str, list[float]]:
    if os.fspath(path).lower().endswith(".parquet"):
        import pandas

        table = pandas.read_parquet(path)
        return {str(name): [_number(None if value is None or value != value else value) for value in table[name]]
                for name in table.columns}
    with open(path, encoding="utf-8", newline="") as handle:
        reader = csv.reader(handle)
        header = next(reader, None)
        if header is None:
            raise ValueError(f"{os.fspath(path)}: empty table")
        columns: dict[str, list[float]] = {name: [] for name in header}
        for line, row in enumerate(reader, start=2):
            if len(row) != len(header):
                raise ValueError(f"{os.fspath(path)}: line {line} has {len(row)} cells, the header {len(header)}")
            for name, cell in zip(header, row):
                try:
                    columns[name].append(_number(cell))
                except ValueError:
                    columns[name].append(math.nan)  # a text column (none is used here)
    return columns


def _box_volumes(columns: dict[str, list[float]]) -> np.ndarray:
    """The volume of every frame's box from the table's box columns (NaN where unknown or open)."""
    if not all(f"box_{axis}_nm" in columns for axis in "xyz"):
        return np.array([])
    a, b, c = (np.asarray(columns[f"box_{axis}_nm"], dtype=np.float64) for axis in "xyz")
    cosines = []
    for angle in ("alpha", "beta", "gamma"):
        degrees = np.asarray(columns.get(f"box_{angle}_deg", [math.nan] * len(a)), dtype=np.float64)
        # orthorhombic frames leave the angle cells empty
        cosines.append(np.where(np.isnan(degrees), 0.0, np.cos(np.radians(degrees))))
    ca, cb, cg = cosines
    volume = a * b * c * np.sqrt(np.clip(1 - ca**2 - cb**2 - cg**2 + 2 * ca * cb * cg, 0.0, None))
    return np.where(np.isfinite(volume) & (volume > 0), volume, math.nan)


def read_run(path: str | os.PathLike[str], order: str = DEFAULT_ORDER, *, frame_ps: float | None = None) -> Run:
    """One run from its `zel-analyze --table` file (CSV, or Parquet by the name's ending).

    Times are the table's time_ps column; `frame_ps` gives them as frame x frame_ps instead, for tables
    whose frames carry no times (an error without it)."""
    columns = _columns_of(path)
    name = ORDER_ALIASES.get(order, order) if order not in columns else order
    if name not in columns:
        numeric = [key for key, values in columns.items() if values and not all(math.isnan(v) for v in values)]
        raise ValueError(f"{os.fspath(path)}: no column {order!r}; the table has {', '.join(numeric)}")
    if frame_ps is not None:
        if not frame_ps > 0:
            raise ValueError(f"the time between frames must be positive, got {frame_ps}")
        times = np.asarray(columns["frame"], dtype=np.float64) * frame_ps
    else:
        times = np.asarray(columns.get("time_ps", []), dtype=np.float64)
        if len(times) == 0 or np.any(np.isnan(times)):
            raise ValueError(f"{os.fspath(path)}: frames without times; give the time between frames "
                             "(--frame-ps in zel-analyze kinetics)")
    volumes = _box_volumes(columns)
    known = volumes[np.isfinite(volumes)] if len(volumes) else volumes
    return Run(os.path.basename(os.fspath(path)), times, np.asarray(columns[name], dtype=np.float64),
               float(known.mean()) if len(known) else None)


def read_runs(paths: Sequence[str | os.PathLike[str]], order: str = DEFAULT_ORDER, *,
              frame_ps: float | None = None) -> list[Run]:
    return [read_run(path, order, frame_ps=frame_ps) for path in paths]


def ensemble_volume(runs: Sequence[Run]) -> float | None:
    """The mean of the runs' box volumes (nm^3), None unless every run has one."""
    volumes = [run.volume_nm3 for run in runs]
    if not volumes or any(volume is None for volume in volumes):
        return None
    return float(np.mean(np.asarray(volumes, dtype=np.float64)))


def _per_volume(rate_per_ns: float, volume_nm3: float | None) -> float | None:
    return None if volume_nm3 is None else rate_per_ns / volume_nm3


# -- first passage


def first_passages(runs: Sequence[Run], levels: Sequence[float] | np.ndarray) -> np.ndarray:
    """(runs, levels): the time (ps from its first frame) each run first reaches each level, NaN where it never
    does; from the running maximum of each run, so every level costs one binary search."""
    levels = np.asarray(levels, dtype=np.float64)
    out = np.full((len(runs), len(levels)), math.nan)
    for i, run in enumerate(runs):
        peak = np.maximum.accumulate(run.order)
        reached = levels <= peak[-1]
        out[i, reached] = run.time_ps[np.searchsorted(peak, levels[reached], side="left")] - run.time_ps[0]
    return out


# -- induction times


@dataclass(frozen=True)
class Induction:
    """First-passage times of every run to `threshold`; `reached` False marks a run censored at its end."""

    threshold: float
    runs: tuple[str, ...]
    times_ps: np.ndarray
    reached: np.ndarray
    rate_per_ns: float                 # k = d / sum of the times (Poisson, right censoring)
    rate_nm3_ns: float | None = None   # J = k / V
    upper_per_ns: float = math.nan     # the one-sided 95 % upper limit of k
    # runs that fell back below half the threshold after reaching it: the threshold is not past the barrier
    # for them (a committed nucleus grows on), so their "induction" was a fluctuation
    fell_back: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=bool))

    @property
    def mean_ps(self) -> float:
        """Mean over the runs that reached the threshold (a lower bound of the true mean if any did not)."""
        return float(self.times_ps[self.reached].mean()) if self.reached.any() else math.nan


def _poisson_rate(firsts: np.ndarray, durations: np.ndarray) -> tuple[np.ndarray, np.ndarray, float]:
    reached = ~np.isnan(firsts)
    times = np.where(reached, firsts, durations)
    exposure = float(times.sum())
    return times, reached, (int(reached.sum()) / exposure * PS_PER_NS if exposure > 0 else math.nan)


def poisson_upper(events: int, exposure_ps: float, confidence: float = 0.95) -> float:
    """The one-sided upper confidence limit (1/ns) of a Poisson rate with `events` in `exposure_ps`."""
    if not exposure_ps > 0:
        return math.nan
    return float(stats.chi2.ppf(confidence, 2 * events + 2)) / (2 * exposure_ps) * PS_PER_NS


def induction_times(runs: Sequence[Run], threshold: float, volume_nm3: float | None = None) -> Induction:
    durations = np.array([run.duration_ps for run in runs])
    times, reached, rate = _poisson_rate(first_passages(runs, [threshold])[:, 0], durations)
    fell_back = np.array([bool(hit) and bool(np.any(run.order[np.argmax(run.order >= threshold):] < threshold / 2))
                          for run, hit in zip(runs, reached)], dtype=bool)
    return Induction(float(threshold), tuple(run.name for run in runs), times, reached, rate,
                     _per_volume(rate, volume_nm3), poisson_upper(int(reached.sum()), float(times.sum())), fell_back)


# -- mean first-passage time


@dataclass(frozen=True)
class MFPTCurve:
    """tau(n): the mean first-passage time (ps) to every size n, over the runs in `runs`."""

    sizes: np.ndarray
    tau_ps: np.ndarray
    runs: tuple[str, ...]        # the runs averaged: those reaching the largest size
    left_out: tuple[str, ...]    # runs that never reach the largest size


def default_sizes(runs: Sequence[Run], top: float | None = None) -> np.ndarray:
    """Whole sizes from 1 (or a 100-point grid for an order parameter with fractional values) up to `top`,
    by default the largest value every run reaches."""
    top = float(min(run.order.max() for run in runs)) if top is None else float(top)
    if top > max(run.order.max() for run in runs):
        raise ValueError(f"no run reaches {top:g}")
    values = np.concatenate([run.order for run in runs])
    if np.all(values == np.round(values)):
        return np.arange(1.0, math.floor(top) + 1.0)
    low = float(min(run.order[0] for run in runs))
    return np.linspace(low, top, 100)


def _mean_passage(passages: np.ndarray) -> np.ndarray:
    """tau over the rows (runs) that reach the last level."""
    return passages[~np.isnan(passages[:, -1])].mean(axis=0)


def mfpt_curve(runs: Sequence[Run], sizes: Sequence[float] | np.ndarray | None = None) -> MFPTCurve:
    """The mean first-passage time to each size in `sizes` (ascending; default `default_sizes`) over the runs
    that reach the largest of them; the others are named in `left_out` (leaving them out biases tau low: a run
    the threshold is out of reach for belongs to no mean)."""
    grid = default_sizes(runs) if sizes is None else np.asarray(sizes, dtype=np.float64)
    if len(grid) == 0:
        raise ValueError("no sizes for the first-passage curve")
    if np.any(np.diff(grid) <= 0):
        raise ValueError("the sizes of the first-passage curve must ascend")
    passages = first_passages(runs, grid)
    used = ~np.isnan(passages[:, -1])
    if not used.any():
        raise ValueError(f"no run reaches {grid[-1]:g}")
    return MFPTCurve(grid, _mean_passage(passages), tuple(run.name for run, u in zip(runs, used) if u),
                     tuple(run.name for run, u in zip(runs, used) if not u))


def wedekind(n: np.ndarray, tau_j: float, critical: float, c: float) -> np.ndarray:
    """tau(n) = (tau_J / 2) [1 + erf(c (n - n*))]."""
    return 0.5 * tau_j * (1.0 + special.erf(c * (np.asarray(n, dtype=np.float64) - critical)))


@dataclass(frozen=True)
class MFPTFit:
    """The fit of `wedekind` to tau(n) for n <= fit_max."""

    tau_j_ps: float
    critical_size: float
    c: float
    fit_max: float
    rms_ps: float                      # root-mean-square residual of the fit
    rate_nm3_ns: float | None = None   # J = 1 / (tau_J V)

    @property
    def zeldovich(self) -> float:
        return self.c / math.sqrt(math.pi)

    @property
    def rate_per_ns(self) -> float:
        return PS_PER_NS / self.tau_j_ps


def fit_mfpt(curve: MFPTCurve, *, fit_max: float | None = None, volume_nm3: float | None = None) -> MFPTFit:
    """Least-squares fit of tau(n) = (tau_J/2)[1 + erf(c (n - n*))] to the curve up to `fit_max` (default: all
    of it). Starts from the plateau, the half-way size and the width between 16 % and 84 % of the plateau."""
    keep = curve.sizes <= (curve.sizes.max() if fit_max is None else fit_max)
    sizes, tau = curve.sizes[keep], curve.tau_ps[keep]
    if len(sizes) < 4 or not tau.max() > 0:
        raise ValueError("the first-passage curve is too short to fit (fewer than 4 sizes, or all at time 0)")
    plateau = float(tau.max())
    at = [float(sizes[np.argmax(tau >= fraction * plateau)]) for fraction in (0.16, 0.5, 0.84)]
    span = max(at[2] - at[0], float(np.min(np.diff(sizes))) if len(sizes) > 1 else 1.0)
    start = (plateau, at[1], 1.4 / span)
    scale = np.array([plateau, max(abs(at[1]), span), 1.0 / span])

    def residuals(p: np.ndarray) -> np.ndarray:
        tau_j, critical, c = p * scale
        return (wedekind(sizes, tau_j, critical, c) - tau) / plateau

    solution = optimize.least_squares(residuals, np.asarray(start) / scale, bounds=([0.0, -np.inf, 0.0], np.inf),
                                      method="trf", x_scale=1.0)
    if not solution.success:
        raise ValueError(f"the fit of the first-passage curve failed: {solution.message}")
    tau_j, critical, c = (float(v) for v in solution.x * scale)
    if not (tau_j > 0 and c > 0):
        raise ValueError("the fit of the first-passage curve gave no barrier (tau_J or c is 0)")
    rms = float(np.sqrt(np.mean((wedekind(sizes, tau_j, critical, c) - tau) ** 2)))
    return MFPTFit(tau_j, critical, c, float(sizes.max()), rms, _per_volume(PS_PER_NS / tau_j, volume_nm3))


# -- survival probability


@dataclass(frozen=True)
class SurvivalFit:
    """P(t) of not having reached `threshold`, and its fit exp(-k (t - t0))."""

    threshold: float
    t_ps: np.ndarray          # the times runs reach the threshold, ascending (distinct)
    survival: np.ndarray      # P just after each of them (Kaplan-Meier)
    rate_per_ns: float        # k = J V
    lag_ps: float             # t0
    rate_nm3_ns: float | None = None


def _survival_steps(times: np.ndarray, reached: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    events, ended = np.unique(times[reached], return_counts=True)
    at_risk = len(times) - np.searchsorted(np.sort(times), events, side="left")  # still waiting at t
    after = np.cumprod(1.0 - ended / at_risk)
    return events, after, np.concatenate([[1.0], after[:-1]])


def survival_curve(runs: Sequence[Run], threshold: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Kaplan-Meier P(t) of not having reached `threshold`: the distinct event times, P just after each,
    and P just before each. A run ending without reaching it is censored at its end."""
    induction = induction_times(runs, threshold)
    return _survival_steps(induction.times_ps, induction.reached)


def _survival_rate(times: np.ndarray, reached: np.ndarray, threshold: float) -> tuple[float, float]:
    events, after, before = _survival_steps(times, reached)
    if len(events) < 2:
        raise ValueError(f"fewer than two runs reach {threshold:g} at distinct times: no survival fit")
    slope, intercept = np.polyfit(events, np.log(0.5 * (after + before)), 1)
    if not slope < 0:
        raise ValueError(f"P(t) of reaching {threshold:g} does not decay")
    return float(-slope) * PS_PER_NS, float(intercept / -slope)


def survival_fit(runs: Sequence[Run], threshold: float, volume_nm3: float | None = None) -> SurvivalFit:
    """Fit ln P(t) = -k (t - t0) by least squares at the event times (P halfway through each step)."""
    induction = induction_times(runs, threshold)
    rate, lag = _survival_rate(induction.times_ps, induction.reached, threshold)
    events, after, _ = _survival_steps(induction.times_ps, induction.reached)
    return SurvivalFit(float(threshold), events, after, rate, lag, _per_volume(rate, volume_nm3))


# -- everything at once, with bootstrap errors


@dataclass(frozen=True)
class Estimate:
    """A value with its bootstrap spread (NaN without a bootstrap)."""

    value: float
    error: float = math.nan   # standard deviation over the samples
    low: float = math.nan     # 2.5 percentile
    high: float = math.nan    # 97.5 percentile


Key = tuple[str, str, float | None]  # (method, quantity, threshold or None)


@dataclass(frozen=True)
class Kinetics:
    """Every estimate of `kinetics`: `estimates` maps (method, quantity, threshold or None) to an Estimate."""

    order: str
    runs: tuple[str, ...]
    volume_nm3: float | None
    curve: MFPTCurve
    fit: MFPTFit | None
    fit_error: str | None
    inductions: tuple[Induction, ...]
    survivals: tuple[SurvivalFit | None, ...]
    estimates: dict[Key, Estimate]
    curve_errors: np.ndarray            # bootstrap standard deviation of tau at each size (NaN without)
    samples: int = 0
    failed_samples: dict[str, int] = field(default_factory=dict)  # per method (and threshold): samples without


@dataclass(frozen=True)
class _Passages:
    """What every estimate needs of a set of runs: first passages to the curve's sizes and to the thresholds,
    and the runs' lengths; a bootstrap sample picks rows."""

    sizes: np.ndarray
    curve: np.ndarray        # (runs, sizes)
    thresholds: tuple[float, ...]
    crossing: np.ndarray     # (runs, thresholds)
    durations: np.ndarray    # (runs,)

    def rows(self, picked: np.ndarray) -> _Passages:
        return _Passages(self.sizes, self.curve[picked], self.thresholds, self.crossing[picked],
                         self.durations[picked])


def _point_estimates(p: _Passages, volume: float | None, fit_max: float | None) -> dict[Key, float]:
    values: dict[Key, float] = {}
    used = p.curve[~np.isnan(p.curve[:, -1])]
    if len(used):
        try:
            fit = fit_mfpt(MFPTCurve(p.sizes, used.mean(axis=0), (), ()), fit_max=fit_max, volume_nm3=volume)
        except ValueError:
            pass
        else:
            values.update({("mfpt", "tau_J_ps", None): fit.tau_j_ps, ("mfpt", "critical_size", None): fit.critical_size,
                           ("mfpt", "zeldovich", None): fit.zeldovich, ("mfpt", "rate_per_ns", None): fit.rate_per_ns})
            if fit.rate_nm3_ns is not None:
                values[("mfpt", "J_nm3_ns", None)] = fit.rate_nm3_ns
    for j, threshold in enumerate(p.thresholds):
        times, reached, rate = _poisson_rate(p.crossing[:, j], p.durations)
        values[("induction", "rate_per_ns", threshold)] = rate
        if volume is not None:
            values[("induction", "J_nm3_ns", threshold)] = rate / volume
        try:
            k, lag = _survival_rate(times, reached, threshold)
        except ValueError:
            continue
        values[("survival", "rate_per_ns", threshold)] = k
        values[("survival", "lag_ps", threshold)] = lag
        if volume is not None:
            values[("survival", "J_nm3_ns", threshold)] = k / volume
    return values


def kinetics(runs: Sequence[Run], *, order: str = DEFAULT_ORDER, thresholds: Sequence[float] = (),
             volume_nm3: float | None = None, fit_max: float | None = None,
             sizes: Sequence[float] | np.ndarray | None = None, samples: int = DEFAULT_BOOTSTRAP,
             seed: int = DEFAULT_SEED) -> Kinetics:
    """The MFPT curve and its fit, and for every threshold the induction times and the survival fit, with
    bootstrap errors from `samples` resamplings of the runs with replacement (0: none; seeded, so the same
    errors come out every time).

    `volume_nm3` defaults to the runs' mean box volume (J is left out where unknown). `thresholds` default
    to one: twice the critical size of the MFPT fit, rounded up (and no more than the top of the curve), as
    the plateau of tau(n) lies beyond n*."""
    if not runs:
        raise ValueError("no runs")
    volume = ensemble_volume(runs) if volume_nm3 is None else float(volume_nm3)
    curve = mfpt_curve(runs, sizes)
    fit: MFPTFit | None = None
    fit_error: str | None = None
    try:
        fit = fit_mfpt(curve, fit_max=fit_max, volume_nm3=volume)
    except ValueError as error:
        fit_error = str(error)
    if not thresholds:
        if fit is None:
            raise ValueError(f"no threshold given, and none follows from the first-passage curve: {fit_error}")
        thresholds = (float(min(math.ceil(2 * fit.critical_size), curve.sizes.max())),)
    chosen = tuple(float(t) for t in thresholds)
    inductions = tuple(induction_times(runs, t, volume) for t in chosen)
    survivals: list[SurvivalFit | None] = []
    for t in chosen:
        try:
            survivals.append(survival_fit(runs, t, volume))
        except ValueError:
            survivals.append(None)
    passages = _Passages(curve.sizes, first_passages(runs, curve.sizes), chosen, first_passages(runs, chosen),
                         np.array([run.duration_ps for run in runs]))
    points = _point_estimates(passages, volume, fit_max)
    estimates = {key: Estimate(value) for key, value in points.items()}
    curve_errors = np.full(len(curve.sizes), math.nan)
    failed: dict[str, int] = {}
    if samples > 0:
        rng = np.random.default_rng(seed)
        drawn: dict[Key, list[float]] = {}
        taus = []
        for _ in range(samples):
            sample = passages.rows(rng.integers(0, len(runs), size=len(runs)))
            for key, value in _point_estimates(sample, volume, fit_max).items():
                drawn.setdefault(key, []).append(value)
            used = sample.curve[~np.isnan(sample.curve[:, -1])]
            if len(used):
                taus.append(used.mean(axis=0))
        for key, value in points.items():
            spread = np.asarray(drawn.get(key, []), dtype=np.float64)
            if len(spread) < samples:
                what = f"the {key[0]} fit" + ("" if key[2] is None else f" at {key[2]:g}")
                failed[what] = max(failed.get(what, 0), samples - len(spread))
            if len(spread) > 1:
                estimates[key] = Estimate(value, float(spread.std(ddof=1)), float(np.percentile(spread, 2.5)),
                                          float(np.percentile(spread, 97.5)))
        if len(taus) > 1:
            curve_errors = np.asarray(taus).std(axis=0, ddof=1)
    return Kinetics(ORDER_ALIASES.get(order, order), tuple(run.name for run in runs), volume, curve, fit, fit_error,
                    inductions, tuple(survivals), estimates, curve_errors, samples, failed)


# -- the results as a table

KINETICS_COLUMNS = ("method", "quantity", "n", "run", "t_ps", "value", "error", "low", "high", "unit")
UNITS = {"tau_J_ps": "ps", "critical_size": "", "zeldovich": "", "rate_per_ns": "1/ns", "J_nm3_ns": "nm^-3 ns^-1",
         "lag_ps": "ps", "tau_ps": "ps", "time_ps": "ps", "censored_ps": "ps", "survival": ""}


def _cell(value: float | None) -> str:
    return "" if value is None or (isinstance(value, float) and math.isnan(value)) else repr(float(value))


def kinetics_rows(result: Kinetics) -> list[tuple[str, ...]]:
    """Every estimate (method, quantity, n, run, t_ps, value, error, low, high, unit), then tau(n), the
    first-passage time of every run to every threshold (censored_ps for a run that never reached it) and P(t)
    just after each time a run reached it."""
    rows: list[tuple[str, ...]] = []
    for (method, quantity, n), estimate in result.estimates.items():
        rows.append((method, quantity, "" if n is None else f"{n:g}", "", "", _cell(estimate.value),
                     _cell(estimate.error), _cell(estimate.low), _cell(estimate.high), UNITS[quantity]))
    curve = result.curve
    for n, tau, error in zip(curve.sizes, curve.tau_ps, result.curve_errors):
        rows.append(("mfpt", "tau_ps", f"{n:g}", "", "", _cell(tau), _cell(error), "", "", "ps"))
    for induction in result.inductions:
        for run, time, reached in zip(induction.runs, induction.times_ps, induction.reached):
            rows.append(("induction", "time_ps" if reached else "censored_ps", f"{induction.threshold:g}", run, "",
                         _cell(time), "", "", "", "ps"))
    for survival in result.survivals:
        if survival is not None:
            for t, p in zip(survival.t_ps, survival.survival):
                rows.append(("survival", "survival", f"{survival.threshold:g}", "", _cell(t), _cell(p), "", "", "",
                             ""))
    return rows


def write_kinetics(result: Kinetics, path: str | os.PathLike[str]) -> None:
    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(KINETICS_COLUMNS)
        writer.writerows(kinetics_rows(result))
