"""Dark, bright, blurry, greyscale, odd size, odd aspect? Each verdict a
boolean beside the score it was decided on (``measure.py`` beside this file
says how each is measured); thresholds are the check's parameters."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from ..descriptor import NOT_MEASURED, Check, Gallery, Plot, Threshold

#: The check's parameters and their defaults. Every pixel score is of the
#: image shown on white, as a viewer shows transparency.
DEFAULTS: dict[str, int | float] = {
    # dark: the mean luma (0-1) is at or below this: a picture dark as a
    # whole, whatever a lamp or a moon in it adds at the top.
    "dark_threshold": 0.15,
    # bright: the mean luma is at or above this, the mirror of dark.
    "bright_threshold": 0.85,
    # blurry: the strongest edges (99.9th percentile of the luma Laplacian's
    # magnitude, on the copy reduced to 1024 pixels) over the picture's range
    # of tones (99.9th less 0.1st percentile of luma, in levels) are below
    # this, so darkening or washing out does not change it. A picture of one
    # tone is blurry too.
    "blur_threshold": 0.07,
    # greyscale: a pixel is grey when its channels differ by at most this
    # many levels (of 255) times the range of tones (0-1), so that a
    # darkened colour picture is not grey ...
    "grey_tolerance": 8,
    # ... and an image is greyscale when at most this share of it is not.
    "max_colour_ratio": 0.01,
    # odd_size: the shorter side has fewer pixels than this.
    "min_side": 32,
    # odd_aspect: the longer side is more than this many times the shorter.
    "max_aspect": 5.0,
}

#: Each verdict with the score it is decided on.
VERDICT_SCORES: dict[str, str] = {
    "dark": "brightness",
    "bright": "brightness",
    "blurry": "sharpness",
    "greyscale": "colour_ratio",
    "odd_size": "short_side",
    "odd_aspect": "aspect",
}

#: The answer's keys in order: each verdict before its score; highlights and
#: shadows (95th and 5th percentile of luma) tell how the tones spread.
ANSWER: tuple[str, ...] = (
    "dark", "bright", "brightness", "highlights", "shadows", "blurry", "sharpness",
    "greyscale", "colour_ratio", "odd_size", "short_side", "odd_aspect", "aspect",
)  # fmt: skip

#: Summary words: an image counts under every verdict it has.
WORDS: dict[str, str] = {verdict: verdict.replace("_", " ") for verdict in VERDICT_SCORES}
FINE = "fine"


def _verdict(answer: Any) -> tuple[str, ...]:
    found = tuple(word for verdict, word in WORDS.items() if answer.get(verdict) is True)
    if found:
        return found
    # An image with nothing visible has no pixel scores to call it fine by.
    if any(answer.get(score) is None for score in VERDICT_SCORES.values()):
        return (NOT_MEASURED,)
    return (FINE,)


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
    columns=ANSWER,
    own_parameters=DEFAULTS,
    galleries=tuple(
        Gallery(f"quality-{verdict}", f"{word.capitalize()} images", word, caption=_caption(verdict))
        for verdict, word in WORDS.items()
    ),
    plots=(
        Plot(
            "brightness",
            "brightness (mean luma)",
            ("linear", 0.0, 1.0),
            lambda params: [
                Threshold(float(params["dark_threshold"]), "dark_threshold"),
                Threshold(float(params["bright_threshold"]), "bright_threshold"),
            ],
            _scored("brightness"),
            "images with visible pixels",
        ),
        Plot(
            "sharpness",
            "sharpness (strongest edges / range of tones)",
            ("log", 0.001, 10.0),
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
