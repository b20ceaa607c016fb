"""The duplicates check's answer for one image: the SHA-256 of the bytes, and
from the audit's one decode a hash of the pixels, a perceptual hash, a
colour signature and, when asked, the perceptual hashes of the picture
turned and mirrored, all of the picture as displayed."""

from __future__ import annotations

import hashlib
import io
from collections.abc import Mapping
from typing import Any

from ..descriptor import Image
from .keepers import TURNS, turns_of


def hashes(
    opened: Any,
    data: bytes | bytearray | memoryview,
    failure: BaseException | None = None,
    transforms: str = "",
) -> dict[str, Any]:
    """The answer for one image: ``content`` always; ``pixels``,
    ``perceptual`` and ``colour`` only when ``opened`` (a loaded Pillow
    image) decoded without ``failure``, null otherwise, so that a damaged
    file can only ever be an exact duplicate; ``turned`` with ``transforms``.
    Pixels and picture are taken as displayed, after the EXIF orientation."""
    turns = turns_of(transforms) != (0,)
    answer: dict[str, Any] = {
        "content": hashlib.sha256(data).hexdigest(),
        "pixels": None,
        "perceptual": None,
        "colour": None,
    }
    if turns:
        answer["turned"] = None
    if opened is not None and failure is None:
        from kestrix import _audit
        from kestrix.audit.examine import displayed, orientation_of

        shown = displayed(opened, orientation_of(opened))
        pixels, perceptual, colour, turned = _audit.picture_hashes(shown, turns)
        answer.update(pixels=pixels, perceptual=perceptual, colour=colour)
        if turned is not None:
            answer["turned"] = dict(zip(TURNS, turned, strict=True))
    return answer


def measure(image: Image, params: Mapping[str, Any]) -> dict[str, Any]:
    transforms = str(params.get("transforms", ""))
    if image.opened is not None or image.failure is not None:
        return hashes(image.opened, image.data, image.failure, transforms)
    # Not given the shared decode (bytes Pillow could not be handed): decode here.
    from PIL import Image as PILImage

    try:
        opened = PILImage.open(io.BytesIO(image.data))
        opened.load()
    except Exception as exc:
        return hashes(None, image.data, exc, transforms)
    with opened:
        return hashes(opened, image.data, transforms=transforms)
