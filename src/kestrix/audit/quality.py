"""Quality verdicts of one image: dark, bright, blurry, greyscale, odd size
and odd aspect, each beside the score it was decided on.

The pixel scores come from one native pass over the already decoded image
(``_audit.quality_scores``) on a copy reduced to at most ``REDUCED_SIDE``
pixels on its longer side; the size and shape verdicts read only the
header's width and height. How each mode is read:

- RGB, RGBA, L and P are read where Pillow keeps them; a palette's or a grey
  level's transparency counts as alpha, as ``convert("RGBA")`` gives it.
- Alpha weights each pixel by its opacity: a fully transparent pixel counts
  for nothing, a half-transparent one for half, and colours are not blended
  with any background. An image with nothing visible gets no pixel verdict
  (all False, scores None).
- 16-bit greyscale (I;16 and the 32-bit "I" PNG and TIFF open as) is scaled
  from 0-65535 to 0-255; "F" is clipped to 0-255 as ``convert("L")`` does;
  bilevel, two-channel (LA, PA), CMYK, YCbCr and the rest are converted to
  RGB, or RGBA when they carry alpha.
- An animated image is judged on its first frame.
"""

from __future__ import annotations

from typing import Any, TypedDict

import numpy as np
from PIL import Image

from kestrix import _audit

#: Longer side of the reduced copy the pixel scores are measured on.
REDUCED_SIDE = 1024


class QualityParams(TypedDict, total=False):
    dark_threshold: float
    bright_threshold: float
    blur_threshold: float
    grey_tolerance: int
    max_colour_ratio: float
    min_side: int
    max_aspect: float
    size_factor: float


#: The check's parameters and their defaults.
DEFAULTS: QualityParams = {
    # dark: 95 % of the visible image has a luma (0-1) at or below this.
    "dark_threshold": 0.2,
    # bright: 95 % of the visible image has a luma at or above this.
    "bright_threshold": 0.9,
    # blurry: the luma Laplacian's standard deviation (in 0-255 levels, on the
    # reduced copy) is below this. Flat images are blurry too.
    "blur_threshold": 3.0,
    # A pixel is grey when its channels differ by at most this many levels...
    "grey_tolerance": 8,
    # ... and an image is greyscale when at most this share of it is not grey.
    "max_colour_ratio": 0.01,
    # odd_size: the shorter side has fewer pixels than this ...
    "min_side": 32,
    # odd_aspect: the longer side is more than this many times the shorter.
    "max_aspect": 5.0,
    # ... or, across a collection, the image's side (square root of its
    # area) is more than this factor away from the median's either way; the
    # audit's summary and report decide that, a record alone cannot.
    "size_factor": 4.0,
}

#: Each verdict with the score it is decided on, in record order.
VERDICT_SCORES: dict[str, str] = {
    "dark": "highlights",
    "bright": "shadows",
    "blurry": "sharpness",
    "greyscale": "colour_ratio",
    "odd_size": "short_side",
    "odd_aspect": "aspect",
}

_SIXTEEN_BIT = ("I;16", "I;16L", "I;16B", "I;16N", "I")


def parameters(given: dict[str, Any] | None = None) -> QualityParams:
    """The defaults updated with ``given``; unknown names and values of the
    wrong kind raise ValueError/TypeError before any image is read."""
    merged: dict[str, Any] = dict(DEFAULTS)
    for name, value in (given or {}).items():
        if name not in DEFAULTS:
            raise ValueError(f"unknown quality parameter: {name!r} (known: {', '.join(DEFAULTS)})")
        kind = type(DEFAULTS[name])  # type: ignore[literal-required]
        if isinstance(value, bool) or not isinstance(value, int | float) or (kind is int and not isinstance(value, int)):
            raise TypeError(f"quality parameter {name} must be {kind.__name__}, got {type(value).__name__}")
        merged[name] = kind(value)
    return merged  # type: ignore[return-value]


def measurable(image: Image.Image) -> Image.Image:
    """``image`` in a mode the native pass reads (RGB, RGBA, L or P)."""
    mode = image.mode
    if mode in ("RGBA", "L", "P"):
        return image
    if mode == "RGB":
        # A colour key is alpha, as for L and P.
        return image.convert("RGBA") if "transparency" in image.info else image
    if mode in _SIXTEEN_BIT:
        values = np.asarray(image)
        if mode == "I":
            values = np.clip(values, 0, 65535)
        return Image.fromarray((values.astype(np.uint32) >> 8).astype(np.uint8), "L")
    if mode in ("1", "F"):
        return image.convert("L")
    return image.convert("RGBA" if "A" in mode or "a" in mode else "RGB")


def size_verdicts(width: int, height: int, params: QualityParams) -> dict[str, Any]:
    """The size and shape verdicts, from the header's width and height."""
    short, long = min(width, height), max(width, height)
    aspect = long / short if short else None
    return {
        "odd_size": short < params["min_side"],
        "short_side": short,
        "odd_aspect": aspect is None or aspect > params["max_aspect"],
        "aspect": round(aspect, 4) if aspect is not None else None,
    }


def pixel_verdicts(image: Image.Image, params: QualityParams) -> dict[str, Any]:
    """dark, bright, blurry and greyscale of a loaded image, with their scores."""
    scores = _audit.quality_scores(measurable(image), REDUCED_SIDE, params["grey_tolerance"])
    if scores["visible"] == 0:
        return {
            "dark": False, "highlights": None, "bright": False, "shadows": None,
            "blurry": False, "sharpness": None, "greyscale": False, "colour_ratio": None,
        }  # fmt: skip
    return {
        "dark": scores["highlights"] <= params["dark_threshold"],
        "highlights": round(scores["highlights"], 4),
        "bright": scores["shadows"] >= params["bright_threshold"],
        "shadows": round(scores["shadows"], 4),
        "blurry": scores["sharpness"] < params["blur_threshold"],
        "sharpness": round(scores["sharpness"], 4),
        "greyscale": scores["colour_ratio"] <= params["max_colour_ratio"],
        "colour_ratio": round(scores["colour_ratio"], 4),
    }


def quality(image: Image.Image | None, data: bytes, params: QualityParams) -> dict[str, Any]:
    """The quality check's answer for the decoded ``image`` (``data`` is its
    bytes, unused: every score comes from the decode). Raises ValueError
    when there is no image to judge."""
    del data
    if image is None:
        raise ValueError("not an image Pillow can open")
    verdicts = pixel_verdicts(image, params)
    verdicts.update(size_verdicts(*image.size, params))
    return {name: verdicts[name] for verdict, score in VERDICT_SCORES.items() for name in (verdict, score)}
