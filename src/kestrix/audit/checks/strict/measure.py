"""Strict validity of one image: what a single decode does not show.

Each finding is a dict with a stable ``code`` (so records can be filtered)
and the facts behind it:

- ``decode_error``: Pillow cannot open or decode the first frame
  (``message``).
- ``decoder_warning``: the first frame decodes only with Pillow's
  ``LOAD_TRUNCATED_IMAGES`` (a truncated file, or a data error Pillow lets
  pass under that setting) – ``message`` is Pillow's text. The setting itself
  is never changed: ``ImageFile.load`` raises exactly these errors where the
  setting would let the image load, so the error tells it.
- ``frame_error``: a later frame of an animated image fails to decode
  (``frame``, counted from 0, ``frames`` and ``message``); frames after it
  are not tried, since each is drawn over the one before.
- ``oversized_animation``: the frames would decode to more than
  :data:`FRAME_PIXEL_BUDGET` pixels in all (``frames``, ``pixels``, ``limit``):
  the frames after the budget are not decoded, since an animation of
  thousands of frames on a large canvas takes minutes to walk.
- ``missing_end``: the data stops before the format's end (JPEG EOI marker,
  PNG IEND chunk, GIF trailer, the RIFF size of a WEBP), or its structure
  cannot be followed to it (``format``): an incomplete file, even where the
  pixels decode.
- ``trailing_data``: bytes follow the format's end: ``format``, ``end``
  (offset just past the end) and ``bytes`` (how many follow). The further
  pictures of an MPO (stored after the first JPEG) are not trailing data.
- ``disguised``: the content's format differs from what the file name's
  extension says (``extension``, ``format``).
"""

from __future__ import annotations

import os
import urllib.parse
from collections.abc import Mapping
from typing import Any

from PIL import Image

from kestrix import _audit

from ...record import error_of
from ..descriptor import Image as CheckImage

#: What each extension promises, as Pillow names formats.
EXTENSION_FORMATS: dict[str, frozenset[str]] = {
    ext: frozenset(formats)
    for exts, formats in (
        ((".jpg", ".jpeg", ".jpe", ".jfif"), ("JPEG", "MPO")),
        ((".png", ".apng"), ("PNG",)),
        ((".gif",), ("GIF",)),
        ((".bmp", ".dib"), ("BMP", "DIB")),
        ((".webp",), ("WEBP",)),
        ((".tif", ".tiff"), ("TIFF",)),
        ((".avif",), ("AVIF",)),
        ((".heic", ".heif", ".hif"), ("HEIF",)),
        ((".ico",), ("ICO",)),
        ((".jp2", ".j2k", ".jpf", ".jpx"), ("JPEG2000",)),
        ((".ppm", ".pgm", ".pbm", ".pnm"), ("PPM",)),
        ((".tga",), ("TGA",)),
    )
    for ext in exts
}

#: Pixels the frames of one animation may decode to in all, each frame
#: counted at the canvas size it is drawn on: three times Pillow's default
#: pixel limit (130 frames of 1920 x 1080).
FRAME_PIXEL_BUDGET = 1 << 28

# ImageFile.load's errors for the cases LOAD_TRUNCATED_IMAGES lets through.
_TRUNCATION_MESSAGES = ("image file is truncated", "broken data stream when reading image file")


def extension_of(source: str) -> str:
    """The lower-cased extension of a path or URL's path, with its dot."""
    path = urllib.parse.urlsplit(source).path if "://" in source else source
    return os.path.splitext(path)[1].lower()


def loads_when_truncation_allowed(error: BaseException) -> bool:
    return isinstance(error, OSError) and str(error).startswith(_TRUNCATION_MESSAGES)


def _frame_count(image: Image.Image) -> int | None:
    try:
        return int(getattr(image, "n_frames", 1))
    except Exception:  # counting frames walks the damaged file too
        return None


def _oversized(frames: int | None, pixels: int) -> dict[str, Any]:
    return {
        "code": "oversized_animation",
        "frames": frames,
        "pixels": pixels,
        "limit": FRAME_PIXEL_BUDGET,
        "message": f"{frames} frames decode to {pixels} pixels, more than {FRAME_PIXEL_BUDGET}",
    }


def frame_findings(image: Image.Image) -> tuple[int, list[dict[str, Any]]]:
    """Decodes every frame after the first (already decoded) until the last,
    the first that fails or the pixel budget; returns how many frames
    decoded and a finding for what stopped the walk early. Leaves the image
    at frame 0, which a later ``load()`` decodes again."""
    canvas = image.width * image.height
    total = _frame_count(image)
    # The declared count tells most bombs before a single frame is drawn.
    if total is not None and total * canvas > FRAME_PIXEL_BUDGET:
        return 1, [_oversized(total, total * canvas)]
    decoded, findings = 1, []
    try:
        while True:
            try:
                image.seek(decoded)
            except EOFError:  # past the last frame
                break
            # Without a count (it failed on a damaged frame), the frames
            # drawn so far keep to the budget.
            if (decoded + 1) * canvas > FRAME_PIXEL_BUDGET:
                findings.append(_oversized(total, (decoded + 1) * canvas))
                break
            image.load()
            decoded += 1
    except Exception as exc:
        findings.append({"code": "frame_error", "frame": decoded, "frames": total, "message": str(exc)})
    finally:
        if decoded > 1 or findings:
            image.seek(0)
    return decoded, findings


def end_findings(data: bytes, content_format: str | None) -> list[dict[str, Any]]:
    """A missing end marker, or bytes after it, for the formats the native
    scanner knows."""
    found = _audit.encoded_end(data)
    if found is None:
        return []
    fmt, end = found
    if end is None:
        return [{"code": "missing_end", "format": fmt, "message": f"the {fmt} data stops before its end"}]
    if end >= len(data) or content_format == "MPO":
        return []
    return [{"code": "trailing_data", "format": fmt, "end": end, "bytes": len(data) - end}]


def disguise_findings(source: str, content_format: str | None) -> list[dict[str, Any]]:
    extension = extension_of(source)
    expected = EXTENSION_FORMATS.get(extension)
    if expected is None or content_format is None or content_format in expected:
        return []
    return [{"code": "disguised", "extension": extension, "format": content_format}]


def strict(
    image: Image.Image | None,
    data: bytes,
    source: str,
    open_error: BaseException | None = None,
    load_error: BaseException | None = None,
) -> dict[str, Any]:
    """The strict check's answer: ``ok`` (no finding), ``frames`` (how many
    frames decoded, 0 when the first did not), ``codes`` (the findings'
    codes, in order) and ``findings``. ``image`` is the
    opened image with its first frame decoded, or None with ``open_error``;
    ``load_error`` is what decoding the first frame raised."""
    findings: list[dict[str, Any]] = []
    frames = 0
    failed = open_error if image is None else load_error
    if failed is not None:
        code = "decoder_warning" if loads_when_truncation_allowed(failed) else "decode_error"
        message = error_of(failed, source)["message"] or type(failed).__name__
        if code == "decoder_warning":
            message += " (loads only with LOAD_TRUNCATED_IMAGES)"
        findings.append({"code": code, "message": message})
    elif image is not None:
        frames, frame_errors = frame_findings(image)
        findings += frame_errors
    content_format = image.format if image is not None else _sniffed_format(data)
    findings += end_findings(data, content_format)
    findings += disguise_findings(source, content_format)
    return {
        "ok": not findings,
        "frames": frames,
        "codes": [finding["code"] for finding in findings],
        "findings": findings,
    }


def _sniffed_format(data: bytes) -> str | None:
    found = _audit.encoded_end(data)
    return found[0] if found is not None else None


def measure(image: CheckImage, params: Mapping[str, Any]) -> dict[str, Any]:
    opened = image.opened
    return strict(
        opened,
        image.data,
        image.source,
        open_error=image.failure if opened is None else None,
        load_error=image.failure if opened is not None else None,
    )
