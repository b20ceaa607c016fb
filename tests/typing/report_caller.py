"""A caller of kestrix.report that the type checker must accept."""

from __future__ import annotations

from pathlib import Path

from kestrix.audit import Record, audit
from kestrix.report import INSTALL_HINT, MAX_TILES, iter_records, plots_drawable, read_settings, write_report


def report_of(audit_file: Path, page: Path) -> Path:
    if not plots_drawable():
        print(INSTALL_HINT)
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


flagged: list[Record] = [r for r in audit("photos") if r["errors"]]
written: Path = write_report(flagged, "flagged.html")
