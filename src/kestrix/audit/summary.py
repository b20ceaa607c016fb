"""The one-line account of a run that the command line prints at its end."""

from __future__ import annotations

import time
from collections import Counter
from collections.abc import Sequence
from typing import Any

from .record import READ, Record

# How each check's answer counts as a positive verdict, and its name for it.
_VERDICTS: dict[str, tuple[str, Any]] = {
    "valid": ("valid", lambda answer: answer is True),
    "plain": ("plain", lambda answer: bool(answer.get("is_plain"))),
    "transparency": ("transparent", lambda answer: answer is True),
    "lines": ("with lines", lambda answer: bool(answer.get("has_lines"))),
}


class Summary:
    def __init__(self, checks: Sequence[str]) -> None:
        self.checks = tuple(checks)
        self.images = 0
        self.failed = 0
        self.errors: Counter[str] = Counter()
        self.answered: Counter[str] = Counter()
        self.positive: Counter[str] = Counter()
        self._start = time.perf_counter()

    def add(self, record: Record) -> None:
        self.images += 1
        if record["errors"]:
            self.failed += 1
            self.errors.update(record["errors"].keys())
        for check, answer in record["results"].items():
            self.answered[check] += 1
            if check in _VERDICTS and _VERDICTS[check][1](answer):
                self.positive[check] += 1

    def line(self, interrupted: bool = False) -> str:
        seconds = time.perf_counter() - self._start
        rate = self.images / seconds if seconds > 0 else 0.0
        parts = [f"{self.images} images in {seconds:.1f} s ({rate:.1f} images/s)"]
        if self.failed:
            per_check = ", ".join(
                f"{check} {self.errors[check]}" for check in (READ, *self.checks) if self.errors[check]
            )
            parts.append(f"{self.failed} failed ({per_check})")
        else:
            parts.append("none failed")
        verdicts = [
            f"{self.positive[check]}/{self.answered[check]} {_VERDICTS[check][0]}"
            for check in self.checks
            if check in _VERDICTS
        ]
        if verdicts:
            parts.append(", ".join(verdicts))
        text = "; ".join(parts)
        return f"interrupted after {text}" if interrupted else text
