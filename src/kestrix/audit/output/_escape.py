"""Text leaving the program, escaped once at each edge: the terminal, CSV and
JSON. Everything else passes names and messages along as they are.

File names are ``str`` throughout, decoded the way Python decodes the file
system's names: a byte that is not UTF-8 becomes a lone surrogate
``U+DC80``-``U+DCFF`` (``surrogateescape``), and ``os.fsencode`` gives the
original bytes back."""

from __future__ import annotations

import json
import logging
import re
from typing import Any

# C0 controls, DEL, C1 controls (ESC and CSI alike), the bidirectional
# overrides that reorder what a terminal shows, and lone surrogates.
_TERMINAL_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069\ud800-\udfff]")

# What json.dumps(ensure_ascii=False) leaves raw and a UTF-8 file or a
# terminal cannot take as it is: C1 controls, line and paragraph separators
# (line breaks to JavaScript), lone surrogates (not encodable at all).
_JSON_UNSAFE = re.compile("[\x7f-\x9f\u2028\u2029\ud800-\udfff]")

#: A CSV cell starting with one of these is read by spreadsheets as a formula
#: (= + - @, and tab or CR before them); the apostrophe is the prefix that
#: makes them text, so a cell starting with it is prefixed too, and reading
#: back drops exactly one.
CSV_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r", "'")


def _escaped(match: re.Match[str]) -> str:
    code = ord(match.group())
    if 0xDC80 <= code <= 0xDCFF:  # an undecodable byte of a name
        return f"\\x{code - 0xDC00:02x}"
    if code <= 0xFF:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}"


def terminal_text(text: object) -> str:
    """``text`` (its ``str()``) safe to print: control characters, escape
    sequences and undecodable bytes shown as ``\\xNN``/``\\uNNNN``."""
    return _TERMINAL_UNSAFE.sub(_escaped, str(text))


class EscapingFormatter(logging.Formatter):
    """Log records as one line each, with control characters escaped."""

    def format(self, record: logging.LogRecord) -> str:
        return terminal_text(super().format(record))


def escape_log_to_stderr() -> None:
    """Send kestrix's log lines (download retries, warnings) to standard error
    escaped, in a process that has no other say over them: a worker, whose
    lines would otherwise reach the terminal raw through logging's last
    resort. Logging set up by the process's owner is left alone."""
    log = logging.getLogger("kestrix")
    if log.hasHandlers():
        return
    handler = logging.StreamHandler()
    handler.setFormatter(EscapingFormatter("%(message)s"))
    log.addHandler(handler)
    log.propagate = False


def _json_escaped(match: re.Match[str]) -> str:
    return f"\\u{ord(match.group()):04x}"


def json_text(value: Any, **options: Any) -> str:
    """``json.dumps(value, ensure_ascii=False)`` that is valid UTF-8 whatever
    the names inside: a lone surrogate (an undecodable byte 0xNN of a name,
    held as U+DCNN) is written as the JSON escape ``\\udcNN``, which
    ``json.loads`` reads back to the same ``str``; C1 controls and U+2028/9
    are escaped the same way. Only the text inside JSON strings can hold such
    characters, so replacing them in the dumped text keeps it valid JSON."""
    return safe_json_text(json.dumps(value, ensure_ascii=False, **options))


def safe_json_text(text: str) -> str:
    """JSON text as ``json.dumps(..., ensure_ascii=False)`` writes it, made
    valid UTF-8 as :func:`json_text` makes it."""
    if text.isascii():
        return text
    return _JSON_UNSAFE.sub(_json_escaped, text)


def csv_cell(value: Any) -> Any:
    """A CSV cell that no spreadsheet evaluates: text starting with a formula
    character gets a leading apostrophe. Numbers, booleans and None pass."""
    if isinstance(value, str) and value.startswith(CSV_FORMULA_STARTS):
        return "'" + value
    return value


def csv_text(cell: str) -> str:
    """The text a CSV cell written by :func:`csv_cell` stands for."""
    return cell[1:] if cell.startswith("'") else cell
