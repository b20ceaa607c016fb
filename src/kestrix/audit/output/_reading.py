"""Reading an audit output back, whatever its format (a JSON Lines file or a
Parquet dataset): its records one at a time, and the settings it was made
with. Every reader of outputs (resume aside) goes through here, so a format
added here is read by all of them."""

from __future__ import annotations

import json
import os
from collections.abc import Iterator
from typing import IO

from ..record import Record
from ..sources import open_regular
from ._format import SETTINGS_FILE, is_dataset
from ._settings import KEY, Settings

#: Bytes one line of an output may hold: far more than any record, and what
#: reading one line may cost at most.
MAX_LINE = 64 << 20


def open_output_file(path: str | os.PathLike[str]) -> IO[bytes]:
    """A JSON Lines output opened for reading; NotRegularFileError for a
    FIFO, device or socket, which could block or never end."""
    return open_regular(path, "an audit output")


def output_lines(handle: IO[bytes]) -> Iterator[bytes | None]:
    """Each line of ``handle`` with its newline (none on a last, torn line),
    or None for a line longer than ``MAX_LINE``, whose rest is skipped."""
    while line := handle.readline(MAX_LINE + 1):
        if len(line) > MAX_LINE and not line.endswith(b"\n"):
            while (rest := handle.readline(MAX_LINE)) and not rest.endswith(b"\n"):
                pass
            yield None
        else:
            yield line


def read_settings(path: str | os.PathLike[str]) -> Settings | None:
    """The settings an audit output was made with, or None (an output of an
    older kestrix, or records written to a stream by hand)."""
    if is_dataset(path):
        from ._parquet import read_settings as of_dataset

        return of_dataset(path)
    with open_output_file(path) as handle:
        first = next(output_lines(handle), None)
    return Settings.from_line(first.decode("utf-8", "replace")) if first else None


def iter_records(path: str | os.PathLike[str]) -> Iterator[Record]:
    """The records of an audit output, one at a time. JSON Lines: the
    settings line and a torn last line (left by a killed run) are skipped,
    and a line that is not JSON raises ValueError naming it. Parquet: the
    closed shards, exactly the records written."""
    if is_dataset(path):
        from ._parquet import iter_records as of_dataset

        return of_dataset(path)
    if os.path.isdir(path):
        raise ValueError(f"{os.fspath(path)} is a directory without {SETTINGS_FILE}: not an audit output")
    return _jsonl_records(path)


def _jsonl_records(path: str | os.PathLike[str]) -> Iterator[Record]:
    with open_output_file(path) as handle:
        for number, line in enumerate(output_lines(handle), 1):
            if line is None:
                raise ValueError(f"{os.fspath(path)}, line {number}: longer than {MAX_LINE} bytes")
            if not line.strip():
                continue
            try:
                value = json.loads(line.decode("utf-8", "surrogateescape"))
            except (ValueError, RecursionError):
                if not line.endswith(b"\n"):
                    return  # the writer was stopped mid-line
                raise ValueError(f"{os.fspath(path)}, line {number}: not JSON") from None
            if isinstance(value, dict) and KEY not in value:
                yield value  # type: ignore[misc]
