"""The ``kestrix`` command. One module per subcommand, each with
``add_parser(commands)`` and ``run(args, parser)``; a module imports its heavy
dependencies inside ``run``, so ``--help`` of any command loads no native
module, NumPy, Pillow or OpenCV.

Machine output goes to standard output, people's output (progress, summary,
errors) to standard error. Exit codes: 0 done, 1 done but some inputs
failed, 2 usage error, 130 interrupted.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Callable, Sequence

from .common import EXIT_FAILED, EXIT_INTERRUPTED

#: The subcommands, in the order --help lists them; a new one is one more module.
SUBCOMMANDS: tuple[str, ...] = ("audit", "check", "duplicates", "report", "trim")

Command = Callable[[argparse.Namespace, argparse.ArgumentParser], int]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestrix",
        description="Check, audit and trim images.",
        epilog="example:\n  kestrix audit photos/ --output audit.jsonl\n\n"
        "'kestrix COMMAND --help' describes each command.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name in SUBCOMMANDS:
        importlib.import_module(f"{__name__}.{name}").add_parser(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    run: Command = args.run
    try:
        # The subcommand's own parser, so that its usage errors show its usage.
        return run(args, args.parser)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (``| head``); say nothing more to it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
    except OSError as exc:
        # The output cannot be written or the cluster cannot be reached: say so, not a traceback.
        print(f"kestrix {args.command}: {exc}", file=sys.stderr)
        return EXIT_FAILED
