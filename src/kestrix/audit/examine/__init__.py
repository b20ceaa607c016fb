"""The examination of one source: read it, open it once with Pillow, answer
every requested check from that one decode, and record the header's facts,
within the run's pixel limit."""

from __future__ import annotations

from typing import TYPE_CHECKING

from kestrix._lazy import attributes

if TYPE_CHECKING:
    from ._checks import Outcome as Outcome
    from ._checks import run_checks as run_checks
    from ._limits import declared_pixels as declared_pixels
    from ._limits import pixel_limit_error as pixel_limit_error
    from ._orientation import displayed as displayed
    from ._orientation import orientation_of as orientation_of
    from ._source import Job as Job

_WHERE = {
    "Outcome": "._checks",
    "run_checks": "._checks",
    "declared_pixels": "._limits",
    "pixel_limit_error": "._limits",
    "displayed": "._orientation",
    "orientation_of": "._orientation",
    "Job": "._source",
}

__all__ = sorted(_WHERE)
__getattr__ = attributes(__name__, _WHERE)
