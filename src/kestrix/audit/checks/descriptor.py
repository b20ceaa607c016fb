"""What a check is to every layer of the audit: one :class:`Check` per check,
in a module of its own in this package, says how it runs, what it puts into
a record, how a summary counts it, its CSV columns and its report gallery and
plots. Nothing here imports the native modules, NumPy or Pillow, so the
command line can describe every check cheaply."""

from __future__ import annotations

import ast
import functools
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from importlib import resources
from typing import Any, Literal

#: The verdict of a check that did not answer (it raised, or nothing could be read).
NOT_MEASURED = "not measured"

Scalar = bool | int | float | str

#: How a check runs on one image:
#: ``pillow``: answered by the shared native Pillow pass (valid, transparency, lines);
#: ``decoded``: ``measure(image, params)`` on the image that pass opened and decoded;
#: ``bytes``: ``measure(image, params)`` on the bytes alone (it decodes its own way).
Kind = Literal["pillow", "decoded", "bytes"]


@dataclass(frozen=True)
class Image:
    """One source as a check sees it. ``opened`` is the Pillow image (decoded
    when the check asked for pixels) or None when Pillow could not open the
    bytes; ``failure`` is what opening or decoding raised, if anything."""

    source: str
    data: bytes
    opened: Any = None
    failure: BaseException | None = None


@dataclass(frozen=True)
class Threshold:
    value: float
    label: str


@dataclass(frozen=True)
class Plot:
    """A histogram of one measurement of the answers, with its thresholds."""

    key: str  # dotted path into the answer, e.g. "metrics.std"
    label: str  # the measurement's name on the page
    bins: tuple[Literal["linear", "log"], float, float]  # scale, low (log floor), high
    thresholds: Callable[[Mapping[str, Any]], list[Threshold]] = lambda params: []
    counted: Callable[[Any], bool] = lambda answer: True  # whose answers the histogram counts
    population: str = "images"  # what `counted` keeps, said under the plot


@dataclass(frozen=True)
class Gallery:
    """The thumbnails of the images whose verdict is ``verdict``."""

    name: str  # id of the page section
    heading: str
    verdict: str
    #: Tiles are taken in turn from each kind, so a rare kind is not buried.
    kind: Callable[[Mapping[str, Any]], str] = lambda record: ""
    caption: Callable[[Mapping[str, Any]], str] = lambda record: ""


@dataclass(frozen=True)
class Check:
    name: str
    #: Position in records, CSV columns, summaries and the report.
    order: int
    summary: str  # one line for --help
    kind: Kind
    #: The answer for one image; raises to record an error for this check only.
    #: For ``pillow`` checks: the operation run on the bytes alone, used when a
    #: parameter would not pass unchanged into the shared pass.
    measure: Callable[[Image, Mapping[str, Any]], Any]
    #: Summary words for the answers, in the order summaries list them.
    verdicts: tuple[str, ...]
    verdict: Callable[[Any], str]
    #: CSV columns: dotted paths into the answer ("" for the answer itself).
    columns: tuple[str, ...] = ("",)
    #: The ImageTool operation whose keyword parameters and defaults the check
    #: takes, or None for a check with parameters of its own.
    operation: str | None = None
    own_parameters: Mapping[str, Scalar] = field(default_factory=dict)
    #: What the record holds in ``results`` when the check raised.
    answer_of_error: Callable[[BaseException], Any] = lambda exc: None
    on_by_default: bool = True
    galleries: tuple[Gallery, ...] = ()
    plots: tuple[Plot, ...] = ()

    @property
    def parameters(self) -> dict[str, Scalar]:
        """keyword -> default; an operation's are read from its signature."""
        if self.operation is None:
            return dict(self.own_parameters)
        return dict(operation_defaults(self.operation))

    def verdict_of(self, answer: Any) -> str:
        return NOT_MEASURED if answer is None else self.verdict(answer)


def _literal(node: ast.expr) -> Scalar | None:
    try:
        value = ast.literal_eval(node)
    except ValueError:
        return None
    return value if isinstance(value, bool | int | float | str) else None


@functools.cache
def operation_defaults(operation: str) -> dict[str, Scalar]:
    """The keyword parameters (after the image) of ``ImageTool.<operation>``
    that take a number or text, with their defaults (a logger is no setting
    of a check), as its signature in the shipped stub declares them.
    The stub is read rather than the extension imported, so that naming the
    defaults (``--help``) loads no native code; a test holds the stub to the
    operation's real signature."""
    stub = resources.files("kestrix").joinpath("image.pyi").read_text(encoding="utf-8")
    for node in ast.walk(ast.parse(stub)):
        if isinstance(node, ast.FunctionDef) and node.name == operation:
            args = node.args
            named = (args.posonlyargs + args.args)[1:]
            defaults = dict(
                zip([a.arg for a in named][len(named) - len(args.defaults) :], args.defaults, strict=True)
            )
            defaults.update(
                {a.arg: d for a, d in zip(args.kwonlyargs, args.kw_defaults, strict=True) if d is not None}
            )
            values = {name: _literal(default) for name, default in defaults.items()}
            return {name: value for name, value in values.items() if value is not None}
    raise LookupError(f"ImageTool has no operation {operation!r}")


def at(answer: Any, key: str) -> Any:
    """The value at a dotted ``key`` of an answer ("" is the answer itself)."""
    for part in key.split(".") if key else ():
        if not isinstance(answer, Mapping):
            return None
        answer = answer.get(part)
    return answer
