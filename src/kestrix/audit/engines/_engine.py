"""What every engine is: it maps a job over sources and yields the records
in completion order, keeping only a bounded number of sources in flight, so
an endless or huge source list never sits in memory. Engines know nothing of
outputs or formats."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from typing import Protocol

from ..record import Record, failure

Job = Callable[[str], Record]


class Engine(Protocol):
    name: str  # what the output's settings say the audit ran on

    def map(self, job: Job, sources: Iterable[str]) -> Iterator[Record]:
        """Run ``job`` on every source; yield each record as soon as it is done.
        Closing the iterator early (an interrupt) drops the sources not yet
        started."""
        ...


def lost(job: Job, source: str, exc: BaseException) -> Record:
    """The record of a source whose task raised or died with its worker."""
    return failure(source, exc, getattr(job, "checks", ()))
