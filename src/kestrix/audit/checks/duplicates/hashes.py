"""The duplicates check's answer for one image: the SHA-256 of the bytes, and
from the audit's one decode a hash of the pixels and a perceptual hash."""

from __future__ import annotations

import hashlib
import io
from collections.abc import Mapping
from typing import Any

from ..descriptor import Image


def hashes(
    opened: Any, data: bytes | bytearray | memoryview, failure: BaseException | None = None
) -> dict[str, Any]:
    """The answer for one image: ``content`` always; ``pixels`` and
    ``perceptual`` only when ``opened`` (a loaded Pillow image) decoded
    without ``failure``, null otherwise, so that a damaged file can only ever
    be an exact duplicate."""
    answer: dict[str, Any] = {"content": hashlib.sha256(data).hexdigest(), "pixels": None, "perceptual": None}
    if opened is not None and failure is None:
        from kestrix import _audit

        answer["pixels"], answer["perceptual"] = _audit.image_hashes(opened)
    return answer


def measure(image: Image, params: Mapping[str, Any]) -> dict[str, Any]:
    if image.opened is not None or image.failure is not None:
        return hashes(image.opened, image.data, image.failure)
    # Not given the shared decode (bytes Pillow could not be handed): decode here.
    from PIL import Image as PILImage

    try:
        opened = PILImage.open(io.BytesIO(image.data))
        opened.load()
    except Exception as exc:
        return hashes(None, image.data, exc)
    with opened:
        return hashes(opened, image.data)
