"""A self-contained HTML report of an audit's records: a summary, a gallery
per category of flagged images, and histograms of the measurements.

The page needs nothing but itself: styles, plots (SVG) and thumbnails (WEBP
``data:`` URIs) are inline, there is no script and nothing is fetched when it
is opened. Plots need matplotlib, the ``report`` extra.
"""

from __future__ import annotations

import json
import os
import time
from collections import defaultdict
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any

from kestrix.audit.record import Record

from .page import render
from .plots import INSTALL_HINT, MissingPlotLibrary, lines_plots, plain_plots, require_matplotlib
from .summary import CATEGORIES, categories_of, summarise
from .thumbnails import THUMBNAIL_SIZE, make_thumbnails

__all__ = [
    "INSTALL_HINT",
    "MAX_TILES",
    "MissingPlotLibrary",
    "categories_of",
    "read_records",
    "write_report",
]

#: Tiles a gallery shows at most; the rest of a category is counted, not shown.
#: 200 tiles of ~5 KiB previews keep a gallery quick to open even for huge audits.
MAX_TILES = 200


def _kind(category: str, record: Record) -> str:
    """What distinguishes tiles within a category, so a cut gallery still
    shows every kind: the error type, or the plain reason without its number."""
    errors = record["errors"]
    if category == "invalid":
        return errors["valid"]["type"]
    if category == "failed":
        return ",".join(sorted(f"{check}:{e['type']}" for check, e in errors.items()))
    if category == "plain":
        return str(record["results"]["plain"].get("reason", "")).split("=")[0]
    return ""


def pick_tiles(category: str, records: Sequence[Record], limit: int) -> list[Record]:
    """At most ``limit`` of ``records``, taken in turn from each kind (in
    their order) so that a rare error type is not buried under a common one."""
    if len(records) <= limit:
        return list(records)
    groups: dict[str, list[Record]] = defaultdict(list)
    for record in records:
        groups[_kind(category, record)].append(record)
    queues = list(groups.values())
    picked: list[Record] = []
    depth = 0
    while len(picked) < limit:
        for queue in queues:
            if depth < len(queue) and len(picked) < limit:
                picked.append(queue[depth])
        depth += 1
    return sorted(picked, key=lambda r: r["source"])


def read_records(path: str | os.PathLike[str]) -> list[Record]:
    """The records of a JSON Lines audit output. A torn last line (from a
    killed run) is skipped; any other line that does not parse raises
    ValueError naming the line."""
    records: list[Record] = []
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().split("\n")
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            records.append(json.loads(line))
        except json.JSONDecodeError as exc:
            if number == len(lines):  # no newline after it: the writer was stopped mid-line
                continue
            raise ValueError(f"{os.fspath(path)}, line {number}: not a JSON record ({exc.msg})") from None
    return records


def write_report(
    records: Iterable[Record],
    path: str | os.PathLike[str],
    *,
    params: Mapping[str, Mapping[str, Any]] | None = None,
    max_tiles: int = MAX_TILES,
    thumbnail_size: int = THUMBNAIL_SIZE,
    workers: int | None = None,
    title: str = "kestrix audit report",
) -> Path:
    """Write the HTML report of ``records`` to ``path`` and return the path.

    ``params`` are the checks' keyword arguments the audit ran with (as for
    the audit itself), so the plots mark the thresholds that were applied.
    Sources are read again for the thumbnails; a file that is gone or does
    not decode gets a placeholder tile, and URLs are not downloaded.
    Raises :class:`MissingPlotLibrary` without matplotlib.
    """
    require_matplotlib()
    if max_tiles < 0:
        raise ValueError("max_tiles must not be negative")
    params = params or {}
    records = list(records)
    summary = summarise(records)
    shown = {name: pick_tiles(name, summary.galleries[name], max_tiles) for name in CATEGORIES}
    thumbnails = make_thumbnails(
        (r["source"] for tiles in shown.values() for r in tiles), size=thumbnail_size, workers=workers
    )
    page = render(
        summary,
        shown,
        thumbnails,
        plain_plots(records, params.get("plain", {})),
        lines_plots(records, params.get("lines", {})),
        title,
        {"made": time.time(), "max_tiles": max_tiles},
    )
    target = Path(path)
    partial = target.with_name(target.name + ".partial")
    partial.write_text(page, encoding="utf-8")
    os.replace(partial, target)
    return target
