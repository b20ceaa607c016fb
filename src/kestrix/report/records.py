"""Reading an audit's JSON Lines back for the report: each line checked
against the published record schema (``kestrix/audit/record.schema.json``),
since the file may be hand-made or damaged, and texts clipped to what a page
can show."""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Iterator
from typing import Any, cast

from kestrix.audit import schema
from kestrix.audit.checks import REGISTRY
from kestrix.audit.output import KEY, MAX_LINE, is_dataset, iter_records, open_output_file, output_lines
from kestrix.audit.record import Record

#: Characters of an error message or verdict a record keeps for the page.
MAX_TEXT = 1000


class BadRecord(ValueError):
    """A line of an audit output that is not a record."""


def _clip(text: str) -> str:
    return text if len(text) <= MAX_TEXT else text[: MAX_TEXT - 1] + "…"


# The published schema's rules, compiled once: a record is checked and its
# texts clipped in one walk.
_record = schema.compiled("record", text=_clip)


def checked_record(value: Any) -> Record:
    """``value`` as a record the report can use, texts clipped; BadRecord
    saying what is wrong otherwise (the record schema's rules, and every
    known check's answer one that its verdict can judge)."""
    try:
        record = _record(value)
    except schema.SchemaError as exc:
        raise BadRecord(str(exc)) from None
    for check, answer in record["results"].items():
        descriptor = REGISTRY.get(check)
        if descriptor is None or answer is None:
            continue
        try:
            descriptor.verdict(answer)
        except Exception as exc:
            raise BadRecord(f"results.{check} cannot be judged ({type(exc).__name__})") from None
    return cast(Record, record)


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
    if is_dataset(path):
        yield from _checked_dataset(path, on_bad)
        return
    with open_output_file(path) as handle:
        for number, raw in enumerate(output_lines(handle), 1):
            if raw is None:
                problem = f"{name}, line {number}: not an audit record (longer than {MAX_LINE} bytes)"
                if on_bad is None:
                    raise BadRecord(problem)
                on_bad(problem)
                continue
            line = raw.decode("utf-8", "surrogateescape")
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


def _checked_dataset(path: str | os.PathLike[str], on_bad: Callable[[str], None] | None) -> Iterator[Record]:
    # Records read back from Parquet are the records written; checked all
    # the same, since a dataset can be hand-made too.
    for number, record in enumerate(iter_records(path), 1):
        try:
            yield checked_record(record)
        except BadRecord as exc:
            problem = f"{os.fspath(path)}, record {number}: not an audit record ({exc})"
            if on_bad is None:
                raise BadRecord(problem) from None
            on_bad(problem)
