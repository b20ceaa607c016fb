"""A run's own pixel limit (``max_pixels``), read from the header before any
check decodes, without touching Pillow's process-wide ``MAX_IMAGE_PIXELS``
(which still applies on its own terms)."""

from __future__ import annotations

from PIL import Image

from kestrix import _audit


def declared_pixels(image: Image.Image | None, data: bytes) -> int | None:
    """The pixel count the header declares: Pillow's opened (not decoded)
    image, or for data Pillow does not open, a PAM, PFM or Radiance header
    (formats OpenCV decodes); None when neither says."""
    if image is not None:
        width, height = image.size
        return width * height
    size = _audit.declared_size(data)
    return None if size is None else size[0] * size[1]


def pixel_limit_error(
    image: Image.Image | None, data: bytes, max_pixels: int | None
) -> Image.DecompressionBombError | None:
    """The error every check of the run records when the header declares more
    than ``max_pixels`` pixels; None within the limit or without one."""
    if max_pixels is None:
        return None
    pixels = declared_pixels(image, data)
    if pixels is None or pixels <= max_pixels:
        return None
    return Image.DecompressionBombError(
        f"Image size ({pixels} pixels) exceeds this run's limit of {max_pixels} pixels (max_pixels)"
    )
