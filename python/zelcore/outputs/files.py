"""Output files of a run that must survive it: checked before the first frame,
locked against a second writer, and written so that what is on disk is whole.

- `probe_output` proves a path writable before any work is done, by creating
  and removing a probe file in its folder (a read-only folder or file system,
  a missing folder, a folder in place of a file are refused at once).
- `LockedFile` holds an exclusive POSIX record lock (fcntl) on a file for the
  whole run. The file is truncated only after the lock is taken, so a second
  run aimed at the same file is refused without having touched it, and is
  told which process holds it.
- `replace_atomically` writes a whole file beside its target and renames it
  over the target: a run killed while writing leaves the old file or the new
  one, never half of one.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import struct
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import IO

# struct flock on Linux: l_type, l_whence (short), l_start, l_len (off_t), l_pid (pid_t)
_FLOCK = "hhqqi"


class OutputError(ValueError):
    """An output file that cannot be written, or is being written by another process."""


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
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError as error:
            raise OutputError(f"{option} {self.path}: {error.strerror}") from None
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            pid = holder_pid(fd)
            os.close(fd)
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
        self._text: IO[str] | None = None

    def text(self) -> IO[str]:
        """The file as a text stream (UTF-8, "\\n" line ends), positioned at its end."""
        if self._text is None:
            os.lseek(self.fd, 0, os.SEEK_END)
            self._text = open(os.dup(self.fd), "w", encoding="utf-8", newline="", closefd=True)
        return self._text

    def empty(self) -> None:
        """Truncate the file (once every output of the run is locked, so that a run refused on
        one file has emptied none)."""
        if self._text is not None:
            self._text.flush()
        os.ftruncate(self.fd, 0)
        os.lseek(self.fd, 0, os.SEEK_SET)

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
        self._release()
        self.fd = fd

    def close(self) -> None:
        if self.fd < 0:
            return
        if self.remove_on_close:
            with contextlib.suppress(OSError):
                os.unlink(self.path)
        self._release()

    def _release(self) -> None:
        if self._text is not None:
            with contextlib.suppress(OSError):
                self._text.close()
            self._text = None
        if self.fd >= 0:
            os.close(self.fd)  # closing the descriptor drops its lock
        self.fd = -1


def replace_atomically(path: str | os.PathLike[str], write: Callable[[IO[str]], None]) -> None:
    """Write a text file through a temporary file in its folder, then rename it over `path`."""
    target = Path(path)
    handle, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part", dir=target.parent)
    try:
        with open(handle, "w", encoding="utf-8", newline="") as stream:
            write(stream)
            stream.flush()
            os.fsync(stream.fileno())
        if target.exists():
            os.chmod(temporary, target.stat().st_mode & 0o777)
        else:
            os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
