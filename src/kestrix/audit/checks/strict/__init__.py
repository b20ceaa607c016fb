"""Strictly valid? Every frame decoded (within a pixel budget), the
format's end there and nothing after it, the content in the format its
extension says, no decoder warning. Each finding has a stable code
(``measure.py`` beside this file lists them). Off by default:
``--checks ...,strict``."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

from ..descriptor import Check, Gallery

#: Finding codes, in the order summaries list them.
CODES: tuple[str, ...] = (
    "decode_error", "decoder_warning", "frame_error", "oversized_animation", "missing_end", "trailing_data",
    "disguised",
)  # fmt: skip
OK = "ok"


def _verdict(answer: Any) -> tuple[str, ...]:
    # From "codes", which a CSV row keeps too; outputs of earlier versions
    # joined them with commas.
    codes = answer.get("codes") or ()
    if isinstance(codes, str):
        codes = codes.split(",")
    return tuple(dict.fromkeys(str(code) for code in codes)) or (OK,)


def _caption(code: str) -> Callable[[Mapping[str, Any]], str]:
    def caption(record: Mapping[str, Any]) -> str:
        findings = (record.get("results", {}).get("strict") or {}).get("findings") or []
        found = next((f for f in findings if isinstance(f, Mapping) and f.get("code") == code), {})
        return ", ".join(f"{key} {value}" for key, value in found.items() if key != "code")

    return caption


CHECK = Check(
    name="strict",
    # Last of the checks that read the shared image: walking the frames
    # leaves it to be decoded again by anything that reads it afterwards.
    order=90,
    summary="every frame decodes, no data after the end, content matches the extension, no decoder warning",
    kind="decoded",
    measure=".measure:measure",
    verdicts=(OK, *CODES),
    verdict=_verdict,
    columns=("ok", "frames", "codes", "findings"),
    on_by_default=False,
    galleries=tuple(
        Gallery(f"strict-{code}", code.replace("_", " ").capitalize(), code, caption=_caption(code))
        for code in CODES
    ),
)
