"""What a report says about a stream of records: the categories each image
falls in, the failures per check, the verdict counts and the audit's pace.

Everything is accumulated one record at a time in memory that does not grow
with the audit (the galleries keep only the tiles they may show), so a report
of a very large audit reads its records once and never holds them all.
"""

from __future__ import annotations

from collections import Counter, defaultdict
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

from kestrix.audit.checks import REGISTRY
from kestrix.audit.checks.plain import METRICS as PLAIN_METRICS
from kestrix.audit.record import READ, Record

#: Gallery categories in page order, with their headings.
CATEGORIES: dict[str, str] = {
    "invalid": "Invalid images",
    "plain": "Plain images",
    "transparent": "Transparent images",
    "lines": "Coloured lines",
    "failed": "Failed checks",
}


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


def measured(plain: Mapping[str, Any]) -> dict[str, float] | None:
    """The seven plain measurements of a plain answer, or None when the check
    did not measure (its fallback answer for an undecodable image)."""
    metrics = plain.get("metrics")
    if not isinstance(metrics, dict) or not all(key in metrics for key in PLAIN_METRICS):
        return None
    return {key: float(metrics[key]) for key in PLAIN_METRICS}


def _verdict(check: str, answer: Any) -> str:
    if check == "valid":
        return "valid"
    if check == "transparency":
        return "transparent" if answer is True else "opaque"
    if not isinstance(answer, dict):
        return "unknown"
    if check == "plain":
        if answer.get("is_plain") is True:
            return "plain"
        return "not plain" if measured(answer) is not None else "not measured"
    if check == "lines":
        return "coloured lines" if answer.get("has_lines") is True else "no lines"
    return "answered"


def _kind(category: str, record: Record) -> str:
    """What tells tiles of one category apart: the error type, or the plain
    reason without its number."""
    errors = record["errors"]
    if category == "invalid":
        return errors["valid"]["type"]
    if category == "failed":
        return ",".join(sorted(f"{check}:{e['type']}" for check, e in errors.items()))
    if category == "plain":
        return str(record["results"]["plain"].get("reason", "")).split("=")[0]
    return ""


class Gallery:
    """The records of one category: all are counted, at most ``limit`` of
    each kind are kept."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.total = 0
        self._kept: dict[str, list[Record]] = defaultdict(list)

    def add(self, kind: str, record: Record) -> None:
        self.total += 1
        kept = self._kept[kind]
        if len(kept) < self.limit:
            kept.append(record)

    def tiles(self) -> list[Record]:
        """At most ``limit`` records, taken in turn from each kind so that a
        rare error type is not buried under a common one; sorted by source."""
        queues = [sorted(kept, key=lambda r: r["source"]) for kept in self._kept.values()]
        picked: list[Record] = []
        depth = 0
        while len(picked) < self.limit and any(depth < len(q) for q in queues):
            picked += [q[depth] for q in queues if depth < len(q)][: self.limit - len(picked)]
            depth += 1
        return sorted(picked, key=lambda r: r["source"])


def merged(intervals: Iterable[tuple[float, float]]) -> list[tuple[float, float]]:
    """The union of ``(start, end)`` intervals as disjoint sorted intervals."""
    union: list[tuple[float, float]] = []
    for start, end in sorted(intervals):
        if union and start <= union[-1][1]:
            if end > union[-1][1]:
                union[-1] = (union[-1][0], end)
        else:
            union.append((start, end))
    return union


_COMPACT_AT = 65536


@dataclass
class Summary:
    max_tiles: int
    images: int = 0
    #: check (or "read") -> error type -> count
    failures: dict[str, Counter[str]] = field(default_factory=dict)
    #: check -> verdict label -> count
    verdicts: dict[str, Counter[str]] = field(default_factory=dict)
    galleries: dict[str, Gallery] = field(default_factory=dict)
    total_elapsed: float = 0.0
    total_bytes: int = 0
    _intervals: list[tuple[float, float]] = field(default_factory=list)

    def __post_init__(self) -> None:
        self.galleries = {name: Gallery(self.max_tiles) for name in CATEGORIES}

    def add(self, record: Record) -> None:
        self.images += 1
        for name in categories_of(record):
            self.galleries[name].add(_kind(name, record), record)
        for check, error in record["errors"].items():
            self.failures.setdefault(check, Counter())[error["type"]] += 1
        for check, answer in record["results"].items():
            self.verdicts.setdefault(check, Counter())[_verdict(check, answer)] += 1
        if "valid" in record["errors"]:
            self.verdicts.setdefault("valid", Counter())["invalid"] += 1
        start, elapsed = float(record["started"]), max(float(record["elapsed"]), 0.0)
        self._intervals.append((start, start + elapsed))
        if len(self._intervals) >= _COMPACT_AT:
            # Concurrent workers' intervals overlap, so the union stays short.
            self._intervals = merged(self._intervals)
        self.total_elapsed += elapsed
        self.total_bytes += record["size"] or 0

    @property
    def busy(self) -> float:
        """Seconds in which some image was being checked: the pause between an
        interrupted run and its resumption is left out."""
        return sum(end - start for start, end in merged(self._intervals))

    @property
    def first_start(self) -> float | None:
        return min((s for s, _ in self._intervals), default=None)

    @property
    def last_end(self) -> float | None:
        return max((e for _, e in self._intervals), default=None)

    @property
    def images_per_second(self) -> float | None:
        busy = self.busy
        return self.images / busy if busy > 0 else None

    def ordered(self, table: Mapping[str, Counter[str]]) -> list[tuple[str, Counter[str]]]:
        """Known checks first, in record order; "read" and anything else after."""
        order = {name: i for i, name in enumerate((*REGISTRY, READ))}
        return sorted(table.items(), key=lambda kv: order.get(kv[0], len(order)))
