"""More transparent pixels than allowed? ``has_multiple_transparency``'s answer."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from ..descriptor import Check, Gallery, Image


def measure(image: Image, params: Mapping[str, Any]) -> bool:
    from kestrix.image import ImageTool

    return ImageTool.has_multiple_transparency(image.data, **params)


CHECK = Check(
    name="transparency",
    order=30,
    summary="more transparent pixels than --threshold (palette) or 5 % (alpha)",
    kind="pillow",
    operation="has_multiple_transparency",
    measure=measure,
    verdicts=("transparent", "opaque"),
    verdict=lambda answer: "transparent" if answer is True else "opaque",
    galleries=(Gallery("transparent", "Transparent images", "transparent"),),
)
