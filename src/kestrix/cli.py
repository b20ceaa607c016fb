"""The ``kestrix`` command: ``audit``, ``check`` and ``trim``.

Only argument parsing and presentation live here; the work is done by
:mod:`kestrix.audit` and :mod:`kestrix.image`. Machine output goes to
standard output, people's output (progress, summary, errors) to standard
error. Exit codes: 0 done, 1 done but some inputs failed, 2 usage error or
refused output, 3 aborted (the output could not be written, the disk is
full, another audit holds the output), 130 interrupted.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, NoReturn

from kestrix.audit import CHECKS, ENGINES, FORMATS, PARAMETERS, Record, audit, get_engine, read_source
from kestrix.audit.counting import SourceCount
from kestrix.audit.escape import json_text, terminal_text
from kestrix.audit.guards import OutputLocked, RefusedOutput, refuse_clashes, refuse_replacing
from kestrix.audit.interrupts import SIGNALS, DeferredInterrupts
from kestrix.audit.job import Job
from kestrix.audit.limits import DOWNLOAD_TIMEOUT, MAX_BYTES
from kestrix.audit.output import format_of
from kestrix.audit.sources import (
    is_fsspec_url,
    is_url,
    read_list,
    read_stdin_list,
    url_is_directory,
    walk,
    walk_url,
)
from kestrix.audit.summary import Summary
from kestrix.report import MAX_TILES
from kestrix.terminal import codec_messages

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_ABORTED, EXIT_INTERRUPTED = 0, 1, 2, 3, 130

Command = Callable[[argparse.Namespace, argparse.ArgumentParser], int]

AUDIT_EXAMPLES = """\
examples:
  kestrix audit photos/ --output audit.jsonl
  kestrix audit photos/ --output audit.jsonl --resume      # after an interrupt
  kestrix audit --from urls.txt --checks valid,plain --workers 8 > audit.jsonl
  kestrix audit uploads/ --engine processes --output audit.csv --threshold 10
  kestrix audit s3://bucket/photos/ --engine dask --scheduler tcp://scheduler:8786 -o audit.jsonl
"""


class _Formatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    pass


class _Parser(argparse.ArgumentParser):
    """Usage errors quote names and URLs as given: escaped for the terminal."""

    def error(self, message: str) -> NoReturn:
        super().error(terminal_text(message))


def say(text: str) -> None:
    """One line of kestrix's own on standard error, with text from sources escaped."""
    print(terminal_text(text), file=sys.stderr)


def _add_terminal_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="also show the image decoders' own warnings (kept off the terminal otherwise;"
        " the records hold what went wrong)",
    )
    parser.add_argument(
        "--log", metavar="FILE", help="append the image decoders' warnings and download retries to FILE"
    )


def _add_limit_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--max-bytes",
        type=_non_negative_int,
        default=MAX_BYTES,
        metavar="N",
        help="read at most N bytes of one source; a larger one is a failure record (0: no limit)",
    )
    parser.add_argument(
        "--download-timeout",
        type=_non_negative_float,
        default=DOWNLOAD_TIMEOUT,
        metavar="SECONDS",
        help="seconds one URL may take in all, retries included (0: no limit)",
    )


def _comma_list(text: str) -> list[str]:
    return [item.strip() for item in text.split(",") if item.strip()]


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _add_threshold_options(parser: argparse.ArgumentParser) -> None:
    """One option per check parameter, named after the operation's keyword."""
    for check, keywords in PARAMETERS.items():
        if not keywords:
            continue
        group = parser.add_argument_group(f"{check} check")
        for name, default in keywords.items():
            group.add_argument(
                "--" + name.replace("_", "-"),
                dest=f"param:{check}:{name}",
                type=type(default),
                metavar="N",
                help=f"default: {default}",
            )


def _params(
    args: argparse.Namespace, checks: Sequence[str], parser: argparse.ArgumentParser
) -> dict[str, Any]:
    params: dict[str, dict[str, Any]] = {}
    for dest, value in vars(args).items():
        if not dest.startswith("param:") or value is None:
            continue
        _, check, name = dest.split(":")
        if check not in checks:
            parser.error(f"--{name.replace('_', '-')} applies to the {check} check, which is not requested")
        params.setdefault(check, {})[name] = value
    return params


def _checks(text: str, parser: argparse.ArgumentParser) -> tuple[str, ...]:
    checks = tuple(dict.fromkeys(_comma_list(text)))
    unknown = [c for c in checks if c not in CHECKS]
    if unknown or not checks:
        parser.error(
            f"--checks: unknown check(s) {', '.join(unknown) or '(none given)'};"
            f" choose from {','.join(CHECKS)}"
        )
    return checks


def _require_exists(source: str, parser: argparse.ArgumentParser) -> None:
    if not is_url(source) and not os.path.exists(source):
        parser.error(f"no such file or directory: {source}")


# -- audit ------------------------------------------------------------------


def _add_audit(commands: Any) -> None:
    parser = commands.add_parser(
        "audit",
        help="run every check on every image of a collection, one record per image",
        description=(
            "Run the checks on every image and write one record per image (JSON Lines or CSV)."
            " A directory is walked recursively, keeping files with one of the --extensions;"
            " files and URLs are audited as given. Failures are records too."
        ),
        epilog=AUDIT_EXAMPLES,
        formatter_class=_Formatter,
    )
    parser.add_argument("sources", nargs="*", metavar="SOURCE", help="directory, image file or URL")
    parser.add_argument(
        "--from", dest="source_list", metavar="FILE", help="read sources from FILE, one per line ('-': stdin)"
    )
    parser.add_argument("--checks", default=",".join(CHECKS), help="comma-separated checks to run")
    parser.add_argument("--workers", type=_positive_int, help="parallel workers (default: number of CPUs)")
    parser.add_argument("--engine", default="threads", choices=list(ENGINES), help="where the work runs")
    parser.add_argument(
        "--scheduler",
        metavar="ADDR",
        help="with --engine dask: a running Dask scheduler such as tcp://host:8786"
        " (default: a local cluster of --workers processes)",
    )
    parser.add_argument("-o", "--output", metavar="FILE", help="write records to FILE instead of stdout")
    parser.add_argument(
        "--format", choices=FORMATS, help="output format (default: from FILE's extension, else jsonl)"
    )
    parser.add_argument(
        "--resume", action="store_true", help="skip sources already in --output and append the rest"
    )
    parser.add_argument(
        "--overwrite", action="store_true", help="replace an --output that already holds records"
    )
    parser.add_argument(
        "--extensions",
        type=_comma_list,
        metavar="LIST",
        help="comma-separated extensions kept when walking a directory"
        " (default: .png,.jpg,.jpeg,.gif,.bmp,.webp,.tiff,.tif)",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    parser.add_argument(
        "--report", metavar="HTML", help="at the end, also write an HTML report (needs the report extra)"
    )
    _add_limit_options(parser)
    _add_terminal_options(parser)
    _add_threshold_options(parser)
    parser.set_defaults(run=run_audit, parser=parser)


def _sources(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Iterator[str]:
    if not args.sources and args.source_list is None:
        parser.error("give at least one SOURCE or --from FILE")
    directory_urls = set()
    for source in args.sources:
        if is_fsspec_url(source):
            try:
                if url_is_directory(source):
                    directory_urls.add(source)
            except (ImportError, OSError, ValueError) as exc:
                parser.error(f"{source}: {exc}")
        _require_exists(source, parser)
    if args.source_list not in (None, "-"):
        _require_exists(args.source_list, parser)

    def expanded() -> Iterator[str]:
        for source in args.sources:
            if os.path.isdir(source):
                yield from walk(source, args.extensions)
            elif source in directory_urls:
                yield from walk_url(source, args.extensions)
            else:
                yield source
        if args.source_list == "-":
            yield from read_stdin_list()
        elif args.source_list is not None:
            yield from read_list(args.source_list)

    return expanded()


def engine_options(args: argparse.Namespace, parser: argparse.ArgumentParser) -> dict[str, Any]:
    """Engine-specific options taken from the command line."""
    if args.scheduler is None:
        return {}
    if args.engine != "dask":
        parser.error("--scheduler needs --engine dask")
    if args.workers is not None:
        parser.error("--workers sizes a local cluster; a --scheduler's cluster has its own workers")
    return {"scheduler": args.scheduler}


def _refuse_output_clashes(args: argparse.Namespace) -> None:
    """Before any work: outputs that would destroy an input, or each other."""
    refuse_clashes(
        {"the output": args.output, "the report": args.report},
        {
            "input": [s for s in args.sources if not is_url(s) and not os.path.isdir(s)],
            "source list": [args.source_list],
        },
    )
    if args.output is not None:
        refuse_replacing(args.output, args.resume, args.overwrite)


def _counter(args: argparse.Namespace) -> SourceCount | None:
    """The sources counted again beside the work, where that is cheap and
    possible: local trees and list files, not standard input or remote
    listings."""
    if not sys.stderr.isatty() or args.quiet or args.source_list == "-":
        return None
    if any(is_fsspec_url(source) for source in args.sources):
        return None

    def again() -> Iterator[str]:
        for source in args.sources:
            if os.path.isdir(source):
                yield from walk(source, args.extensions)
            else:
                yield source
        if args.source_list is not None:
            yield from read_list(args.source_list)

    return SourceCount(again)


def run_audit(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    checks = _checks(args.checks, parser)
    params = _params(args, checks, parser)
    if args.resume and not args.output:
        parser.error("--resume needs --output FILE")
    if args.resume and args.overwrite:
        parser.error("--resume and --overwrite ask for opposite things; give one")
    if args.report and not _plots_available():
        return EXIT_USAGE
    sources = _sources(args, parser)
    try:
        _refuse_output_clashes(args)
    except RefusedOutput as exc:
        say(f"kestrix audit: {exc}")
        return EXIT_USAGE
    fmt = args.format or format_of(args.output)
    try:
        engine = get_engine(args.engine, args.workers, **engine_options(args, parser))
    except ImportError as exc:
        parser.error(str(exc))
    try:
        records = audit(
            sources,
            checks,
            engine=engine,
            params=params,
            output=args.output or sys.stdout,
            format=fmt,
            resume=args.resume,
            max_bytes=args.max_bytes,
            download_timeout=args.download_timeout,
        )
    except OutputLocked as exc:
        say(f"kestrix audit: {exc}")
        return EXIT_ABORTED
    except ValueError as exc:
        say(f"kestrix audit: {exc}")
        return EXIT_USAGE
    except OSError as exc:
        parser.error(str(exc))
    count = _counter(args)
    if not args.report:
        return _drive(records, Summary(checks), args.quiet, count)
    # The report reads a JSON Lines output back (it holds resumed records
    # too); other outputs are kept in memory for it.
    kept: list[Record] | None = None if args.output and fmt == "jsonl" else []
    code = _drive(records if kept is None else _keeping(records, kept), Summary(checks), args.quiet, count)
    if code in (EXIT_INTERRUPTED, EXIT_ABORTED):
        say(f"report not written: {args.report}")
        return code
    from kestrix.report import iter_records

    written = _write_report(iter_records(args.output) if kept is None else kept, args.report, params, args)
    return max(code, written)


def _keeping(records: Iterator[Record], kept: list[Record]) -> Iterator[Record]:
    for record in records:
        kept.append(record)
        yield record


def _drive(records: Iterator[Record], summary: Summary, quiet: bool, count: SourceCount | None = None) -> int:
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    show_bar = not quiet and sys.stderr.isatty()
    bar = tqdm(unit=" images", file=sys.stderr, disable=not show_bar, dynamic_ncols=True)
    interrupted = aborted = False
    try:
        for record in records:
            summary.add(record)
            if count is not None and count.total is not None and bar.total is None:
                # Counted at last: the bar shows a percentage and an ETA from now on.
                bar.total = max(count.total, summary.images)
                bar.refresh()
            bar.update(1)
    except KeyboardInterrupt:
        interrupted = True
    except OSError as exc:
        # The output cannot take more (a full disk, a removed drive): the
        # records so far are whole, the run is not finished.
        aborted = True
        say(f"kestrix audit: aborted: {exc}")
    finally:
        if count is not None:
            count.stop()
        close = getattr(records, "close", None)
        if close is not None:
            try:
                close()
            except OSError:
                aborted = True
        bar.close()
    if not quiet or interrupted or aborted:
        print(summary.line(interrupted), file=sys.stderr)
    if interrupted:
        return EXIT_INTERRUPTED
    if aborted:
        return EXIT_ABORTED
    return EXIT_FAILED if summary.failed else EXIT_OK


# -- report -----------------------------------------------------------------


def _add_report(commands: Any) -> None:
    parser = commands.add_parser(
        "report",
        help="write a self-contained HTML report of an audit's records",
        description=(
            "Write one HTML file that needs nothing else to open: a summary, a gallery of thumbnails"
            " per category (invalid, plain, transparent, coloured lines, failed checks) and"
            " histograms of the measurements with their thresholds. Reads the JSON Lines output"
            " of 'kestrix audit'; relative sources are found from the current directory, and URLs"
            " get a placeholder instead of being downloaded. Needs the report extra"
            ' (pip install "kestrix[report]").'
        ),
        epilog="examples:\n  kestrix report audit.jsonl -o report.html\n"
        "  kestrix audit photos/ --output audit.jsonl --report report.html",
        formatter_class=_Formatter,
    )
    parser.add_argument("audit_file", metavar="AUDIT", help="JSON Lines output of kestrix audit")
    parser.add_argument("-o", "--output", metavar="HTML", default="report.html", help="the page to write")
    parser.add_argument(
        "--max-tiles", type=_non_negative_int, default=MAX_TILES, metavar="N", help="tiles shown per gallery"
    )
    parser.add_argument("--title", default="kestrix audit report", help="the page's title")
    parser.add_argument("-q", "--quiet", action="store_true", help="say nothing when done")
    parser.add_argument(
        "--strict",
        action="store_true",
        help="stop at the first line that is not a record (default: skip it with a warning)",
    )
    _add_terminal_options(parser)
    _add_threshold_options(parser)
    parser.set_defaults(run=run_report, parser=parser)


def _non_negative_int(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    return value


def _non_negative_float(text: str) -> float:
    value = float(text)
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number of seconds, 0 or more, got {text}")
    return value


def _plots_available() -> bool:
    from kestrix.report import MissingPlotLibrary, require_matplotlib

    try:
        require_matplotlib()
    except MissingPlotLibrary as exc:
        print(f"kestrix: {exc}", file=sys.stderr)
        return False
    return True


def _write_report(
    records: Iterable[Record], path: str, params: dict[str, Any], args: argparse.Namespace
) -> int:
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
        say(f"kestrix: cannot write the report {path}: {exc}")
        return EXIT_ABORTED
    if not args.quiet:
        say(f"report written to {path}")
    return EXIT_OK


def run_report(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if format_of(args.audit_file) == "csv":
        parser.error("the report reads JSON Lines; run the audit with --format jsonl")
    if not os.path.isfile(args.audit_file):
        parser.error(f"no such file: {args.audit_file}")
    if not _plots_available():
        return EXIT_USAGE
    try:
        refuse_clashes({"the report": args.output}, {"audit": [args.audit_file]})
    except RefusedOutput as exc:
        say(f"kestrix report: {exc}")
        return EXIT_USAGE
    from kestrix.report import BadRecord, iter_records

    skipped: list[str] = []

    def warn(problem: str) -> None:
        skipped.append(problem)
        say(f"kestrix report: skipped {problem}")

    try:
        records = iter_records(args.audit_file, None if args.strict else warn)
        code = _write_report(records, args.output, _params(args, CHECKS, parser), args)
    except BadRecord as exc:
        say(f"kestrix report: {exc}")
        return EXIT_FAILED
    return max(code, EXIT_FAILED if skipped else EXIT_OK)


# -- check ------------------------------------------------------------------


def _add_check(commands: Any) -> None:
    parser = commands.add_parser(
        "check",
        help="run every check on one image and print its record",
        description="Run every check on one image file or URL and print its record as readable JSON.",
        epilog="example:\n  kestrix check photo.jpg --threshold 10",
        formatter_class=_Formatter,
    )
    parser.add_argument("source", metavar="SOURCE", help="image file or URL")
    _add_limit_options(parser)
    _add_terminal_options(parser)
    _add_threshold_options(parser)
    parser.set_defaults(run=run_check, parser=parser)


def run_check(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    _require_exists(args.source, parser)
    record = Job(CHECKS, _params(args, CHECKS, parser), args.max_bytes, args.download_timeout)(args.source)
    print(json_text(record, indent=2))
    return EXIT_FAILED if record["errors"] else EXIT_OK


# -- trim -------------------------------------------------------------------


def _add_trim(commands: Any) -> None:
    parser = commands.add_parser(
        "trim",
        help="cut transparent and white margins off one image",
        description="Cut transparent and pure-white margins off an image, keep a padding,"
        " and write it re-encoded.",
        epilog="examples:\n  kestrix trim logo.png logo-trimmed.png --padding 4\n"
        "  kestrix trim logo.png - --format WEBP > logo.webp",
        formatter_class=_Formatter,
    )
    parser.add_argument("input", metavar="INPUT", help="image file or URL")
    parser.add_argument("output", metavar="OUTPUT", help="file to write ('-': stdout)")
    parser.add_argument("--padding", type=int, default=10, help="pixels of margin to keep")
    parser.add_argument(
        "--format", help="Pillow format name such as PNG or WEBP (default: from OUTPUT's extension, else PNG)"
    )
    _add_limit_options(parser)
    _add_terminal_options(parser)
    parser.set_defaults(run=run_trim, parser=parser)


def _image_format(path: str) -> str:
    from PIL import Image

    extension = os.path.splitext(path)[1].lower()
    return Image.registered_extensions().get(extension, "PNG") if extension else "PNG"


def run_trim(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from kestrix.image import ImageTool

    _require_exists(args.input, parser)
    fmt = args.format or ("PNG" if args.output == "-" else _image_format(args.output))
    try:
        data = read_source(args.input, args.max_bytes, args.download_timeout)
        trimmed = ImageTool.trim_transparent_edges(data, args.padding, fmt)
    except Exception as exc:
        say(f"kestrix trim: {args.input}: {type(exc).__name__}: {exc}")
        return EXIT_FAILED
    if args.output == "-":
        sys.stdout.buffer.write(trimmed)
        sys.stdout.buffer.flush()
    else:
        with open(args.output, "wb") as f:
            f.write(trimmed)
    return EXIT_OK


# -- main -------------------------------------------------------------------

#: Adds one subcommand each; a new subcommand is one more entry.
SUBCOMMANDS: list[Callable[[Any], None]] = [_add_audit, _add_check, _add_trim, _add_report]


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="kestrix",
        description="Check, audit and trim images.",
        epilog="example:\n  kestrix audit photos/ --output audit.jsonl\n\n"
        "'kestrix COMMAND --help' describes each command.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for add in SUBCOMMANDS:
        add(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    run: Command = args.run
    # Ctrl-C and SIGTERM end the run after its records so far; a second one
    # ends the process at once. Installed for good: the first may still be
    # waiting for work in flight when the process exits.
    DeferredInterrupts(second_exits=True).install(SIGNALS)
    try:
        with codec_messages(
            getattr(args, "verbose", False), getattr(args, "log", None), getattr(args, "quiet", False)
        ):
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
        say(f"kestrix {args.command}: {exc}")
        return EXIT_ABORTED
