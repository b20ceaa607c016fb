"""Reading an audit's JSON Lines back for the report: each line checked
against the record's shape, since the file may be hand-made or damaged,
and texts clipped to what a page can show."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Callable, Iterator, Mapping
from typing import Any, cast

from kestrix.audit.checks import REGISTRY
from kestrix.audit.output import KEY
from kestrix.audit.record import FACTS, Record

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


def _scalar(value: Any, name: str) -> Any:
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, str):
        return _clip(value)
    if isinstance(value, int | float):
        return _number(value, name)
    raise BadRecord(f"{name} is not a plain value")


def _dig(answer: Any, path: str) -> Any:
    for key in path.split("."):
        if not isinstance(answer, Mapping):
            return None
        answer = answer.get(key)
    return answer


def _answer(check: str, answer: Any) -> Any:
    """The answer as its check's descriptor says it looks: a plain value,
    or an object whose columns and plotted measurements are plain values,
    numbers where plotted. Answers of checks this kestrix does not know
    are kept as they are, texts clipped."""
    if answer is None:
        return None
    name = f"results.{check}"
    descriptor = REGISTRY.get(check)
    if descriptor is None or descriptor.columns == ("",):
        return _clipped(answer, name) if descriptor is None else _scalar(answer, name)
    if not isinstance(answer, dict):
        raise BadRecord(f"{name} is not an object")
    for column in descriptor.columns:
        _scalar(_dig(answer, column), f"{name}.{column}")
    for plot in descriptor.plots:
        value = _dig(answer, plot.key)
        if value is not None:
            _number(value, f"{name}.{plot.key}")
    try:
        descriptor.verdict(answer)
    except Exception as exc:
        raise BadRecord(f"{name} cannot be judged ({type(exc).__name__})") from None
    return _clipped(answer, name)


def _clipped(value: Any, name: str) -> Any:
    if isinstance(value, dict):
        return {key: _clipped(item, f"{name}.{key}") for key, item in value.items()}
    if isinstance(value, list):
        return [_clipped(item, name) for item in value]
    return _scalar(value, name)


def checked_record(value: Any) -> Record:
    """``value`` as a record the report can use, texts clipped; BadRecord
    saying what is wrong otherwise."""
    record = _mapping(value, "the line")
    for key in ("source", "size", "started", "elapsed", "results", "errors"):
        if key not in record:
            raise BadRecord(f"no {key!r}")
    if not isinstance(record["source"], str):
        raise BadRecord("source is not a text")
    size = record["size"]
    if size is not None and (isinstance(size, bool) or not isinstance(size, int) or size < 0):
        raise BadRecord("size is not a byte count")
    _number(record["started"], "started", 0.0, LAST_TIME)
    _number(record["elapsed"], "elapsed", 0.0, LAST_TIME)
    facts = {}
    for fact in FACTS:
        value = record.get(fact)
        if value is not None and (isinstance(value, bool) or not isinstance(value, str | int)):
            raise BadRecord(f"{fact} is not a text or a whole number")
        facts[fact] = _clip(value) if isinstance(value, str) else value
    results = {
        check: _answer(check, answer) for check, answer in _mapping(record["results"], "results").items()
    }
    errors = {}
    for check, error in _mapping(record["errors"], "errors").items():
        error = _mapping(error, f"errors.{check}")
        if not isinstance(error.get("type"), str) or not isinstance(error.get("message"), str):
            raise BadRecord(f"errors.{check} has no type and message texts")
        errors[check] = {**error, "type": _clip(error["type"]), "message": _clip(error["message"])}
    return cast(Record, {**record, **facts, "results": results, "errors": errors})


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
                value = json.loads(line, parse_constant=_no_constant)
                if number == 1 and isinstance(value, dict) and KEY in value:
                    continue  # the settings line
                record = checked_record(value)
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
