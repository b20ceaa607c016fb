"""What a check is to every layer of the audit: one :class:`Check` per check,
in the ``__init__`` of a folder of its own in this package, says how it runs,
what it puts into a record, how a summary counts it, its CSV columns and its
report gallery and plots. Nothing here imports the native modules, NumPy or
Pillow, so the command line can describe every check cheaply; a check's
heavier parts (its measuring code, its report section) sit beside its
descriptor and are named by reference, imported on first use."""

from __future__ import annotations

import ast
import functools
import importlib
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from importlib import resources
from typing import Any, Literal, Protocol

#: The verdict of a check that did not answer (it raised, or nothing could be read).
NOT_MEASURED = "not measured"

Scalar = bool | int | float | str

#: The checks the shared native Pillow pass answers, in the order it takes
#: and answers them; a check of kind ``pillow`` must be one of them.
PILLOW_PASS: tuple[str, ...] = ("valid", "transparency", "lines")

#: How a check runs on one image:
#: ``pillow``: answered by the shared native Pillow pass (one of PILLOW_PASS);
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
    #: The verdict explains the record's errors (an image that does not
    #: decode fails the other checks too), so it is not also listed under
    #: the report's "Failed checks".
    explains_errors: bool = False


class Page(Protocol):
    """What the report lends a :class:`Section` to draw with."""

    def text(self, value: Any, limit: int = ...) -> str:
        """``value`` clipped and HTML-escaped: the only way text enters the page."""
        ...

    def tile(self, record: Mapping[str, Any], caption: str = "") -> str:
        """The HTML of a gallery tile of ``record`` (preview, link, path, facts)."""
        ...


class Section(Protocol):
    """A part of the report about the whole collection, that a check adds
    through :attr:`Check.section` (groups of duplicates, for example).

    The report makes one per report with the check's parameters, hands it
    every record once, in one pass, and then asks for its HTML. It keeps
    what it needs (not every record: an audit may hold millions), and names
    the sources whose previews it shows so that they are made with the
    galleries' ones, before :meth:`html` runs."""

    heading: str

    def add(self, record: Mapping[str, Any]) -> None: ...

    def previews(self) -> Iterable[str]:
        """The sources whose tiles :meth:`html` will draw with ``page.tile``."""
        ...

    def html(self, page: Page) -> str:
        """The section's body; every outside text goes through ``page.text``."""
        ...


@dataclass(frozen=True)
class Check:
    name: str
    #: Position in records, CSV columns, summaries and the report.
    order: int
    summary: str  # one line for --help
    kind: Kind
    #: The answer for one image, given every parameter of the check (the
    #: defaults merged with what the run asked for); raises to record an
    #: error for this check only. For ``pillow`` checks: the operation run on
    #: the bytes alone, used when a parameter would not pass unchanged into
    #: the shared pass. A function, or a reference ``".module:name"`` to one
    #: beside the descriptor, imported on first use.
    measure: Callable[[Image, Mapping[str, Any]], Any] | str
    #: Summary words for the answers, in the order summaries list them.
    verdicts: tuple[str, ...]
    #: The answer's verdict, or its verdicts when it can have several at
    #: once (dark and blurry): the image counts under each.
    verdict: Callable[[Any], str | tuple[str, ...]]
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
    #: Makes the check's collection-level part of the report from the
    #: check's parameters (every one, defaults included), or None; a
    #: function or a reference, as ``measure``.
    section: Callable[[Mapping[str, Any]], Section] | str | None = None
    #: The package the descriptor sits in, which references are relative to
    #: (set by the registry).
    home: str = ""

    @property
    def parameters(self) -> dict[str, Scalar]:
        """keyword -> default; an operation's are read from its signature."""
        if self.operation is None:
            return dict(self.own_parameters)
        return dict(operation_defaults(self.operation))

    def verdicts_of(self, answer: Any) -> tuple[str, ...]:
        """Every verdict of ``answer``, at least one."""
        if answer is None:
            return (NOT_MEASURED,)
        found = self.verdict(answer)
        return (found,) if isinstance(found, str) else found or (NOT_MEASURED,)

    def run(self, image: Image, params: Mapping[str, Any]) -> Any:
        """The check's answer for ``image``; ``params`` holds every parameter."""
        measure = self.measure
        if isinstance(measure, str):
            measure = resolve(self.home, measure)
        return measure(image, params)

    def make_section(self, params: Mapping[str, Any]) -> Section | None:
        section = self.section
        if isinstance(section, str):
            section = resolve(self.home, section)
        return None if section is None else section(params)


@functools.cache
def resolve(home: str, reference: str) -> Any:
    """The object a descriptor's ``".module:name"`` reference names."""
    module, _, name = reference.partition(":")
    return getattr(importlib.import_module(module, home), name)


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
