"""What the report counts and keeps while it reads the records once: the
verdicts (the same :class:`~kestrix.audit.summary.Tally` the command line
prints), the galleries of every registered check plus one of failed checks,
the checks' own sections, the timing and where the sources are.

A report of an audit reads its records once and never holds them all.
"""

from __future__ import annotations

import os
from collections import Counter, defaultdict
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from kestrix.audit.checks import REGISTRY, Check, Gallery, Section, get
from kestrix.audit.record import READ, Record
from kestrix.audit.summary import Tally

from .text import is_http_url

#: The gallery of records with errors that no verdict explains: a source that
#: could not be read, or a check that raised on an image that decodes.
FAILED = Gallery("failed", "Failed checks", "")


def _failure_kind(record: Mapping[str, Any]) -> str:
    return ",".join(sorted(f"{check}:{e['type']}" for check, e in record["errors"].items()))


def _failure_caption(record: Mapping[str, Any]) -> str:
    return "; ".join(f"{check}: {e['type']}: {e['message']}" for check, e in record["errors"].items())


class GalleryTiles:
    """The records of one gallery: all are counted, at most ``limit`` of
    each kind are kept."""

    def __init__(self, check: Check | None, of: Gallery, limit: int) -> None:
        self.check = check  # None for the failed checks
        self.of = of
        self.limit = limit
        self.total = 0
        self._kept: dict[str, list[Record]] = defaultdict(list)

    def add(self, record: Record) -> None:
        self.total += 1
        kept = self._kept[_failure_kind(record) if self.check is None else self.of.kind(record)]
        if len(kept) < self.limit:
            kept.append(record)

    def caption(self, record: Record) -> str:
        if self.check is None:
            return _failure_caption(record)
        return self.of.caption(record) or self.of.verdict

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
#: Remote hosts named at the top at most.
_HOSTS = 5


@dataclass
class Sources:
    """Where the audited sources are: the folder all local files share, and
    the hosts of remote ones."""

    files: int = 0
    folder: str | None = None
    urls: int = 0
    hosts: Counter[str] = field(default_factory=Counter)

    def add(self, source: str) -> None:
        if is_http_url(source):
            self.urls += 1
            host = source.split("://", 1)[1].split("/", 1)[0]
            if host in self.hosts or len(self.hosts) < _HOSTS:
                self.hosts[host] += 1
            return
        self.files += 1
        # Relative sources are as the audit named them: from the current folder.
        path = os.path.abspath(source)
        parent = os.path.dirname(path)
        if self.folder is None:
            self.folder = parent
        elif not (parent + os.sep).startswith(self.folder.rstrip(os.sep) + os.sep):
            try:
                self.folder = os.path.commonpath([self.folder, parent])
            except ValueError:  # no common root (another drive)
                self.folder = ""


def checks_recorded(record: Record) -> tuple[str, ...]:
    """The registered checks a record was audited with, in registry order,
    for records whose output names no settings."""
    named = set(record.get("results") or {}) | set(record.get("errors") or {})
    return tuple(name for name in REGISTRY if name in named)


@dataclass
class Summary:
    """Everything the page shows but the previews and plots. ``checks`` are
    the audit's; ``params`` every parameter of each, for the sections."""

    max_tiles: int
    checks: Sequence[str]
    params: Mapping[str, Mapping[str, Any]]
    #: check (or "read") -> error type -> count
    failures: dict[str, Counter[str]] = field(default_factory=dict)
    galleries: list[GalleryTiles] = field(default_factory=list)
    sections: dict[str, Section] = field(default_factory=dict)
    sources: Sources = field(default_factory=Sources)
    tally: Tally = field(init=False)
    total_elapsed: float = 0.0
    total_bytes: int = 0
    _intervals: list[tuple[float, float]] = field(default_factory=list)
    _compact_at: int = _COMPACT_AT

    def __post_init__(self) -> None:
        self.checks = tuple(name for name in self.checks if name in REGISTRY)
        self.tally = Tally(self.checks)
        for name in self.checks:
            check = get(name)
            self.galleries += [GalleryTiles(check, of, self.max_tiles) for of in check.galleries]
            section = check.make_section(self.params.get(name, check.parameters))
            if section is not None:
                self.sections[name] = section
        self.galleries.append(GalleryTiles(None, FAILED, self.max_tiles))

    @property
    def images(self) -> int:
        return self.tally.images

    def add(self, record: Record) -> None:
        self.tally.add(record)
        for gallery in self.galleries_of(record):
            gallery.add(record)
        for check, error in record["errors"].items():
            self.failures.setdefault(check, Counter())[error["type"]] += 1
        for section in self.sections.values():
            section.add(record)
        self.sources.add(record["source"])
        start, elapsed = float(record["started"]), max(float(record["elapsed"]), 0.0)
        self._intervals.append((start, start + elapsed))
        if len(self._intervals) >= self._compact_at:
            # Concurrent workers' intervals overlap, so the union stays short;
            # one worker's do not, and then the next merge waits for twice as
            # many, which keeps the merging linear in all.
            self._intervals = merged(self._intervals)
            self._compact_at = max(_COMPACT_AT, 2 * len(self._intervals))
        self.total_elapsed += elapsed
        self.total_bytes += record["size"] or 0

    def galleries_of(self, record: Mapping[str, Any]) -> list[GalleryTiles]:
        """The galleries ``record`` belongs to: those whose verdict its check
        gave, and "failed" for errors that none of those verdicts explains."""
        results, errors = record.get("results") or {}, record.get("errors") or {}
        found = []
        verdicts: dict[str, tuple[str, ...]] = {}
        for gallery in self.galleries[:-1]:
            check = gallery.check
            assert check is not None
            if check.name not in verdicts:
                verdicts[check.name] = check.verdicts_of(results.get(check.name))
            if gallery.of.verdict in verdicts[check.name]:
                found.append(gallery)
        if errors and (READ in errors or not any(g.of.explains_errors for g in found)):
            found.append(self.galleries[-1])
        return found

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

    def ordered_failures(self) -> list[tuple[str, Counter[str]]]:
        """Known checks first, in record order; "read" and anything else after."""
        order = {name: i for i, name in enumerate((*REGISTRY, READ))}
        return sorted(self.failures.items(), key=lambda kv: order.get(kv[0], len(order)))
