"""``kestrix check``: every check on one image, as readable JSON."""

from __future__ import annotations

import argparse
import json
from typing import Any

from .common import EXIT_FAILED, EXIT_OK, Formatter, add_check_options, params_of, require_exists


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "check",
        help="run every check on one image and print its record",
        description="Run every check that an audit runs by default on one image file or URL"
        " and print its record as readable JSON.",
        epilog="example:\n  kestrix check photo.jpg --threshold 10",
        formatter_class=Formatter,
    )
    parser.add_argument("source", metavar="SOURCE", help="image file or URL")
    add_check_options(parser)
    parser.set_defaults(run=run, parser=parser)


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from kestrix.audit.checks import default_checks
    from kestrix.audit.job import Job

    require_exists(args.source, parser)
    checks = default_checks()
    record = Job(checks, params_of(args, checks, parser))(args.source)
    print(json.dumps(record, ensure_ascii=False, indent=2))
    return EXIT_FAILED if record["errors"] else EXIT_OK
