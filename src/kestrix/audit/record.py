"""The one record an audit writes per source, shared by every engine, the
writers, resume and the report."""

from __future__ import annotations

import time
from typing import Any, TypedDict

#: Every check an audit knows, in the order records list them.
CHECKS: tuple[str, ...] = ("valid", "plain", "transparency", "lines")

#: The plain check's seven measurements, in the order it reports them.
PLAIN_METRICS: tuple[str, ...] = (
    "std",
    "edge_ratio",
    "saturation",
    "local_contrast",
    "high_freq_ratio",
    "enhanced_edge_ratio",
    "enhanced_std",
)

#: Key in ``errors`` for a source that could not be read at all.
READ = "read"


class CheckError(TypedDict):
    type: str  # the exception class's __name__, e.g. "InvalidImageError"
    message: str  # str() of the exception


class Record(TypedDict):
    """One line of an audit's output.

    ``results`` maps each requested check that answered to its answer, as the
    operation returns it: ``valid`` True, ``plain`` ``{"is_plain", "metrics",
    "reason"}``, ``transparency`` a bool, ``lines`` the lines dict.
    ``errors`` maps each check that raised (or ``"read"`` when the source
    could not be read, in which case no check ran) to its error.
    """

    source: str
    size: int | None  # bytes read; None when the read failed
    started: float  # Unix time the source was picked up
    elapsed: float  # seconds spent on this source
    results: dict[str, Any]
    errors: dict[str, CheckError]


def error_of(exc: BaseException) -> CheckError:
    return {"type": type(exc).__name__, "message": str(exc)}


def failure(source: str, exc: BaseException, started: float | None = None, elapsed: float = 0.0) -> Record:
    """The record of a source whose task was lost before it answered (a read
    that failed, a worker that died): ``exc`` under ``"read"``, no results."""
    return {
        "source": source,
        "size": None,
        "started": time.time() if started is None else started,
        "elapsed": elapsed,
        "results": {},
        "errors": {READ: error_of(exc)},
    }
