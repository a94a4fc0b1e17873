"""Output files of a run that must survive it: checked before the first frame,
locked against a second writer, and written so that what is on disk is whole.

- `probe_output` proves a path writable before any work is done, by creating
  and removing a probe file in its folder (a read-only folder or file system,
  a missing folder, a folder in place of a file are refused at once).
- `LockedFile` holds an exclusive POSIX record lock (fcntl) on a file for the
  whole run. The file is truncated only after the lock is taken, so a second
  run aimed at the same file is refused without having touched it, and is
  told which process holds it.
- `LockedFile.text()` is a stream of whole records: what is written between
  two flushes reaches the file at once, and a write that fails (a full disk,
  a file size limit) is cut back to the last whole record and raises
  `OutputError` naming the file.
- `replace_atomically` and `replacing` write a whole file beside its target,
  flush it to the disk and rename it over the target: a run killed or failing
  while writing leaves the old file or the new one, never half of one, and
  no temporary file.
- `lock_all` takes the locks of a run's outputs in turn; when one is refused
  it releases the others and removes the files it created, so a refused run
  leaves every file as it was.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import io
import os
import re
import struct
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import IO, cast

# struct flock on Linux: l_type, l_whence (short), l_start, l_len (off_t), l_pid (pid_t)
_FLOCK = "hhqqi"


class OutputError(ValueError):
    """An output file that cannot be written, or is being written by another process."""


def write_error(path: str | os.PathLike[str], error: OSError) -> OutputError:
    """"cannot write PATH: No space left on device": the file and the reason, nothing else."""
    return OutputError(f"cannot write {os.fspath(path)}: {error.strerror or error}")


def probe_output(option: str, path: str | os.PathLike[str], *, folder_output: bool = False) -> None:
    """Refuse `path` unless a file can be created in its folder (or in it, for `folder_output`)."""
    target = Path(path)
    if folder_output:
        if target.exists() and not target.is_dir():
            raise OutputError(f"{option} {path} is a file, not a folder")
        folder = target if target.exists() else target.parent
    else:
        if target.is_dir():
            raise OutputError(f"{option} {path} is a folder")
        folder = target.parent
    if not folder.is_dir():
        raise OutputError(f"{option} {path}: folder {folder} does not exist")
    if not folder_output and target.exists() and not os.access(target, os.W_OK):
        raise OutputError(f"{option} {path}: the file is not writable")
    try:
        handle, probe = tempfile.mkstemp(prefix=".zel-probe-", dir=folder)
    except OSError as error:
        raise OutputError(f"{option} {path}: cannot write in folder {folder}: {error.strerror}") from None
    os.close(handle)
    with contextlib.suppress(OSError):
        os.unlink(probe)


def holder_pid(fd: int) -> int | None:
    """The pid of the process holding a conflicting lock on `fd`, if any."""
    query = struct.pack(_FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
    try:
        answer = fcntl.fcntl(fd, fcntl.F_GETLK, query)
    except OSError:
        return None
    kind, _, _, _, pid = struct.unpack(_FLOCK, answer)
    return None if kind == fcntl.F_UNLCK else pid


class LockedFile:
    """A file of this run, exclusively locked from opening to `close()`.

    `truncate=True` empties it once the lock is held (a stream written from
    the start); `remove_on_close=True` deletes it at `close()` (a lock file
    beside an output written only at the end of the run).
    """

    def __init__(self, option: str, path: str | os.PathLike[str], *, truncate: bool = True,
                 remove_on_close: bool = False, name: str | None = None):
        self.option = option
        self.path = os.fspath(path)
        shown = self.path if name is None else name  # the output a lock file stands for
        self.remove_on_close = remove_on_close
        self.created = False  # whether this run made the file (removed again if the run is refused)
        try:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                self.created = True
            except FileExistsError:
                fd = os.open(self.path, os.O_RDWR | os.O_CLOEXEC)
        except OSError as error:
            raise OutputError(f"{option} {self.path}: {error.strerror}") from None
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            pid = holder_pid(fd)
            os.close(fd)
            if self.created:
                with contextlib.suppress(OSError):
                    os.unlink(self.path)
            if error.errno not in (errno.EACCES, errno.EAGAIN):
                raise OutputError(f"{option} {self.path}: cannot lock the file: {error.strerror}") from None
            who = f"process {pid}" if pid else "another process"
            raise OutputError(f"{option} {shown} is being written by {who}; "
                              "wait for that run to end or choose another file") from None
        if truncate:
            os.ftruncate(fd, 0)
        if remove_on_close:
            os.write(fd, f"{os.getpid()}\n".encode())
        self.fd = fd
        self._text: RecordStream | None = None

    def text(self) -> IO[str]:
        """The file as a text stream of whole records (UTF-8, "\\n" line ends), written at its end
        on every flush."""
        if self._text is None:
            self._text = RecordStream(self)
        return cast(IO[str], self._text)

    @property
    def length(self) -> int:
        """Bytes of whole records in the file (what was written before the last flush)."""
        if self._text is not None:
            return self._text.committed
        return os.fstat(self.fd).st_size

    def empty(self) -> None:
        """Truncate the file (once every output of the run is locked, so that a run refused on
        one file has emptied none)."""
        self.truncate(0)

    def truncate(self, length: int) -> None:
        """Cut the file back to `length` bytes (a record boundary) and write on from there;
        unflushed text is dropped."""
        if self._text is not None:
            self._text.discard()
        os.ftruncate(self.fd, length)
        if self._text is not None:
            self._text.committed = length

    def abandon(self) -> None:
        """Release the file of a run that was refused: removed if this run created it."""
        if self.created and not self.remove_on_close:
            with contextlib.suppress(OSError):
                if os.fstat(self.fd).st_size == 0:
                    os.unlink(self.path)
        self.close()

    def read(self) -> str:
        """The file's content, read through the locked descriptor (opening and closing the path
        anew would drop this process's lock on it)."""
        if self._text is not None:
            self._text.flush()
        size = os.fstat(self.fd).st_size
        data = b""
        while len(data) < size:
            chunk = os.pread(self.fd, size - len(data), len(data))
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8")

    def replace(self, write: Callable[[IO[str]], None]) -> None:
        """Rewrite the whole file atomically with `write`, keeping the lock on the new file."""
        if self._text is not None:
            self._text.flush()
        replace_atomically(self.path, write)
        fd = os.open(self.path, os.O_RDWR | os.O_CLOEXEC)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        stream = self._text
        self._text = None
        self._release()
        self.fd = fd
        if stream is not None:  # the same stream writes on at the end of the new file
            stream.committed = os.fstat(fd).st_size
            self._text = stream

    def close(self) -> None:
        if self.fd < 0:
            return
        if self.remove_on_close:
            with contextlib.suppress(OSError):
                os.unlink(self.path)
        self._release()

    def _release(self) -> None:
        if self._text is not None:
            with contextlib.suppress(OSError, OutputError):
                self._text.flush()
            self._text = None
        if self.fd >= 0:
            os.close(self.fd)  # closing the descriptor drops its lock
        self.fd = -1


class RecordStream(io.TextIOBase):
    """Text written to a `LockedFile` in whole records: `write` collects, `flush` writes what was
    collected at the end of the file's whole records in one go. A write that fails cuts the file
    back to the records before it and raises `OutputError` naming the file."""

    def __init__(self, locked: LockedFile):
        super().__init__()
        self._locked = locked
        self._parts: list[str] = []
        self.committed = os.fstat(locked.fd).st_size

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:  # type: ignore[override]
        self._parts.append(text)
        return len(text)

    def flush(self) -> None:
        if not self._parts:
            return
        data = memoryview("".join(self._parts).encode("utf-8"))
        self._parts.clear()
        offset = self.committed
        try:
            while data:
                done = os.pwrite(self._locked.fd, data, offset)
                data = data[done:]
                offset += done
        except OSError as error:
            with contextlib.suppress(OSError):
                os.ftruncate(self._locked.fd, self.committed)
            raise write_error(self._locked.path, error) from None
        self.committed = offset

    def discard(self) -> None:
        self._parts.clear()

    def close(self) -> None:
        self._parts.clear()  # the owner flushes; a stream collected by the garbage collector writes nothing


def lock_all(openers: list[Callable[[], LockedFile]]) -> list[LockedFile]:
    """Take every lock in turn; if one is refused, release those taken, remove the files this run
    created, and raise: nothing is left behind."""
    taken: list[LockedFile] = []
    try:
        for opener in openers:
            taken.append(opener())
    except BaseException:
        for locked in reversed(taken):
            locked.abandon()
        raise
    return taken


@contextlib.contextmanager
def replacing(path: str | os.PathLike[str]) -> Iterator[str]:
    """A temporary path beside `path` to write the whole file to; when the block ends the file is
    flushed to the disk and renamed over `path`. A failure removes it and leaves `path` as it was;
    an OSError becomes `OutputError` naming `path`."""
    target = Path(path)
    # the target's extension last: writers such as matplotlib pick the format by it
    handle, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part" + target.suffix,
                                         dir=target.parent)
    os.close(handle)
    try:
        yield temporary
        with open(temporary, "rb") as written:
            os.fsync(written.fileno())
        mode = target.stat().st_mode & 0o777 if target.exists() else 0o666 & ~_umask()
        os.chmod(temporary, mode)
        os.replace(temporary, target)
        _sync_folder(target.parent)
    except BaseException as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        # a failed write of this file is named after it; another file's error (a nested
        # replacement, an input) keeps its own name
        if isinstance(error, OSError) and error.filename in (None, temporary):
            raise write_error(target, error) from None
        raise


def remove_leftovers(path: str | os.PathLike[str]) -> None:
    """Remove the temporary files `replacing` left beside `path` in a run that was killed while it
    wrote them (called once the run holds the lock on `path`, so that no other run is writing one)."""
    target = Path(path)
    pattern = re.compile(rf"\.{re.escape(target.name)}\.[A-Za-z0-9_]{{8}}\.part{re.escape(target.suffix)}")
    with contextlib.suppress(OSError):
        for entry in os.scandir(target.parent):
            if pattern.fullmatch(entry.name):
                with contextlib.suppress(OSError):
                    os.unlink(entry.path)


def replace_atomically(path: str | os.PathLike[str], write: Callable[[IO[str]], None]) -> None:
    """Write a text file through a temporary file in its folder, then rename it over `path`."""
    with replacing(path) as temporary, open(temporary, "w", encoding="utf-8", newline="") as stream:
        write(stream)


def _sync_folder(folder: Path) -> None:
    """The rename itself on the disk (a crash right after it keeps the new name)."""
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
