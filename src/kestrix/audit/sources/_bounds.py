"""How much one source may cost: bytes read and seconds spent downloading.
A source past either limit gets a failure record; the run goes on."""

from __future__ import annotations

import errno
import math
import os
import stat
from typing import BinaryIO

#: Bytes read from one source at most (files, fsspec streams, downloads); 0 for no limit.
MAX_BYTES = 256 << 20
#: Seconds one URL source may take in all, its retries and back-off included; 0 for no limit.
DOWNLOAD_TIMEOUT = 120.0


class SourceTooLargeError(ValueError):
    """A source holds more bytes than the audit reads from one source."""

    def __init__(self, limit: int, size: int | None = None) -> None:
        said = f"{size} bytes" if size is not None else "more"
        super().__init__(f"the source holds {said}, over the limit of {limit} bytes (--max-bytes)")


class DownloadTimeoutError(TimeoutError):
    """A download, retries included, outlasted the audit's deadline for one source."""

    def __init__(self, seconds: float) -> None:
        super().__init__(f"the download took more than {seconds:g} s in all (--download-timeout)")


class NotRegularFileError(OSError):
    """A path that names a FIFO, socket, device or directory: not read, since
    reading it could block forever or never end."""


def file_kind(mode: int) -> str:
    for test, kind in (
        (stat.S_ISDIR, "a directory"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
    ):
        if test(mode):
            return kind
    return "not a regular file"


def open_regular(path: str | os.PathLike[str], what: str) -> BinaryIO:
    """``path`` opened for reading if it is a regular file, else
    NotRegularFileError naming its kind: ``what`` it was expected to be.
    A FIFO would block the open, and a device may never end (/dev/zero)."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFileError(errno.EINVAL, f"{file_kind(mode)}, not {what}", os.fspath(path))
        return open(fd, "rb", buffering=1 << 16)
    except BaseException:
        os.close(fd)
        raise


def checked_max_bytes(value: int | None) -> int:
    if value is None:
        return MAX_BYTES
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"max_bytes must be an int, got {type(value).__name__}")
    if value < 0:
        raise ValueError(f"max_bytes must not be negative (0 for no limit), got {value}")
    return value


def checked_download_timeout(value: float | None) -> float:
    if value is None:
        return DOWNLOAD_TIMEOUT
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise TypeError(f"download_timeout must be a number of seconds, got {type(value).__name__}")
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"download_timeout must be a finite number of seconds >= 0 (0: none), got {value}")
    return float(value)
