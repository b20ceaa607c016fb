"""``kestrix duplicates``: groups of duplicate images in an audit's output."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from kestrix.audit.checks.duplicates import DEFAULT_DISTANCE, MAX_DISTANCE

from .common import EXIT_OK, EXIT_USAGE, Formatter, require_exists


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
            "Read the hashes the duplicates check put into an audit's JSON Lines output and write one"
            ' JSON object per group of duplicates: {"kind": "exact"|"pixels"|"near", "sources": [...],'
            ' "freed": BYTES, "distance": BITS}. exact: the same bytes; pixels: the same decoded pixels;'
            " near: perceptual hashes within --distance bits. Sources are sorted within a group, groups"
            " by their first source; freed is what removing all but the first source would free."
        ),
        epilog="examples:\n  kestrix duplicates audit.jsonl -o groups.jsonl\n"
        "  kestrix duplicates audit.jsonl --distance 4 | jq -r 'select(.kind != \"near\") | .sources[1:][]'",
        formatter_class=Formatter,
    )
    parser.add_argument("audit_file", metavar="AUDIT", help="JSON Lines output of kestrix audit")
    parser.add_argument(
        "-o", "--output", metavar="GROUPS", help="file to write the groups to (default: stdout)"
    )
    parser.add_argument(
        "--distance",
        type=_distance,
        metavar="K",
        help=f"bits two perceptual hashes may differ by in a near group (default: {DEFAULT_DISTANCE},"
        " lowered for collections too large to search at it within about a minute)",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="do not print the summary")
    parser.set_defaults(run=run, parser=parser)


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from kestrix.audit.grouping import KINDS, affordable_distance, group_table, read_table

    require_exists(args.audit_file, parser)
    if args.audit_file.lower().endswith(".csv"):
        parser.error("reads the JSON Lines output of kestrix audit, not CSV")
    try:
        table = read_table(args.audit_file)
    except ValueError as exc:
        print(f"kestrix duplicates: {exc}", file=sys.stderr)
        return EXIT_USAGE
    if not len(table):
        print(
            f"kestrix duplicates: {args.audit_file} holds no duplicates hashes;"
            " run the audit with the duplicates check",
            file=sys.stderr,
        )
        return EXIT_USAGE
    distance = args.distance
    if distance is None:
        distance = affordable_distance(table)
        if distance < DEFAULT_DISTANCE and not args.quiet:
            print(
                f"kestrix duplicates: near search at distance {distance} instead of {DEFAULT_DISTANCE}:"
                f" {len(table)} images are too many to search at {DEFAULT_DISTANCE} within about a minute"
                " (--distance sets it)",
                file=sys.stderr,
            )
    groups = group_table(table, distance)
    out = open(args.output, "w", encoding="utf-8") if args.output else sys.stdout
    try:
        for group in groups:
            out.write(json.dumps(group, ensure_ascii=False) + "\n")
        out.flush()
    finally:
        if out is not sys.stdout:
            out.close()
    if not args.quiet:
        counts = ", ".join(f"{kind} {sum(g['kind'] == kind for g in groups)}" for kind in KINDS)
        freed = sum(g["freed"] for g in groups if g["kind"] == "exact")
        print(
            f"{len(table)} images, {len(groups)} groups ({counts}) at distance {distance};"
            f" exact duplicates take {freed} bytes",
            file=sys.stderr,
        )
    return EXIT_OK
