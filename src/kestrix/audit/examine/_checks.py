"""Runs the requested checks on one image's bytes.

Pillow opens the bytes once: the checks it answers natively (valid,
transparency, lines) and the checks that measure the decoded image share that
one decode, and the record's facts come from the same header. A check that
decodes its own way (plain, with OpenCV) gets the bytes. A check that raises
is recorded for that check only.
"""

from __future__ import annotations

import io
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from PIL import Image as PILImage

from kestrix import _audit

from ..checks import PILLOW_PASS, Check, Image, effective_params, get, operation_defaults
from ..record import NO_FACTS, CheckError, error_of
from ._limits import pixel_limit_error
from ._orientation import orientation_of


@dataclass
class Outcome:
    facts: dict[str, Any] = field(default_factory=lambda: dict(NO_FACTS))
    results: dict[str, Any] = field(default_factory=dict)
    errors: dict[str, CheckError] = field(default_factory=dict)


def _taken_as_given(value: Any, default: Any) -> bool:
    """Whether the operation's argument rules would pass ``value`` on unchanged
    (and so cannot fail on it): an int for an int parameter, a float or a
    small int for a float one."""
    if type(default) is int:
        return type(value) is int
    return type(value) is float or (type(value) is int and abs(value) < 2**53)


def _shared_arguments(check: Check, given: Any) -> dict[str, Any] | None:
    """The keyword arguments of ``check`` for the shared decode, or None when
    ``given`` holds anything the operation would convert or reject: such a
    check runs on its own, so its answer or error is the operation's own."""
    defaults = check.parameters
    if not isinstance(given, Mapping):
        return None
    for name, value in given.items():
        if name not in defaults or not _taken_as_given(value, defaults[name]):
            return None
    return {**defaults, **given}


def _facts(opened: Any) -> dict[str, Any]:
    try:
        frames = int(getattr(opened, "n_frames", 1))
    except Exception:  # a damaged later frame: the first one's facts still stand
        frames = None
    width, height = opened.size
    return {
        "format": opened.format,
        "width": width,
        "height": height,
        "mode": opened.mode,
        "frames": frames,
        "orientation": orientation_of(opened),
    }


def run_checks(
    data: bytes,
    checks: Sequence[str],
    params: Mapping[str, Mapping[str, Any]] | None = None,
    source: str = "<bytes>",
    max_pixels: int | None = None,
) -> Outcome:
    """Answer ``checks`` for ``data``; ``params[check]`` holds keyword arguments
    of that check (its defaults otherwise). An image whose header declares
    more than ``max_pixels`` pixels is decoded by no check: each records the
    refusal."""
    params = params or {}
    chosen = [get(name) for name in checks]
    every = effective_params(checks, params)
    answers: dict[str, Any] = {}  # check -> answer or the exception it raised
    outcome = Outcome()
    refused = None if max_pixels is None else _refusal(data, max_pixels, outcome)
    if refused is not None:
        answers = dict.fromkeys((check.name for check in chosen), refused)

    shared: dict[str, dict[str, Any]] = {}
    for check in chosen:
        if check.kind == "pillow":
            arguments = _shared_arguments(check, params.get(check.name, {}))
            if arguments is not None:
                shared[check.name] = arguments
    decoded = [check for check in chosen if check.kind == "decoded"]

    def visit(opened: Any, failure: BaseException | None) -> None:
        image = Image(source, data, opened, failure)
        for check in decoded:
            try:
                answers[check.name] = check.run(image, every[check.name])
            except Exception as exc:
                answers[check.name] = exc
        # Last: counting frames may seek through the file.
        if opened is not None:
            outcome.facts = _facts(opened)

    # Only bytes-like data is the same image to every operation: a str is a
    # path or URL, a BytesIO a stream read in place.
    if refused is None and isinstance(data, bytes | bytearray | memoryview):
        arguments = {**_pillow_defaults()}
        for given in shared.values():
            arguments.update(given)
        native = _audit.pillow_checks(
            data,
            **{name: name in shared for name in PILLOW_PASS},
            **arguments,
            visit=visit,
            visit_pixels=bool(decoded),
        )
        answers.update(
            (check, answer) for check, answer in zip(PILLOW_PASS, native, strict=True) if check in shared
        )

    for check in chosen:
        if check.name not in answers:
            image = Image(source, data)
            try:
                answers[check.name] = check.run(image, every[check.name])
            except Exception as exc:
                answers[check.name] = exc
        answer = answers[check.name]
        if isinstance(answer, BaseException):
            outcome.errors[check.name] = error_of(answer, source)
            outcome.results[check.name] = check.answer_of_error(answer)
        else:
            outcome.results[check.name] = answer
    return outcome


def _refusal(data: bytes, max_pixels: int, outcome: Outcome) -> BaseException | None:
    """The run's pixel limit, from the header alone (Pillow's open parses it
    and decodes nothing); the record keeps the header's facts."""
    try:
        with PILImage.open(io.BytesIO(data)) as opened:
            outcome.facts = _facts(opened)
            return pixel_limit_error(opened, data, max_pixels)
    except PILImage.DecompressionBombError as exc:  # beyond Pillow's own limit too
        return exc
    except Exception:
        return pixel_limit_error(None, data, max_pixels)


def _pillow_defaults() -> dict[str, Any]:
    return {
        **operation_defaults("has_multiple_transparency"),
        **operation_defaults("has_colored_lines"),
    }
