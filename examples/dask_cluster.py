"""Map frames over a Dask cluster (dask.distributed).

On one machine a LocalCluster is started; on a real cluster pass the
scheduler's address:

    python examples/dask_cluster.py data/sI_2x2x2_methane.gro
    python examples/dask_cluster.py traj.gro --scheduler tcp://scheduler:8786

Each task analyses one frame; the frames travel to the workers as plain
dicts of NumPy arrays and lists, and the results come back in frame order.
"""

from __future__ import annotations

import argparse


def analyze_on_cluster(frames: list[dict], options: dict | None = None, *, scheduler: str | None = None,
                       workers: int = 2) -> list[dict]:
    from dask.distributed import Client, LocalCluster

    import _zel_cpp

    options = options or {}
    if scheduler is None:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    else:
        cluster = None
        client = Client(scheduler)
    try:
        futures = client.map(_zel_cpp.analyze, frames, options=options, pure=False)
        return client.gather(futures)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def main() -> None:
    import zelcore

    from parallel_frames import jittered_copies

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a LocalCluster)")
    parser.add_argument("--copies", type=int, default=8)
    args = parser.parse_args()
    frames = list(zelcore.iter_gro(args.file))
    if len(frames) == 1:
        frames = list(jittered_copies(frames[0], args.copies))
    results = analyze_on_cluster(frames, scheduler=args.scheduler)
    same = results == [zelcore.analyze(frame) for frame in frames]
    print(f"{len(results)} frames analysed on the cluster; identical to the sequential run: {same}")


if __name__ == "__main__":
    main()
