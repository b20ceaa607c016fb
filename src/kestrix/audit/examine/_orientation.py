"""The EXIF orientation of an opened image: how a viewer turns its stored
pixels to show them."""

from __future__ import annotations

from typing import Any

from PIL import Image

_ORIENTATION = 0x0112
# Orientation -> the transposition that shows the stored pixels upright.
SHOWN = {
    2: Image.Transpose.FLIP_LEFT_RIGHT,
    3: Image.Transpose.ROTATE_180,
    4: Image.Transpose.FLIP_TOP_BOTTOM,
    5: Image.Transpose.TRANSPOSE,
    6: Image.Transpose.ROTATE_270,
    7: Image.Transpose.TRANSVERSE,
    8: Image.Transpose.ROTATE_90,
}


def orientation_of(opened: Any) -> int | None:
    """1-8 from the image's EXIF, None where it has none (or a value
    outside 1-8, which viewers ignore)."""
    try:
        # The base class's reading: what the header gave. A PNG's own would
        # decode the pixels to look for a late EXIF chunk.
        value = Image.Image.getexif(opened).get(_ORIENTATION)
    except Exception:  # damaged EXIF: shown as stored
        return None
    return value if type(value) is int and 1 <= value <= 8 else None


def displayed(opened: Any, orientation: int | None) -> Any:
    """The image as a viewer shows it: ``opened`` itself when upright."""
    step = SHOWN.get(orientation or 1)
    return opened if step is None else opened.transpose(step)
