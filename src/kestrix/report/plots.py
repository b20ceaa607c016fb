"""Histograms of the plain measurements and the lines ratios, drawn by
matplotlib (an optional extra) as inline SVG with each threshold marked.

Every measurement has a bounded range (a standard deviation of 8-bit values
is at most 127.5, a Laplacian's at most 1020, ratios at most 1), so the bins
are fixed in advance and the counts accumulate record by record; values are
binned in chunks to keep NumPy's per-call cost out of the per-record path.
"""

from __future__ import annotations

import io
import re
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from kestrix.audit.checks.plain import METRICS as PLAIN_METRICS
from kestrix.audit.record import Record

from .summary import measured

INSTALL_HINT = 'the report\'s plots need matplotlib: pip install "kestrix[report]"'

_CHUNK = 8192


class MissingPlotLibrary(ImportError):
    """matplotlib is not installed."""


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise MissingPlotLibrary(INSTALL_HINT) from None


@dataclass(frozen=True)
class Threshold:
    value: float
    label: str


def _linear(top: float, bins: int = 64) -> np.ndarray:
    return np.linspace(0.0, top, bins + 1)


def _log(floor: float, top: float, per_decade: int = 8) -> np.ndarray:
    # Values at or below the floor (zeros above all) land in the first bin.
    decades = int(round(np.log10(top / floor)))
    return np.geomspace(floor, top, decades * per_decade + 1)


_EDGES: dict[str, np.ndarray] = {
    "std": _linear(128.0),
    "edge_ratio": _log(1e-5, 1.0),
    "saturation": _linear(256.0),
    "local_contrast": _log(1e-2, 1e4),
    "high_freq_ratio": _log(1e-7, 1.0),
    "enhanced_edge_ratio": _log(1e-5, 1.0),
    "enhanced_std": _linear(128.0),
    "total_non_bg_ratio": _linear(1.0, 50),
    "green_ratio": _linear(1.0, 50),
    "red_ratio": _linear(1.0, 50),
}


def plain_thresholds(params: Mapping[str, Any]) -> dict[str, list[Threshold]]:
    """The plain check's thresholds; ``params`` are its keyword arguments as
    given to the audit (``gray_thresh``, ``edge_thresh``)."""
    return {
        "std": [Threshold(float(params.get("gray_thresh", 30.0)), "gray_thresh")],
        "edge_ratio": [Threshold(float(params.get("edge_thresh", 0.01)), "edge_thresh")],
        "saturation": [Threshold(20.0, "fixed")],
        "local_contrast": [Threshold(3.0, "fixed")],
        "high_freq_ratio": [Threshold(0.001, "fixed")],
        "enhanced_edge_ratio": [Threshold(0.05, "fixed")],
        "enhanced_std": [Threshold(60.0, "fixed")],
    }


def lines_thresholds(params: Mapping[str, Any]) -> dict[str, list[Threshold]]:
    fill = float(params.get("max_fill_ratio", 0.3))
    sparse = float(params.get("max_density_for_single_color", 0.05))
    dual = float(params.get("min_dual_color_ratio", 0.15))
    return {
        "total_non_bg_ratio": [
            Threshold(sparse, "max_density_for_single_color"),
            Threshold(fill, "max_fill_ratio"),
        ],
        "green_ratio": [Threshold(0.1, "has_green"), Threshold(dual, "min_dual_color_ratio")],
        "red_ratio": [Threshold(0.1, "has_red"), Threshold(dual, "min_dual_color_ratio")],
    }


@dataclass
class Histogram:
    key: str
    thresholds: list[Threshold]
    scope: str
    edges: np.ndarray = field(init=False)
    counts: np.ndarray = field(init=False)
    above: int = 0
    values: int = 0
    _pending: list[float] = field(default_factory=list)

    def __post_init__(self) -> None:
        self.edges = _EDGES[self.key]
        self.counts = np.zeros(len(self.edges) - 1, dtype=np.int64)

    def add(self, value: float) -> None:
        self._pending.append(value)
        if len(self._pending) >= _CHUNK:
            self.flush()

    def flush(self) -> None:
        if not self._pending:
            return
        values = np.asarray(self._pending, dtype=np.float64)
        self._pending.clear()
        self.values += len(values)
        self.above += int(np.count_nonzero(values > self.thresholds[0].value))
        # Out-of-range values are counted in the outer bins rather than lost.
        clipped = np.clip(values, self.edges[0], self.edges[-1])
        self.counts += np.histogram(clipped, bins=self.edges)[0]

    @property
    def log(self) -> bool:
        return bool(self.edges[0] > 0)

    def note(self) -> str:
        first = self.thresholds[0]
        text = f"{self.values:,} {self.scope}; {self.above:,} above {first.value:g}"
        if self.log:
            text += f"; values up to {self.edges[0]:g}, zeros included, are in the first bin"
        return text


@dataclass(frozen=True)
class Plot:
    key: str
    svg: str
    note: str


class Tally:
    """The histograms of the plain measurements and the lines ratios."""

    def __init__(self, params: Mapping[str, Mapping[str, Any]]) -> None:
        self.plain = {
            key: Histogram(key, thresholds, "measured images")
            for key, thresholds in plain_thresholds(params.get("plain", {})).items()
        }
        self.lines = {
            key: Histogram(
                key,
                thresholds,
                "images" if key == "total_non_bg_ratio" else "images with non-background pixels",
            )
            for key, thresholds in lines_thresholds(params.get("lines", {})).items()
        }

    def add(self, record: Record) -> None:
        plain = record["results"].get("plain")
        metrics = measured(plain) if isinstance(plain, dict) else None
        if metrics is not None:
            for key in PLAIN_METRICS:
                self.plain[key].add(metrics[key])
        lines = record["results"].get("lines")
        if isinstance(lines, dict):
            non_bg = float(lines.get("total_non_bg_ratio", 0.0))
            self.lines["total_non_bg_ratio"].add(non_bg)
            # Colour shares are only meaningful where something is not background.
            if non_bg > 0:
                self.lines["green_ratio"].add(float(lines.get("green_ratio", 0.0)))
                self.lines["red_ratio"].add(float(lines.get("red_ratio", 0.0)))

    def plots(self) -> tuple[list[Plot], list[Plot]]:
        drawn: list[list[Plot]] = []
        for histograms in (self.plain, self.lines):
            for histogram in histograms.values():
                histogram.flush()
            drawn.append([Plot(h.key, _draw(h), h.note()) for h in histograms.values() if h.values])
        return drawn[0], drawn[1]


def _draw(histogram: Histogram) -> str:
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    key, edges, counts = histogram.key, histogram.edges, histogram.counts
    # A salt per figure keeps the ids of several inline SVGs apart.
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": f"kestrix-{key}"}):
        # Fixed margins: a layout engine would measure every tick label twice.
        figure = Figure(figsize=(4.2, 2.6))
        figure.subplots_adjust(left=0.14, right=0.97, bottom=0.19, top=0.96)
        axes = figure.add_subplot()
        if histogram.log:
            axes.set_xscale("log")
        axes.stairs(counts, edges, fill=True, color="#4c78a8")
        for i, threshold in enumerate(histogram.thresholds):
            axes.axvline(
                threshold.value,
                color=("#d62728", "#ff7f0e")[i % 2],
                linewidth=1.5,
                linestyle="--",
                label=f"threshold {threshold.value:g} ({threshold.label})",
                gid=f"threshold-{key}-{i}",
            )
        # Show the occupied bins and the thresholds, not the whole fixed range.
        occupied = np.flatnonzero(counts)
        low = min(edges[occupied[0]], *(t.value for t in histogram.thresholds))
        high = max(edges[occupied[-1] + 1], *(t.value for t in histogram.thresholds))
        low = max(low, edges[0])
        pad = (high / low) ** 0.05 if histogram.log else (high - low) * 0.05 or 1.0
        axes.set_xlim(low / pad if histogram.log else low - pad, high * pad if histogram.log else high + pad)
        axes.set_xlabel(key)
        axes.set_ylabel("images")
        axes.legend(fontsize="small", frameon=False)
        buffer = io.StringIO()
        figure.savefig(buffer, format="svg", metadata={"Date": None, "Creator": None})
    svg = buffer.getvalue()
    # Inline in HTML: no XML prolog, and no RDF block that only names vocabularies.
    return re.sub(r"<metadata>.*?</metadata>\s*", "", svg[svg.index("<svg") :], count=1, flags=re.S)
