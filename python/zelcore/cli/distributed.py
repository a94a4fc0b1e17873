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
import hashlib
import logging
import math
import os
import pickle
import sys
import threading
import time
import warnings
from collections import deque
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from ..options import InputWarning, cutoff_messages
from ..parallel import analyze_frames
from ..readers.mda import _time
from ..readers.trajectory import FrameSource, GroFrames, TrajectoryFrame, UniverseFrames, _reaches, open_frames
from .run import (
    FrameRecord,
    _positive_int,
    _progress,
    _Run,
    _signals_ignored,
    _slice_text,
    chosen_atoms,
    count,
)

if TYPE_CHECKING:
    from ..mda import FrameBuilder

# Options that cannot run on a cluster, and why.
REFUSED = {
    name: "frames picked by time are known only once every frame before them is read: pick them by number "
          "with --frames" for name in ("begin", "end", "dt")
}
# A block holds at most this many frames, and at most MAX_FULL_BLOCK_FRAMES with --json, whose records hold
# a full result each (several MB at 10^4 waters): a block's reply, and the blocks the client holds until
# the ones before them are done, stay moderate.
MAX_BLOCK_FRAMES = 32
MAX_FULL_BLOCK_FRAMES = 8
# Blocks per worker when the blocks are chosen: the workers finish within a block of each other, and a
# block costs little more than its frames (a worker keeps the file open and its molecules).
BLOCKS_PER_WORKER = 8


def add_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "Dask cluster", "analyse contiguous blocks of frames on Dask workers, which open the file themselves "
        "(it must be at the same path on every worker); the outputs are the local run's, written here in frame "
        "order. Not with " + ", ".join(sorted({_flag(name) for name in REFUSED})))
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler, e.g. tcp://host:8786")
    group.add_argument("--workers", type=_positive_int, metavar="N",
                       help="start a Dask LocalCluster of N worker processes on this machine")
    group.add_argument("--block-frames", type=_positive_int, metavar="N",
                       help=f"frames per task (default: the frames cut into {BLOCKS_PER_WORKER} blocks per "
                            f"worker of nearly equal sizes, at most {MAX_BLOCK_FRAMES} frames, with --json "
                            f"{MAX_FULL_BLOCK_FRAMES}; more blocks where needed, always as many per worker)")


def wanted(args: argparse.Namespace) -> bool:
    return args.scheduler is not None or args.workers is not None


def _flag(name: str) -> str:
    return "--" + name.replace("_", "-")


def check_arguments(args: argparse.Namespace) -> None:
    """Refuse what a cluster run cannot do as the local run does it, and a cluster's options without one."""
    if not wanted(args):
        if args.block_frames is not None:
            raise ValueError("--block-frames needs a cluster: --scheduler ADDRESS or --workers N")
        return
    if args.scheduler is not None and args.workers is not None:
        raise ValueError("--scheduler and --workers both choose the cluster: give one of them")
    given = [name for name in REFUSED if getattr(args, name, None) is not None]
    if given:
        reasons: dict[str, list[str]] = {}
        for name in given:
            reasons.setdefault(REFUSED[name], []).append(_flag(name))
        text = "; ".join(f"{', '.join(flags)}: {reason}" for reason, flags in reasons.items())
        raise ValueError(f"not on a Dask cluster ({'--scheduler' if args.scheduler else '--workers'}): {text}")


@dataclass(frozen=True)
class Block:
    """Frames of the file for one task: `frames` (a slice of frame numbers), the first of them at
    `first` among the selected frames."""

    first: int
    frames: slice
    run_start: int  # the run's first frame: where the local run finds the waters and guests


@dataclass
class BlockDone:
    """A worker's answer: the records of the block's frames, the warnings raised while it read and
    analysed them (category, message) and the error that stopped it, after the frames before it."""

    records: list[FrameRecord] = field(default_factory=list)
    warned: list[tuple[type[Warning], str]] = field(default_factory=list)
    cutoffs: list[str] = field(default_factory=list)
    error: BaseException | None = None


def analyse_block(block: Block, args: argparse.Namespace, options: dict[str, Any], selection: dict[str, Any],
                  threads: int) -> BlockDone:
    """Run on a worker: open the file, analyse the block's frames on `threads` threads, return their records."""
    done = BlockDone()
    renderer = _Run(args)  # makes records; opens no output
    renderer.extras.threads = threads
    seen: set[str] = set()
    pending: deque[TrajectoryFrame] = deque()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        def feed() -> Iterator[dict[str, Any]]:
            for item in _block_frames(_opened(args.file, args.topology, selection), block):
                for message in cutoff_messages(options, item.frame):
                    if message.split()[0] not in seen:
                        seen.add(message.split()[0])
                        done.cutoffs.append(message)
                pending.append(item)
                yield item.frame

        try:
            results = analyze_frames(feed(), {**options, "threads": 1}, threads=threads)
            for position, result in enumerate(results, start=block.first):
                done.records.append(renderer.frame_record(pending.popleft(), options, result, position=position))
        except (ValueError, OSError, RuntimeError, KeyError, TypeError, EOFError) as error:
            done.error = error
    done.warned = [(item.category, str(item.message)) for item in caught]
    return done


# The files a worker's threads have open, one set per thread (a reader is not shared between threads):
# the next block of the same file skips opening it (an MDAnalysis universe of 10^4 waters: 0.5 s).
_open_sources = threading.local()


def _opened(path: str, topology: str | None, selection: dict[str, Any]) -> FrameSource:
    """The file opened as the client opened it; kept for the next block while the file stays the same."""
    key = (path, topology, hashlib.sha256(pickle.dumps(selection)).hexdigest(),
           *((os.stat(name).st_mtime_ns, os.stat(name).st_size) for name in (path, topology) if name is not None))
    cached = getattr(_open_sources, "sources", None)
    if cached is None or key not in cached:
        cached = _open_sources.sources = {key: open_frames(path, topology, **selection)}  # one file at a time
    return cached[key]


def _block_frames(source: FrameSource, block: Block) -> Iterator[TrajectoryFrame]:
    """The block's frames as the local run reads them. A universe's waters and guests are found at the
    run's first frame, once per worker thread, as the local run finds them: a later frame that fails the
    checks is called damaged, as in the local run, wherever its block begins."""
    if not isinstance(source, UniverseFrames):
        yield from source.frames(block.frames)
        return
    trajectory = source.universe.trajectory
    complete = source.count()
    numbers = range(*block.frames.indices(complete))

    def items() -> Iterator[tuple[int, float | None, dict[str, Any]]]:
        yield from _molecules_at(source, block.run_start)
        builder = _builder(source, block.run_start)
        for number in numbers:
            yield number, _time(trajectory[number]), builder.frame(number)

    yield from source._read(items(), lambda done: numbers[min(done, len(numbers) - 1)])
    if source.truncation is not None and _reaches(block.frames, source.truncation["frame"] + 1, complete):
        warnings.warn(source.truncation["message"], InputWarning, stacklevel=2)


def _molecules_at(source: UniverseFrames, start: int) -> Iterator[tuple[int, float | None, dict[str, Any]]]:
    """Find the waters and guests at frame `start`, once per worker thread (a generator of no frames, for
    the source's reading, which names the file in its warnings and errors)."""
    builder = _builder(source, start)
    if builder.template is None:
        source.universe.trajectory[start]
        builder.start()
    yield from ()


def _builder(source: UniverseFrames, start: int) -> FrameBuilder:
    """The frame builder of `source` whose waters and guests come from frame `start`, kept on the thread."""
    from ..mda import FrameBuilder

    held = getattr(_open_sources, "builder", None)
    if held is None or held[0] is not source or held[1] != start:
        held = _open_sources.builder = (source, start, FrameBuilder(source.universe, source.selection))
    return held[2]


def blocks_of(numbers: range, selected: slice, size: int, count: int | None = None) -> list[Block]:
    """Contiguous blocks of `size` selected frames, or with `count`, that many blocks whose sizes differ
    by at most one frame; the last one runs to the selection's own end, so that a file that breaks off
    after the frames counted fails there as it does in the local run."""
    if count is None:
        bounds = list(range(0, len(numbers), size)) + [len(numbers)]
    else:
        bounds = [len(numbers) * k // count for k in range(count + 1)]
    blocks = []
    for first, last in zip(bounds, bounds[1:]):
        stop = selected.stop if last == len(numbers) else numbers[last - 1] + 1
        blocks.append(Block(first, slice(numbers[first], stop, numbers.step), numbers[0]))
    return blocks


def block_count(frames: int, workers: int, most: int) -> int:
    """Blocks for `frames` frames on `workers` workers: BLOCKS_PER_WORKER each, more where a block would
    exceed `most` frames, always a multiple of the workers, so that every worker gets the same number of
    frames to within a block's one frame and none is left alone with the last block."""
    per_worker = max(BLOCKS_PER_WORKER, math.ceil(frames / (most * workers)))
    return min(frames, per_worker * workers)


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
            bonds_note = None
            cutoffs_seen: set[str] = set()
            for done in _in_order(client, analyse_block, (args, options, selection, threads),
                                  blocks, ahead=2 * workers):
                for message in done.cutoffs:
                    if message.split()[0] not in cutoffs_seen:
                        cutoffs_seen.add(message.split()[0])
                        warnings.warn(message, InputWarning, stacklevel=1)
                for category, message in done.warned:
                    warnings.warn(message, category, stacklevel=1)
                for record in done.records:
                    self.take(record)
                    if self.written == 1:
                        bonds_note = record.bonds_note
                    if self._json is None or args.clusters:
                        progress.write(self.frame_text(record))
                    progress.update(1)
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
        self.closing(seconds, f"{count(workers, 'Dask worker')} x {count(threads, 'thread')}", bonds_note)
        self.end()
        return 0


def _in_order(client: Any, task: Any, arguments: tuple[Any, ...], blocks: list[Block], *,
              ahead: int) -> Iterator[BlockDone]:
    """`task(block, *arguments)` of each block, in block order, as soon as it and every block before it
    are done; at most `ahead` blocks are in flight (or waiting here to be written). Blocks not yet taken
    are cancelled when the caller stops early. A task the cluster could not run (its worker died, the
    scheduler went away) stops the run, naming its frames."""
    waiting = iter(blocks)
    futures: deque[tuple[Block, Any]] = deque()

    def submit() -> bool:
        for block in waiting:
            futures.append((block, client.submit(task, block, *arguments, pure=False)))
            return True
        return False

    try:
        while len(futures) < ahead and submit():
            pass
        while futures:
            block, future = futures.popleft()
            try:
                done = future.result()
            except Exception as error:  # the task's own errors come back in its answer
                raise RuntimeError(f"the Dask task of frames {_slice_text(block.frames)} failed: "
                                   f"{type(error).__name__}: {error}") from None
            submit()
            yield done
    finally:
        for _, future in futures:
            future.cancel()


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
    ready = [client.submit(_open_on_worker, args, selection, start, workers=[address], allow_other_workers=False,
                           pure=False) for address in addresses]
    for done in client.gather(ready):
        for category, message in done.warned:
            warnings.warn(message, category, stacklevel=1)
        if done.error is not None:
            raise done.error
    return max(1, len(addresses))


def _open_on_worker(args: argparse.Namespace, selection: dict[str, Any], start: int) -> BlockDone:
    """Run on a worker before the first block: the file opened and, for a universe, its waters and
    guests found at frame `start`."""
    done = BlockDone()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            source = _opened(args.file, args.topology, selection)
            if isinstance(source, UniverseFrames):
                for _ in source._read(_molecules_at(source, start), lambda read: start):
                    pass
        except (ValueError, OSError, RuntimeError, KeyError, TypeError, EOFError) as error:
            done.error = error
    done.warned = [(item.category, str(item.message)) for item in caught]
    return done
