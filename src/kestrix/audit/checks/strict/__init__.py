"""Strictly valid? Every frame decoded, nothing after the format's end, the
content in the format its extension says, no decoder warning. Each finding
has a stable code (``measure.py`` beside this file lists them). Off by default:
``--checks ...,strict``."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from ..descriptor import Check, Gallery

#: Finding codes, in the order summaries list them.
CODES: tuple[str, ...] = ("decode_error", "decoder_warning", "frame_error", "trailing_data", "disguised")
OK = "ok"


def _verdict(answer: Any) -> str:
    # From "codes", which a CSV row keeps too.
    codes = str(answer.get("codes") or "")
    return codes.split(",")[0] if codes else OK


def _caption(record: Mapping[str, Any]) -> str:
    findings = (record.get("results", {}).get("strict") or {}).get("findings") or []
    first = findings[0] if findings else {}
    return ", ".join(f"{key} {value}" for key, value in first.items() if key != "code")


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
        Gallery(f"strict-{code}", code.replace("_", " ").capitalize(), code, caption=_caption)
        for code in CODES
    ),
)
