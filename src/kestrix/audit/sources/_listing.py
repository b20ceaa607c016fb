"""What an audit reads: the sources it is given, one string each, produced
lazily, and the bytes behind one source."""

from __future__ import annotations

import errno
import io
import logging
import os
import stat
import sys
from collections.abc import Iterable, Iterator, Sequence
from typing import IO, Any, TypeAlias

from ._bounds import DOWNLOAD_TIMEOUT, MAX_BYTES, NotRegularFileError, SourceTooLargeError, file_kind
from ._download import download
from ._formats import optional_extensions

#: Extensions selected when a directory is walked without an explicit list:
#: the batch scan's defaults, then AVIF when Pillow reads it and HEIC/HEIF
#: when pillow-heif is installed (the heif extra).
DEFAULT_EXTENSIONS: tuple[str, ...] = (
    ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tiff", ".tif", *optional_extensions()
)  # fmt: skip

PathLike: TypeAlias = "str | os.PathLike[str]"
Sources: TypeAlias = "PathLike | Iterable[PathLike]"

# Download retries are reported here: printing them, the download's default,
# would mix them into JSON Lines written to standard output.
log = logging.getLogger("kestrix.audit")


def normalised_extensions(extensions: Iterable[str] | None) -> tuple[str, ...]:
    if extensions is None:
        return DEFAULT_EXTENSIONS
    if isinstance(extensions, str):
        raise TypeError("extensions must be a sequence of str such as ['.png', '.jpg'], not a str")
    normalised = []
    for ext in extensions:
        if not isinstance(ext, str):
            raise TypeError(f"extensions must hold str, got {type(ext).__name__}")
        ext = ext.lower()
        # "png" means ".png"; "" still selects files without an extension.
        normalised.append(ext if not ext or ext.startswith(".") else "." + ext)
    return tuple(normalised)


def walk(directory: PathLike, extensions: Iterable[str] | None = None) -> Iterator[str]:
    """Files under ``directory`` whose lower-cased extension is in
    ``extensions`` (each with its dot, or without), in ``os.walk`` order:
    top-down, each directory's files in listed order. A directory that cannot
    be listed is yielded itself, so that its job records why. A symbolic link
    to a file the walk reaches anyway is left out: that file is yielded
    under its own name."""
    selected = frozenset(normalised_extensions(extensions))
    unlisted: list[OSError] = []
    inside = os.path.join(os.path.realpath(directory), "")
    for root, _dirs, files in os.walk(os.fspath(directory), onerror=unlisted.append):
        yield from _unlisted(unlisted)
        for name in files:
            if os.path.splitext(name)[1].lower() in selected:
                path = os.path.join(root, name)
                if not _walked_anyway(path, inside, selected):
                    yield path
    yield from _unlisted(unlisted)


def _walked_anyway(path: str, inside: str, selected: frozenset[str]) -> bool:
    """A symbolic link to a file the same walk reaches under its own name:
    that name is the one audited, whatever order the directory lists them."""
    if not os.path.islink(path):
        return False
    target = os.path.realpath(path)
    return (
        target.startswith(inside)
        and os.path.splitext(target)[1].lower() in selected
        and os.path.isfile(target)
    )


def _unlisted(errors: list[OSError]) -> Iterator[str]:
    while errors:
        error = errors.pop(0)
        if error.filename is not None:
            yield os.fsdecode(error.filename)


def read_list(path: PathLike) -> Iterator[str]:
    """The sources listed in a UTF-8 text file, one per line; blank lines are
    skipped. The file is read as the run goes, never whole. Bytes that are
    not UTF-8 (a name from an old file server) are kept as the file system's
    own names keep them (``surrogateescape``), so such a path still opens."""
    with open(os.fspath(path), encoding="utf-8", errors="surrogateescape") as lines:
        yield from listed(lines)


def read_stdin_list() -> Iterator[str]:
    """The sources listed on standard input, read like :func:`read_list`."""
    yield from listed(io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8", errors="surrogateescape"))


def listed(lines: Iterable[str]) -> Iterator[str]:
    for line in lines:
        source = line.rstrip("\r\n")
        if source.strip():
            yield source


def has_scheme(source: str) -> bool:
    """A URL of any scheme (``http://``, ``s3://``...) rather than a path."""
    return "://" in source


def is_fsspec_url(source: str) -> bool:
    return has_scheme(source) and not source.startswith(("http://", "https://"))


def url_is_directory(url: str) -> bool:
    fs, path = _fsspec(url).core.url_to_fs(url)
    return bool(fs.isdir(path))


def walk_url(url: str, extensions: Iterable[str] | None = None) -> Iterator[str]:
    """Files under a directory URL that fsspec can list (``s3://bucket/photos/``,
    ``file:///data/photos``), as full URLs, selected like ``walk``. Listing is
    the client's work; each file is then read wherever its job runs."""
    selected = frozenset(normalised_extensions(extensions))
    fs, root = _fsspec(url).core.url_to_fs(url)
    if not fs.isdir(root):
        raise FileNotFoundError(f"no such directory: {url}")
    # One directory's listing at a time, never the whole tree's.
    for directory, _dirs, files in fs.walk(root):
        for name in files:
            if os.path.splitext(name)[1].lower() in selected:
                yield fs.unstrip_protocol(f"{directory.rstrip('/')}/{name}")


def iter_sources(sources: Sources, extensions: Sequence[str] | None = None) -> Iterator[str]:
    """One string per source. ``sources`` is a directory (walked, keeping the
    files whose extension is in ``extensions``), a text file listing one
    source per line, or an iterable of paths and URLs taken as they are."""
    if isinstance(sources, (str, os.PathLike)):
        path = os.fspath(sources)
        if is_fsspec_url(path):
            return walk_url(path, extensions)
        if os.path.isdir(path):
            return walk(path, extensions)
        if os.path.isfile(path):
            return read_list(path)
        raise FileNotFoundError(f"no such directory or source list: {path}")
    if isinstance(sources, (bytes, bytearray)):
        raise TypeError(
            "sources must be a directory, a list file or an iterable of paths and URLs, not bytes"
        )
    return (_as_source(item) for item in sources)


def _as_source(item: PathLike) -> str:
    if isinstance(item, (str, os.PathLike)):
        source = os.fspath(item)
        if isinstance(source, str):
            return source
    raise TypeError(f"a source must be a str or a path object, got {type(item).__name__}")


def read_source(
    source: PathLike, max_bytes: int = MAX_BYTES, download_timeout: float = DOWNLOAD_TIMEOUT
) -> bytes:
    """The bytes of one source: a local file, an http(s) URL (downloaded with
    the image module's retries) or any other ``scheme://`` URL that fsspec
    can open. More than ``max_bytes`` raises SourceTooLargeError, a download
    longer than ``download_timeout`` seconds in all DownloadTimeoutError (0
    for either: no limit); a path that is not a regular file is not opened
    and raises NotRegularFileError."""
    source = _as_source(source)
    if source.startswith(("http://", "https://")):
        return download(source, max_bytes, download_timeout, log)
    if has_scheme(source):
        return _read_fsspec(source, max_bytes)
    return read_file(source, max_bytes)


def _refuse(path: str, mode: int) -> None:
    if stat.S_ISDIR(mode):
        # Listing it says why a walk could not (permission denied, say).
        with os.scandir(path):
            pass
        raise IsADirectoryError(errno.EISDIR, "a directory, not an image file", path)
    raise NotRegularFileError(errno.EINVAL, f"{file_kind(mode)}, not read", path)


def read_file(path: str, max_bytes: int = MAX_BYTES) -> bytes:
    """The bytes of a regular file (symbolic links followed), at most ``max_bytes``."""
    # Only regular files are opened: opening a FIFO blocks, and reading a
    # device may never end (/dev/zero) or have effects (a tape, a terminal).
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        _refuse(path, mode)
    # Without blocking, in case a FIFO took the file's place since the stat.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    with open(fd, "rb") as f:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            _refuse(path, info.st_mode)
        return _read_bounded(f, info.st_size, max_bytes)


def _read_bounded(f: IO[bytes], size: int, max_bytes: int) -> bytes:
    if max_bytes and size > max_bytes:
        raise SourceTooLargeError(max_bytes, size)
    # One byte more than expected tells a file that grows while it is read.
    expected = size + 1
    data = f.read(expected)
    if len(data) < expected:
        return data
    data += f.read(max_bytes + 1 - len(data) if max_bytes else -1)
    if max_bytes and len(data) > max_bytes:
        raise SourceTooLargeError(max_bytes)
    return data


def _fsspec(url: str) -> Any:
    try:
        import fsspec  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise ImportError(f"reading {url} needs fsspec: pip install fsspec") from None
    return fsspec


def _read_fsspec(url: str, max_bytes: int = MAX_BYTES) -> bytes:
    fs, path = _fsspec(url).core.url_to_fs(url)
    info = fs.info(path)
    if info.get("type") not in (None, "file"):
        raise NotRegularFileError(errno.EINVAL, f"{info.get('type')}, not a file; not read", url)
    size = info.get("size")
    if max_bytes and isinstance(size, int) and size > max_bytes:
        raise SourceTooLargeError(max_bytes, size)
    with fs.open(path, "rb") as f:
        data = f.read(max_bytes + 1 if max_bytes else -1)
    if max_bytes and len(data) > max_bytes:
        raise SourceTooLargeError(max_bytes)
    if not isinstance(data, bytes):
        raise TypeError(f"fsspec returned {type(data).__name__} for {url}, not bytes")
    return data
