"""Analysing many frames: `analyze` releases the interpreter lock, so a
thread pool over frames uses every core of one machine."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

from .analysis import checked_frames
from .options import product_options, warn_unknown_options
from .pipeline import in_order_on_threads
from .result import Result


def analyze_frames(frames: Iterable[dict[str, Any]], options: dict[str, Any] | None = None, *,
                   threads: int = 1) -> Iterator[Result]:
    """The `zelcore.Result` of `analyze` for every frame, in the order of the frames (the complete cage
    search unless the options name one, as in `analyze`); frames are dicts or array frames.

    At most 2 x `threads` frames are held at once, so a long trajectory is
    streamed rather than loaded whole. When reading a frame or analysing one
    fails, the results of every earlier frame are yielded first, in order,
    and then the error is raised: a trajectory that is still being written,
    or that breaks off, loses nothing that was already analysed.
    """
    options = {} if options is None else options
    warn_unknown_options(options)
    options = product_options(options)
    frames = checked_frames(frames)  # Angstrom and far hydrogens warned once per call, as in `analyze`
    from . import _native  # compiled: the package's pure-Python parts import without it

    # the Result is made on the worker thread too: it only wraps the native arrays
    yield from in_order_on_threads(lambda frame: Result(_native.analyze(frame, options)), frames, threads)
