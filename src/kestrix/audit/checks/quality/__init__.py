"""Dark, bright, blurry, greyscale, odd size, odd aspect? Each verdict a
boolean beside the score it was decided on (``measure.py`` beside this file
says how each is measured); thresholds are the check's parameters."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from ..descriptor import NOT_MEASURED, Check, Gallery, Plot, Threshold

#: The check's parameters and their defaults.
DEFAULTS: dict[str, int | float] = {
    # dark: 95 % of the visible image has a luma (0-1) at or below this.
    "dark_threshold": 0.2,
    # bright: 95 % of the visible image has a luma at or above this.
    "bright_threshold": 0.9,
    # blurry: the luma Laplacian's standard deviation (0-255 levels, on the
    # copy reduced to 1024 pixels) is below this. Flat images are blurry too.
    "blur_threshold": 3.0,
    # greyscale: a pixel is grey when its channels differ by at most this
    # many levels (of 255) ...
    "grey_tolerance": 8,
    # ... and an image is greyscale when at most this share of it is not.
    "max_colour_ratio": 0.01,
    # odd_size: the shorter side has fewer pixels than this.
    "min_side": 32,
    # odd_aspect: the longer side is more than this many times the shorter.
    "max_aspect": 5.0,
}

#: Each verdict with the score it is decided on, in answer order.
VERDICT_SCORES: dict[str, str] = {
    "dark": "highlights",
    "bright": "shadows",
    "blurry": "sharpness",
    "greyscale": "colour_ratio",
    "odd_size": "short_side",
    "odd_aspect": "aspect",
}

#: Summary words: an image counts under the first verdict it has.
WORDS: dict[str, str] = {verdict: verdict.replace("_", " ") for verdict in VERDICT_SCORES}
FINE = "fine"


def _verdict(answer: Any) -> str:
    # An image with nothing visible has no pixel scores to judge by.
    if any(answer.get(score) is None for score in VERDICT_SCORES.values()):
        return NOT_MEASURED
    for verdict, word in WORDS.items():
        if answer.get(verdict) is True:
            return word
    return FINE


def _caption(verdict: str) -> Any:
    score = VERDICT_SCORES[verdict]
    return lambda record: f"{score} {(record.get('results', {}).get('quality') or {}).get(score)}"


def _scored(score: str) -> Any:
    return lambda answer: isinstance(answer, Mapping) and answer.get(score) is not None


def _threshold(name: str) -> Any:
    return lambda params: [Threshold(float(params[name]), name)]


CHECK = Check(
    name="quality",
    order=55,
    summary="dark, bright, blurry, greyscale, odd size or odd aspect (each with its score)",
    kind="decoded",
    measure=".measure:measure",
    verdicts=(*WORDS.values(), FINE),
    verdict=_verdict,
    columns=tuple(name for pair in VERDICT_SCORES.items() for name in pair),
    own_parameters=DEFAULTS,
    galleries=tuple(
        Gallery(f"quality-{verdict}", f"{word.capitalize()} images", word, caption=_caption(verdict))
        for verdict, word in WORDS.items()
    ),
    plots=(
        Plot(
            "highlights",
            "highlights (95th percentile luma)",
            ("linear", 0.0, 1.0),
            _threshold("dark_threshold"),
            _scored("highlights"),
            "images with visible pixels",
        ),
        Plot(
            "shadows",
            "shadows (5th percentile luma)",
            ("linear", 0.0, 1.0),
            _threshold("bright_threshold"),
            _scored("shadows"),
            "images with visible pixels",
        ),
        Plot(
            "sharpness",
            "sharpness (Laplacian std)",
            ("log", 0.1, 1000.0),
            _threshold("blur_threshold"),
            _scored("sharpness"),
            "images with visible pixels",
        ),
        Plot(
            "colour_ratio",
            "colour_ratio",
            ("log", 1e-4, 1.0),
            _threshold("max_colour_ratio"),
            _scored("colour_ratio"),
            "images with visible pixels",
        ),
        Plot("short_side", "short side (pixels)", ("log", 1.0, 100000.0), _threshold("min_side")),
        Plot(
            "aspect",
            "aspect (long / short side)",
            ("log", 1.0, 1000.0),
            _threshold("max_aspect"),
            _scored("aspect"),
            "images with both sides",
        ),
    ),  # fmt: skip
)
