"""The set of sources an output already records, small enough to hold for
10^8 sources: 16 bytes per source instead of a Python string in a set."""

from __future__ import annotations

import os
from hashlib import blake2b

import numpy as np

_DIGEST = 16


def _digest(source: str) -> bytes:
    # 120 bits of hash (a collision among 10^8 sources is beyond any practical
    # chance) and a final non-NUL byte, since NumPy's bytes type drops
    # trailing NULs when it compares.
    return blake2b(source.encode("utf-8", "surrogatepass"), digest_size=_DIGEST - 1).digest() + b"\x01"


class RecordedSources:
    """Sources added while an output is read, then frozen into a sorted array
    of digests that answers ``source in recorded`` by binary search."""

    def __init__(self) -> None:
        self._digests = bytearray()
        self._sorted: np.ndarray | None = None

    def add(self, source: str) -> None:
        self._digests += _digest(source)
        # "./dir/a.png" is "dir/a.png": a resumed run may spell it either way.
        if ("//" in source or "/." in source or source.startswith("./")) and "://" not in source:
            self._digests += _digest(os.path.normpath(source))
        self._sorted = None

    def _frozen(self) -> np.ndarray:
        if self._sorted is None:
            self._sorted = np.unique(np.frombuffer(bytes(self._digests), dtype=f"S{_DIGEST}"))
            self._digests = bytearray(self._sorted.tobytes())
        return self._sorted

    def __contains__(self, source: object) -> bool:
        if not isinstance(source, str):
            return False
        digests = self._frozen()
        if not len(digests):
            return False
        key = np.bytes_(_digest(source))
        at = int(np.searchsorted(digests, key))
        return at < len(digests) and bool(digests[at] == key)

    def __len__(self) -> int:
        """Spellings held: at least one per recorded source."""
        return len(self._frozen())
