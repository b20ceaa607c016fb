"""Runs the requested checks on one image's bytes.

Each answer is what the ImageTool operation returns for the same bytes; a
check that raises is recorded for that check only. The Pillow-based checks
(valid, transparency, lines) share one opened and decoded image; plain
decodes with OpenCV and runs on its own.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from kestrix import _audit
from kestrix.image import ImageTool

from .record import CheckError, error_of

# In the order pillow_checks takes and answers them.
_PILLOW_CHECKS = ("valid", "transparency", "lines")


def _keyword_defaults(operation: Callable[..., Any]) -> dict[str, Any]:
    """The operation's parameters after the image, with their defaults."""
    parameters = list(inspect.signature(operation).parameters.values())[1:]
    return {p.name: p.default for p in parameters if p.default is not inspect.Parameter.empty}


_DEFAULTS = {
    "transparency": _keyword_defaults(ImageTool.has_multiple_transparency),
    "lines": _keyword_defaults(ImageTool.has_colored_lines),
}


def _taken_as_given(value: Any, default: Any) -> bool:
    """Whether the operation's argument rules would pass ``value`` on unchanged
    (and so cannot fail on it): an int for an int parameter, a float or a
    small int for a float one."""
    if type(default) is int:
        return type(value) is int
    return type(value) is float or (type(value) is int and abs(value) < 2**53)


def _shared_arguments(check: str, given: Any) -> dict[str, Any] | None:
    """The keyword arguments of ``check`` for the shared decode, or None when
    ``given`` holds anything the operation would convert or reject: such a
    check runs on its own, so its answer or error is the operation's own."""
    defaults = _DEFAULTS[check]
    if not isinstance(given, Mapping):
        return None
    for name, value in given.items():
        if name not in defaults or not _taken_as_given(value, defaults[name]):
            return None
    return {**defaults, **given}


def _shared_answers(data: Any, checks: set[str], params: Mapping[str, Any]) -> dict[str, Any]:
    """Answers (or exceptions) of the Pillow-based checks that can share one decode."""
    # Only bytes-like data is the same image to every operation: a str is a
    # path or URL, a BytesIO a stream read in place.
    if not isinstance(data, bytes | bytearray | memoryview):
        return {}
    shared: dict[str, dict[str, Any]] = {}
    for check in _PILLOW_CHECKS:
        if check not in checks:
            continue
        arguments = {} if check == "valid" else _shared_arguments(check, params.get(check, {}))
        if arguments is not None:
            shared[check] = arguments
    if not shared:
        return {}
    arguments = {**_DEFAULTS["transparency"], **_DEFAULTS["lines"]}
    for given in shared.values():
        arguments.update(given)
    answers = _audit.pillow_checks(data, *(check in shared for check in _PILLOW_CHECKS), **arguments)
    return {check: answer for check, answer in zip(_PILLOW_CHECKS, answers, strict=True) if check in shared}


def _run_alone(data: Any, check: str, given: Any) -> Any:
    # The validity check's keywords would only travel in its error's
    # extra_data, which a record does not keep.
    if check == "valid":
        return ImageTool.is_valid_image(data)
    kwargs = dict(given)
    if check == "plain":
        plain, metrics, reason = ImageTool.is_plain_gray(data, **kwargs)
        return {"is_plain": plain, "metrics": metrics, "reason": reason}
    if check == "transparency":
        return ImageTool.has_multiple_transparency(data, **kwargs)
    if check == "lines":
        return ImageTool.has_colored_lines(data, **kwargs)
    raise ValueError(f"unknown check: {check!r}")


def run_checks(
    data: bytes, checks: Sequence[str], params: Mapping[str, Mapping[str, Any]] | None = None
) -> tuple[dict[str, Any], dict[str, CheckError]]:
    """Answer ``checks`` for ``data``; ``params[check]`` holds keyword arguments
    of that check's operation (its defaults otherwise)."""
    params = params or {}
    shared = _shared_answers(data, set(checks), params)
    results: dict[str, Any] = {}
    errors: dict[str, CheckError] = {}
    for check in checks:
        try:
            answer = shared[check] if check in shared else _run_alone(data, check, params.get(check, {}))
        except Exception as exc:
            answer = exc
        if isinstance(answer, BaseException):
            errors[check] = error_of(answer)
        else:
            results[check] = answer
    return results, errors
