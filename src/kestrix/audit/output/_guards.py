"""Checks made before an audit or a report writes anything, so that no file
it was given to read is destroyed, and two runs never share an output."""

from __future__ import annotations

import errno
import fcntl
import io
import os
import stat
import sys
import tempfile
from collections.abc import Iterable, Iterator
from contextlib import contextmanager, suppress
from typing import BinaryIO, TextIO

from ..sources import file_kind
from ._escape import json_text, terminal_text
from ._format import is_dataset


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


# Character devices an output is written to as it is: the null device keeps
# nothing and the full one stands for a full disk; any other device or pipe
# given as an output is more likely a slip than a wish.
_SINK_PATHS = ("/dev/null", "/dev/full")


def _sinks() -> frozenset[int]:
    found = set()
    for path in _SINK_PATHS:
        try:
            info = os.stat(path)
        except OSError:
            continue
        if stat.S_ISCHR(info.st_mode):
            found.add(info.st_rdev)
    return frozenset(found)


def standard_stream(path: str) -> TextIO | None:
    """The standard output or error when ``path`` is the same file ("-" is
    the output), else None."""
    if path == "-":
        return sys.stdout
    try:
        info = os.stat(path)
    except OSError:
        return None
    for stream in (sys.stdout, sys.stderr):
        try:
            own = os.fstat(stream.fileno())
        except (OSError, ValueError, AttributeError):
            continue
        if (own.st_dev, own.st_ino) == (info.st_dev, info.st_ino):
            return stream
    return None


def written_through(path: str) -> bool:
    """True when ``path`` is written to as it is rather than replaced: a
    standard stream, the null device or the full one. RefusedOutput for
    anything else that is not a regular file (a FIFO, a socket, another
    device), which a rename would replace and a write could block on."""
    if standard_stream(path) is not None:
        return True
    try:
        info = os.stat(path)
    except OSError:
        return False
    if stat.S_ISREG(info.st_mode) or stat.S_ISDIR(info.st_mode):
        return False
    if stat.S_ISCHR(info.st_mode) and info.st_rdev in _sinks():
        return True
    kind = file_kind(info.st_mode)
    raise RefusedOutput(f"{terminal_text(path)} is {kind}, not a regular file; not written")


def refuse_locked(path: str) -> None:
    """OutputLocked when a running audit holds ``path`` (its output)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return  # missing, or unreadable: the write itself will say so
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError as exc:
        if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise OutputLocked(
                errno.EWOULDBLOCK, "a running audit is writing this file", terminal_text(path)
            ) from None
        raise
    finally:
        os.close(fd)


def _new_file_mode(existing: str) -> int:
    try:
        return stat.S_IMODE(os.stat(existing).st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


@contextmanager
def replacing(path: str) -> Iterator[BinaryIO]:
    """A stream whose bytes replace ``path`` once the block ends without
    an exception. They go to a temporary file beside it, renamed into place,
    so that no reader sees half a file and a failure leaves the old one as
    it was. A symbolic link keeps pointing at the new file. Standard streams
    and the null and full devices are written to as they are; other special
    files are refused (see :func:`written_through`), as is a file a running
    audit holds (OutputLocked)."""
    if written_through(path):
        stream = standard_stream(path)
        if stream is not None:
            stream.flush()
            yield stream.buffer
            stream.buffer.flush()
        else:
            with open(path, "wb") as device:
                yield device
        return
    target = os.path.realpath(path)
    refuse_locked(target)
    directory, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory)
    try:
        with open(fd, "wb") as f:
            yield f
            f.flush()
            os.fchmod(f.fileno(), _new_file_mode(target))
        # An audit may have taken the name while this was written.
        refuse_locked(target)
        os.replace(temporary, target)
    except BaseException:
        with suppress(OSError):
            os.unlink(temporary)
        raise


class _Output:
    """An output and what a source that is the same file looks like."""

    def __init__(self, role: str, path: str) -> None:
        self.role, self.path = role, path
        self.real = os.path.realpath(path)
        self.names = {os.path.basename(path), os.path.basename(self.real)}
        try:
            info = os.stat(path)
            self.identity: tuple[int, int] | None = (info.st_dev, info.st_ino)
        except OSError:
            self.identity = None

    def is_(self, source: str) -> bool:
        if os.path.basename(source) not in self.names or "://" in source:
            return False
        if os.path.realpath(source) == self.real:
            return True
        return self.identity is not None and _identity(source) == self.identity


def _outputs(outputs: dict[str, str | None], existing: bool = False) -> list[_Output]:
    named = [_Output(role, path) for role, path in outputs.items() if path not in (None, "-")]
    return [output for output in named if output.identity is not None or not existing]


def refuse_sources(outputs: dict[str, str | None], sources: Iterable[str], where: str) -> None:
    """RefusedOutput when an output (role -> path) is one of ``sources``
    (listed in ``where``), under any spelling."""
    _refuse_named(_outputs(outputs), sources, where)


def _refuse_named(named: list[_Output], sources: Iterable[str], where: str) -> None:
    for source in sources:
        for output in named:
            if output.is_(source):
                raise RefusedOutput(
                    f"{output.role} {terminal_text(output.path)} is {terminal_text(source)}, a source"
                    f" in {terminal_text(where)}; writing it would destroy it"
                )


def refuse_recorded(outputs: dict[str, str | None], audits: Iterable[str]) -> None:
    """RefusedOutput when an existing output (role -> path) is a file that
    one of the ``audits`` (audit outputs) records as a source: writing it
    would destroy an audited image. A JSON Lines audit is read record by
    record only when its bytes hold the output's name."""
    named = _outputs(outputs, existing=True)
    if not named:
        return
    from ._reading import iter_records

    for audit in audits:
        if not _may_hold(audit, set().union(*(output.names for output in named))):
            continue
        if is_dataset(audit):
            from ._parquet import iter_sources  # the name columns only, not every answer

            _refuse_named(named, iter_sources(audit), audit)
        else:
            sources = (record.get("source") for record in iter_records(audit))
            _refuse_named(named, (s for s in sources if isinstance(s, str)), audit)


def _may_hold(audit: str, names: Iterable[str]) -> bool:
    """Whether the bytes of a JSON Lines audit hold one of ``names``, as
    written raw or escaped; a Parquet dataset (compressed) may always. What
    is not a regular file is not read here (the command refuses it)."""
    try:
        mode = os.stat(audit).st_mode
    except OSError:
        return False
    if stat.S_ISDIR(mode):
        return True
    if not stat.S_ISREG(mode):
        return False
    needles = set()
    for name in names:
        needles.add(name.encode("utf-8", "surrogateescape"))
        needles.add(json_text(name)[1:-1].encode("utf-8"))
    overlap = max(map(len, needles)) - 1
    tail = b""
    with open(audit, "rb") as f:
        while block := f.read(1 << 20):
            window = tail + block
            if any(needle in window for needle in needles):
                return True
            tail = window[-overlap:] if overlap else b""
    return False


def refuse_walked(
    outputs: dict[str, str | None], directories: Iterable[str], extensions: Iterable[str]
) -> None:
    """RefusedOutput when an output lies under a directory the run walks and
    has an extension the walk keeps: it is one of the sources, or would
    become one while the run writes it."""
    kept = frozenset(extensions)
    roots = [os.path.realpath(directory) for directory in directories]
    for role, path in outputs.items():
        if path in (None, "-"):
            continue
        for spelling in {os.path.abspath(path), os.path.realpath(path)}:
            if os.path.splitext(spelling)[1].lower() not in kept:
                continue
            for directory, root in zip(directories, roots, strict=True):
                if spelling.startswith(os.path.join(root, "")):
                    raise RefusedOutput(
                        f"{role} {terminal_text(path)} is in {terminal_text(directory)}, which this audit"
                        " reads, and has an image's extension; write it elsewhere"
                    )
