"""The checks and keyword parameters a run asks for, checked once before the
run so that a misspelt name fails at once instead of in every record."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from .checks import REGISTRY, get


def checked_checks(checks: Iterable[str]) -> tuple[str, ...]:
    """``checks`` without repeats, in record order; unknown names raise ValueError."""
    if isinstance(checks, str):
        raise TypeError("checks must be a sequence of check names, not a str")
    wanted = {get(check).name for check in checks}
    if not wanted:
        raise ValueError("no check requested")
    return tuple(name for name in REGISTRY if name in wanted)


def checked_params(
    params: Mapping[str, Mapping[str, Any]] | None, checks: Iterable[str]
) -> dict[str, dict[str, Any]]:
    """A plain copy of ``params`` whose checks are among ``checks`` and whose
    keywords exist; ValueError otherwise."""
    checks = tuple(checks)
    copied: dict[str, dict[str, Any]] = {}
    for name, keywords in (params or {}).items():
        check = get(name)
        if name not in checks:
            raise ValueError(f"parameters given for check {name!r}, which is not requested")
        unknown = sorted(set(keywords) - set(check.parameters))
        if unknown:
            known = ", ".join(check.parameters) or "none"
            raise ValueError(f"unknown parameter(s) for check {name!r}: {', '.join(unknown)}; known: {known}")
        if keywords:
            copied[name] = dict(keywords)
    return copied


def effective_params(
    checks: Iterable[str], params: Mapping[str, Mapping[str, Any]]
) -> dict[str, dict[str, Any]]:
    """Every parameter of every check in ``checks``: the given value or the default."""
    return {name: {**get(name).parameters, **params.get(name, {})} for name in checks}
