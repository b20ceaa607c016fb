"""A caller of kestrix.report that the type checker must accept."""

from __future__ import annotations

from pathlib import Path

from kestrix.audit import Record, audit
from kestrix.report import MAX_TILES, MissingPlotLibrary, iter_records, read_settings, write_report


def report_of(audit_file: Path, page: Path) -> Path | None:
    try:
        return write_report(
            iter_records(audit_file),
            page,
            settings=read_settings(audit_file),
            params={"plain": {"gray_thresh": 25.0}},
            audit_file=audit_file,
            max_tiles=MAX_TILES // 2,
            thumbnail_size=128,
            workers=2,
            title="uploads",
        )
    except MissingPlotLibrary as exc:
        print(exc)
        return None


flagged: list[Record] = [r for r in audit("photos") if r["errors"]]
written: Path = write_report(flagged, "flagged.html")
