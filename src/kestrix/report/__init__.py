"""A self-contained HTML report of an audit's records: where they come from
and the settings they were made with, a summary, the galleries, sections and
histograms that each registered check describes, and a gallery of failed
checks.

The page needs nothing but itself: styles, plots (SVG) and thumbnails (WEBP
``data:`` URIs) are inline, there is no script and nothing is fetched when it
is opened; tiles link to their files. Plots need matplotlib, the ``report``
extra; without it the page is drawn without them and says so. Importing this
package loads neither the audit engine nor the image module.
"""

from __future__ import annotations

import itertools
import math
import os
import time
from collections.abc import Callable, Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any

from kestrix.audit.checks import REGISTRY, effective_params
from kestrix.audit.output import Settings, replacing
from kestrix.audit.record import Record

from .page import Context, render
from .plots import INSTALL_HINT, Histograms, MissingPlotLibrary, plots_drawable, require_matplotlib
from .records import BadRecord, iter_checked_records
from .summary import Summary, checks_recorded

__all__ = [
    "BadRecord",
    "INSTALL_HINT",
    "MAX_TILES",
    "MissingPlotLibrary",
    "iter_records",
    "plots_drawable",
    "read_settings",
    "require_matplotlib",
    "unusable_settings",
    "write_report",
]

#: Tiles a gallery shows at most; the rest of a category is counted, not shown.
#: 200 previews of a few KiB each keep a gallery quick to open for any audit.
MAX_TILES = 200


_RECORD_KEYS = frozenset(("source", "size", "started", "elapsed", "results", "errors"))


def read_settings(path: str | os.PathLike[str]) -> Settings | None:
    """The settings an audit output was made with (its first line, or a
    Parquet dataset's settings file), or None (an output of an older kestrix,
    or records written to a stream by hand)."""
    from kestrix.audit.output import read_settings as of_output

    return of_output(path)


def iter_records(
    path: str | os.PathLike[str], on_bad: Callable[[str], None] | None = None
) -> Iterator[Record]:
    """The records of an audit output (JSON Lines or a Parquet dataset), one
    at a time, each checked against the record's shape. A torn last line
    (left by a killed run) is skipped; any other line that is not a record
    raises ValueError naming the file and line, or is passed to ``on_bad``
    as that text and skipped."""
    return iter_checked_records(path, on_bad)


def write_report(
    records: Iterable[Record],
    path: str | os.PathLike[str],
    *,
    settings: Settings | None = None,
    params: Mapping[str, Mapping[str, Any]] | None = None,
    audit_file: str | os.PathLike[str] | None = None,
    max_tiles: int = MAX_TILES,
    thumbnail_size: int = 160,
    workers: int | None = None,
    title: str = "kestrix audit report",
) -> Path:
    """Write the HTML report of ``records`` to ``path`` and return the path.

    ``records`` is read once, in one pass, and not kept: only the tiles the
    galleries show are held. ``settings`` are those the audit output starts
    with (:func:`read_settings`): its checks, and the parameters whose
    thresholds the plots mark (a value not of the parameter's kind is left
    for the default: :func:`unusable_settings`); ``params`` (a check's
    keyword arguments, as for the audit itself) override them. Without settings, the checks are those
    of the first record and the parameters their defaults. Sources are read
    again for the thumbnails; a file that is gone or does not decode gets a
    placeholder tile, and URLs are not downloaded. ``audit_file`` is named at
    the top. Without matplotlib the page has no plots and says why
    (:func:`plots_drawable` tells beforehand).
    """
    from .thumbnails import make_thumbnails

    if max_tiles < 0:
        raise ValueError(f"max_tiles must not be negative, got {max_tiles}")
    target = Path(path)
    given = {check: dict(values) for check, values in (params or {}).items()}
    stream = iter(records)
    first = next(stream, None)
    if settings is not None:
        checks = tuple(name for name in settings.checks if name in REGISTRY)
    else:  # an output without its settings line: the first record's checks
        checks = checks_recorded(first) if first is not None else ()
    effective = _effective(checks, settings, given)
    summary = Summary(max_tiles, checks, effective)
    drawable = plots_drawable()
    histograms = Histograms(checks if drawable else (), effective)
    for record in itertools.chain([first] if first is not None else [], stream):
        summary.add(record)
        histograms.add(record)
    previews = [r["source"] for gallery in summary.galleries for r in gallery.tiles()]
    previews += [source for section in summary.sections.values() for source in section.previews()]
    thumbnails = make_thumbnails(previews, size=thumbnail_size, workers=workers)
    context = Context(
        title=title,
        made=time.time(),
        max_tiles=max_tiles,
        page_dir=os.path.dirname(os.path.abspath(target)),
        settings=settings,
        params=effective,
        given=given,
        audit_file=os.fspath(audit_file) if audit_file is not None else None,
        plots_missing=None if drawable else INSTALL_HINT,
    )
    page = render(summary, thumbnails, histograms.plots() if drawable else {}, context)
    # Written aside and renamed, so an interrupted report never leaves half a page.
    with replacing(os.fspath(target)) as written:
        # A name's undecodable bytes (lone surrogates) are shown escaped.
        written.write(page.encode("utf-8", "backslashreplace"))
    return target


def _effective(
    checks: tuple[str, ...], settings: Settings | None, given: Mapping[str, Mapping[str, Any]]
) -> dict[str, dict[str, Any]]:
    """Every parameter of every registered check in ``checks``: its default,
    then the audit's value (where it is one the check can take), then the
    one given to the report."""
    recorded = settings.params if settings is not None else {}
    known = [check for check in checks if check in REGISTRY]
    return effective_params(
        known,
        {
            check: {
                **{
                    name: value
                    for name, value in recorded.get(check, {}).items()
                    if _fits(value, REGISTRY[check].parameters.get(name))
                },
                **given.get(check, {}),
            }
            for check in known
        },
    )


def _fits(value: Any, default: Any) -> bool:
    """Whether a recorded parameter is of its default's kind: a finite
    number for a number, a text for a text. A settings line may be made by
    hand, and a plot cannot mark a threshold of ``"abc"`` or infinity."""
    if isinstance(default, bool):
        return isinstance(value, bool)
    if isinstance(default, int | float):
        return isinstance(value, int | float) and not isinstance(value, bool) and math.isfinite(value)
    if isinstance(default, str):
        return isinstance(value, str)
    return True  # a parameter this kestrix does not know: unused


def unusable_settings(settings: Settings | None) -> list[str]:
    """The parameters of the audit's settings that the report leaves for
    their defaults (see :func:`write_report`), as ``check --option value``."""
    if settings is None:
        return []
    return [
        f"{check} --{name.replace('_', '-')} {value!r}"
        for check, values in settings.params.items()
        if check in REGISTRY
        for name, value in values.items()
        if not _fits(value, REGISTRY[check].parameters.get(name))
    ]
