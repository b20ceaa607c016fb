"""Writing records as JSON Lines or CSV, and reading back what an earlier,
possibly interrupted, run wrote so that a resumed run skips it.

Each record is written and flushed whole, so after an interrupt the file
holds complete records only; after a killed process its last line may be
torn, and resuming cuts that line off before appending."""

from __future__ import annotations

import csv
import io
import json
import os
from collections.abc import Container, Iterable, Iterator, Sequence
from typing import IO, Any, Literal, Protocol

from .escape import csv_cell, csv_text, json_text
from .guards import open_locked
from .record import CHECKS, READ, Record
from .recorded import RecordedSources

Format = Literal["jsonl", "csv"]
FORMATS: tuple[Format, ...] = ("jsonl", "csv")

# The answer fields of each check, flattened into CSV columns.
_FIELDS: dict[str, tuple[str, ...]] = {
    "valid": ("valid",),
    "plain": (
        "plain.is_plain",
        "plain.reason",
        "plain.metrics.std",
        "plain.metrics.edge_ratio",
        "plain.metrics.saturation",
        "plain.metrics.local_contrast",
        "plain.metrics.high_freq_ratio",
        "plain.metrics.enhanced_edge_ratio",
        "plain.metrics.enhanced_std",
    ),
    "transparency": ("transparency",),
    "lines": (
        "lines.has_lines",
        "lines.has_green",
        "lines.has_red",
        "lines.green_ratio",
        "lines.red_ratio",
        "lines.total_non_bg_ratio",
    ),
}


class Writer(Protocol):
    def write(self, record: Record) -> None: ...


def format_of(path: str | os.PathLike[str] | None) -> Format:
    """The format a file name asks for: CSV for ``.csv``, JSON Lines otherwise."""
    if path is not None and os.fspath(path).lower().endswith(".csv"):
        return "csv"
    return "jsonl"


class JsonLinesWriter:
    """One JSON object per line, flushed as it is written."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream

    def write(self, record: Record) -> None:
        self.stream.write(json_text(record) + "\n")
        self.stream.flush()


def csv_columns(checks: Sequence[str]) -> list[str]:
    """source, size, started, elapsed, the requested checks' answer fields,
    then an ``errors.<check>`` column per check and ``errors.read``."""
    ordered = [c for c in CHECKS if c in checks]
    columns = ["source", "size", "started", "elapsed"]
    for check in ordered:
        columns += _FIELDS[check]
    columns += [f"errors.{READ}"] + [f"errors.{check}" for check in ordered]
    return columns


def _flatten(prefix: str, value: Any, into: dict[str, Any]) -> None:
    if isinstance(value, dict):
        for key, item in value.items():
            _flatten(f"{prefix}.{key}", item, into)
    else:
        into[prefix] = value


def csv_row(record: Record) -> dict[str, Any]:
    row: dict[str, Any] = {
        "source": record["source"],
        "size": "" if record["size"] is None else record["size"],
        "started": record["started"],
        "elapsed": record["elapsed"],
    }
    for check, answer in record["results"].items():
        _flatten(check, answer, row)
    for check, error in record["errors"].items():
        row[f"errors.{check}"] = f"{error['type']}: {error['message']}"
    return row


class CsvWriter:
    """One row per record with the columns of :func:`csv_columns`; answer
    fields a record lacks are left empty. Writes the header on an empty file."""

    def __init__(self, stream: IO[str], checks: Sequence[str], header: bool = True) -> None:
        self.stream = stream
        self.columns = csv_columns(checks)
        # Every text cell quoted, so that a CR in a name (which the csv module
        # leaves bare otherwise) cannot split a row.
        self.writer = csv.DictWriter(
            stream, self.columns, extrasaction="ignore", lineterminator="\n", quoting=csv.QUOTE_NONNUMERIC
        )
        if header:
            self.writer.writeheader()
            stream.flush()

    def write(self, record: Record) -> None:
        self.writer.writerow({column: csv_cell(value) for column, value in csv_row(record).items()})
        self.stream.flush()


def make_writer(stream: IO[str], fmt: Format, checks: Sequence[str], header: bool = True) -> Writer:
    if fmt == "csv":
        return CsvWriter(stream, checks, header)
    return JsonLinesWriter(stream)


def _lines(f: IO[bytes]) -> Iterator[tuple[bytes, int]]:
    """Each line of ``f`` with the offset just past it."""
    offset = 0
    for line in f:
        offset += len(line)
        yield line, offset


def recorded_sources(path: str | os.PathLike[str], fmt: Format, checks: Sequence[str]) -> RecordedSources:
    """The sources an existing output already holds a record for. A torn last
    record (the process was killed while writing it) is cut off the file, so
    that appending starts on a fresh line. A missing or empty file holds none."""
    try:
        f = open(path, "r+b")
    except FileNotFoundError:
        return RecordedSources()
    with f:
        return _recorded_in(f, path, fmt, checks)


def _recorded_in(
    f: IO[bytes], path: str | os.PathLike[str], fmt: Format, checks: Sequence[str]
) -> RecordedSources:
    f.seek(0)
    if fmt == "csv":
        done, complete = _scan_csv(f, path, checks)
    else:
        done, complete = _scan_jsonl(f, path)
    end = f.seek(0, io.SEEK_END)
    if end != complete:
        if complete == 0:
            # Only a torn line after a whole record is a killed run's; a file
            # of one unfinished line is something else, and is kept.
            raise ValueError(f"{os.fspath(path)}, line 1: not an audit output; refusing to append")
        f.truncate(complete)
    return done


def _scan_jsonl(f: IO[bytes], path: str | os.PathLike[str]) -> tuple[RecordedSources, int]:
    done = RecordedSources()
    complete = 0
    for number, (line, offset) in enumerate(_lines(f), 1):
        if not line.endswith(b"\n"):
            break  # torn: written partly when the process died
        try:
            source = json.loads(line)["source"]
        except (ValueError, KeyError, TypeError):
            raise ValueError(
                f"{os.fspath(path)}, line {number}: not an audit record; refusing to append"
            ) from None
        done.add(source)
        complete = offset
    return done, complete


def _scan_csv(
    f: IO[bytes], path: str | os.PathLike[str], checks: Sequence[str]
) -> tuple[RecordedSources, int]:
    done = RecordedSources()
    complete = 0
    consumed = [0, True, 0]  # offset past the lines handed to the reader; last line whole?; lines

    def text_lines() -> Iterator[str]:
        for line, offset in _lines(f):
            consumed[0], consumed[1] = offset, line.endswith(b"\n")
            consumed[2] += 1
            yield line.decode("utf-8", errors="surrogateescape")

    # strict: a stray quote is an error rather than text run into the next row.
    rows = _checked_rows(csv.reader(text_lines(), strict=True), path, consumed)
    header = next(rows, None)
    if header is None or not consumed[1]:
        return done, 0
    expected = csv_columns(checks)
    if header != expected:
        raise ValueError(
            f"{os.fspath(path)}: not a CSV audit output with the columns of these checks"
            f" ({', '.join(checks)}); resume with the same checks and format, or write to a new file"
        )
    complete = int(consumed[0]) if consumed[1] else 0
    line = 2
    for row in rows:
        # A quoted field may span lines; a row is whole when it ends a line and
        # has every column.
        if not consumed[1] or len(row) != len(expected):
            break
        done.add(csv_text(row[0]))
        complete = int(consumed[0])
        line = consumed[2] + 1
    _refuse_damage(f, path, complete, line)
    return done, complete


def _checked_rows(
    rows: Iterator[list[str]], path: str | os.PathLike[str], consumed: list[Any]
) -> Iterator[list[str]]:
    while True:
        try:
            row = next(rows)
        except StopIteration:
            return
        except csv.Error as exc:
            if not consumed[1]:
                return  # a torn last line, cut off by the caller
            raise ValueError(
                f"{os.fspath(path)}, line {consumed[2]}: not a row of this audit ({exc}); refusing to append"
            ) from None
        yield row


def _refuse_damage(f: IO[bytes], path: str | os.PathLike[str], complete: int, line: int) -> None:
    """A killed writer leaves at most part of one line after the last whole
    record; anything longer is damage that cutting it would lose."""
    f.seek(complete)
    if b"\n" in f.read():
        raise ValueError(f"{os.fspath(path)}, line {line}: not a row of this audit; refusing to append")


def open_output(
    path: str | os.PathLike[str], fmt: Format, checks: Sequence[str], resume: bool
) -> tuple[IO[str], Writer, Container[str]]:
    """Open ``path`` for writing records: a fresh file, or with ``resume``
    the existing one, appended to after its complete records. Returns the
    stream (the caller closes it), its writer and the sources already done."""
    # Locked before anything is read or cut, so that a second run on the
    # same output fails at once instead of interleaving records.
    raw = open_locked(os.fspath(path))
    try:
        if resume:
            done: Container[str] = _recorded_in(raw, path, fmt, checks)
        else:
            raw.truncate(0)
            done = frozenset()
        end = raw.seek(0, io.SEEK_END)
        # A name's undecodable bytes go into CSV as the bytes they were;
        # JSON Lines escapes them itself.
        stream = io.TextIOWrapper(
            io.BufferedWriter(raw),
            encoding="utf-8",
            errors="surrogateescape",
            newline="",
        )
    except BaseException:
        raw.close()
        raise
    return stream, make_writer(stream, fmt, checks, end == 0), done


def skip(sources: Iterable[str], done: Container[str]) -> Iterator[str]:
    return (source for source in sources if source not in done)
