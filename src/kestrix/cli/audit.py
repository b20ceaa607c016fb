"""``kestrix audit``: every check on every image of a collection."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterator
from contextlib import ExitStack, suppress
from typing import TYPE_CHECKING, Any

from kestrix.audit.engines import ENGINES
from kestrix.audit.output import FORMATS

from .common import (
    EXIT_ABORTED,
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_USAGE,
    Formatter,
    add_check_options,
    add_checks_option,
    add_limit_options,
    add_terminal_options,
    comma_list,
    params_of,
    parse_checks,
    positive_int,
    refused_output,
    require_exists,
    say,
)

if TYPE_CHECKING:
    from kestrix.audit.record import Record
    from kestrix.audit.sources import SourceCount
    from kestrix.audit.summary import RunSummary


EXAMPLES = """\
examples:
  kestrix audit photos/ --output audit.jsonl
  kestrix audit photos/ --output audit.jsonl --resume      # after an interrupt
  kestrix audit --from urls.txt --checks valid,plain --workers 8 > audit.jsonl
  kestrix audit uploads/ --engine processes --output audit.csv --threshold 10
  kestrix audit photos/ --output audit.parquet             # a directory of Parquet shards
  kestrix audit s3://bucket/photos/ --engine dask --scheduler tcp://scheduler:8786 -o audit.jsonl
"""


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "audit",
        help="run every check on every image of a collection, one record per image",
        description=(
            "Run the checks on every image and write one record per image (JSON Lines, CSV or Parquet),"
            " after a first line holding the run's settings."
            " A directory is walked recursively, keeping files with one of the --extensions;"
            " files and URLs are audited as given. Failures are records too."
        ),
        epilog=EXAMPLES,
        formatter_class=Formatter,
    )
    parser.add_argument("sources", nargs="*", metavar="SOURCE", help="directory, image file or URL")
    parser.add_argument(
        "--from", dest="source_list", metavar="FILE", help="read sources from FILE, one per line ('-': stdin)"
    )
    add_checks_option(parser)
    parser.add_argument("--workers", type=positive_int, help="parallel workers (default: number of CPUs)")
    parser.add_argument(
        "--engine", default="threads", choices=tuple(ENGINES), help="where the work runs (default: threads)"
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDR",
        help="with --engine dask: a running Dask scheduler such as tcp://host:8786"
        " (default: a local cluster of --workers processes)",
    )
    parser.add_argument("-o", "--output", metavar="FILE", help="write records to FILE instead of stdout")
    parser.add_argument(
        "--format",
        choices=FORMATS,
        help="output format (default: from FILE's extension, else jsonl); parquet writes a directory"
        ' of shards (needs pyarrow: pip install ".[parquet]" in a checkout)',
    )
    parser.add_argument(
        "--resume", action="store_true", help="skip sources already in --output and append the rest"
    )
    parser.add_argument(
        "--overwrite", action="store_true", help="replace an --output that already holds records"
    )
    parser.add_argument(
        "--extensions",
        type=comma_list,
        metavar="LIST",
        help="comma-separated extensions kept when walking a directory, with or without the dot"
        " (default: .png,.jpg,.jpeg,.gif,.bmp,.webp,.tiff,.tif, and .avif, .heic, .heif"
        " where this installation reads them)",
    )
    parser.add_argument(
        "--max-pixels",
        type=positive_int,
        metavar="N",
        help="refuse images whose header declares more than N pixels, before any check decodes them"
        " (default: only Pillow's own limit)",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    parser.add_argument(
        "--report", metavar="HTML", help="at the end, also write an HTML report (needs the report extra)"
    )
    add_limit_options(parser)
    add_terminal_options(parser)
    add_check_options(parser)
    parser.set_defaults(run=run, parser=parser)


def _sources(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Iterator[str]:
    from kestrix.audit.sources import is_fsspec_url, url_is_directory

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
        require_exists(source, parser)
    if args.source_list not in (None, "-"):
        require_exists(args.source_list, parser)
    return _expanded(args, frozenset(directory_urls))


def _expanded(args: argparse.Namespace, directory_urls: frozenset[str]) -> Iterator[str]:
    """The sources the arguments name, directories walked, lists read, lazily."""
    from kestrix.audit.sources import read_list, read_stdin_list, walk, walk_url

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


def engine_options(args: argparse.Namespace, parser: argparse.ArgumentParser) -> dict[str, Any]:
    """Engine-specific options taken from the command line."""
    if args.scheduler is None:
        return {}
    if args.engine != "dask":
        parser.error("--scheduler needs --engine dask")
    if args.workers is not None:
        parser.error("--workers sizes a local cluster; a --scheduler's cluster has its own workers")
    return {"scheduler": args.scheduler}


def _refused_outputs(args: argparse.Namespace) -> int | None:
    """Before any work: outputs that would destroy an input, an image the run
    reads, each other, a special file or an earlier audit nobody asked to
    replace; the exit code then, None when the run may write them."""
    from kestrix.audit.output import (
        RefusedOutput,
        format_of,
        refuse_replacing,
        refuse_sources,
        refuse_walked,
    )
    from kestrix.audit.sources import normalised_extensions, read_list

    outputs = {"the output": args.output, "the report": args.report}
    local = [s for s in args.sources if "://" not in s]
    walked = [s for s in local if os.path.isdir(s)]
    # A Parquet output is a directory, which an input directory could be too.
    directories = (args.format or format_of(args.output)) == "parquet"
    refused = refused_output(
        "audit",
        outputs,
        {"input": [s for s in local if directories or s not in walked], "source list": [args.source_list]},
    )
    if refused is not None:
        return refused
    try:
        refuse_walked(outputs, walked, normalised_extensions(args.extensions))
        if args.source_list not in (None, "-") and any(path is not None for path in outputs.values()):
            refuse_sources(outputs, read_list(args.source_list), args.source_list)
        if args.output is not None:
            refuse_replacing(args.output, args.resume, args.overwrite)
    except RefusedOutput as exc:
        say(f"kestrix audit: {exc}")
        return EXIT_USAGE
    return None


def _counter(args: argparse.Namespace) -> SourceCount | None:
    """The sources counted again beside the work, for the bar's total, where
    that is cheap and possible: local trees and list files, not standard
    input or remote listings."""
    from kestrix.audit.sources import SourceCount, is_fsspec_url

    if args.quiet or not sys.stderr.isatty() or args.source_list == "-":
        return None
    if any(is_fsspec_url(source) for source in args.sources):
        return None
    return SourceCount(lambda: _expanded(args, frozenset()))


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from kestrix.audit import audit, get_engine
    from kestrix.audit.output import (
        OutputLocked,
        SettingsMismatch,
        format_of,
        standard_stream,
        written_through,
    )
    from kestrix.audit.sources import NotRegularFileError
    from kestrix.audit.summary import RunSummary

    from .report import warn_without_plots, write

    checks = parse_checks(args.checks, parser)
    params = params_of(args, checks, parser)
    if args.resume and not args.output:
        parser.error("--resume needs --output FILE")
    if args.resume and args.overwrite:
        parser.error("--resume and --overwrite ask for opposite things; give one")
    if args.report:
        warn_without_plots(args.quiet)
    sources = _sources(args, parser)
    refused = _refused_outputs(args)
    if refused is not None:
        return refused
    fmt = args.format or format_of(args.output)
    # Standard streams and the null and full devices are written to as streams: never locked or cut.
    through = args.output is None or written_through(args.output)
    if through and args.resume:
        parser.error(f"--resume needs --output to be a regular file, not {args.output}")
    try:
        engine = get_engine(args.engine, args.workers, **engine_options(args, parser))
    except ImportError as exc:
        parser.error(str(exc))
    summary = RunSummary(checks)
    with ExitStack() as closing:
        stream: Any = None
        if through:
            stream = standard_stream(args.output or "-")
            if stream is None:
                stream = open(args.output, "w", encoding="utf-8", errors="surrogateescape", newline="")
                # Closed here, whatever happens: left to the collector, a device that
                # took nothing would fail its final flush with a traceback.
                closing.callback(_close_quietly, stream)
        try:
            records = audit(
                sources,
                checks,
                engine=engine,
                params=params,
                output=stream if through else args.output,
                format=fmt,
                resume=args.resume,
                recorded=summary.add_recorded,
                max_bytes=args.max_bytes,
                download_timeout=args.download_timeout,
                max_pixels=args.max_pixels,
            )
        except OutputLocked as exc:
            say(f"kestrix audit: {exc}")
            return EXIT_ABORTED
        except (SettingsMismatch, NotRegularFileError) as exc:
            say(f"kestrix audit: {exc}")
            return EXIT_USAGE
        except (ValueError, ImportError, FileNotFoundError, NotADirectoryError, IsADirectoryError) as exc:
            # A path or an option as given cannot work (ImportError: Parquet without pyarrow).
            parser.error(str(exc))
        except OSError as exc:
            # The output takes nothing (a full disk, say): the run is aborted, not misused.
            say(f"kestrix audit: {exc}")
            return EXIT_ABORTED
        count = _counter(args)
        if not args.report:
            return drive(records, summary, args.quiet, count)
        # The report reads a JSON Lines or Parquet output back (it holds resumed
        # records too); other outputs are kept in memory for it.
        kept: list[Record] | None = None if not through and fmt in ("jsonl", "parquet") else []
        code = drive(records if kept is None else _keeping(records, kept), summary, args.quiet, count)
        if code in (EXIT_INTERRUPTED, EXIT_ABORTED):
            say(f"report not written: {args.report}")
            return code
        from kestrix.report import iter_records, read_settings

        # A file's own settings line (a resumed file keeps its first run's);
        # written to stdout: the settings the run started with.
        settings = (read_settings(args.output) if not through else None) or records.settings
        written = write(
            iter_records(args.output) if kept is None else kept, args.report, settings, {}, args, args.output
        )
        return max(code, written)


def _close_quietly(stream: Any) -> None:
    with suppress(OSError):
        stream.close()


def _keeping(records: Iterator[Record], kept: list[Record]) -> Iterator[Record]:
    for record in records:
        kept.append(record)
        yield record


def drive(
    records: Iterator[Record], summary: RunSummary, quiet: bool, count: SourceCount | None = None
) -> int:
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    show_bar = not quiet and sys.stderr.isatty()
    bar = tqdm(unit=" images", file=sys.stderr, disable=not show_bar, dynamic_ncols=True)
    interrupted = aborted = False
    try:
        for record in records:
            summary.add(record)
            if count is not None and count.total is not None and bar.total is None:
                # Counted at last: the bar shows a percentage and an ETA from now on.
                # Resuming, the sources already recorded are not run again.
                bar.total = max(count.total - summary.recorded, bar.n + 1)
                bar.refresh()
            bar.update(1)
    except KeyboardInterrupt:
        interrupted = True
    except BrokenPipeError:
        raise  # the reader of standard output left: nothing more to say (see kestrix.cli)
    except OSError as exc:
        # The output takes no more (a full disk, a drive gone): the records
        # so far are whole, but the run did not finish.
        aborted = True
        say(f"kestrix audit: aborted: {exc}")
    finally:
        if count is not None:
            count.stop()
        close = getattr(records, "close", None)
        if close is not None:
            try:
                close()
            except OSError:  # the last flush of a full disk
                aborted = True
        bar.close()
    if not quiet or interrupted or aborted:
        print(summary.text(interrupted), file=sys.stderr)
    if interrupted:
        return EXIT_INTERRUPTED
    if aborted:
        return EXIT_ABORTED
    return EXIT_FAILED if summary.failed else EXIT_OK
