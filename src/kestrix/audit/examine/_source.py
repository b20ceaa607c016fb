"""The work done for one source, wherever an engine runs it."""

from __future__ import annotations

import os
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from ..checks import default_checks
from ..record import Record, failure
from ..sources import DOWNLOAD_TIMEOUT, MAX_BYTES, enable_optional_formats, has_scheme, read_source
from ._checks import run_checks


def _working_directory() -> str:
    try:
        return os.getcwd()
    except OSError:  # removed under us: relative paths fail one by one, as they would anyway
        return ""


@dataclass(frozen=True)
class Job:
    """``job(source)`` reads the source once, runs the checks on its bytes and
    returns its record. It never raises for a bad source, and it pickles, so a
    process or cluster engine can ship it to its workers."""

    checks: tuple[str, ...] = field(default_factory=default_checks)
    params: Mapping[str, Mapping[str, Any]] = field(default_factory=dict)
    #: The run's own pixel limit (None: only Pillow's process-wide one).
    max_pixels: int | None = None
    max_bytes: int = MAX_BYTES
    download_timeout: float = DOWNLOAD_TIMEOUT
    #: Where relative paths are read: the working directory of the process
    #: that made the job, which a cluster's workers need not share.
    directory: str = field(default_factory=_working_directory)

    def __call__(self, source: str) -> Record:
        # Workers of a process or cluster engine start without the plugins.
        enable_optional_formats()
        started = time.time()
        clock = time.perf_counter()
        path = source if has_scheme(source) else os.path.join(self.directory, source)
        try:
            data = read_source(path, self.max_bytes, self.download_timeout)
        except Exception as exc:
            if isinstance(exc, OSError) and exc.filename == path:
                exc.filename = source  # the record names the source as given
            return failure(source, exc, self.checks, started, time.perf_counter() - clock)
        outcome = run_checks(data, self.checks, self.params, source, self.max_pixels)
        return {
            "source": source,
            "size": len(data),
            "format": outcome.facts["format"],
            "width": outcome.facts["width"],
            "height": outcome.facts["height"],
            "mode": outcome.facts["mode"],
            "frames": outcome.facts["frames"],
            "orientation": outcome.facts["orientation"],
            "started": started,
            "elapsed": time.perf_counter() - clock,
            "results": outcome.results,
            "errors": outcome.errors,
        }
