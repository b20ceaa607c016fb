"""A self-contained HTML report of an audit's records: a summary, a gallery
per category of flagged images, and histograms of the measurements.

The page needs nothing but itself: styles, plots (SVG) and thumbnails (WEBP
``data:`` URIs) are inline, there is no script and nothing is fetched when it
is opened. Plots need matplotlib, the ``report`` extra.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any

from kestrix.audit.record import Record
from kestrix.audit.settings import Settings

from .duplicates import Duplicates
from .duplicates import section as duplicates_section
from .page import render
from .plots import INSTALL_HINT, MissingPlotLibrary, Tally, require_matplotlib
from .records import BadRecord, iter_checked_records
from .summary import CATEGORIES, Summary, categories_of
from .thumbnails import THUMBNAIL_SIZE, make_thumbnails

__all__ = [
    "BadRecord",
    "CATEGORIES",
    "INSTALL_HINT",
    "MAX_TILES",
    "MissingPlotLibrary",
    "categories_of",
    "iter_records",
    "read_settings",
    "require_matplotlib",
    "write_report",
]

#: Tiles a gallery shows at most; the rest of a category is counted, not shown.
#: 200 previews of a few KiB each keep a gallery quick to open for any audit.
MAX_TILES = 200


def read_settings(path: str | os.PathLike[str]) -> Settings | None:
    """The settings line an audit output starts with, or None (an output of an
    older kestrix, or records written to a stream by hand)."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        return Settings.from_line(handle.readline())


def iter_records(
    path: str | os.PathLike[str], on_bad: Callable[[str], None] | None = None
) -> Iterator[Record]:
    """The records of a JSON Lines audit output, one at a time, each checked
    against the record's shape. A torn last line (left by a killed run) is
    skipped; any other line that is not a record raises ValueError naming
    the file and line, or is passed to ``on_bad`` as that text and skipped."""
    return iter_checked_records(path, on_bad)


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

    ``records`` is read once, in one pass, and not kept: only the tiles the
    galleries show are held. ``params`` are the checks' keyword arguments
    the audit ran with (as for the audit itself), so that the plots mark the
    thresholds that applied. Sources are read again for the thumbnails; a
    file that is gone or does not decode gets a placeholder tile, and URLs
    are not downloaded. Raises :class:`MissingPlotLibrary` without matplotlib.
    """
    require_matplotlib()
    if max_tiles < 0:
        raise ValueError(f"max_tiles must not be negative, got {max_tiles}")
    summary = Summary(max_tiles)
    tally = Tally(params or {})
    duplicates = Duplicates()
    for record in records:
        summary.add(record)
        tally.add(record)
        duplicates.add(record)
    duplicates.finish()
    thumbnails = make_thumbnails(
        [r["source"] for gallery in summary.galleries.values() for r in gallery.tiles()]
        + duplicates.sources(),
        size=thumbnail_size,
        workers=workers,
    )
    plain, lines = tally.plots()
    page = render(
        summary,
        thumbnails,
        plain,
        lines,
        title,
        {"made": time.time(), "max_tiles": max_tiles},
        duplicates_section(duplicates, thumbnails),
    )
    target = Path(path)
    # Written aside and renamed, so an interrupted report never leaves half a page.
    partial = target.with_name(target.name + ".partial")
    try:
        # A name's undecodable bytes (lone surrogates) are shown escaped.
        partial.write_bytes(page.encode("utf-8", "backslashreplace"))
        os.replace(partial, target)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    return target
