"""zel-analyze on a Dask cluster: --scheduler ADDRESS for a running one, --workers N for a LocalCluster of N
worker processes on this machine.

The client reads no frame. It counts the selected frames, cuts them into
contiguous blocks and sends each block as a description (the paths, the
reader's choice of waters and guests, the frame numbers) to a worker, which
opens the file itself, analyses the block and sends back one `FrameRecord`
per frame: JSON lines, table row, viewer-file text, clusters, profile, and
for cage tracking the cell and the cages. The client writes the records
through the outputs of the local run, in frame order, as the blocks
complete (tracking, which needs the frames in order, runs there): the
outputs are checked and locked before the first frame, streamed, and
completed after a failing frame or a signal, exactly as without a cluster.

Frames picked by time (--begin, --end, --dt) are refused: which frames
they pick is known only once every frame before them is read.
"""

from __future__ import annotations

import argparse
import logging
import sys
import time
import warnings
from typing import Any

from ..options import product_options, warn_unknown_options
from ..pipeline_dask import (
    BLOCKS_PER_WORKER,
    MAX_BLOCK_FRAMES,
    MAX_FULL_BLOCK_FRAMES,
    Block,
    BlockDone,
    block_count,
    block_records,
    blocks_of,
    in_order,
    open_on_worker,
)
from ..readers.trajectory import GroFrames
from .session import (
    REFUSED,
    _positive_int,
    _progress,
    _Run,
    _signals_ignored,
    check_cluster_arguments,
    chosen_atoms,
    cluster_wanted,
    count,
    flag_of,
    record_plan,
)

__all__ = ["Block", "BlockDone", "analyse_block", "block_count", "blocks_of", "check_arguments", "wanted"]
_in_order = in_order
check_arguments = check_cluster_arguments


def add_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "Dask cluster", "analyse contiguous blocks of frames on Dask workers, which open the file themselves "
        "(it must be at the same path on every worker); the outputs are the local run's, written here in frame "
        "order. Not with " + ", ".join(sorted({flag_of(name) for name in REFUSED})))
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler, e.g. tcp://host:8786")
    group.add_argument("--workers", type=_positive_int, metavar="N",
                       help="start a Dask LocalCluster of N worker processes on this machine")
    group.add_argument("--block-frames", type=_positive_int, metavar="N",
                       help=f"frames per task (default: the frames cut into {BLOCKS_PER_WORKER} blocks per "
                            f"worker of nearly equal sizes, at most {MAX_BLOCK_FRAMES} frames, with --json "
                            f"{MAX_FULL_BLOCK_FRAMES}; more blocks where needed, always as many per worker)")


def wanted(args: argparse.Namespace) -> bool:
    return cluster_wanted(args)


def analyse_block(block: Block, args: argparse.Namespace, options: dict[str, Any], selection: dict[str, Any],
                  threads: int) -> BlockDone:
    """Run on a worker: open the file, analyse the block's frames on `threads` threads, return their records."""
    call_options = product_options({**options, "threads": 1})
    warn_unknown_options(call_options)
    plan = record_plan(args, options, 1 if threads > 1 else threads)
    return block_records(block, args.file, args.topology, selection, call_options, plan, threads)


class DistributedRun(_Run):
    """One command on a Dask cluster: the local run's outputs, fed with records made by the workers."""

    def execute(self) -> int:
        args = self.args
        options, _, source = self.prepare()
        selected = args.frames or slice(None)
        if isinstance(source, GroFrames) and ((selected.start or 0) < 0
                                              or (selected.stop is not None and selected.stop < 0)):
            raise ValueError("negative frame numbers need a trajectory reader: use MDAnalysis formats")
        numbers = range(*selected.indices(source.count()))
        if not numbers:
            raise ValueError(self._nothing_selected(source))
        if len(numbers) == 1 and args.frames is None:
            print("zel-analyze: one frame: analysed here, with its full summary, not on the cluster",
                  file=sys.stderr)
            return super().execute()
        threads = args.threads or int(options.get("threads") or 1)
        selection = chosen_atoms(args)
        client, cluster = _connect(args)
        try:
            workers = _ready_workers(client, args, selection, numbers[0])
            # as in the local run, the outputs are taken once the first frame is known to be readable
            self._open_outputs()
            progress = _progress(args, source, selected)
            self._progress = progress
            most = MAX_BLOCK_FRAMES if args.json is None else MAX_FULL_BLOCK_FRAMES
            if args.block_frames is not None:
                blocks = blocks_of(numbers, selected, args.block_frames)
            else:
                blocks = blocks_of(numbers, selected, 0, block_count(len(numbers), workers, most))
            started = time.perf_counter()

            def each(record: Any) -> None:
                self.took(record)
                if args.json is None or args.clusters:
                    progress.write(self.frame_text(record))
                progress.update(1)

            for done in in_order(client, analyse_block, (args, options, selection, threads), blocks,
                                 ahead=2 * workers):
                for category, message in done.warned:
                    warnings.warn(message, category, stacklevel=1)
                self.pipeline.run(done.records, each)
                if done.error is not None:
                    raise done.error
            seconds = time.perf_counter() - started
        except BaseException:
            # the outputs first: closing the cluster waits for workers inside a native call
            with _signals_ignored():
                self.finish()
            raise
        finally:
            with _signals_ignored():
                client.close()
                if cluster is not None:
                    cluster.close()
        self.finish()
        self.closing(seconds, f"{count(workers, 'Dask worker')} x {count(threads, 'thread')}")
        self.end()
        return 0


def _connect(args: argparse.Namespace) -> tuple[Any, Any]:
    """(client, the LocalCluster it started or None)."""
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        raise ValueError("--scheduler and --workers need Dask: pip install 'zel-cpp[dask]'") from None
    if args.scheduler is not None:
        try:
            return Client(args.scheduler, timeout="30s"), None
        except OSError as error:
            raise ValueError(f"--scheduler {args.scheduler}: cannot reach the scheduler: {error}") from None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None,
                           silence_logs=logging.ERROR)
    return Client(cluster), cluster


def _ready_workers(client: Any, args: argparse.Namespace, selection: dict[str, Any], start: int) -> int:
    """Wait for the workers (every worker of a LocalCluster started here, at least one of a running
    cluster) and have each open the file and find the waters and guests at the run's first frame before
    the clock starts, as its first block would; their warnings are said here, and a first frame that
    cannot be read stops the run as it stops the local one. Returns the number of workers."""
    client.wait_for_workers(args.workers or 1, timeout=120)
    addresses = list(client.scheduler_info(n_workers=-1).get("workers", {}))
    ready = [client.submit(open_on_worker, args.file, args.topology, selection, start, workers=[address],
                           allow_other_workers=False, pure=False) for address in addresses]
    for done in client.gather(ready):
        for category, message in done.warned:
            warnings.warn(message, category, stacklevel=1)
        if done.error is not None:
            raise done.error
    return max(1, len(addresses))


