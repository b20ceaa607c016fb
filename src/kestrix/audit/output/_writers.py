"""Writing records as JSON Lines or CSV, and reading back what an earlier,
possibly interrupted, run wrote so that a resumed run skips it.

Both formats start with the run's settings (see ``_settings``). Each
record is written and flushed whole, so after an interrupt the file holds
complete records only; after a killed process its last line may be torn, and
resuming cuts that line off before appending."""

from __future__ import annotations

import csv
import errno
import io
import json
import os
import stat
from collections.abc import Callable, Container, Iterator, Sequence
from contextlib import AbstractContextManager
from typing import IO, Any, Protocol

from ..checks import REGISTRY, get
from ..record import FACTS, READ, Record
from ..sources import NotRegularFileError, file_kind
from ._escape import csv_cell, csv_text, json_text
from ._format import Format
from ._guards import open_locked
from ._reading import MAX_LINE, output_lines
from ._recorded import RecordedSources
from ._settings import KEY, Settings, SettingsMismatch

#: Record fields before the checks' answers, in CSV column order.
_LEADING = ("source", "size", *FACTS, "started", "elapsed")


class Writer(Protocol):
    def write(self, record: Record) -> None: ...


class JsonLinesWriter:
    """One JSON object per line, flushed as it is written."""

    def __init__(self, stream: IO[str], settings: Settings, header: bool = True) -> None:
        self.stream = stream
        if header:
            stream.write(settings.jsonl_line())
            stream.flush()

    def write(self, record: Record) -> None:
        self.stream.write(json_text(record) + "\n")
        self.stream.flush()


def answer_columns(check: str) -> list[str]:
    return [check if not key else f"{check}.{key}" for key in get(check).columns]


def csv_columns(checks: Sequence[str]) -> list[str]:
    """The record's leading fields, the requested checks' answer fields, then
    an ``errors.<check>`` column per check and ``errors.read``."""
    ordered = [name for name in REGISTRY if name in checks]
    columns = list(_LEADING)
    for check in ordered:
        columns += answer_columns(check)
    columns += [f"errors.{READ}"] + [f"errors.{check}" for check in ordered]
    return columns


def _flatten(prefix: str, value: Any, into: dict[str, Any]) -> None:
    if isinstance(value, dict):
        for key, item in value.items():
            _flatten(f"{prefix}.{key}", item, into)
    elif isinstance(value, list):
        # One cell, as JSON: what any reader of the file can parse back.
        into[prefix] = json_text(value)
    else:
        into[prefix] = value


def csv_row(record: Record) -> dict[str, Any]:
    row: dict[str, Any] = {key: record.get(key) for key in _LEADING}
    for check, answer in record["results"].items():
        if answer is not None:  # no answer: its columns stay empty
            _flatten(check, answer, row)
    for check, error in record["errors"].items():
        row[f"errors.{check}"] = f"{error['type']}: {error['message']}"
    return {key: "" if value is None else value for key, value in row.items()}


def _cell(text: str) -> Any:
    """A CSV cell back as the value the writer was given."""
    if text == "":
        return None
    if text in ("True", "False"):
        return text == "True"
    if text.startswith("["):
        try:
            return json.loads(text)
        except ValueError:
            return text
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def record_of_row(row: Sequence[str], columns: Sequence[str], checks: Sequence[str]) -> Record:
    """A CSV row back as a record (answers nested again), for summaries."""
    record: dict[str, Any] = {"results": dict.fromkeys(checks), "errors": {}}
    for column, text in zip(columns, row, strict=False):
        value = text if column == "source" else _cell(text)
        if column.startswith("errors."):
            if value is not None:
                kind, _, message = text.partition(": ")
                record["errors"][column[len("errors.") :]] = {"type": kind, "message": message}
            continue
        check, _, rest = column.partition(".")
        if check in record["results"]:
            if not rest:
                record["results"][check] = value
            elif value is not None:
                answer = record["results"][check]
                if not isinstance(answer, dict):
                    answer = record["results"][check] = {}
                *parents, leaf = rest.split(".")
                for parent in parents:
                    answer = answer.setdefault(parent, {})
                answer[leaf] = value
        else:
            record[column] = value
    return record  # type: ignore[return-value]


class CsvWriter:
    """One row per record with the columns of :func:`csv_columns`; answer
    fields a record lacks are left empty. Writes the settings and the header
    row on an empty file."""

    def __init__(self, stream: IO[str], settings: Settings, header: bool = True) -> None:
        self.stream = stream
        self.columns = csv_columns(settings.checks)
        # Every text cell quoted, so that a CR in a name (which the csv module
        # leaves bare otherwise) cannot split a row.
        self.writer = csv.DictWriter(
            stream, self.columns, extrasaction="ignore", lineterminator="\n", quoting=csv.QUOTE_NONNUMERIC
        )
        if header:
            stream.write(settings.csv_line())
            self.writer.writeheader()
            stream.flush()

    def write(self, record: Record) -> None:
        self.writer.writerow({column: csv_cell(value) for column, value in csv_row(record).items()})
        self.stream.flush()


def make_writer(stream: IO[str], fmt: Format, settings: Settings, header: bool = True) -> Writer:
    if fmt == "parquet":
        raise ValueError("a Parquet output is a directory: give its path, not a stream")
    if fmt == "csv":
        return CsvWriter(stream, settings, header)
    return JsonLinesWriter(stream, settings, header)


def _lines(f: IO[bytes], path: str) -> Iterator[tuple[bytes, int]]:
    """Each line of ``f`` after the settings line, with the offset just past it."""
    offset = 0
    for number, line in enumerate(output_lines(f), 2):
        if line is None:
            raise SettingsMismatch(
                f"{path}, line {number}: longer than {MAX_LINE} bytes, not a record; refusing to append"
            )
        offset += len(line)
        yield line, offset


OnRecord = Callable[[Record], None]
_READ_AT_ONCE = 1 << 20


def recorded_sources(
    path: str | os.PathLike[str], fmt: Format, settings: Settings, on_record: OnRecord | None = None
) -> RecordedSources:
    """The sources an existing output already holds a record for, each record
    also handed to ``on_record``. The output must have been made with the same
    checks and parameters (SettingsMismatch otherwise, the file untouched). A
    torn last record (the process was killed while writing it) is cut off the
    file, so that appending starts on a fresh line. A missing or empty file
    holds none."""
    try:
        f = open(path, "r+b")
    except FileNotFoundError:
        return RecordedSources()
    with f:
        return _recorded_in(f, path, fmt, settings, on_record)


def _recorded_in(
    f: IO[bytes], path: str | os.PathLike[str], fmt: Format, settings: Settings, on_record: OnRecord | None
) -> RecordedSources:
    name = os.fspath(path)
    mode = os.fstat(f.fileno()).st_mode
    if not stat.S_ISREG(mode):
        raise NotRegularFileError(errno.EINVAL, f"{file_kind(mode)}, not an audit output to resume", name)
    f.seek(0)
    # Read through a buffer of its own: the output's handle is unbuffered, for writing.
    reader = open(f.fileno(), "rb", buffering=_READ_AT_ONCE, closefd=False)
    first = next(output_lines(reader), b"")
    if first == b"":
        return RecordedSources()
    if first is None or not first.endswith(b"\n"):
        first = b""  # too long or torn: no settings line
    found = Settings.from_line(first.decode("utf-8", "replace")) if first else None
    if found is None:
        raise SettingsMismatch(
            f"{name}: not an output of this kestrix (its first line is not the settings line);"
            " refusing to append"
        )
    why = found.difference(settings)
    if why is not None:
        raise SettingsMismatch(
            f"{name}: cannot resume: {why}; resume with the same settings or write a new file"
        )
    if fmt == "csv":
        done, complete, line = _scan_csv(reader, name, settings, on_record or _ignore, len(first))
    else:
        done, complete, line = _scan_jsonl(reader, name, on_record or _ignore, len(first))
    if f.seek(0, io.SEEK_END) != complete:
        # A killed writer leaves at most part of one line after the last
        # whole record; more than that is damage, which cutting would lose.
        f.seek(complete)
        if b"\n" in f.read():
            raise SettingsMismatch(f"{name}, line {line}: not a record of this audit; refusing to append")
        f.truncate(complete)
    return done


def _ignore(record: Record) -> None:
    pass


# What a line that is not a record raises when it is parsed or counted
# (``on_record`` takes records of the right shape): nested too deeply, a
# field of the wrong type.
_MALFORMED = (ValueError, KeyError, TypeError, AttributeError, RecursionError)


# The scanner json.loads itself runs (the stubs do not declare the attribute).
_scan_once: Callable[[str, int], tuple[Any, int]] = json.JSONDecoder().scan_once  # type: ignore[attr-defined]


def _loads_line(line: bytes) -> Any:
    """``json.loads(line)``, the same value or error. A line as the writer
    makes it (an object, UTF-8, one newline after it) goes straight to the
    decoder's scanner: loads' encoding sniffing and wrapping cost more than
    the parse of a short record. Anything else takes loads itself."""
    if line.startswith(b'{"') and line.endswith(b"\n"):
        try:
            text = line.decode("utf-8", "surrogatepass")
            value, end = _scan_once(text, 0)
        except (StopIteration, ValueError, RecursionError):
            pass
        else:
            if end == len(text) - 1:
                return value
    return json.loads(line)


def _scan_jsonl(f: IO[bytes], path: str, on_record: OnRecord, start: int) -> tuple[RecordedSources, int, int]:
    done = RecordedSources()
    complete = start
    number = 1
    for number, (line, offset) in enumerate(_lines(f, path), 2):
        if not line.endswith(b"\n"):
            break  # torn: written partly when the process died
        try:
            record = _loads_line(line)
            source = record["source"]
            if not isinstance(source, str) or KEY in record:
                raise TypeError
            on_record(record)
        except _MALFORMED:
            raise SettingsMismatch(
                f"{path}, line {number}: not an audit record; refusing to append"
            ) from None
        done.add(source)
        complete = start + offset
    return done, complete, number + 1


def _scan_csv(
    f: IO[bytes], path: str, settings: Settings, on_record: OnRecord, start: int
) -> tuple[RecordedSources, int, int]:
    done = RecordedSources()
    consumed = [0, True, 1]  # offset past the lines handed to the reader; last line whole?; line number

    def text_lines() -> Iterator[str]:
        for line, offset in _lines(f, path):
            consumed[0], consumed[1] = offset, line.endswith(b"\n")
            consumed[2] += 1
            yield line.decode("utf-8", errors="surrogateescape")

    # strict: a stray quote is an error rather than text run into the next rows.
    rows = _checked_rows(csv.reader(text_lines(), strict=True), path, consumed)
    header = next(rows, None)
    if header is None or not consumed[1]:
        return done, start, 2
    expected = csv_columns(settings.checks)
    if header != expected:
        raise SettingsMismatch(f"{path}, line 2: not the CSV columns of these checks; refusing to append")
    complete = start + int(consumed[0])
    line = int(consumed[2]) + 1
    for row in rows:
        # A quoted field may span lines; a row is whole when it ends a line and
        # has every column. Only the last one may be torn.
        if not consumed[1]:
            break
        if len(row) != len(expected):
            if f.read(1):
                raise SettingsMismatch(
                    f"{path}, line {consumed[2]}: not a row of this audit; refusing to append"
                )
            break
        row = [csv_text(cell) for cell in row]
        try:
            on_record(record_of_row(row, expected, settings.checks))
        except _MALFORMED:
            raise SettingsMismatch(
                f"{path}, line {consumed[2]}: not a row of this audit; refusing to append"
            ) from None
        done.add(row[0])
        complete = start + int(consumed[0])
        line = int(consumed[2]) + 1
    return done, complete, line


def _checked_rows(rows: Iterator[list[str]], path: str, consumed: list[Any]) -> Iterator[list[str]]:
    while True:
        first_line = int(consumed[2]) + 1  # where the next row starts
        try:
            row = next(rows)
        except StopIteration:
            return
        except csv.Error as exc:
            if not consumed[1]:
                return  # a torn last line, cut off by the caller
            raise SettingsMismatch(
                f"{path}, line {first_line}: not a row of this audit ({exc}); refusing to append"
            ) from None
        yield row


def open_output(
    path: str | os.PathLike[str],
    fmt: Format,
    settings: Settings,
    resume: bool,
    on_record: OnRecord | None = None,
) -> tuple[AbstractContextManager[Any], Writer, Container[str]]:
    """Open ``path`` for writing records: a fresh file, or with ``resume``
    the existing one, appended to after its complete records. Returns the
    stream (the caller closes it), its writer and the sources already done.
    A Parquet output is a directory (see ``_parquet``); its writer is also
    what the caller closes."""
    if fmt == "parquet":
        from ._parquet import open_dataset

        writer, already = open_dataset(path, settings, resume, on_record)
        return writer, writer, already
    # Locked before anything is read or cut, so that a second run on the
    # same output fails at once instead of interleaving records.
    raw = open_locked(os.fspath(path))
    try:
        if resume:
            done: Container[str] = _recorded_in(raw, path, fmt, settings, on_record)
        else:
            raw.truncate(0)
            done = frozenset()
        end = raw.seek(0, io.SEEK_END)
        # A name's undecodable bytes go into CSV as the bytes they were;
        # JSON Lines escapes them itself.
        stream = io.TextIOWrapper(
            io.BufferedWriter(raw), encoding="utf-8", errors="surrogateescape", newline=""
        )
    except BaseException:
        raw.close()
        raise
    return stream, make_writer(stream, fmt, settings, end == 0), done
