"""Counting records into verdicts, failures and images: the one tally the
command line's closing summary and the report both show, so they agree."""

from __future__ import annotations

import time
from collections import Counter
from collections.abc import Mapping, Sequence
from typing import Any

from .checks import NOT_MEASURED, get
from .record import READ


class Tally:
    """Images, failed images, errors per check and verdicts per check. An
    image counts under each verdict its answer has, so a check whose
    verdicts are independent (dark, blurry) may count it more than once."""

    def __init__(self, checks: Sequence[str]) -> None:
        self.checks = tuple(checks)
        self.images = 0
        self.failed = 0
        self.errors: Counter[str] = Counter()
        self.verdicts: dict[str, Counter[str]] = {check: Counter() for check in self.checks}

    def add(self, record: Mapping[str, Any]) -> None:
        self.images += 1
        errors = record.get("errors") or {}
        if errors:
            self.failed += 1
            self.errors.update(errors.keys())
        results = record.get("results") or {}
        for check in self.checks:
            self.verdicts[check].update(get(check).verdicts_of(results.get(check)))

    def verdict_counts(self, check: str) -> list[tuple[str, int]]:
        """The check's verdicts with their counts, in the check's order; "not
        measured" only when some image was not."""
        counts = self.verdicts[check]
        named = [(verdict, counts[verdict]) for verdict in get(check).verdicts]
        return named + ([(NOT_MEASURED, counts[NOT_MEASURED])] if counts[NOT_MEASURED] else [])

    def error_counts(self) -> list[tuple[str, int]]:
        return [(check, self.errors[check]) for check in (READ, *self.checks) if self.errors[check]]


class RunSummary:
    """The closing summary of an audit on the command line. Records already in a
    resumed output count too; the pace is of this run's images only."""

    def __init__(self, checks: Sequence[str]) -> None:
        self.tally = Tally(checks)
        self.recorded = 0  # records already in the output when the run began
        self._start = time.perf_counter()

    @property
    def failed(self) -> int:
        return self.tally.failed

    def add_recorded(self, record: Mapping[str, Any]) -> None:
        self.recorded += 1
        self.tally.add(record)

    def add(self, record: Mapping[str, Any]) -> None:
        self.tally.add(record)

    def text(self, interrupted: bool = False) -> str:
        """The closing summary: a first line of images, pace and failures,
        then one line per check with its verdicts."""
        tally = self.tally
        seconds = time.perf_counter() - self._start
        new = tally.images - self.recorded
        rate = new / seconds if seconds > 0 else 0.0
        first = f"{new} images in {seconds:.1f} s ({rate:.1f} images/s)"
        if self.recorded:
            first += f", {self.recorded} already recorded"
        if tally.failed:
            per_check = ", ".join(f"{check} {count}" for check, count in tally.error_counts())
            first += f"; {tally.failed} failed ({per_check})"
        else:
            first += "; none failed"
        if interrupted:
            first = f"interrupted after {first}"
        lines = [first]
        for check in tally.checks:
            counts = ", ".join(f"{verdict} {count}" for verdict, count in tally.verdict_counts(check))
            lines.append(f"  {check}: {counts}")
        return "\n".join(lines)
