"""Histograms of the measurements each check's descriptor names in its
``plots``, drawn by matplotlib (an optional extra) as inline SVG with each
threshold marked.

A plot's range and scale come with it (measurements are bounded: ratios at
most 1, a standard deviation of 8-bit values at most 127.5), so the bins are
fixed in advance and the counts accumulate record by record; values are
binned in chunks to keep NumPy's per-call cost out of the per-record path.
"""

from __future__ import annotations

import io
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from kestrix.audit.checks import Plot, Threshold, at, get
from kestrix.audit.record import Record

INSTALL_HINT = (
    'the report\'s plots need matplotlib: pip install ".[report]" in a checkout, or pip install matplotlib'
)

_CHUNK = 8192
_LINEAR_BINS = 50
_PER_DECADE = 8


class MissingPlotLibrary(ImportError):
    """matplotlib is not installed."""


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise MissingPlotLibrary(INSTALL_HINT) from None


def plots_drawable() -> bool:
    try:
        require_matplotlib()
    except MissingPlotLibrary:
        return False
    return True


def edges_of(bins: tuple[str, float, float]) -> np.ndarray:
    scale, low, high = bins
    if scale == "log":
        # Values at or below the floor (zeros above all) land in the first bin.
        decades = max(int(round(np.log10(high / low))), 1)
        return np.geomspace(low, high, decades * _PER_DECADE + 1)
    return np.linspace(low, high, _LINEAR_BINS + 1)


@dataclass
class Histogram:
    check: str
    plot: Plot
    thresholds: list[Threshold]
    edges: np.ndarray = field(init=False)
    counts: np.ndarray = field(init=False)
    above: int = 0
    values: int = 0
    _pending: list[float] = field(default_factory=list)

    def __post_init__(self) -> None:
        self.edges = edges_of(self.plot.bins)
        self.counts = np.zeros(len(self.edges) - 1, dtype=np.int64)

    @property
    def key(self) -> str:
        """The plot's id in the page."""
        return re.sub(r"[^\w-]", "_", f"{self.check}-{self.plot.label}")

    def add(self, answer: Any) -> None:
        """Count the plot's value in ``answer``, which its ``counted`` accepted."""
        value = at(answer, self.plot.key)
        if isinstance(value, int | float) and not isinstance(value, bool):
            self._pending.append(float(value))
            if len(self._pending) >= _CHUNK:
                self.flush()

    def flush(self) -> None:
        if not self._pending:
            return
        values = np.asarray(self._pending, dtype=np.float64)
        self._pending.clear()
        self.values += len(values)
        if self.thresholds:
            self.above += int(np.count_nonzero(values > self.thresholds[0].value))
        # Out-of-range values are counted in the outer bins rather than lost.
        clipped = np.clip(values, self.edges[0], self.edges[-1])
        self.counts += np.histogram(clipped, bins=self.edges)[0]

    @property
    def log(self) -> bool:
        return self.plot.bins[0] == "log"

    def note(self) -> str:
        text = f"{self.values:,} {self.plot.population}"
        if self.thresholds:
            text += f"; {self.above:,} above {self.thresholds[0].value:g}"
        if self.log:
            text += f"; values up to {self.edges[0]:g}, zeros included, are in the first bin"
        return text


@dataclass(frozen=True)
class DrawnPlot:
    check: str
    key: str
    label: str
    svg: str
    note: str


class Histograms:
    """The histograms of every plot of the checks the audit ran, each with
    the thresholds of the parameters it ran with."""

    def __init__(self, checks: Sequence[str], params: Mapping[str, Mapping[str, Any]]) -> None:
        self.histograms = [
            Histogram(name, plot, plot.thresholds(params.get(name) or get(name).parameters))
            for name in checks
            for plot in get(name).plots
        ]
        # Plots of one check mostly share who they count: ask once per record.
        self._groups: dict[tuple[str, Callable[[Any], bool]], list[Histogram]] = {}
        for histogram in self.histograms:
            self._groups.setdefault((histogram.check, histogram.plot.counted), []).append(histogram)

    def add(self, record: Record) -> None:
        results = record["results"]
        for (check, counted), histograms in self._groups.items():
            answer = results.get(check)
            if answer is not None and counted(answer):
                for histogram in histograms:
                    histogram.add(answer)

    def plots(self) -> dict[str, list[DrawnPlot]]:
        """check -> its drawn plots (those with any value), in the check's order."""
        drawn: dict[str, list[DrawnPlot]] = {}
        for h in self.histograms:
            h.flush()
            if h.values:
                drawn.setdefault(h.check, []).append(
                    DrawnPlot(h.check, h.key, h.plot.label, _draw(h), h.note())
                )
        return drawn


def _draw(histogram: Histogram) -> str:
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    key, edges, counts = histogram.key, histogram.edges, histogram.counts
    label = histogram.plot.label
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
        low = min([edges[occupied[0]], *(t.value for t in histogram.thresholds)])
        high = max([edges[occupied[-1] + 1], *(t.value for t in histogram.thresholds)])
        low = max(low, edges[0])
        pad = (high / low) ** 0.05 if histogram.log else (high - low) * 0.05 or 1.0
        axes.set_xlim(low / pad if histogram.log else low - pad, high * pad if histogram.log else high + pad)
        axes.set_xlabel(label)
        axes.set_ylabel("images")
        if histogram.thresholds:
            axes.legend(fontsize="small", frameon=False)
        buffer = io.StringIO()
        figure.savefig(buffer, format="svg", metadata={"Date": None, "Creator": None})
    svg = buffer.getvalue()
    # Inline in HTML: no XML prolog, and no RDF block that only names vocabularies.
    return re.sub(r"<metadata>.*?</metadata>\s*", "", svg[svg.index("<svg") :], count=1, flags=re.S)
