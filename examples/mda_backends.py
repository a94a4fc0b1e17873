"""The zel analysis of a trajectory through MDAnalysis' parallel backends.

    python examples/mda_backends.py conf.gro traj.xtc --backend multiprocessing --workers 2 --table series.csv
    python examples/mda_backends.py conf.gro traj.xtc --backend dask --workers 4 --step 10

Runs `zelcore.mda.HydrateAnalysis` on the chosen backend, writes the time-series table
(the one zel-analyze --table writes for the same frames) and prints the cages per frame.
"""

from __future__ import annotations

import argparse
import time


def main() -> None:
    import MDAnalysis

    from zelcore.mda import HydrateAnalysis

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("topology", help="structure of the system (.gro, .pdb, .tpr, ...)")
    parser.add_argument("trajectory", help="trajectory (.xtc, .trr, .dcd, ...)")
    parser.add_argument("--backend", choices=HydrateAnalysis.get_supported_backends(), default="serial")
    parser.add_argument("--workers", type=int, default=1, help="processes for multiprocessing and dask")
    parser.add_argument("--step", type=int, default=None, help="analyse every STEP-th frame")
    parser.add_argument("--table", help="write the time series here (.csv, or .parquet)")
    args = parser.parse_args()
    universe = MDAnalysis.Universe(args.topology, args.trajectory)
    started = time.perf_counter()
    analysis = HydrateAnalysis(universe).run(step=args.step, backend=args.backend, n_workers=args.workers)
    seconds = time.perf_counter() - started
    for row in analysis.results.records:
        cages = " ".join(f"{name}:{entry['count']}" for name, entry in row["cages"].items()) or "-"
        print(f"frame {row['frame']}: cages {cages}, largest cluster {row['largest_cluster_cages']}")
    print(f"{len(analysis.results.records)} frames in {seconds:.2f} s on {args.backend} ({args.workers} workers)")
    if args.table:
        analysis.write_table(args.table)


if __name__ == "__main__":
    main()
