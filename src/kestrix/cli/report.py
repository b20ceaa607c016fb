"""``kestrix report``: a self-contained HTML page of an audit's records."""

from __future__ import annotations

import argparse
import os
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from .common import (
    EXIT_ABORTED,
    EXIT_FAILED,
    EXIT_OK,
    EXIT_USAGE,
    Formatter,
    add_check_options,
    add_terminal_options,
    non_negative_int,
    params_of,
    refused_output,
    say,
)

if TYPE_CHECKING:
    from kestrix.audit.output import Settings
    from kestrix.audit.record import Record

#: Tiles a gallery shows at most; the rest of a category is counted, not shown.
#: 200 previews of a few KiB each keep a gallery quick to open for any audit.
MAX_TILES = 200


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "report",
        help="write a self-contained HTML report of an audit's records",
        description=(
            "Write one HTML file that needs nothing else to open: the audited sources and the"
            " audit's settings, a summary with the same verdict counts as the audit's closing summary,"
            " a gallery of thumbnails per check verdict and one of failed checks, and histograms of"
            " the measurements with their thresholds. Reads the JSON Lines or Parquet output of"
            " 'kestrix audit';"
            " the thresholds are those in its settings line, and the check options below override"
            " them. Tiles link to their files (relative sources are found from the current"
            " directory); URLs get a placeholder instead of being downloaded."
            ' The plots need the report extra (pip install ".[report]" in a checkout); without it'
            " the page is drawn without them."
        ),
        epilog="examples:\n  kestrix report audit.jsonl -o report.html\n"
        "  kestrix audit photos/ --output audit.jsonl --report report.html",
        formatter_class=Formatter,
    )
    parser.add_argument("audit_file", metavar="AUDIT", help="JSON Lines or Parquet output of kestrix audit")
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
    parser.add_argument(
        "--strict",
        action="store_true",
        help="stop at the first line that is not a record (default: skip it with a warning, exit 1)",
    )
    add_terminal_options(parser)
    # The audit's own settings are read from its first line; these override them.
    add_check_options(parser)
    parser.set_defaults(run=run, parser=parser)


def warn_without_plots(quiet: bool) -> None:
    """Says, before the work, that the page will have no plots."""
    from kestrix.report import INSTALL_HINT, plots_drawable

    if not quiet and not plots_drawable():
        say(f"kestrix: {INSTALL_HINT}; the page is drawn without them")


def write(
    records: Iterable[Record],
    path: str,
    settings: Settings | None,
    given: dict[str, Any],
    args: argparse.Namespace,
    audit_file: str | None,
) -> int:
    from kestrix.report import BadRecord, write_report

    try:
        write_report(
            records,
            path,
            settings=settings,
            params=given,
            audit_file=audit_file,
            max_tiles=getattr(args, "max_tiles", MAX_TILES),
            title=getattr(args, "title", "kestrix audit report"),
        )
    except BadRecord as exc:
        say(f"kestrix report: {exc}")
        return EXIT_FAILED
    except OSError as exc:
        say(f"kestrix: cannot write the report {path}: {exc}")
        return EXIT_ABORTED
    if not args.quiet:
        say(f"report written to {path}")
    return EXIT_OK


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if args.audit_file.lower().endswith(".csv"):
        parser.error("the report reads JSON Lines; run the audit with --format jsonl")
    from kestrix.audit.output import is_dataset

    if not (os.path.exists(args.audit_file) or is_dataset(args.audit_file)):
        parser.error(f"no such file or Parquet output: {args.audit_file}")
    warn_without_plots(args.quiet)
    from kestrix.audit.checks import REGISTRY
    from kestrix.audit.sources import NotRegularFileError
    from kestrix.report import iter_records, read_settings, unusable_settings

    # The thresholds are the audit's, from its settings line; options override them.
    given = params_of(args, tuple(REGISTRY), parser)
    refused = refused_output(
        "report", {"the report": args.output}, {"audit": [args.audit_file]}, [args.audit_file]
    )
    if refused is not None:
        return refused
    skipped: list[str] = []

    def warn(problem: str) -> None:
        skipped.append(problem)
        say(f"kestrix report: skipped {problem}")

    try:
        settings = read_settings(args.audit_file)
        for value in unusable_settings(settings):
            warn(f"the setting {value} of {args.audit_file} (its default is used)")
        code = write(
            iter_records(args.audit_file, None if args.strict else warn),
            args.output,
            settings,
            given,
            args,
            args.audit_file,
        )
    except NotRegularFileError as exc:
        say(f"kestrix report: {exc}")
        return EXIT_USAGE
    except (ValueError, ImportError) as exc:
        parser.error(str(exc))
    return max(code, EXIT_FAILED if skipped else EXIT_OK)
