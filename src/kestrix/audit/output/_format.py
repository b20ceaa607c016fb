"""The output formats, by name and by path. Light: the command line reads it
for ``--help``."""

from __future__ import annotations

import os
from typing import Literal

Format = Literal["jsonl", "csv", "parquet"]
FORMATS: tuple[Format, ...] = ("jsonl", "csv", "parquet")

#: The file of a Parquet dataset that holds its settings (and its lock).
SETTINGS_FILE = "_settings.json"


def is_dataset(path: str | os.PathLike[str]) -> bool:
    """Whether ``path`` is a directory holding an audit's Parquet dataset."""
    return os.path.isfile(os.path.join(path, SETTINGS_FILE))


def format_of(path: str | os.PathLike[str] | None) -> Format:
    """The format a path asks for: CSV for ``.csv``, Parquet for ``.parquet``
    or an existing dataset, JSON Lines otherwise."""
    if path is None:
        return "jsonl"
    name = os.fspath(path).lower().rstrip("/")
    if name.endswith(".csv"):
        return "csv"
    if name.endswith(".parquet") or is_dataset(path):
        return "parquet"
    return "jsonl"
