"""Quality verdicts of one image: dark, bright, blurry, greyscale, odd size
and odd aspect, each beside the score it was decided on.

The pixel scores come from one native pass over the already decoded image
(``_audit.quality_scores``) on a copy reduced to at most ``REDUCED_SIDE``
pixels on its longer side; the size and shape verdicts read only the
header's width and height. How each mode is read:

- RGB, RGBA, L and P are read where Pillow keeps them; a palette's or a grey
  level's transparency counts as alpha, as ``convert("RGBA")`` gives it.
- Transparency is shown on white, as the perceptual hash flattens it and
  as a viewer shows it: black strokes on a transparent background are a
  drawing on white, not a dark picture. The pass composites each pixel as it
  reads it, so no flattened copy is made. An image with nothing visible
  (every pixel fully transparent) gets no pixel verdict (all False, scores
  None).
- 16-bit greyscale (I;16 and the 32-bit "I" PNG and TIFF open as) is scaled
  from 0-65535 to 0-255; "F" is clipped to 0-255 as ``convert("L")`` does;
  bilevel, two-channel (LA, PA), CMYK, YCbCr and the rest are converted to
  RGB, or RGBA when they carry alpha.
- An animated image is judged on its first frame.

The size verdicts are decided per record, by fixed limits (``min_side``,
``max_aspect``), not against the collection's typical size: a record then
depends on its image alone, whatever order the images come in, whether the
run is resumed or spread over a cluster. Each record carries its width and
height, so a rule against the collection can be applied to the output.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
from PIL import Image

from kestrix import _audit

from ..descriptor import Image as CheckImage
from . import ANSWER

#: Longer side of the reduced copy the pixel scores are measured on.
REDUCED_SIDE = 1024

_SIXTEEN_BIT = ("I;16", "I;16L", "I;16B", "I;16N", "I")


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


def size_verdicts(width: int, height: int, params: Mapping[str, Any]) -> dict[str, Any]:
    """The size and shape verdicts, from the header's width and height."""
    short, long = min(width, height), max(width, height)
    aspect = long / short if short else None
    return {
        "odd_size": short < params["min_side"],
        "short_side": short,
        "odd_aspect": aspect is None or aspect > params["max_aspect"],
        "aspect": round(aspect, 4) if aspect is not None else None,
    }


def pixel_verdicts(image: Image.Image, params: Mapping[str, Any]) -> dict[str, Any]:
    """dark, bright, blurry and greyscale of a loaded image, with their scores."""
    scores = _audit.quality_scores(measurable(image), REDUCED_SIDE, params["grey_tolerance"])
    if scores["visible"] == 0:
        return {
            "dark": False, "bright": False, "brightness": None, "highlights": None, "shadows": None,
            "blurry": False, "sharpness": None, "greyscale": False, "colour_ratio": None,
        }  # fmt: skip
    brightness = round(scores["mean"], 4)
    return {
        "dark": brightness <= params["dark_threshold"],
        "bright": brightness >= params["bright_threshold"],
        "brightness": brightness,
        "highlights": round(scores["highlights"], 4),
        "shadows": round(scores["shadows"], 4),
        "blurry": scores["sharpness"] < params["blur_threshold"],
        "sharpness": round(scores["sharpness"], 4),
        "greyscale": scores["colour_ratio"] <= params["max_colour_ratio"],
        "colour_ratio": round(scores["colour_ratio"], 4),
    }


def quality(image: Image.Image, params: Mapping[str, Any]) -> dict[str, Any]:
    """The quality check's answer for the opened and decoded ``image``, with
    every parameter in ``params``."""
    # Reading the pixels needs the current frame decoded, whatever a check
    # before did with the image.
    image.load()
    verdicts = pixel_verdicts(image, params)
    verdicts.update(size_verdicts(*image.size, params))
    return {name: verdicts[name] for name in ANSWER}


def measure(image: CheckImage, params: Mapping[str, Any]) -> dict[str, Any]:
    if image.opened is None or image.failure is not None:
        raise image.failure or ValueError("not an image Pillow can open")
    return quality(image.opened, params)
