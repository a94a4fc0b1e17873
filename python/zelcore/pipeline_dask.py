"""Dask blocks as a producer of the frame pipeline: a worker opens the file itself, reads a contiguous
block of frames as the local run reads them, analyses them on its threads and returns their records
(`zelcore.pipeline.FrameRecord.compact`, without frames and results), which the client takes in block
order (`in_order`)."""

from __future__ import annotations

import hashlib
import math
import os
import pickle
import threading
import warnings
from collections import deque
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from .options import InputWarning
from .pipeline import FrameRecord, RecordPlan, local_records
from .readers.mda import _time
from .readers.trajectory import FrameSource, TrajectoryFrame, UniverseFrames, _reaches, open_frames

if TYPE_CHECKING:
    from .mda import FrameBuilder

# A block holds at most this many frames, and at most MAX_FULL_BLOCK_FRAMES with full JSON records, whose
# records hold a full result each (several MB at 10^4 waters): a block's reply, and the blocks the client
# holds until the ones before them are done, stay moderate.
MAX_BLOCK_FRAMES = 32
MAX_FULL_BLOCK_FRAMES = 8
# Blocks per worker when the blocks are chosen: the workers finish within a block of each other, and a
# block costs little more than its frames (a worker keeps the file open and its molecules).
BLOCKS_PER_WORKER = 8
# The errors of reading and analysing a frame that end a block after its earlier frames.
FRAME_ERRORS = (ValueError, OSError, RuntimeError, KeyError, TypeError, EOFError)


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
    error: BaseException | None = None


def block_records(block: Block, path: str, topology: str | None, selection: dict[str, Any],
                  options: dict[str, Any], plan: RecordPlan, threads: int) -> BlockDone:
    """Run on a worker: open the file, analyse the block's frames on `threads` threads (`options` are the
    core's), return their records."""
    done = BlockDone()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            items = _block_frames(_opened(path, topology, selection), block)
            for record in local_records(items, options, plan, threads=threads, first=block.first, keep=False):
                done.records.append(record)
        except FRAME_ERRORS as error:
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
    from .mda import FrameBuilder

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


def in_order(client: Any, task: Any, arguments: tuple[Any, ...], blocks: list[Block], *,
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
                raise RuntimeError(f"the Dask task of frames {slice_text(block.frames)} failed: "
                                   f"{type(error).__name__}: {error}") from None
            submit()
            yield done
    finally:
        for _, future in futures:
            future.cancel()


def slice_text(selected: slice) -> str:
    start, stop, step = selected.start, selected.stop, selected.step
    if start is not None and stop == start + 1 and step is None:
        return str(start)
    text = f"{'' if start is None else start}:{'' if stop is None else stop}"
    return text + (f":{step}" if step is not None else "")


def open_on_worker(path: str, topology: str | None, selection: dict[str, Any], start: int) -> BlockDone:
    """Run on a worker before the first block: the file opened and, for a universe, its waters and
    guests found at frame `start`."""
    done = BlockDone()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            source = _opened(path, topology, selection)
            if isinstance(source, UniverseFrames):
                for _ in source._read(_molecules_at(source, start), lambda read: start):
                    pass
        except FRAME_ERRORS as error:
            done.error = error
    done.warned = [(item.category, str(item.message)) for item in caught]
    return done
