"""Formats beyond the core ones: AVIF, read by Pillow when it is built with
it, and HEIC/HEIF, read through the optional ``pillow-heif`` plugin
(``pip install "kestrix[heif]"``). OpenCV, which the plain check decodes
with, may read neither: such a check records FormatNotSupportedError."""

from __future__ import annotations

import functools
import importlib.util
import io
import threading

from PIL import Image, features

_HEIF_BRANDS = frozenset(
    {b"heic", b"heix", b"heim", b"heis", b"hevc", b"hevx", b"hevm", b"hevs", b"mif1", b"msf1"}
)
_AVIF_BRANDS = frozenset({b"avif", b"avis"})

_registering = threading.Lock()
_heif_registered = False


class FormatNotSupportedError(ValueError):
    """The image's format is one this check's decoder cannot read."""


@functools.cache
def heif_available() -> bool:
    # Asked before every image by each worker: search sys.path once.
    return importlib.util.find_spec("pillow_heif") is not None


def enable_optional_formats() -> None:
    """Registers pillow-heif's opener with Pillow, once per process, when it
    is installed; Pillow's own formats need nothing."""
    global _heif_registered
    if _heif_registered or not heif_available():
        return
    with _registering:
        if not _heif_registered:
            import pillow_heif  # type: ignore[import-not-found, unused-ignore]

            pillow_heif.register_heif_opener()
            _heif_registered = True


def optional_extensions() -> tuple[str, ...]:
    """The extensions of the optional formats this installation reads."""
    extensions: tuple[str, ...] = ()
    if features.check("avif"):
        extensions += (".avif",)
    if heif_available():
        extensions += (".heic", ".heif")
    return extensions


def iso_format(data: bytes) -> str | None:
    """ "AVIF" or "HEIF" for data in those ISO base media containers (by the
    ``ftyp`` box's major brand), else None."""
    if len(data) < 12 or data[4:8] != b"ftyp":
        return None
    brand = bytes(data[8:12])
    if brand in _AVIF_BRANDS:
        return "AVIF"
    if brand in _HEIF_BRANDS:
        return "HEIF"
    return None


@functools.cache
def opencv_reads(fmt: str) -> bool:
    """Whether this OpenCV decodes ``fmt``, tried once on a tiny image that
    Pillow encodes (False when Pillow cannot write it either)."""
    import cv2
    import numpy as np

    enable_optional_formats()
    buffer = io.BytesIO()
    try:
        Image.new("RGB", (8, 8), (200, 30, 30)).save(buffer, fmt)
    except Exception:
        return False
    return cv2.imdecode(np.frombuffer(buffer.getvalue(), np.uint8), cv2.IMREAD_COLOR) is not None


def require_opencv_reads(data: bytes) -> None:
    """Raises FormatNotSupportedError for AVIF or HEIF data this OpenCV cannot
    decode, instead of letting it answer as if the image were empty."""
    fmt = iso_format(data)
    if fmt is not None and not opencv_reads(fmt):
        raise FormatNotSupportedError(f"{fmt}: format not supported by this check (it decodes with OpenCV)")
