"""``kestrix report``: a self-contained HTML page of an audit's records."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from .common import (
    EXIT_FAILED,
    EXIT_OK,
    EXIT_USAGE,
    Formatter,
    add_check_options,
    non_negative_int,
    params_of,
)

if TYPE_CHECKING:
    from kestrix.audit.record import Record

#: Tiles a gallery shows at most; the rest of a category is counted, not shown.
#: 200 previews of a few KiB each keep a gallery quick to open for any audit.
MAX_TILES = 200


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "report",
        help="write a self-contained HTML report of an audit's records",
        description=(
            "Write one HTML file that needs nothing else to open: a summary, a gallery of thumbnails"
            " per category and histograms of the measurements with the thresholds the audit was"
            " run with. Reads the JSON Lines output of 'kestrix audit'; relative sources are found"
            " from the current directory, and URLs get a placeholder instead of being downloaded."
            ' Needs the report extra (pip install ".[report]" in a checkout).'
        ),
        epilog="examples:\n  kestrix report audit.jsonl -o report.html\n"
        "  kestrix audit photos/ --output audit.jsonl --report report.html",
        formatter_class=Formatter,
    )
    parser.add_argument("audit_file", metavar="AUDIT", help="JSON Lines output of kestrix audit")
    parser.add_argument(
        "-o",
        "--output",
        metavar="HTML",
        default="report.html",
        help="the page to write (default: report.html)",
    )
    parser.add_argument(
        "--max-tiles",
        type=non_negative_int,
        default=MAX_TILES,
        metavar="N",
        help=f"tiles shown per gallery (default: {MAX_TILES})",
    )
    parser.add_argument(
        "--title", default="kestrix audit report", help="the page's title (default: kestrix audit report)"
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="say nothing when done")
    # The audit's own settings are read from its first line; these override them.
    add_check_options(parser)
    parser.set_defaults(run=run, parser=parser)


def plots_available() -> bool:
    from kestrix.report import MissingPlotLibrary, require_matplotlib

    try:
        require_matplotlib()
    except MissingPlotLibrary as exc:
        print(f"kestrix: {exc}", file=sys.stderr)
        return False
    return True


def write(records: Iterable[Record], path: str, params: dict[str, Any], args: argparse.Namespace) -> int:
    from kestrix.report import write_report

    try:
        write_report(
            records,
            path,
            params=params,
            max_tiles=getattr(args, "max_tiles", MAX_TILES),
            title=getattr(args, "title", "kestrix audit report"),
        )
    except OSError as exc:
        print(f"kestrix: cannot write the report {path}: {exc}", file=sys.stderr)
        return EXIT_FAILED
    if not args.quiet:
        print(f"report written to {path}", file=sys.stderr)
    return EXIT_OK


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if args.audit_file.lower().endswith(".csv"):
        parser.error("the report reads JSON Lines; run the audit with --format jsonl")
    if not os.path.isfile(args.audit_file):
        parser.error(f"no such file: {args.audit_file}")
    if not plots_available():
        return EXIT_USAGE
    from kestrix.audit.checks import REGISTRY
    from kestrix.report import iter_records, read_settings

    try:
        settings = read_settings(args.audit_file)
        params = (
            {} if settings is None else {check: dict(values) for check, values in settings.params.items()}
        )
        for check, values in params_of(args, tuple(REGISTRY), parser).items():
            params.setdefault(check, {}).update(values)
        return write(iter_records(args.audit_file), args.output, params, args)
    except ValueError as exc:
        parser.error(str(exc))
