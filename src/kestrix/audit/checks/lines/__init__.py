"""Only red and/or green strokes on a dark or white background?
``has_colored_lines``'s answer."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from ..descriptor import Check, Gallery, Image, Plot, Threshold


def measure(image: Image, params: Mapping[str, Any]) -> Any:
    from kestrix.image import ImageTool

    return ImageTool.has_colored_lines(image.data, **params)


def _caption(record: Mapping[str, Any]) -> str:
    answer = record.get("results", {}).get("lines") or {}
    return f"red {answer.get('red_ratio')}, green {answer.get('green_ratio')}"


def _has_foreground(answer: Any) -> bool:
    # Colour shares only mean something where some pixel is not background.
    return isinstance(answer, Mapping) and float(answer.get("total_non_bg_ratio") or 0) > 0


def _colour_thresholds(params: Mapping[str, Any]) -> list[Threshold]:
    return [Threshold(0.1, "fixed"), Threshold(float(params["min_dual_color_ratio"]), "min_dual_color_ratio")]


CHECK = Check(
    name="lines",
    order=40,
    summary="only red and/or green strokes on a dark or white background",
    kind="pillow",
    operation="has_colored_lines",
    measure=measure,
    verdicts=("coloured lines", "no lines"),
    verdict=lambda answer: "coloured lines" if answer.get("has_lines") is True else "no lines",
    columns=("has_lines", "has_green", "has_red", "green_ratio", "red_ratio", "total_non_bg_ratio"),
    galleries=(Gallery("lines", "Coloured lines", "coloured lines", caption=_caption),),
    plots=(
        Plot(
            "total_non_bg_ratio",
            "total_non_bg_ratio",
            ("linear", 0.0, 1.0),
            lambda params: [
                Threshold(float(params["max_density_for_single_color"]), "max_density_for_single_color"),
                Threshold(float(params["max_fill_ratio"]), "max_fill_ratio"),
            ],
        ),
        Plot(
            "green_ratio",
            "green_ratio",
            ("linear", 0.0, 1.0),
            _colour_thresholds,
            _has_foreground,
            "images with non-background pixels",
        ),
        Plot(
            "red_ratio",
            "red_ratio",
            ("linear", 0.0, 1.0),
            _colour_thresholds,
            _has_foreground,
            "images with non-background pixels",
        ),
    ),
)
