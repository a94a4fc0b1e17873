"""Analysing many frames: `analyze` releases the interpreter lock, so a
thread pool over frames uses every core of one machine."""

from __future__ import annotations

from collections import deque
from concurrent.futures import ThreadPoolExecutor
from typing import Iterable, Iterator

import _zel_cpp


def analyze_frames(frames: Iterable[dict], options: dict | None = None, *, threads: int = 1) -> Iterator[dict]:
    """Results of `analyze` for every frame, in the order of the frames.

    At most 2 x `threads` frames are held at once, so a long trajectory is
    streamed rather than loaded whole.
    """
    options = {} if options is None else options
    if threads <= 1:
        for frame in frames:
            yield _zel_cpp.analyze(frame, options)
        return
    with ThreadPoolExecutor(max_workers=threads) as pool:
        pending: deque = deque()
        for frame in frames:
            pending.append(pool.submit(_zel_cpp.analyze, frame, options))
            if len(pending) >= 2 * threads:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
