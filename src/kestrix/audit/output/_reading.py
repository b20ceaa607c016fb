"""Reading an audit output back, whatever its format (a JSON Lines file or a
Parquet dataset): its records one at a time, and the settings it was made
with. Every reader of outputs (resume aside) goes through here, so a format
added here is read by all of them."""

from __future__ import annotations

import json
import os
from collections.abc import Iterator

from ..record import Record
from ._format import SETTINGS_FILE, is_dataset
from ._settings import KEY, Settings


def read_settings(path: str | os.PathLike[str]) -> Settings | None:
    """The settings an audit output was made with, or None (an output of an
    older kestrix, or records written to a stream by hand)."""
    if is_dataset(path):
        from ._parquet import read_settings as of_dataset

        return of_dataset(path)
    with open(path, encoding="utf-8", errors="replace") as handle:
        return Settings.from_line(handle.readline())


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
    with open(path, encoding="utf-8", errors="surrogateescape") as handle:
        for number, line in enumerate(handle, 1):
            if not line.strip():
                continue
            try:
                value = json.loads(line)
            except ValueError:
                if not line.endswith("\n"):
                    return  # the writer was stopped mid-line
                raise ValueError(f"{os.fspath(path)}, line {number}: not JSON") from None
            if isinstance(value, dict) and KEY not in value:
                yield value  # type: ignore[misc]
