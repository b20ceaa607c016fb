"""Reading an audit's JSON Lines back for the report: each line checked
against the record's shape, since the file may be hand-made or damaged,
and texts clipped to what a page can show."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Callable, Iterator
from typing import Any, cast

from kestrix.audit.record import Record

#: Characters of an error message or verdict a record keeps for the page.
MAX_TEXT = 1000
#: Timestamps past the year 9999 cannot be shown as dates.
LAST_TIME = 253402300799.0


class BadRecord(ValueError):
    """A line of an audit output that is not a record."""


def _number(value: Any, name: str, low: float = -math.inf, high: float = math.inf) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise BadRecord(f"{name} is not a number")
    if not (math.isfinite(value) and low <= value <= high):
        raise BadRecord(f"{name} is out of range: {value!r:.40}")
    return value


def _clip(text: str) -> str:
    return text if len(text) <= MAX_TEXT else text[: MAX_TEXT - 1] + "…"


def _mapping(value: Any, name: str) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise BadRecord(f"{name} is not an object")
    return value


def _plain(answer: Any) -> dict[str, Any]:
    answer = _mapping(answer, "results.plain")
    if not isinstance(answer.get("is_plain"), bool):
        raise BadRecord("results.plain.is_plain is not true or false")
    reason = answer.get("reason", "")
    if not isinstance(reason, str):
        raise BadRecord("results.plain.reason is not a text")
    metrics = _mapping(answer.get("metrics", {}), "results.plain.metrics")
    for key, value in metrics.items():
        _number(value, f"results.plain.metrics.{key}")
    return {**answer, "reason": _clip(reason)}


def _lines(answer: Any) -> dict[str, Any]:
    lines = _mapping(answer, "results.lines")
    for key, value in lines.items():
        if not isinstance(value, bool):
            _number(value, f"results.lines.{key}")
    return lines


def _flag(name: str) -> Callable[[Any], Any]:
    def checked(answer: Any) -> Any:
        if not isinstance(answer, bool):
            raise BadRecord(f"results.{name} is not true or false")
        return answer

    return checked


_ANSWERS: dict[str, Callable[[Any], Any]] = {
    "valid": _flag("valid"),
    "plain": _plain,
    "transparency": _flag("transparency"),
    "lines": _lines,
}


def checked_record(value: Any) -> Record:
    """``value`` as a record the report can use, texts clipped; BadRecord
    saying what is wrong otherwise."""
    record = _mapping(value, "the line")
    for key in Record.__annotations__:
        if key not in record:
            raise BadRecord(f"no {key!r}")
    if not isinstance(record["source"], str):
        raise BadRecord("source is not a text")
    size = record["size"]
    if size is not None and (isinstance(size, bool) or not isinstance(size, int) or size < 0):
        raise BadRecord("size is not a byte count")
    _number(record["started"], "started", 0.0, LAST_TIME)
    _number(record["elapsed"], "elapsed", 0.0, LAST_TIME)
    results = {
        check: _ANSWERS[check](answer) if check in _ANSWERS else answer
        for check, answer in _mapping(record["results"], "results").items()
    }
    errors = {}
    for check, error in _mapping(record["errors"], "errors").items():
        error = _mapping(error, f"errors.{check}")
        if not isinstance(error.get("type"), str) or not isinstance(error.get("message"), str):
            raise BadRecord(f"errors.{check} has no type and message texts")
        errors[check] = {**error, "type": _clip(error["type"]), "message": _clip(error["message"])}
    return cast(Record, {**record, "results": results, "errors": errors})


def _no_constant(name: str) -> Any:
    raise BadRecord(f"{name} is not a JSON number")


def iter_checked_records(
    path: str | os.PathLike[str], on_bad: Callable[[str], None] | None = None
) -> Iterator[Record]:
    """The records of a JSON Lines audit output, one at a time. A torn last
    line (left by a killed run) is skipped. Any other line that is not a
    record raises BadRecord ``FILE, line N: why``, or with ``on_bad`` is
    passed to it as that text and skipped."""
    name = os.fspath(path)
    with open(path, encoding="utf-8", errors="surrogateescape") as handle:
        for number, line in enumerate(handle, 1):
            if not line.strip():
                continue
            try:
                record = checked_record(json.loads(line, parse_constant=_no_constant))
            except (BadRecord, ValueError, RecursionError) as exc:
                if not line.endswith("\n"):  # the writer was stopped mid-line
                    return
                why = str(exc) if isinstance(exc, BadRecord) else "not valid JSON"
                problem = f"{name}, line {number}: not an audit record ({why})"
                if on_bad is None:
                    raise BadRecord(problem) from None
                on_bad(problem)
                continue
            yield record
