"""One record per file, whatever name reaches it.

A local source is known by its resolved path (``os.path.realpath``: ``.``
and ``..`` gone, symbolic links followed, relative to the working directory);
a URL by its text. Hard links stay separate names: removing one of them
frees nothing and loses nothing."""

from __future__ import annotations

import os
from collections.abc import Container, Iterable, Iterator, Sized
from functools import lru_cache
from hashlib import blake2b

import numpy as np

from ._listing import has_scheme

_DIGEST = 16
# Keys held in a plain set before they are sorted into a run: a few MB.
_BATCH = 1 << 15


def _digest(key: str) -> bytes:
    # A final non-NUL byte, since NumPy's bytes type drops trailing NULs.
    return blake2b(key.encode("utf-8", "surrogatepass"), digest_size=_DIGEST - 1).digest() + b"\x01"


class SeenKeys:
    """Keys seen so far, 16 bytes each: the newest in a set, the rest in
    sorted runs that merge as they reach each other's size, so that a run of
    10^8 sources holds 1.8 GB, not the 13 GB a set of them would. A bitmap of
    16 bits a key answers most new keys (all but about 6 %) without
    searching the runs."""

    def __init__(self) -> None:
        self._new: set[bytes] = set()
        self._runs: list[np.ndarray] = []
        self._count = 0
        self._bits = np.zeros(1 << 13, dtype=np.uint8)

    def _bit(self, digest: bytes) -> tuple[int, int]:
        at = int.from_bytes(digest[:8], "little") & (len(self._bits) * 8 - 1)
        return at >> 3, 1 << (at & 7)

    def first_time(self, key: str) -> bool:
        """Whether ``key`` is new; it is remembered either way."""
        digest = _digest(key)
        byte, bit = self._bit(digest)
        if self._bits[byte] & bit and self._seen(digest):
            return False
        self._bits[byte] |= bit
        self._new.add(digest)
        self._count += 1
        if len(self._new) >= _BATCH:
            self._sort_new()
        if self._count * 2 > len(self._bits):
            self._grow_bits()
        return True

    def _seen(self, digest: bytes) -> bool:
        if digest in self._new:
            return True
        probe = np.bytes_(digest)
        for run in self._runs:
            at = int(np.searchsorted(run, probe))
            if at < len(run) and run[at] == probe:
                return True
        return False

    def _sort_new(self) -> None:
        if not self._new:
            return
        run = np.sort(np.frombuffer(b"".join(self._new), dtype=f"S{_DIGEST}"))
        self._new = set()
        while self._runs and len(self._runs[-1]) <= len(run):
            run = np.concatenate([self._runs.pop(), run])
            run.sort()  # in place: a merge holds two copies at most, not three
        self._runs.append(run)

    def _grow_bits(self) -> None:
        self._sort_new()
        self._bits = np.zeros(len(self._bits) * 2, dtype=np.uint8)
        mask = len(self._bits) * 8 - 1
        for run in self._runs:
            at = run.view("<u8")[::2] & np.uint64(mask)
            np.bitwise_or.at(
                self._bits, at >> np.uint64(3), np.left_shift(1, at & np.uint64(7)).astype(np.uint8)
            )


@lru_cache(maxsize=256)
def _real_directory(directory: str) -> str:
    return os.path.realpath(directory)


def resolved(source: str) -> str:
    """What tells two names of one file apart from two files: the resolved
    path of a local source, a URL as it is."""
    if has_scheme(source):
        return source
    # Sources come directory by directory: only a link costs a full resolve.
    if os.path.islink(source):
        return os.path.realpath(source)
    directory, name = os.path.split(source)
    return os.path.join(_real_directory(directory or "."), name)


def spellings(source: str) -> set[str]:
    """Names an earlier run may have recorded ``source`` under: as given,
    normalised, absolute, resolved, and the last two relative to the
    working directory when they lie under it."""
    if has_scheme(source):
        return {source}
    here = os.path.join(os.getcwd(), "")
    forms = {source, os.path.normpath(source)}
    for full in (os.path.abspath(source), os.path.realpath(source)):
        forms.add(full)
        if full.startswith(here):
            forms.add(full[len(here) :])
    return forms


def once_each(sources: Iterable[str], done: Container[str] = frozenset()) -> Iterator[str]:
    """``sources`` without the second and later names of one file, nor
    those ``done`` (what an output already records) holds under any
    spelling."""
    seen = SeenKeys()
    resuming = not isinstance(done, Sized) or len(done) > 0
    for source in sources:
        if resuming and any(form in done for form in spellings(source)):
            continue
        if seen.first_time(resolved(source)):
            yield source
