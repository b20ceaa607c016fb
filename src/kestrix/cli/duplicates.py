"""``kestrix duplicates``: groups of duplicate images in an audit's output."""

from __future__ import annotations

import argparse
from typing import Any

from kestrix.audit.checks.duplicates import DEFAULT_DISTANCE, MAX_DISTANCE, NEAR_ENGINES

from .common import EXIT_OK, EXIT_USAGE, Formatter, positive_int, refused_output, require_exists, say


def _distance(text: str) -> int:
    value = int(text)
    if not 0 <= value <= MAX_DISTANCE:
        raise argparse.ArgumentTypeError(f"must be between 0 and {MAX_DISTANCE}, got {value}")
    return value


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "duplicates",
        help="group the duplicate images of an audit",
        description=(
            "Read the hashes the duplicates check put into an audit's output (JSON Lines, or Parquet, of"
            " which only the hash columns are read) and write one"
            ' JSON object per group of duplicates: {"kind": "exact"|"pixels"|"near", "sources": [...],'
            ' "members": [{"source", "size", "width", "height", "format"}, ...], "freed": BYTES,'
            ' "distance": BITS}. exact: the same bytes; pixels: the same decoded pixels; near: within'
            " --distance bits of the group's first source and close to it in colour. The first source"
            " is the one to keep (most pixels, then most bytes, then the name), the others follow by"
            " name; groups are sorted by their first source; freed is what removing all but the first"
            " source would free."
        ),
        epilog="examples:\n  kestrix duplicates audit.jsonl -o groups.jsonl\n"
        "  kestrix duplicates audit.jsonl --distance 4 | jq -r 'select(.kind != \"near\") | .sources[1:][]'\n"
        "  kestrix duplicates new.jsonl --against collection.jsonl\n"
        "  kestrix duplicates audit.jsonl --engine dask --scheduler tcp://scheduler:8786",
        formatter_class=Formatter,
    )
    parser.add_argument("audit_file", metavar="AUDIT", help="JSON Lines or Parquet output of kestrix audit")
    parser.add_argument(
        "-o", "--output", metavar="GROUPS", help="file to write the groups to (default: stdout)"
    )
    parser.add_argument(
        "--distance",
        type=_distance,
        metavar="K",
        help=f"bits two perceptual hashes may differ by in a near group (default: {DEFAULT_DISTANCE})",
    )
    parser.add_argument(
        "--against",
        metavar="OLD",
        help="an earlier audit's output: write only the groups, among both audits' images, that hold"
        " at least one image of AUDIT (an image in both counts as AUDIT's)",
    )
    parser.add_argument(
        "--engine",
        default="threads",
        choices=NEAR_ENGINES,
        help="where the near search runs (default: threads, every core of this machine)",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="with --engine dask: a running Dask scheduler such as tcp://host:8786"
        " (default: a local cluster of --workers processes)",
    )
    parser.add_argument(
        "--workers", type=positive_int, help="with --engine dask and no --scheduler: worker processes"
    )
    parser.add_argument(
        "--transforms",
        metavar="LIST",
        help="also group copies turned by a quarter, a half or three quarters (rotate) or mirrored"
        ' (mirror), or both (rotate,mirror); the member names its turn ("transform": "rot90").'
        " Needs an audit made with the same option",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="do not print the summary")
    parser.set_defaults(run=run, parser=parser)


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from kestrix.audit.checks.duplicates.command import write_groups
    from kestrix.audit.sources import NotRegularFileError

    require_exists(args.audit_file, parser)
    if args.audit_file.lower().endswith(".csv"):
        parser.error("reads the JSON Lines output of kestrix audit, not CSV")
    if args.against is not None:
        require_exists(args.against, parser)
    if args.engine != "dask" and (args.scheduler is not None or args.workers is not None):
        parser.error("--scheduler and --workers need --engine dask")
    if args.scheduler is not None and args.workers is not None:
        parser.error("--workers sizes the local cluster; a scheduler's cluster has its own workers")
    audits = [args.audit_file] + ([args.against] if args.against is not None else [])
    refused = refused_output(
        "duplicates",
        {"the output": args.output},
        {"audit": [args.audit_file], "earlier audit": [args.against]},
        audits,
    )
    if refused is not None:
        return refused
    try:
        write_groups(
            args.audit_file,
            args.output,
            args.distance,
            args.quiet,
            args.transforms,
            against=args.against,
            engine=args.engine,
            scheduler=args.scheduler,
            workers=args.workers,
        )
    except ImportError as exc:
        parser.error(str(exc))
    except (ValueError, NotRegularFileError) as exc:
        say(f"kestrix duplicates: {exc}")
        return EXIT_USAGE
    return EXIT_OK
