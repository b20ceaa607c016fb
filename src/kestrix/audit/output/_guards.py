"""Checks made before an audit or a report writes anything, so that no file
it was given to read is destroyed, and two runs never share an output."""

from __future__ import annotations

import errno
import fcntl
import io
import os
import stat
from collections.abc import Iterable

from ._escape import terminal_text


class RefusedOutput(ValueError):
    """An output that would destroy a file the run reads or another output,
    or replace an earlier audit without being asked to."""


class OutputLocked(OSError):
    """Another run is writing the same output."""


def _identity(path: str) -> tuple[int, int] | None:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def _same(one: str, other: str) -> bool:
    known = _identity(one)
    if known is not None:
        return known == _identity(other)
    # Not there yet: the same name, however it is spelt.
    return os.path.realpath(one) == os.path.realpath(other)


def refuse_clashes(outputs: dict[str, str | None], inputs: dict[str, Iterable[str | None]]) -> None:
    """RefusedOutput when an output (role -> path) is the same file as one of
    the inputs (role -> paths) or as another output. Standard streams ("-")
    and absent paths are skipped."""
    named = {role: path for role, path in outputs.items() if path not in (None, "-")}
    for role, path in named.items():
        assert path is not None
        for input_role, paths in inputs.items():
            for source in paths:
                if source not in (None, "-") and _same(path, source):
                    raise RefusedOutput(
                        f"{role} {terminal_text(path)} is the {input_role} {terminal_text(source)};"
                        " writing it would destroy it"
                    )
    roles = list(named)
    for at, role in enumerate(roles):
        for other in roles[at + 1 :]:
            if _same(named[role] or "", named[other] or ""):
                raise RefusedOutput(f"{role} and {other} are the same file: {terminal_text(named[role])}")


def refuse_replacing(path: str, resume: bool, overwrite: bool) -> None:
    """RefusedOutput when ``path`` holds something and neither ``resume``
    nor ``overwrite`` says what to do with it."""
    if resume or overwrite:
        return
    try:
        info = os.stat(path)
    except OSError:
        return
    # A Parquet output's directory: anything in it.
    if stat.S_ISDIR(info.st_mode) and (entries := len(os.listdir(path))):
        raise RefusedOutput(
            f"{terminal_text(path)} is a directory of {entries} entries; --resume to complete it"
            " or --overwrite to replace it"
        )
    # A device or a pipe (/dev/null, /dev/stdout) holds nothing to lose.
    if stat.S_ISREG(info.st_mode) and info.st_size > 0:
        raise RefusedOutput(
            f"{terminal_text(path)} already holds {info.st_size} bytes; --resume to complete it"
            " or --overwrite to replace it"
        )


def open_locked(path: str) -> io.FileIO:
    """``path`` opened for reading and writing (created if missing, never
    truncated here) under an exclusive lock held until it is closed;
    OutputLocked at once if another run holds it."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as exc:
        os.close(fd)
        if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise OutputLocked(
                errno.EWOULDBLOCK, "another audit is writing this output", terminal_text(path)
            ) from None
        raise
    return io.FileIO(fd, "r+")
