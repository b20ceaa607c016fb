"""What an audit reads: the sources it is given, one string each, produced
lazily, and the bytes behind one source."""

from __future__ import annotations

import logging
import os
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, TypeAlias

from kestrix.image import ImageTool

from .formats import optional_extensions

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
        normalised.append(ext.lower())
    return tuple(normalised)


def walk(directory: PathLike, extensions: Iterable[str] | None = None) -> Iterator[str]:
    """Files under ``directory`` whose lower-cased extension is in
    ``extensions`` (each with its dot), in ``os.walk`` order: top-down, each
    directory's files in listed order, unlistable directories skipped."""
    selected = frozenset(normalised_extensions(extensions))
    for root, _dirs, files in os.walk(os.fspath(directory)):
        for name in files:
            if os.path.splitext(name)[1].lower() in selected:
                yield os.path.join(root, name)


def read_list(path: PathLike) -> Iterator[str]:
    """The sources listed in a UTF-8 text file, one per line; blank lines are
    skipped. The file is read as the run goes, never whole."""
    with open(os.fspath(path), encoding="utf-8") as lines:
        yield from listed(lines)


def listed(lines: Iterable[str]) -> Iterator[str]:
    for line in lines:
        source = line.rstrip("\r\n")
        if source.strip():
            yield source


def is_url(source: str) -> bool:
    return "://" in source


def is_fsspec_url(source: str) -> bool:
    return is_url(source) and not source.startswith(("http://", "https://"))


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


def read_source(source: PathLike) -> bytes:
    """The bytes of one source: a local file, an http(s) URL (downloaded with
    the image module's retries and defaults) or any other ``scheme://`` URL
    that fsspec can open."""
    source = _as_source(source)
    if source.startswith(("http://", "https://")):
        return ImageTool.get_img_url_bytes(source, logger=log)
    if is_url(source):
        return _read_fsspec(source)
    with open(source, "rb") as f:
        return f.read()


def _fsspec(url: str) -> Any:
    try:
        import fsspec  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise ImportError(f"reading {url} needs fsspec: pip install fsspec") from None
    return fsspec


def _read_fsspec(url: str) -> bytes:
    with _fsspec(url).open(url, "rb") as f:
        data = f.read()
    if not isinstance(data, bytes):
        raise TypeError(f"fsspec returned {type(data).__name__} for {url}, not bytes")
    return data
