"""The output formats, by name and by file name. Light: the command line
reads it for ``--help``."""

from __future__ import annotations

import os
from typing import Literal

Format = Literal["jsonl", "csv"]
FORMATS: tuple[Format, ...] = ("jsonl", "csv")


def format_of(path: str | os.PathLike[str] | None) -> Format:
    """The format a file name asks for: CSV for ``.csv``, JSON Lines otherwise."""
    if path is not None and os.fspath(path).lower().endswith(".csv"):
        return "csv"
    return "jsonl"
