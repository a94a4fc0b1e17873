"""zel-analyze kinetics: nucleation rates over an ensemble of runs, from their --table files.

    zel-analyze kinetics RUN1.csv RUN2.csv ... [--order COLUMN] [--threshold N ...] [--volume-nm3 V]
                         [--frame-ps DT] [--fit-max N] [--bootstrap N] [--seed S] [--out KINETICS.csv]
                         [--figure KINETICS.png]
    python -m zelcore kinetics ...   (the same)

Prints the mean first-passage time fit (tau_J, n*, Zeldovich factor, J), the
induction times and the survival-probability fit at every threshold, with
bootstrap errors over the runs; `zelcore.analyses.nucleation` has the methods.
A trajectory file literally named "kinetics" is analysed as ./kinetics.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Sequence

import numpy as np

from ..analyses import nucleation
from ..analyses.nucleation import Estimate, Kinetics, Run

EXIT_ERROR = 1  # as the analysis command's


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zel-analyze kinetics",
        description="Nucleation kinetics over independent runs: induction times, the mean first-passage time "
                    "tau(n) fitted to (tau_J/2)[1 + erf(c (n - n*))] (Wedekind, Reguera and Reiss 2007), and the "
                    "survival probability P(t) = exp(-J V (t - t0)) (Yuhara et al. 2015), with bootstrap errors.")
    parser.add_argument("tables", nargs="+", metavar="RUN.csv",
                        help="the --table file (CSV or Parquet) of every run, times from each run's first frame")
    parser.add_argument("--order", default=nucleation.DEFAULT_ORDER, metavar="COLUMN",
                        help=f"the order parameter: any column of the tables (default {nucleation.DEFAULT_ORDER}, "
                             "the largest MCG-1 cluster of --mcg; largest_ice_cluster or largest_hydrate_cluster "
                             "with --labels chillplus)")
    parser.add_argument("--threshold", type=float, nargs="+", metavar="N",
                        help="sizes for the induction times and the survival fit (default: twice the critical size "
                             "of the first-passage fit)")
    parser.add_argument("--volume-nm3", type=_positive, metavar="V",
                        help="the volume for J (default: the mean box volume of the tables; without boxes no J)")
    parser.add_argument("--frame-ps", type=_positive, metavar="DT",
                        help="time between frames, for tables without times (time = frame x DT)")
    parser.add_argument("--fit-max", type=float, metavar="N",
                        help="fit tau(n) up to this size (default: the whole curve, to the largest size every run "
                             "reaches, or the largest threshold)")
    parser.add_argument("--bootstrap", type=_count, default=nucleation.DEFAULT_BOOTSTRAP, metavar="N",
                        help=f"bootstrap samples of the runs (default {nucleation.DEFAULT_BOOTSTRAP}; 0: no errors)")
    parser.add_argument("--seed", type=int, default=nucleation.DEFAULT_SEED, metavar="S",
                        help=f"seed of the bootstrap (default {nucleation.DEFAULT_SEED})")
    parser.add_argument("--out", metavar="KINETICS.csv",
                        help="write every estimate, tau(n), the first-passage times and P(t) as a table")
    parser.add_argument("--figure", metavar="KINETICS.png",
                        help="draw the order parameter of every run, tau(n) with its fit, and P(t) with its fits")
    return parser


def _positive(text: str) -> float:
    value = float(text)
    if not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {text}")
    return value


def _pm(estimate: Estimate | None, digits: int = 4) -> str:
    if estimate is None:
        return "-"
    text = f"{estimate.value:.{digits}g}"
    if not math.isnan(estimate.error):
        text += f" +- {estimate.error:.2g} [{estimate.low:.{digits}g}, {estimate.high:.{digits}g}]"
    return text


def report(result: Kinetics) -> list[str]:
    """The printed summary."""
    get = result.estimates.get
    volume = "unknown (no J)" if result.volume_nm3 is None else f"{result.volume_nm3:.4g} nm^3"
    errors = (f"errors: standard deviation [2.5, 97.5 percentiles] over {result.samples} bootstrap samples of the runs"
              if result.samples else "no bootstrap errors")
    lines = [f"kinetics of {result.order} over {len(result.runs)} runs; volume {volume}; times in ps; {errors}"]
    curve = result.curve
    left = f", {len(curve.left_out)} left out: {', '.join(curve.left_out)}" if curve.left_out else ""
    lines.append(f"mean first-passage time tau(n), n = {curve.sizes[0]:g} to {curve.sizes[-1]:g}, over "
                 f"{len(curve.runs)} runs reaching {curve.sizes[-1]:g}{left}")
    if result.fit is None:
        lines.append(f"  no fit: {result.fit_error}")
    else:
        lines.append(f"  fit to n <= {result.fit.fit_max:g} (rms {result.fit.rms_ps:.3g} ps): "
                     f"tau_J {_pm(get(('mfpt', 'tau_J_ps', None)))} ps, "
                     f"n* {_pm(get(('mfpt', 'critical_size', None)))}, Z {_pm(get(('mfpt', 'zeldovich', None)), 3)}")
        lines.append(f"  rate 1/tau_J {_pm(get(('mfpt', 'rate_per_ns', None)))} /ns"
                     + _j(get(("mfpt", "J_nm3_ns", None))))
        if result.fit.critical_size > result.fit.fit_max or result.fit.tau_j_ps > 1.5 * float(curve.tau_ps.max()):
            lines.append("  note: tau(n) has no plateau within the sizes fitted (n* or tau_J lies beyond them): "
                         "the runs do not get past the barrier, and the fit is an extrapolation")
    for induction, survival in zip(result.inductions, result.survivals):
        t = induction.threshold
        reached = int(induction.reached.sum())
        if reached:
            some = " (of those reaching it)" if reached < len(induction.runs) else ""
            lines.append(f"induction times at n >= {t:g}: {reached} of {len(induction.runs)} runs, mean "
                         f"{induction.mean_ps:.4g} ps{some}")
        else:
            lines.append(f"induction times at n >= {t:g}: no run reaches it in "
                         f"{induction.times_ps.sum() / nucleation.PS_PER_NS:.4g} ns of runs")
        upper = induction.upper_per_ns
        bound = f"; k <= {upper:.3g} /ns at 95 %" + (
            "" if result.volume_nm3 is None else f", J <= {upper / result.volume_nm3:.3g} nm^-3 ns^-1")
        lines.append(f"  rate k (Poisson, censored) {_pm(get(('induction', 'rate_per_ns', t)))} /ns"
                     + _j(get(("induction", "J_nm3_ns", t))) + bound)
        back = int(induction.fell_back.sum())
        if back:
            lines.append(f"  note: {back} of the {reached} runs fell back below n = {t / 2:g} after reaching it: for "
                         "them it was a fluctuation, not a nucleus past the barrier; these rates count fluctuations")
        if survival is None:
            lines.append("  survival P(t): no fit (fewer than two runs reach it)")
        else:
            lines.append(f"  survival P(t) = exp(-k (t - t0)): k {_pm(get(('survival', 'rate_per_ns', t)))} /ns, "
                         f"t0 {_pm(get(('survival', 'lag_ps', t)))} ps" + _j(get(("survival", "J_nm3_ns", t))))
    for what, count in result.failed_samples.items():
        lines.append(f"note: {what} could not be made in {count} of {result.samples} bootstrap samples "
                     "(too few runs past the size in them); its errors come from the others")
    return lines


def _j(estimate: Estimate | None) -> str:
    if estimate is None:
        return ""
    return (f", J {_pm(estimate)} nm^-3 ns^-1 ({estimate.value * nucleation.M3S_PER_NM3NS:.3g} m^-3 s^-1)")


def main(argv: list[str]) -> int:
    args = _parser().parse_args(argv)
    try:
        runs = nucleation.read_runs(args.tables, args.order, frame_ps=args.frame_ps)
        # tau(n) up to the largest threshold some run reaches (a threshold no run reaches still bounds the rate)
        reachable = [t for t in args.threshold or () if t <= max(run.order.max() for run in runs)]
        sizes = nucleation.default_sizes(runs, top=max(reachable)) if reachable else None
        result = nucleation.kinetics(runs, order=args.order, thresholds=args.threshold or (),
                                     volume_nm3=args.volume_nm3, fit_max=args.fit_max, sizes=sizes,
                                     samples=args.bootstrap, seed=args.seed)
        print("\n".join(report(result)))
        if args.out:
            nucleation.write_kinetics(result, args.out)
        if args.figure:
            draw(result, runs, args.figure)
    except (ValueError, OSError, KeyError) as error:
        print(f"zel-analyze kinetics: error: {error}", file=sys.stderr)
        return EXIT_ERROR
    return 0


def draw(result: Kinetics, runs: Sequence[Run], path: str) -> None:
    """Three panels: the order parameter of every run against time with the thresholds; tau(n) with its
    bootstrap band, the fit and n*; ln P(t) at every threshold with its fitted line."""
    from ..outputs.figures import DPI
    from ..outputs.plots import _pyplot

    plt = _pyplot()
    figure, (series, mfpt, survival) = plt.subplots(1, 3, figsize=(15, 4.5))
    for run in runs:
        series.plot((run.time_ps - run.time_ps[0]) / nucleation.PS_PER_NS, run.order, lw=0.8)
    for induction in result.inductions:
        series.axhline(induction.threshold, color="k", ls="--", lw=0.8)
    series.set(xlabel="t (ns)", ylabel=result.order, title=f"{len(runs)} runs")
    curve = result.curve
    mfpt.plot(curve.sizes, curve.tau_ps / nucleation.PS_PER_NS, "o", ms=3, color="C0", label="tau(n)")
    if not np.all(np.isnan(result.curve_errors)):
        mfpt.fill_between(curve.sizes, (curve.tau_ps - result.curve_errors) / nucleation.PS_PER_NS,
                          (curve.tau_ps + result.curve_errors) / nucleation.PS_PER_NS, color="C0", alpha=0.2, lw=0)
    if result.fit is not None:
        fit = result.fit
        fine = np.linspace(curve.sizes[0], curve.sizes[-1], 400)
        mfpt.plot(fine, nucleation.wedekind(fine, fit.tau_j_ps, fit.critical_size, fit.c) / nucleation.PS_PER_NS,
                  color="C3", label=f"fit: n* {fit.critical_size:.3g}, Z {fit.zeldovich:.2g}")
        mfpt.axvline(fit.critical_size, color="C3", ls=":", lw=0.8)
    mfpt.set(xlabel=f"n ({result.order})", ylabel="mean first-passage time (ns)", title="MFPT")
    mfpt.legend(fontsize=8)
    for index, fitted in enumerate(result.survivals):
        if fitted is None:
            continue
        colour = f"C{index % 10}"
        survival.step(np.concatenate([[0.0], fitted.t_ps]) / nucleation.PS_PER_NS,
                      np.concatenate([[1.0], fitted.survival]), where="post", color=colour,
                      label=f"n >= {fitted.threshold:g}")
        line = np.linspace(max(fitted.lag_ps, 0.0), fitted.t_ps[-1], 50)
        survival.plot(line / nucleation.PS_PER_NS, np.exp(-fitted.rate_per_ns * (line - fitted.lag_ps)
                                                          / nucleation.PS_PER_NS), color=colour, ls="--", lw=1)
    survival.set(xlabel="t (ns)", ylabel="P(t) not yet reached", yscale="log", title="survival")
    if any(fitted is not None for fitted in result.survivals):
        survival.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=DPI)
    plt.close(figure)
