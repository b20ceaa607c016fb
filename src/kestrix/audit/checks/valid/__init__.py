"""Does Pillow decode the whole first frame? ``is_valid_image``'s answer; an
image it rejects is recorded as ``false`` with its error beside it."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from ..descriptor import Check, Gallery, Image


def measure(image: Image, params: Mapping[str, Any]) -> bool:
    from kestrix.image import ImageTool

    return ImageTool.is_valid_image(image.data)


def _error_type(record: Mapping[str, Any]) -> str:
    error = record.get("errors", {}).get("valid")
    return str(error.get("type", "")) if isinstance(error, Mapping) else ""


def _error(record: Mapping[str, Any]) -> str:
    error = record.get("errors", {}).get("valid")
    return f"{error.get('type', '')}: {error.get('message', '')}" if isinstance(error, Mapping) else ""


CHECK = Check(
    name="valid",
    order=10,
    summary="Pillow decodes the image completely",
    kind="pillow",
    operation="is_valid_image",
    measure=measure,
    verdicts=("valid", "invalid"),
    verdict=lambda answer: "valid" if answer is True else "invalid",
    answer_of_error=lambda exc: False,
    galleries=(
        Gallery(
            "invalid", "Invalid images", "invalid", kind=_error_type, caption=_error, explains_errors=True
        ),
    ),
)
