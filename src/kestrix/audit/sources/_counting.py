"""Counting a run's sources beside the work, for a progress bar's total:
the first image is not kept waiting for a walk of the whole tree."""

from __future__ import annotations

import threading
from collections.abc import Callable, Container, Iterable


class SourceCount:
    """Counts the sources of ``make_sources()`` (a second, independent pass
    over them), leaving out those in ``done``, on a daemon thread. ``total``
    is None until the count is finished, or for good if it failed."""

    def __init__(self, make_sources: Callable[[], Iterable[str]], done: Container[str] = ()) -> None:
        self.total: int | None = None
        self._make_sources = make_sources
        self._done = done
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._count, name="kestrix-count", daemon=True)
        self._thread.start()

    def _count(self) -> None:
        count = 0
        try:
            for source in self._make_sources():
                if self._stop.is_set():
                    return
                if source not in self._done:
                    count += 1
        except Exception:  # the run itself reports what cannot be read; no total then
            return
        self.total = count

    def stop(self) -> None:
        self._stop.set()
