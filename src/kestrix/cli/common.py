"""What the subcommands share: exit codes, option types, and the options and
parameters of the registered checks. Imports nothing heavy, so that
``--help`` stays cheap."""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Iterable, Sequence
from typing import Any, NoReturn

from kestrix.audit.checks import REGISTRY, default_checks, option_name
from kestrix.audit.output import terminal_text
from kestrix.audit.sources import DOWNLOAD_TIMEOUT, MAX_BYTES

#: 3: aborted, the run did not finish (the output could not be written, the
#: disk is full, another audit holds the output); 1 means it finished.
#: 141 (128 + SIGPIPE): the reader of standard output went away (``| head``),
#: the status a shell gives any command its pipe stopped.
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_ABORTED, EXIT_INTERRUPTED, EXIT_PIPE = 0, 1, 2, 3, 130, 141


class Parser(argparse.ArgumentParser):
    """Usage errors quote names and URLs as given: escaped for the terminal."""

    def error(self, message: str) -> NoReturn:
        super().error(terminal_text(message))


def say(text: str) -> None:
    """One line of kestrix's own on standard error, text from sources escaped."""
    print(terminal_text(text), file=sys.stderr)


class Formatter(argparse.RawDescriptionHelpFormatter):
    """Keeps the examples' line breaks; defaults are written into each help
    text where there is one, so they are said once."""


def comma_list(text: str) -> list[str]:
    return [item.strip() for item in text.split(",") if item.strip()]


def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def non_negative_int(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    return value


def non_negative_seconds(text: str) -> float:
    value = float(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a number of seconds, 0 or more, got {text}")
    return value


def add_limit_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--max-bytes",
        type=non_negative_int,
        default=MAX_BYTES,
        metavar="N",
        help=f"read at most N bytes of one source; a larger one is a failure record (default: {MAX_BYTES},"
        " 256 MiB; 0: no limit)",
    )
    parser.add_argument(
        "--download-timeout",
        type=non_negative_seconds,
        default=DOWNLOAD_TIMEOUT,
        metavar="SECONDS",
        help="seconds one URL may take in all, retries included"
        f" (default: {DOWNLOAD_TIMEOUT:g}; 0: no limit)",
    )


def add_terminal_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="also show the image decoders' own warnings, kept off the terminal otherwise"
        " (the records say what went wrong)",
    )
    parser.add_argument(
        "--log", metavar="FILE", help="append the image decoders' warnings and download retries to FILE"
    )


def add_check_options(parser: argparse.ArgumentParser) -> None:
    """One option per check parameter, named after its keyword, with its default."""
    for check in REGISTRY.values():
        if not check.parameters:
            continue
        group = parser.add_argument_group(f"{check.name} check ({check.summary})")
        for name, default in check.parameters.items():
            group.add_argument(
                option_name(name),
                dest=f"param:{check.name}:{name}",
                type=type(default),
                metavar="N" if isinstance(default, int | float) else "VALUE",
                help=f"default: {default}",
            )


def add_checks_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--checks",
        default=",".join(default_checks()),
        metavar="LIST",
        help=f"comma-separated checks to run, from: {','.join(REGISTRY)}"
        f" (default: {','.join(default_checks())})",
    )


def parse_checks(text: str, parser: argparse.ArgumentParser) -> tuple[str, ...]:
    wanted = set(comma_list(text))
    unknown = sorted(wanted - set(REGISTRY))
    if unknown or not wanted:
        parser.error(
            f"--checks: unknown check(s) {', '.join(unknown) or '(none given)'};"
            f" choose from {','.join(REGISTRY)}"
        )
    return tuple(name for name in REGISTRY if name in wanted)


def params_of(
    args: argparse.Namespace, checks: Sequence[str], parser: argparse.ArgumentParser
) -> dict[str, Any]:
    params: dict[str, dict[str, Any]] = {}
    for dest, value in vars(args).items():
        if not dest.startswith("param:") or value is None:
            continue
        _, check, name = dest.split(":")
        if check not in checks:
            parser.error(f"{option_name(name)} applies to the {check} check, which is not requested")
        params.setdefault(check, {})[name] = value
    return params


def require_exists(source: str, parser: argparse.ArgumentParser) -> None:
    if "://" not in source and not os.path.exists(source):
        parser.error(f"no such file or directory: {source}")


def refused_output(
    command: str,
    outputs: dict[str, str | None],
    inputs: dict[str, Iterable[str | None]],
    audits: Iterable[str] = (),
) -> int | None:
    """Before any work: one line and the exit code when an output (role ->
    path) is one of the ``inputs``, an image one of the ``audits`` records, a
    special file or a running audit's output; None when each may be written."""
    from kestrix.audit.output import (
        OutputLocked,
        RefusedOutput,
        refuse_clashes,
        refuse_locked,
        refuse_recorded,
        written_through,
    )

    try:
        refuse_clashes(outputs, inputs)
        for path in outputs.values():
            if path is not None and not written_through(path):
                refuse_locked(path)
        refuse_recorded(outputs, audits)
    except RefusedOutput as exc:
        say(f"kestrix {command}: {exc}")
        return EXIT_USAGE
    except OutputLocked as exc:
        say(f"kestrix {command}: {exc}")
        return EXIT_ABORTED
    return None
