"""A check of every frame of an .xtc or .trr file before MDAnalysis' native decoder reads it in
this process: damaged bytes inside a compressed XTC frame make xdrfile (C) divide by zero or read
out of bounds, which ends the process (SIGFPE, SIGSEGV) with no message and loses every output
made at the end of a run. A forked child decodes each frame first; when the decoder dies there,
the run gets `DamagedFrame` naming the file and the frame, after every frame before it.
"""

from __future__ import annotations

import contextlib
import faulthandler
import os
import signal
import struct
import sys
import warnings
from collections.abc import Iterator
from typing import Any


class DamagedFrame(ValueError):
    """A frame the native decoder cannot read without ending the process."""


# What the checking process reports: a frame decoded (its index, from 0), or the last frame decoded.
_LAST = -1
_INDEXED = -2  # the frame index (every frame's offset) is read
_REPORT = struct.Struct("<q")
# Formats decoded by MDAnalysis' XDR library (xdrfile in C): bytes damaged inside a compressed
# XTC frame make it divide by zero or read out of bounds (SIGFPE, SIGSEGV) instead of failing.
GUARDED = {".xtc": "XTCFile", ".trr": "TRRFile"}
# How a native decoder dies on damaged input; other ends of the child (SIGTERM, SIGKILL from a
# scheduler) say nothing about the file.
CRASHES = ("SIGSEGV", "SIGFPE", "SIGBUS", "SIGILL", "SIGABRT")


class DecodeGuard:
    """Every frame of an .xtc or .trr file decoded once by a forked child process before this
    process decodes it: a frame that kills the decoder kills the child, and this process gets
    `DamagedFrame` naming the file and the frame, with every frame before it read and analysed.

    The child decodes the file from its start (the first two frames, which MDAnalysis reads as it
    opens the file, then the last, which the end-of-file check reads, then the rest in order) and
    reports each frame through a pipe; it runs ahead on a core of its own, so this process
    rarely waits. It ends when the file does, or when this process closes the pipe.
    """

    def __init__(self, path: str, pid: int, fd: int):
        self.path = path
        self.pid = pid
        self.fd = fd
        self.decoded = -1        # frames 0 .. decoded are known good
        self.last_good = False   # the last frame is known good
        self.ended: str | None = None  # how the child ended, once it has
        self.indexed = False     # the child has read every frame's offset
        self.damaged_header: str | None = None  # how reading the damaged frame header ended the child
        self._pending = b""

    @classmethod
    def start(cls, path: str, offsets: Any = None) -> DecodeGuard | None:
        """A guard for `path` if its format needs one (and fork exists here), else None; with
        `offsets` the child takes them as the file's frames instead of reading its headers."""
        name = GUARDED.get(os.path.splitext(path)[1].lower())
        if name is None or not hasattr(os, "fork") or os.environ.get("ZEL_DECODE_CHECK") == "0":
            return None
        if _in_dask_worker():
            # A worker runs many threads, which a fork does not carry over (a lock one of them holds
            # stays held in the child); and a decoder that dies there ends only the worker, whose
            # block the scheduler then reports as failed, after the blocks before it.
            return None
        from MDAnalysis.lib.formats import libmdaxdr

        opener = getattr(libmdaxdr, name)
        read, write = os.pipe()
        with warnings.catch_warnings():
            # the child runs no Python threads' code, only the decoder
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:  # the child: decode and report, never return into the caller's code
            code = 1
            try:
                os.close(read)
                _decode_all(opener, path, write, offsets)
                code = 0
            finally:
                os._exit(code)
        os.close(write)
        guard = cls(path, pid, read)
        guard.indexed = offsets is not None
        return guard

    def settle(self) -> tuple[DecodeGuard, int | None]:
        """Wait for the child to index the frames. If indexing kills it (a damaged frame header:
        the decoder's own scan reads a wrong length and runs off), the headers are read here,
        MDAnalysis is given the offsets of the frames before the damaged one (in its offsets cache
        beside the file) and a new child checks those: (guard, first damaged frame), else (self, None)."""
        while not self.indexed and self.ended is None:
            self._receive()
        if self.indexed or self.ended not in CRASHES:
            return self, None
        offsets, natoms = xtc_offsets(self.path) if self.path.lower().endswith(".xtc") else ([], 0)
        if not offsets:
            raise DamagedFrame(f"{self.path}, frame 0: the frame is damaged: reading the frame headers ends the "
                               f"XTC/TRR decoder with {self.ended}")
        _store_offsets(self.path, offsets, natoms, self.ended or "")
        guard = DecodeGuard.start(self.path, offsets)
        assert guard is not None
        guard.damaged_header = self.ended
        return guard, len(offsets)

    def header_damaged(self, frame: int) -> None:
        raise DamagedFrame(f"{self.path}, frame {frame}: the frame is damaged: reading its header ends the XTC "
                           f"decoder with {self.damaged_header}; the frames before it are read")

    def watch(self, reader: Any) -> None:
        """Check every frame before `reader` (an MDAnalysis XDR reader) decodes it."""
        decode = reader._read_next_timestep

        def checked(ts: Any = None) -> Any:
            self.before(reader._frame + 1)  # the reader decodes the frame after its current one
            return decode(ts)

        reader._read_next_timestep = checked

    def before(self, frame: int) -> None:
        """Return once frame `frame` is known good; DamagedFrame if the decoder dies on a frame up to it."""
        while self.decoded < frame and self.ended is None:
            self._receive()
        if self.decoded < frame:
            self._damaged(self.decoded + 1)

    def before_last(self) -> None:
        while not self.last_good and self.ended is None:
            self._receive()
        if not self.last_good:
            # the first two frames are reported before the last one: the child died on the last
            self._damaged(None)

    def _receive(self) -> None:
        data = os.read(self.fd, 1 << 16)
        if not data:
            self.ended = self._wait()
            return
        data = self._pending + data
        whole = len(data) - len(data) % _REPORT.size
        self._pending = data[whole:]
        for (value,) in _REPORT.iter_unpack(data[:whole]):
            if value == _LAST:
                self.last_good = True
            elif value == _INDEXED:
                self.indexed = True
            else:
                self.decoded = max(self.decoded, value)

    def _wait(self) -> str:
        _, status = os.waitpid(self.pid, 0)
        self.pid = -1
        if os.WIFSIGNALED(status):
            return signal.Signals(os.WTERMSIG(status)).name
        return "" if os.WEXITSTATUS(status) == 0 else f"exit code {os.WEXITSTATUS(status)}"

    def _damaged(self, frame: int | None) -> None:
        """Raise for the frame the decoder died on; a child that ended otherwise (the file ends early,
        a signal from outside) leaves the reading to the reader itself."""
        if self.ended not in CRASHES:
            return
        where = "its last frame" if frame is None else f"frame {frame}"
        raise DamagedFrame(f"{self.path}, {where}: the frame is damaged: decoding it ends the XTC/TRR decoder "
                           f"with {self.ended}; the frames before it are read")

    def __del__(self) -> None:
        with contextlib.suppress(OSError):
            self.stop()

    def stop(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.pid > 0:
            os.kill(self.pid, signal.SIGKILL)
            self._wait()


def _in_dask_worker() -> bool:
    """Whether this process is a Dask worker (only when Dask is loaded: it is never imported here)."""
    worker = sys.modules.get("distributed")
    if worker is None:
        return False
    try:
        worker.get_worker()
    except ValueError:
        return False
    return True


def _decode_all(opener: Any, path: str, out: int, offsets: Any) -> None:
    """The child's work: decode every frame of `path`, reporting each to `out`."""
    faulthandler.disable()  # a decoder that dies should die quietly
    # ... and of its signal: a handler installed in this process (a sanitizer runtime's) would turn
    # the crash into an exit code
    for name in CRASHES:
        signal.signal(getattr(signal, name), signal.SIG_DFL)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C stops the parent, which then ends this process
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)

    def report(value: int) -> None:
        os.write(out, _REPORT.pack(value))

    with opener(path) as xdr:
        if offsets is not None:
            xdr.set_offsets(offsets)
        total = len(xdr.offsets)
        report(_INDEXED)
        order = [*range(min(2, total)), _LAST, *range(2, total)]
        for number in order:
            frame = total - 1 if number == _LAST else number
            if number == _LAST or number == 2:
                xdr.seek(frame)
            try:
                xdr.read()
            except (StopIteration, EOFError, OSError, RuntimeError):
                if number != _LAST:
                    return  # the reader reports a file that ends early or fails in its own words
            report(number)


XTC_MAGIC = 1995
# magic, atoms, step, time, box (9), atoms again: then, above 9 atoms, precision, minint (3), maxint (3),
# smallidx and the length of the compressed coordinates
_XTC_HEADER = struct.Struct(">iiif9fi")
_XTC_COMPRESSED = struct.Struct(">f7ii")


def xtc_offsets(path: str) -> tuple[list[int], int]:
    """The offsets of the frames of an .xtc file before the first one whose header is damaged, read
    here rather than by the decoder, and the atom count."""
    offsets: list[int] = []
    natoms = 0
    for at, atoms in _xtc_headers(path):
        natoms = natoms or atoms
        if atoms != natoms:
            break
        offsets.append(at)
    return offsets, natoms


def atom_count_change(path: str) -> tuple[int, int, int] | None:
    """(frame, its atom count, the atom count before it) at the first frame of an .xtc file that
    holds another number of atoms than the frames before it, else None. MDAnalysis' reader takes
    every frame's coordinates into an array of the first frame's size and says nothing."""
    natoms = 0
    for frame, (_, atoms) in enumerate(_xtc_headers(path)):
        natoms = natoms or atoms
        if atoms != natoms:
            return frame, atoms, natoms
    return None


def _xtc_headers(path: str) -> Iterator[tuple[int, int]]:
    """(offset, atom count) of every frame of an .xtc file up to the first damaged header."""
    size = os.path.getsize(path)
    with open(path, "rb") as handle:
        at = 0
        while at < size:
            head = handle.read(_XTC_HEADER.size + _XTC_COMPRESSED.size)
            if len(head) < _XTC_HEADER.size:
                return
            magic, atoms, *_, again = _XTC_HEADER.unpack_from(head)
            if magic != XTC_MAGIC or again != atoms or atoms <= 0:
                return
            if atoms <= 9:
                length = _XTC_HEADER.size + 12 * atoms
            else:
                if len(head) < _XTC_HEADER.size + _XTC_COMPRESSED.size:
                    return
                precision, *bounds, count = _XTC_COMPRESSED.unpack_from(head, _XTC_HEADER.size)
                low, high = bounds[:3], bounds[3:6]
                if not (precision > 0 and count >= 0 and all(a <= b for a, b in zip(low, high))):
                    return
                length = _XTC_HEADER.size + _XTC_COMPRESSED.size + (count + 3) // 4 * 4
            if at + length > size:
                return
            yield at, atoms
            at += length
            handle.seek(at)


def _store_offsets(path: str, offsets: list[int], natoms: int, how: str) -> None:
    """Offsets for MDAnalysis' cache beside the file, which it reads instead of the headers."""
    import numpy as np
    from MDAnalysis.coordinates.XDR import offsets_filename

    try:
        np.savez(offsets_filename(path), offsets=np.asarray(offsets, dtype=np.int64), size=os.path.getsize(path),
                 ctime=os.path.getctime(path), n_atoms=natoms)
    except OSError as error:
        raise DamagedFrame(f"{path}, frame {len(offsets)}: the frame is damaged: reading its header ends the XTC "
                           f"decoder with {how}, and the frames before it cannot be read without the index of them "
                           f"MDAnalysis keeps beside the file ({error.strerror})") from None
