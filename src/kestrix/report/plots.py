"""Histograms of the plain measurements and the lines ratios, drawn by
matplotlib (an optional extra) as inline SVG with each threshold marked."""

from __future__ import annotations

import io
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from kestrix.audit.record import Record

from .summary import PLAIN_METRICS, full_metrics

INSTALL_HINT = 'the report\'s plots need matplotlib: pip install "kestrix[report]"'

_BINS = 60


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


@dataclass(frozen=True)
class Plot:
    key: str
    title: str
    svg: str
    note: str


def plain_thresholds(params: Mapping[str, Any]) -> dict[str, Threshold]:
    """The plain check's thresholds; ``params`` are its keyword arguments as
    given to the audit (``gray_thresh``, ``edge_thresh``)."""
    return {
        "std": Threshold(float(params.get("gray_thresh", 30.0)), "gray_thresh"),
        "edge_ratio": Threshold(float(params.get("edge_thresh", 0.01)), "edge_thresh"),
        "saturation": Threshold(20.0, "fixed"),
        "local_contrast": Threshold(3.0, "fixed"),
        "high_freq_ratio": Threshold(0.001, "fixed"),
        "enhanced_edge_ratio": Threshold(0.05, "fixed"),
        "enhanced_std": Threshold(60.0, "fixed"),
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


# Measurements whose thresholds sit near zero while values spread over orders
# of magnitude are drawn on a log axis; values at or below the floor (zeros
# above all) are counted in the first bin.
_LOG_FLOOR: dict[str, float] = {
    "edge_ratio": 1e-5,
    "local_contrast": 1e-2,
    "high_freq_ratio": 1e-7,
    "enhanced_edge_ratio": 1e-5,
}


def _histogram(key: str, values: np.ndarray, thresholds: Sequence[Threshold], index: int, xlabel: str) -> str:
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    floor = _LOG_FLOOR.get(key)
    # A salt per figure keeps the ids of several inline SVGs apart.
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": f"kestrix-{key}-{index}"}):
        figure = Figure(figsize=(4.2, 2.6), layout="constrained")
        axes = figure.add_subplot()
        if floor is not None:
            shown = np.maximum(values, floor)
            top = max(float(shown.max()), *(t.value for t in thresholds), floor * 10)
            bins = np.geomspace(floor, top * 1.05, _BINS + 1)
            axes.set_xscale("log")
        else:
            shown = values
            top = max(float(shown.max()), *(t.value for t in thresholds))
            bins = np.linspace(min(0.0, float(shown.min())), top * 1.05 or 1.0, _BINS + 1)
        counts, edges = np.histogram(shown, bins=bins)
        axes.stairs(counts, edges, fill=True, color="#4c78a8")
        for i, threshold in enumerate(thresholds):
            axes.axvline(
                threshold.value,
                color=("#d62728", "#ff7f0e")[i % 2],
                linewidth=1.5,
                linestyle="--",
                label=f"threshold {threshold.value:g} ({threshold.label})",
                gid=f"threshold-{key}-{i}",
            )
        axes.set_xlabel(xlabel)
        axes.set_ylabel("images")
        axes.legend(fontsize="small", frameon=False)
        buffer = io.StringIO()
        figure.savefig(buffer, format="svg", metadata={"Date": None, "Creator": None})
    svg = buffer.getvalue()
    return svg[svg.index("<svg") :]


def plain_plots(records: Sequence[Record], params: Mapping[str, Any]) -> list[Plot]:
    measured = [m for m in (full_metrics(r) for r in records) if m is not None]
    if not measured:
        return []
    thresholds = plain_thresholds(params)
    plots = []
    for index, key in enumerate(PLAIN_METRICS):
        values = np.fromiter((m[key] for m in measured), dtype=np.float64, count=len(measured))
        threshold = thresholds[key]
        above = int(np.count_nonzero(values > threshold.value))
        note = f"{above:,} of {len(values):,} above {threshold.value:g}"
        if key in _LOG_FLOOR:
            note += f"; values up to {_LOG_FLOOR[key]:g}, zeros included, are in the first bin"
        svg = _histogram(key, values, [threshold], index, key)
        plots.append(Plot(key, key, svg, note))
    return plots


def lines_plots(records: Sequence[Record], params: Mapping[str, Any]) -> list[Plot]:
    answers = [a for a in (r["results"].get("lines") for r in records) if isinstance(a, dict)]
    if not answers:
        return []
    plots = []
    for index, (key, thresholds) in enumerate(lines_thresholds(params).items()):
        # Colour shares are only meaningful where something is not background.
        chosen = [a for a in answers if key == "total_non_bg_ratio" or a.get("total_non_bg_ratio", 0) > 0]
        if not chosen:
            continue
        values = np.fromiter((float(a.get(key, 0.0)) for a in chosen), dtype=np.float64, count=len(chosen))
        scope = "all images" if key == "total_non_bg_ratio" else "images with non-background pixels"
        note = f"{len(values):,} {scope}"
        plots.append(Plot(key, key, _histogram(key, values, thresholds, index, key), note))
    return plots
