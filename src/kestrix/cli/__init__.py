"""The ``kestrix`` command. One module per subcommand, each with
``add_parser(commands)`` and ``run(args, parser)``; a module imports its heavy
dependencies inside ``run``, so ``--help`` of any command loads no native
module, NumPy, Pillow or OpenCV.

Machine output goes to standard output, people's output (progress, summary,
errors) to standard error, with text from sources escaped. Exit codes: 0
done, 1 done but some inputs failed, 2 usage error or refused output, 3
aborted (the output could not be written, the disk is full, another audit
holds the output), 130 interrupted (Ctrl-C or SIGTERM), 141 standard output
closed by its reader.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Callable, Sequence
from typing import NoReturn

from kestrix import __version__

from .common import EXIT_ABORTED, EXIT_INTERRUPTED, EXIT_PIPE, Parser, say

#: The subcommands, in the order --help lists them; a new one is one more module.
SUBCOMMANDS: tuple[str, ...] = ("audit", "check", "duplicates", "report", "trim")

Command = Callable[[argparse.Namespace, argparse.ArgumentParser], int]


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog="kestrix",
        description="Check, audit and trim images.",
        epilog="example:\n  kestrix audit photos/ --output audit.jsonl\n\n"
        "'kestrix COMMAND --help' describes each command.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"kestrix {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name in SUBCOMMANDS:
        importlib.import_module(f"{__name__}.{name}").add_parser(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    run: Command = args.run
    from kestrix.audit.engines import SIGNALS, DeferredInterrupts
    from kestrix.terminal import codec_messages

    # Ctrl-C and SIGTERM end the run after its records so far; a second one
    # ends the process at once, should the first still be cleaning up.
    interrupts = DeferredInterrupts(second_exits=True).install(SIGNALS)
    try:
        with codec_messages(
            getattr(args, "verbose", False), getattr(args, "log", None), getattr(args, "quiet", False)
        ):
            # The subcommand's own parser, so that its usage errors show its usage.
            code = run(args, args.parser)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        code = EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (``| head``): its choice, so nothing is said.
        _drop_standard_output()
        return EXIT_PIPE
    except OSError as exc:
        # The output cannot be written or the cluster cannot be reached: say so, not a traceback.
        say(f"kestrix {args.command}: {exc}")
        _drop_standard_output()
        return EXIT_ABORTED
    if code == EXIT_INTERRUPTED and interrupts.received:
        _leave_interrupted()
    if code == EXIT_ABORTED:
        _drop_standard_output()
    return code


def _drop_standard_output() -> None:
    """Send what standard output still buffers nowhere: after a full disk or
    a closed pipe, the flush at exit would fail again with a traceback."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def _leave_interrupted() -> NoReturn:
    """End a process stopped by a signal now that its records are written
    and closed: no waiting for the images still in flight (their records
    would be dropped anyway), and no window during the interpreter's
    shutdown, where a second Ctrl-C would kill it with the default handler.
    Worker processes follow (see ``kestrix.audit.engines``)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(EXIT_INTERRUPTED)
