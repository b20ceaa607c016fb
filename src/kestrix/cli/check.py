"""``kestrix check``: the checks on one image, as readable JSON."""

from __future__ import annotations

import argparse
from typing import Any

from .common import (
    EXIT_FAILED,
    EXIT_OK,
    Formatter,
    add_check_options,
    add_checks_option,
    add_limit_options,
    add_terminal_options,
    params_of,
    parse_checks,
    require_exists,
)


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "check",
        help="run the checks on one image and print its record",
        description="Run the checks (by default those an audit runs by default) on one image file or URL"
        " and print its record as readable JSON.",
        epilog="examples:\n  kestrix check photo.jpg --threshold 10\n"
        "  kestrix check photo.jpg --checks valid,strict",
        formatter_class=Formatter,
    )
    parser.add_argument("source", metavar="SOURCE", help="image file or URL")
    add_checks_option(parser)
    add_limit_options(parser)
    add_terminal_options(parser)
    add_check_options(parser)
    parser.set_defaults(run=run, parser=parser)


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from kestrix.audit.examine import Job
    from kestrix.audit.output import json_text

    require_exists(args.source, parser)
    checks = parse_checks(args.checks, parser)
    params = params_of(args, checks, parser)
    job = Job(
        checks,
        params,
        max_bytes=args.max_bytes,
        download_timeout=args.download_timeout,
    )
    record = job(args.source)
    print(json_text(record, indent=2))
    return EXIT_FAILED if record["errors"] else EXIT_OK
