"""Hashes to find duplicates by: the bytes' SHA-256, a hash of the decoded
pixels (with size and mode), a 64-bit perceptual hash and a colour
signature, from the audit's one decode. ``kestrix duplicates`` groups sources by them across an audit."""

from __future__ import annotations

from ..descriptor import NOT_MEASURED, Check

#: Bits two perceptual hashes may differ by and still be near duplicates:
#: calibrated on real images and their variants (benchmarks/bench_duplicates_quality.py).
DEFAULT_DISTANCE = 8
#: The largest distance offered: past it, near groups join unrelated pictures.
MAX_DISTANCE = 15
#: Where the near search of ``kestrix duplicates`` runs.
NEAR_ENGINES = ("threads", "dask")
#: The check's parameters: ``transforms`` (``"rotate"``, ``"mirror"`` or
#: both, comma-separated) also keeps the perceptual hashes of the picture
#: turned and mirrored, for ``kestrix duplicates --transforms``.
DEFAULTS: dict[str, str] = {"transforms": ""}


CHECK = Check(
    name="duplicates",
    order=50,
    summary="hashes of the bytes, the pixels and the picture, grouped by 'kestrix duplicates'",
    kind="decoded",
    measure=".hashes:measure",
    # A file that does not decode has its bytes hashed only: its picture is not measured.
    verdicts=("hashed",),
    verdict=lambda answer: "hashed" if answer.get("perceptual") is not None else NOT_MEASURED,
    columns=("content", "pixels", "perceptual", "colour"),
    own_parameters=DEFAULTS,
    section=".section:DuplicatesSection",
)
