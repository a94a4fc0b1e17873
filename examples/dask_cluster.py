"""Map frames over a Dask cluster (dask.distributed).

On one machine a LocalCluster is started; on a real cluster pass the
scheduler's address:

    python examples/dask_cluster.py data/sI_2x2x2_methane.gro
    python examples/dask_cluster.py traj.gro --scheduler tcp://scheduler:8786
    python examples/dask_cluster.py traj.xtc --topology conf.gro --frames 0:1000:10

Each task analyses one frame; the frames travel to the workers as plain
dicts of NumPy arrays and lists, and the results come back in frame order.
"""

from __future__ import annotations

import argparse


def analyze_on_cluster(frames: list[dict], options: dict | None = None, *, scheduler: str | None = None,
                       workers: int = 2) -> list[dict]:
    from dask.distributed import Client, LocalCluster

    import _zel_cpp
    from zelcore.options import product_options

    # The package's defaults (the complete cage search), as zelcore.analyze sends them.
    options = product_options(options or {})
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


def load_frames(path: str, topology: str | None = None, frames: str | None = None) -> list[dict]:
    """The frames to send: every frame of a .gro file, or of a trajectory
    read with its topology through MDAnalysis; `frames` is START:STOP:STEP."""
    from zelcore.readers.trajectory import open_frames

    parts = ((frames or "").split(":") + ["", ""])[:3]
    selected = slice(*[int(part) if part else None for part in parts])
    return [item.frame for item in open_frames(path, topology).frames(selected)]


def main() -> None:
    import zelcore

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", help=".gro file, or a trajectory (.xtc, .dcd, ...) with --topology")
    parser.add_argument("--topology", help="structure of the system for a trajectory (.gro, .pdb, .tpr, ...)")
    parser.add_argument("--frames", metavar="START:STOP:STEP", help="frames of the trajectory to analyse")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a LocalCluster)")
    parser.add_argument("--copies", type=int, default=8, help="for a single frame: jittered copies")
    args = parser.parse_args()
    frames = load_frames(args.file, args.topology, args.frames)
    if len(frames) == 1:
        from parallel_frames import jittered_copies

        frames = list(jittered_copies(frames[0], args.copies))
    results = analyze_on_cluster(frames, scheduler=args.scheduler)
    same = results == [zelcore.analyze(frame) for frame in frames]
    print(f"{len(results)} frames analysed on the cluster; identical to the sequential run: {same}")


if __name__ == "__main__":
    main()
