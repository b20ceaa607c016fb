"""The registry of checks: every module in this package that defines
``CHECK`` adds that check. Engines, writers, summaries, the command line and
the report loop over :data:`REGISTRY`; adding a check is adding a module
here (and its native kernel)."""

from __future__ import annotations

import importlib
import pkgutil

from .descriptor import (
    NOT_MEASURED,
    Check,
    Gallery,
    Image,
    Page,
    Plot,
    Section,
    Threshold,
    at,
    operation_defaults,
)

__all__ = [
    "NOT_MEASURED",
    "REGISTRY",
    "Check",
    "Gallery",
    "Image",
    "Page",
    "Plot",
    "Section",
    "Threshold",
    "at",
    "default_checks",
    "get",
    "names",
    "operation_defaults",
]


def _discover() -> dict[str, Check]:
    found: list[Check] = []
    for module in pkgutil.iter_modules(__path__):
        check = getattr(importlib.import_module(f"{__name__}.{module.name}"), "CHECK", None)
        if isinstance(check, Check):
            found.append(check)
    found.sort(key=lambda check: (check.order, check.name))
    return {check.name: check for check in found}


#: name -> check, in record order.
REGISTRY: dict[str, Check] = _discover()


def names() -> tuple[str, ...]:
    return tuple(REGISTRY)


def default_checks() -> tuple[str, ...]:
    """The checks an audit runs unless told otherwise."""
    return tuple(name for name, check in REGISTRY.items() if check.on_by_default)


def get(name: str) -> Check:
    try:
        return REGISTRY[name]
    except KeyError:
        raise ValueError(f"unknown check {name!r}; known checks: {', '.join(REGISTRY)}") from None
