"""Hashes to find duplicates by: the bytes' SHA-256, a hash of the decoded
pixels (with size and mode) and a 64-bit perceptual hash, from the audit's
one decode. ``kestrix duplicates`` groups sources by them across an audit."""

from __future__ import annotations

import hashlib
import io
from collections.abc import Mapping
from typing import Any

from .descriptor import NOT_MEASURED, Check, Image

#: Bits two perceptual hashes may differ by and still be near duplicates:
#: calibrated on real images and their variants (benchmarks/bench_duplicates_quality.py).
DEFAULT_DISTANCE = 8
#: Above this, the blocks of the near-duplicate index get too narrow to prune.
MAX_DISTANCE = 15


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


def section(params: Mapping[str, Any]) -> Any:
    from kestrix.report.duplicates import Section

    return Section(params)


CHECK = Check(
    name="duplicates",
    order=50,
    summary="hashes of the bytes, the pixels and the picture, grouped by 'kestrix duplicates'",
    kind="decoded",
    measure=measure,
    # A file that does not decode has its bytes hashed only: its picture is not measured.
    verdicts=("hashed",),
    verdict=lambda answer: "hashed" if answer.get("perceptual") is not None else NOT_MEASURED,
    columns=("content", "pixels", "perceptual"),
    section=section,
)
