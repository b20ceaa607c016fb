"""What a report says about a set of records: the categories each image falls
in, the failures per check, the verdict counts and the audit's pace."""

from __future__ import annotations

from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from kestrix.audit.record import CHECKS, READ, Record

#: Gallery categories in page order, with their headings.
CATEGORIES: dict[str, str] = {
    "invalid": "Invalid images",
    "plain": "Plain images",
    "transparent": "Transparent images",
    "lines": "Coloured lines",
    "failed": "Failed checks",
}

#: The seven plain measurements, in the order the check reports them.
PLAIN_METRICS: tuple[str, ...] = (
    "std",
    "edge_ratio",
    "saturation",
    "local_contrast",
    "high_freq_ratio",
    "enhanced_edge_ratio",
    "enhanced_std",
)


def categories_of(record: Record) -> list[str]:
    """The galleries ``record`` belongs to.

    An image the validity check rejected is listed under "invalid" only, even
    though the other Pillow-based checks usually fail on it too; "failed" holds
    the records with errors that are not explained by an invalid image (a read
    failure, or a check that raised on a valid image).
    """
    results, errors = record["results"], record["errors"]
    found: list[str] = []
    if "valid" in errors:
        found.append("invalid")
    plain = results.get("plain")
    if isinstance(plain, dict) and plain.get("is_plain") is True:
        found.append("plain")
    if results.get("transparency") is True:
        found.append("transparent")
    lines = results.get("lines")
    if isinstance(lines, dict) and lines.get("has_lines") is True:
        found.append("lines")
    if errors and "valid" not in errors:
        found.append("failed")
    return found


def full_metrics(record: Record) -> dict[str, float] | None:
    """The seven plain measurements, or None when the check did not measure
    (its fallback answer for an undecodable or unreadable image)."""
    plain = record["results"].get("plain")
    return _measured(plain) if isinstance(plain, dict) else None


def _measured(plain: Mapping[str, Any]) -> dict[str, float] | None:
    metrics = plain.get("metrics")
    if not isinstance(metrics, dict) or not all(key in metrics for key in PLAIN_METRICS):
        return None
    return {key: float(metrics[key]) for key in PLAIN_METRICS}


def busy_seconds(intervals: Iterable[tuple[float, float]]) -> float:
    """Length of the union of ``(start, end)`` intervals: the time some worker
    was busy, which leaves out the pause between an interrupted run and its
    resumption."""
    total = 0.0
    current_start = current_end = None
    for start, end in sorted(intervals):
        if current_end is None or start > current_end:
            if current_end is not None and current_start is not None:
                total += current_end - current_start
            current_start, current_end = start, end
        elif end > current_end:
            current_end = end
    if current_end is not None and current_start is not None:
        total += current_end - current_start
    return total


@dataclass
class Summary:
    images: int = 0
    #: check (or "read") -> error type -> count
    failures: dict[str, Counter[str]] = field(default_factory=dict)
    #: check -> verdict label -> count
    verdicts: dict[str, Counter[str]] = field(default_factory=dict)
    #: category -> records in it, sorted by source
    galleries: dict[str, list[Record]] = field(default_factory=dict)
    first_start: float | None = None
    last_end: float | None = None
    busy: float = 0.0
    total_elapsed: float = 0.0
    total_bytes: int = 0

    @property
    def images_per_second(self) -> float | None:
        return self.images / self.busy if self.busy > 0 else None


def _verdict(check: str, answer: Any) -> str:
    if check == "valid":
        return "valid"
    if check == "plain":
        if not isinstance(answer, dict):
            return "unknown"
        if answer.get("is_plain") is True:
            return "plain"
        return "not plain" if _measured(answer) is not None else "not measured"
    if check == "transparency":
        return "transparent" if answer is True else "opaque"
    if check == "lines":
        if not isinstance(answer, dict):
            return "unknown"
        return "coloured lines" if answer.get("has_lines") is True else "no lines"
    return "answered"


def summarise(records: Sequence[Record]) -> Summary:
    summary = Summary(images=len(records))
    summary.galleries = {name: [] for name in CATEGORIES}
    intervals: list[tuple[float, float]] = []
    for record in sorted(records, key=lambda r: r["source"]):
        for name in categories_of(record):
            summary.galleries[name].append(record)
        for check, error in record["errors"].items():
            summary.failures.setdefault(check, Counter())[error["type"]] += 1
        for check, answer in record["results"].items():
            summary.verdicts.setdefault(check, Counter())[_verdict(check, answer)] += 1
        if "valid" in record["errors"]:
            summary.verdicts.setdefault("valid", Counter())["invalid"] += 1
        start, elapsed = float(record["started"]), max(float(record["elapsed"]), 0.0)
        intervals.append((start, start + elapsed))
        summary.total_elapsed += elapsed
        summary.total_bytes += record["size"] or 0
    if intervals:
        summary.first_start = min(start for start, _ in intervals)
        summary.last_end = max(end for _, end in intervals)
        summary.busy = busy_seconds(intervals)
    # Known checks first, in record order; "read" and anything unexpected after.
    order = {name: i for i, name in enumerate((*CHECKS, READ))}
    summary.failures = dict(sorted(summary.failures.items(), key=lambda kv: order.get(kv[0], len(order))))
    summary.verdicts = dict(sorted(summary.verdicts.items(), key=lambda kv: order.get(kv[0], len(order))))
    return summary
