"""The one record an audit writes per source, shared by every engine, the
writers, resume, the summary and the report."""

from __future__ import annotations

import re
import time
from collections.abc import Iterable
from typing import Any, TypedDict

#: Version of the record layout and of the settings header; bumped on any
#: change a reader of older outputs would notice.
SCHEMA = 4

#: Key in ``errors`` for a source that could not be read at all.
READ = "read"

#: The image facts a record carries beside the byte size, from the header.
FACTS: tuple[str, ...] = ("format", "width", "height", "mode", "frames", "orientation")


class CheckError(TypedDict):
    type: str  # the exception class's __name__, e.g. "InvalidImageError"
    message: str  # str() of the exception, with in-memory stream names replaced by the source


class Record(TypedDict):
    """One line of an audit's output.

    ``results`` has an entry for every requested check: its answer, or what
    the check records when it raised (``false`` for ``valid``, else ``null``),
    the error being under ``errors`` then. ``errors`` maps each check that
    raised (or ``"read"`` when the source could not be read, in which case no
    check ran) to its error. The facts are null where Pillow could not
    identify the bytes.
    """

    source: str
    size: int | None  # bytes read; None when the read failed
    format: str | None
    width: int | None
    height: int | None
    mode: str | None
    frames: int | None
    orientation: int | None  # EXIF orientation, 1-8
    started: float  # Unix time the source was picked up
    elapsed: float  # seconds spent on this source
    results: dict[str, Any]
    errors: dict[str, CheckError]


#: The fields that differ between two audits of the same files.
TIMING: tuple[str, ...] = ("started", "elapsed")

NO_FACTS: dict[str, Any] = dict.fromkeys(FACTS)

# Pillow names the stream it was given: "<_io.BytesIO object at 0x7f3a...>".
_STREAM_NAME = re.compile(r"<_io\.BytesIO object at 0x[0-9a-fA-F]+>")


def error_of(exc: BaseException, source: str | None = None) -> CheckError:
    """The record's form of ``exc``. The audit hands the operations its bytes
    in memory, so a stream's address in a message would make two runs differ;
    the source's name stands in for it."""
    message = str(exc)
    if source is not None:
        message = _STREAM_NAME.sub(lambda _: repr(source), message)
    return {"type": type(exc).__name__, "message": message}


def failure(
    source: str,
    exc: BaseException,
    checks: Iterable[str],
    started: float | None = None,
    elapsed: float = 0.0,
) -> Record:
    """The record of a source whose task was lost before it answered (a read
    that failed, a worker that died): ``exc`` under ``"read"``, every check
    unanswered."""
    return {
        "source": source,
        "size": None,
        "format": None,
        "width": None,
        "height": None,
        "mode": None,
        "frames": None,
        "orientation": None,
        "started": time.time() if started is None else started,
        "elapsed": elapsed,
        "results": dict.fromkeys(checks),
        "errors": {READ: error_of(exc, source)},
    }
