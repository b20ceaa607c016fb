"""Small embedded previews of the images a report shows.

Each preview is decoded at reduced size where the format allows it (JPEG's
DCT scaling through ``draft``, then ``thumbnail``, which shrinks by an integer
``reduce`` before resampling) and encoded as WEBP, keeping an alpha channel so
that transparent images look transparent. Files are decoded on a thread pool:
Pillow releases the GIL while it decodes and resamples.
"""

from __future__ import annotations

import base64
import io
import math
import os
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
from PIL import Image, ImageOps

from kestrix.audit.record import error_of
from kestrix.audit.sources import read_file

from .text import is_http_url

#: Longest side of a preview, in pixels.
THUMBNAIL_SIZE = 160

_QUALITY = 70


@dataclass(frozen=True)
class Thumbnail:
    """A preview as a ``data:`` URI, or the reason there is none."""

    data_uri: str | None
    width: int | None = None  # the original image's size
    height: int | None = None
    error: str | None = None


def _displayable(image: Image.Image) -> Image.Image:
    if image.mode in ("I", "I;16", "I;16B", "I;16L", "I;16N", "F"):
        # Deep greyscale: scale to its own range rather than clip at 255.
        values = np.asarray(image, dtype=np.float64)
        low, high = float(values.min()), float(values.max())
        scaled = (values - low) * (255.0 / (high - low)) if high > low else np.zeros_like(values)
        return Image.fromarray(scaled.astype(np.uint8), "L")
    return image.convert("RGBA" if image.has_transparency_data else "RGB")


def make_thumbnail(source: str, size: int = THUMBNAIL_SIZE) -> Thumbnail:
    """The preview of the image at ``source``; never raises for a bad file."""
    if is_http_url(source):
        # Fetching remote images would make the report slow, flaky and
        # dependent on the network; the tile shows the URL instead.
        return Thumbnail(None, error="remote image, not downloaded for the report")
    try:
        # Read like the audit reads: a FIFO or device named by a damaged or
        # hand-made audit is refused rather than opened, and the size is bounded.
        with Image.open(io.BytesIO(read_file(source))) as image:
            width, height = image.size
            # Ask the JPEG decoder for at least twice the preview's own size
            # (aspect kept), so that DCT scaling skips as much as it can.
            scale = min(size / width, size / height, 1.0)
            image.draft("RGB", (math.ceil(width * scale * 2), math.ceil(height * scale * 2)))
            image.thumbnail((size, size), reducing_gap=2.0)
            preview = ImageOps.exif_transpose(_displayable(image))
        buffer = io.BytesIO()
        # method 2 of 6: near the smallest output at a fraction of the default's encoding time.
        preview.save(buffer, "WEBP", quality=_QUALITY, method=2)
    except Exception as exc:  # any file the report cannot show becomes a placeholder
        error = error_of(exc, source)  # names the file rather than the stream it was read into
        return Thumbnail(None, error=f"{error['type']}: {error['message']}")
    encoded = base64.b64encode(buffer.getvalue()).decode("ascii")
    return Thumbnail(f"data:image/webp;base64,{encoded}", width, height)


def make_thumbnails(
    sources: Iterable[str], size: int = THUMBNAIL_SIZE, workers: int | None = None
) -> dict[str, Thumbnail]:
    """Previews of ``sources`` (each made once), decoded in parallel."""
    unique = list(dict.fromkeys(sources))
    if not unique:
        return {}
    workers = workers or min(32, (os.cpu_count() or 1) + 2)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        previews = pool.map(lambda source: make_thumbnail(source, size), unique)
        return dict(zip(unique, previews, strict=True))
