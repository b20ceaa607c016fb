"""The audit of a collection: sources in, one record per source out,
written as it comes."""

from __future__ import annotations

import os
from collections.abc import Iterator, Mapping, Sequence
from contextlib import AbstractContextManager, ExitStack
from typing import IO, Any

from .checks import checked_checks, checked_params, default_checks, effective_params
from .engines import DeferredInterrupts, Engine, get_engine
from .examine import Job
from .output import FORMATS, Format, OnRecord, Settings, Writer, format_of, make_writer, open_output
from .record import Record
from .sources import Sources, checked_download_timeout, checked_max_bytes, iter_sources, once_each


def audit(
    sources: Sources,
    checks: Sequence[str] | None = None,
    workers: int | None = None,
    engine: str | Engine = "threads",
    *,
    params: Mapping[str, Mapping[str, Any]] | None = None,
    extensions: Sequence[str] | None = None,
    output: str | os.PathLike[str] | IO[str] | None = None,
    format: Format | None = None,
    resume: bool = False,
    scheduler: Any = None,
    recorded: OnRecord | None = None,
    max_bytes: int | None = None,
    download_timeout: float | None = None,
    max_pixels: int | None = None,
) -> AuditRun:
    """Run ``checks`` on every source and yield one record per source, in the
    order they finish.

    ``sources``: a directory (walked top-down, keeping files whose extension,
    compared case-insensitively, is in ``extensions``; default
    ``DEFAULT_EXTENSIONS``), a text file listing one path or URL per line, or
    an iterable of paths and URLs (``pathlib.Path`` accepted), taken as they
    are. Sources are consumed lazily. Each file is audited once, under the
    first name that reaches it: local sources are known by their resolved
    path (``os.path.realpath``), so ``dir/a.png``, ``./dir/a.png`` and a
    symbolic link to it are one source. http(s) URLs are downloaded with the
    image module's retries; other ``scheme://`` URLs are read through fsspec.

    ``checks``: names of registered checks (default: those on by default).

    ``engine``: ``"threads"`` (default), ``"processes"``, ``"dask"`` or an
    engine object; ``workers`` defaults to the number of CPUs. With
    ``"dask"``, ``scheduler`` is a scheduler address (``"tcp://host:8786"``)
    or a ``distributed.Client``; without it a local cluster of ``workers``
    processes runs for the audit's duration.

    ``output``: also write each record to this file (or open text stream), as
    JSON Lines or CSV (``format``, by default from the file's extension, JSON
    Lines for a stream), flushed per record; a Ctrl-C never tears a record.
    ``format="parquet"`` (the default for a name ending in ``.parquet``)
    makes ``output`` a directory of Parquet shards, each closed after a
    bounded number of records or seconds: a killed run loses at most the
    shard in progress (needs pyarrow, the ``parquet`` extra).
    The output starts with the run's settings (checks, every parameter,
    version, engine, time). With ``resume=True`` an existing ``output`` is
    kept: sources it already records, under any spelling, are skipped (and
    not yielded; each is handed to ``recorded``) and the new records are appended. Resuming an
    output made with other checks or parameters raises SettingsMismatch (a
    ValueError) and leaves the file untouched.

    ``max_pixels``: a pixel limit for this run. An image whose header
    declares more is decoded by no check; each records a
    DecompressionBombError. Pillow's process-wide ``MAX_IMAGE_PIXELS`` is
    left as it is (and still applies).

    ``max_bytes``: read at most this many bytes of one source (default
    ``MAX_BYTES``, 256 MiB; 0 for no limit); ``download_timeout``: seconds one
    URL source may take in all, retries included (default 120; 0 for none).
    A source past either gets a failure record. Paths that are not regular
    files (FIFOs, sockets, devices, directories) are not opened: they get a
    failure record too. An output file is locked while the audit writes it:
    a second audit on it raises OutputLocked (an OSError) at once.

    A source that cannot be read, or a check that raises, gives a record with
    the error; nothing but a bad argument stops the run.
    """
    checks = checked_checks(default_checks() if checks is None else checks)
    if max_pixels is not None and (type(max_pixels) is not int or max_pixels < 1):
        raise ValueError(f"max_pixels must be a positive int or None, got {max_pixels!r}")
    job = Job(
        checks,
        checked_params(params, checks),
        max_pixels,
        max_bytes=checked_max_bytes(max_bytes),
        download_timeout=checked_download_timeout(download_timeout),
    )
    settings_of_run = effective_params(checks, job.params)
    if scheduler is not None and engine != "dask":
        raise ValueError("scheduler= is for engine='dask'")
    if isinstance(engine, str):
        engine = get_engine(engine, workers, **({} if scheduler is None else {"scheduler": scheduler}))
    elif workers is not None:
        raise ValueError("workers goes to the engine object's constructor when engine is not a name")
    if resume and not isinstance(output, (str, os.PathLike)):
        raise ValueError("resume=True needs an output file to resume")
    if format is not None and format not in FORMATS:
        raise ValueError(f"unknown format {format!r}; known formats: {', '.join(FORMATS)}")
    settings = Settings.now(
        checks, settings_of_run, getattr(engine, "name", type(engine).__name__), max_pixels, job.max_bytes
    )
    selected = iter_sources(sources, extensions)
    if output is None:
        return AuditRun(engine.map(job, once_each(selected)), settings)
    # The output is opened (and, resuming, read) now, so that a file that
    # cannot be written or resumed fails here rather than at the first record.
    stream: AbstractContextManager[Any] | None = None
    if isinstance(output, (str, os.PathLike)):
        stream, writer, done = open_output(output, format or format_of(output), settings, resume, recorded)
    else:
        writer, done = make_writer(output, format or "jsonl", settings), frozenset()
    return AuditRun(_written(engine.map(job, once_each(selected, done)), writer, stream), settings)


class AuditRun(Iterator[Record]):
    """The records of an audit as they come, and the settings it runs with
    (what its output starts with)."""

    def __init__(self, records: Iterator[Record], settings: Settings) -> None:
        self._records = records
        self.settings = settings

    def __next__(self) -> Record:
        return next(self._records)

    def close(self) -> None:
        """Stop the run: sources not yet started are dropped; an output is closed."""
        _close(self._records)


def _written(
    records: Iterator[Record], writer: Writer, stream: AbstractContextManager[Any] | None
) -> Iterator[Record]:
    with ExitStack() as stack:
        if stream is not None:
            stack.enter_context(stream)
        interrupts = stack.enter_context(DeferredInterrupts().installed())
        stack.callback(_close, records)
        for record in records:
            with interrupts.atomic():
                writer.write(record)
            yield record


def _close(records: Iterator[Record]) -> None:
    close = getattr(records, "close", None)
    if close is not None:
        close()
