"""The registry of checks: every folder in this package whose ``__init__``
defines ``CHECK`` adds that check. Engines, writers, summaries, the command
line and the report loop over :data:`REGISTRY`; adding a check is adding a
folder here (and its native kernel, if it has one).

The registry refuses, when it is imported, a descriptor that would break a
layer later (see :func:`discover`), so that a faulty check fails at once in
its author's hands rather than in a user's run.
"""

from __future__ import annotations

import importlib
import importlib.util
import pkgutil
from collections.abc import Iterable, Mapping
from dataclasses import replace
from typing import Any

from .descriptor import (
    NOT_MEASURED,
    PILLOW_PASS,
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
    "PILLOW_PASS",
    "REGISTRY",
    "Check",
    "Gallery",
    "Image",
    "Page",
    "Plot",
    "RegistryError",
    "Section",
    "Threshold",
    "at",
    "checked_checks",
    "checked_params",
    "default_checks",
    "discover",
    "effective_params",
    "get",
    "names",
    "operation_defaults",
    "option_name",
]


class RegistryError(ImportError):
    """A descriptor breaks a rule of the registry; the message names its file."""


def option_name(parameter: str) -> str:
    """The command-line option of a check parameter."""
    return "--" + parameter.replace("_", "-")


def discover(package: str) -> dict[str, Check]:
    """name -> check for every check folder of ``package``, in record order.

    Refuses with :class:`RegistryError`, naming the descriptor's file: a
    name taken by another check, an order number taken by another check, an
    option (a parameter's ``--name``) that another check already offers, a
    gallery of a verdict the check never gives, a ``pillow`` check that the
    shared Pillow pass does not answer, and a reference to a module that
    does not exist beside the descriptor.
    """
    found: list[tuple[Check, str]] = []
    for module in pkgutil.iter_modules(importlib.import_module(package).__path__):
        if not module.ispkg:
            continue
        loaded = importlib.import_module(f"{package}.{module.name}")
        check = getattr(loaded, "CHECK", None)
        if isinstance(check, Check):
            home = loaded.__name__
            found.append((replace(check, home=home), loaded.__file__ or home))
    found.sort(key=lambda pair: (pair[0].order, pair[0].name))
    registry: dict[str, Check] = {}
    files: dict[str, str] = {}
    orders: dict[int, str] = {}
    options: dict[str, str] = {}
    for check, file in found:

        def refuse(rule: str, file: str = file) -> RegistryError:
            return RegistryError(f"{file}: {rule}")

        if check.name in registry:
            raise refuse(f"check name {check.name!r} is taken by {files[check.name]}")
        if check.order in orders:
            raise refuse(f"order {check.order} is taken by the {orders[check.order]} check")
        for parameter in check.parameters:
            option = option_name(parameter)
            if option in options:
                raise refuse(f"option {option} is offered by the {options[option]} check too")
            options[option] = check.name
        for gallery in check.galleries:
            if gallery.verdict not in check.verdicts:
                raise refuse(
                    f"gallery {gallery.name!r} shows verdict {gallery.verdict!r},"
                    f" which is not one of the check's verdicts {check.verdicts}"
                )
        if check.kind == "pillow" and check.name not in PILLOW_PASS:
            raise refuse(
                f"kind 'pillow' is for the checks the shared Pillow pass answers ({', '.join(PILLOW_PASS)});"
                " use kind 'decoded' to measure the image that pass opened"
            )
        for field, reference in (("measure", check.measure), ("section", check.section)):
            if isinstance(reference, str) and not _exists(reference, check.home):
                raise refuse(f"{field} names {reference!r}, which is no module beside the descriptor")
        registry[check.name] = check
        files[check.name] = file
        orders[check.order] = check.name
    return registry


def _exists(reference: str, home: str) -> bool:
    module = reference.partition(":")[0]
    try:
        return importlib.util.find_spec(module, home) is not None
    except (ImportError, ValueError):
        return False


#: name -> check, in record order.
REGISTRY: dict[str, Check] = discover(__name__)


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
    """Every parameter of every check in ``checks``: the given value or the
    default. The one place defaults are merged: what a check measures with,
    what the settings record and what the report marks."""
    return {name: {**get(name).parameters, **dict(params.get(name) or {})} for name in checks}
