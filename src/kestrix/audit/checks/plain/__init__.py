"""A plain, texture-free picture? ``is_plain_gray``'s verdict, seven
measurements and reason. It decodes with OpenCV, on its own."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from ..descriptor import NOT_MEASURED, Check, Gallery, Image, Plot, Threshold

#: The seven measurements, in the order the check reports them.
METRICS: tuple[str, ...] = (
    "std",
    "edge_ratio",
    "saturation",
    "local_contrast",
    "high_freq_ratio",
    "enhanced_edge_ratio",
    "enhanced_std",
)


def measure(image: Image, params: Mapping[str, Any]) -> dict[str, Any]:
    from kestrix.audit.sources import require_opencv_reads
    from kestrix.image import ImageTool

    require_opencv_reads(image.data)
    plain, metrics, reason = ImageTool.is_plain_gray(image.data, **params)
    return {"is_plain": plain, "metrics": metrics, "reason": reason}


def measured(answer: Any) -> bool:
    """Whether the check measured: an image it cannot decode gets a fallback
    answer with three made-up metrics instead of seven."""
    metrics = answer.get("metrics") if isinstance(answer, Mapping) else None
    return isinstance(metrics, Mapping) and all(key in metrics for key in METRICS)


def _verdict(answer: Any) -> str:
    if answer.get("is_plain") is True:
        return "plain"
    return "not plain" if measured(answer) else NOT_MEASURED


def _reason_kind(record: Mapping[str, Any]) -> str:
    answer = record.get("results", {}).get("plain") or {}
    return str(answer.get("reason", "")).split("=")[0]


def _reason(record: Mapping[str, Any]) -> str:
    answer = record.get("results", {}).get("plain") or {}
    return str(answer.get("reason", ""))


def _fixed(value: float) -> Any:
    return lambda params: [Threshold(value, "fixed")]


CHECK = Check(
    name="plain",
    order=20,
    summary="plain, texture-free picture (seven measurements)",
    kind="bytes",
    operation="is_plain_gray",
    measure=measure,
    verdicts=("plain", "not plain"),
    verdict=_verdict,
    columns=("is_plain", "reason", *(f"metrics.{key}" for key in METRICS)),
    galleries=(Gallery("plain", "Plain images", "plain", kind=_reason_kind, caption=_reason),),
    plots=(
        Plot(
            "metrics.std",
            "std",
            ("linear", 0.0, 128.0),
            lambda params: [Threshold(float(params["gray_thresh"]), "gray_thresh")],
            measured,
            "measured images",
        ),
        Plot(
            "metrics.edge_ratio",
            "edge_ratio",
            ("log", 1e-5, 1.0),
            lambda params: [Threshold(float(params["edge_thresh"]), "edge_thresh")],
            measured,
            "measured images",
        ),
        Plot(
            "metrics.saturation",
            "saturation",
            ("linear", 0.0, 256.0),
            _fixed(20.0),
            measured,
            "measured images",
        ),
        Plot(
            "metrics.local_contrast",
            "local_contrast",
            ("log", 1e-2, 1e4),
            _fixed(3.0),
            measured,
            "measured images",
        ),
        Plot(
            "metrics.high_freq_ratio",
            "high_freq_ratio",
            ("log", 1e-7, 1.0),
            _fixed(0.001),
            measured,
            "measured images",
        ),
        Plot(
            "metrics.enhanced_edge_ratio",
            "enhanced_edge_ratio",
            ("log", 1e-5, 1.0),
            _fixed(0.05),
            measured,
            "measured images",
        ),
        Plot(
            "metrics.enhanced_std",
            "enhanced_std",
            ("linear", 0.0, 128.0),
            _fixed(60.0),
            measured,
            "measured images",
        ),
    ),
)
