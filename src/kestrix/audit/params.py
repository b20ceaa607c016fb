"""The keyword parameters each check accepts, with the operation's default,
checked once before a run so that a misspelt name fails at once instead of
in every record."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from .record import CHECKS

#: check -> {keyword: default}, the keywords of the ImageTool operation behind it.
PARAMETERS: dict[str, dict[str, int | float]] = {
    "valid": {},
    "plain": {"gray_thresh": 30.0, "edge_thresh": 0.01},
    "transparency": {"threshold": 5},
    "lines": {
        "bg_threshold": 30,
        "color_gap": 30,
        "max_fill_ratio": 0.3,
        "min_colored_ratio": 0.85,
        "min_dual_color_ratio": 0.15,
        "max_density_for_single_color": 0.05,
    },
}


def checked_checks(checks: Iterable[str]) -> tuple[str, ...]:
    """``checks`` without repeats, in the order given; unknown names raise ValueError."""
    if isinstance(checks, str):
        raise TypeError("checks must be a sequence of check names, not a str")
    wanted: list[str] = []
    for check in checks:
        if check not in CHECKS:
            raise ValueError(f"unknown check {check!r}; known checks: {', '.join(CHECKS)}")
        if check not in wanted:
            wanted.append(check)
    if not wanted:
        raise ValueError("no check requested")
    return tuple(wanted)


def checked_params(
    params: Mapping[str, Mapping[str, Any]] | None, checks: Iterable[str]
) -> dict[str, dict[str, Any]]:
    """A plain copy of ``params`` whose checks are among ``checks`` and whose
    keywords exist; ValueError otherwise."""
    checks = tuple(checks)
    copied: dict[str, dict[str, Any]] = {}
    for check, keywords in (params or {}).items():
        if check not in PARAMETERS:
            raise ValueError(f"parameters for unknown check {check!r}; known checks: {', '.join(CHECKS)}")
        if check not in checks:
            raise ValueError(f"parameters given for check {check!r}, which is not requested")
        unknown = sorted(set(keywords) - set(PARAMETERS[check]))
        if unknown:
            known = ", ".join(PARAMETERS[check]) or "none"
            raise ValueError(
                f"unknown parameter(s) for check {check!r}: {', '.join(unknown)}; known: {known}"
            )
        if keywords:
            copied[check] = dict(keywords)
    return copied
