"""Nucleation rates over an ensemble of runs from Python, as `zel-analyze kinetics` gives them.

    python examples/nucleation_kinetics.py tests/data/md/nucleation/*.csv --order largest_ice_cluster

Each table is the --table of one run (here 1000 mW waters quenched to 180 K,
analysed with --labels chillplus). Prints the first-passage curve's fit, the
induction times and the survival fit at each threshold, and their bootstrap
errors.
"""

from __future__ import annotations

import argparse

from zelcore.analyses import nucleation


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tables", nargs="+", help="the --table of every run")
    parser.add_argument("--order", default=nucleation.DEFAULT_ORDER, help="the order-parameter column")
    parser.add_argument("--threshold", type=float, nargs="*", default=(), help="sizes for induction and survival")
    args = parser.parse_args()

    runs = nucleation.read_runs(args.tables, args.order)
    result = nucleation.kinetics(runs, order=args.order, thresholds=args.threshold, samples=200, seed=1)
    fit = result.fit
    if fit is not None:
        print(f"tau_J {fit.tau_j_ps:.0f} ps, n* {fit.critical_size:.1f}, Zeldovich factor {fit.zeldovich:.3f}")
    for (method, quantity, n), estimate in result.estimates.items():
        at = "" if n is None else f" at n >= {n:g}"
        print(f"{method:>9} {quantity:<14}{at:<12} {estimate.value:10.4g} +- {estimate.error:.2g}")
    for induction in result.inductions:
        times = ", ".join(f"{t:.0f}" if hit else f">{t:.0f}" for t, hit in zip(induction.times_ps, induction.reached))
        print(f"induction times (ps) at n >= {induction.threshold:g}: {times}")


if __name__ == "__main__":
    main()
