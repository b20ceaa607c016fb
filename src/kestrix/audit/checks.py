"""Runs the requested checks on one image's bytes.

Each answer is what the ImageTool operation returns for the same bytes; a
check that raises is recorded for that check only.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from kestrix.image import ImageTool

from .record import CheckError, error_of


def run_checks(
    data: bytes, checks: Sequence[str], params: Mapping[str, Mapping[str, Any]] | None = None
) -> tuple[dict[str, Any], dict[str, CheckError]]:
    """Answer ``checks`` for ``data``; ``params[check]`` holds keyword arguments
    of that check's operation (its defaults otherwise)."""
    params = params or {}
    results: dict[str, Any] = {}
    errors: dict[str, CheckError] = {}
    for check in checks:
        kwargs = dict(params.get(check, {}))
        try:
            if check == "valid":
                results[check] = ImageTool.is_valid_image(data)
            elif check == "plain":
                plain, metrics, reason = ImageTool.is_plain_gray(data, **kwargs)
                results[check] = {"is_plain": plain, "metrics": metrics, "reason": reason}
            elif check == "transparency":
                results[check] = ImageTool.has_multiple_transparency(data, **kwargs)
            elif check == "lines":
                results[check] = ImageTool.has_colored_lines(data, **kwargs)
            else:
                raise ValueError(f"unknown check: {check!r}")
        except Exception as exc:
            errors[check] = error_of(exc)
    return results, errors
