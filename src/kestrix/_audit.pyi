# Native entry points of the audit; private to kestrix.audit.

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
from PIL import Image

def pillow_checks(
    data: bytes | bytearray | memoryview,
    valid: bool,
    transparency: bool,
    lines: bool,
    threshold: int,
    bg_threshold: int,
    color_gap: int,
    max_fill_ratio: float,
    min_colored_ratio: float,
    min_dual_color_ratio: float,
    max_density_for_single_color: float,
    visit: Callable[[Image.Image | None, BaseException | None], object] | None,
    visit_pixels: bool,
) -> tuple[object, object, object]: ...
def quality_scores(image: Image.Image, max_side: int, grey_tolerance: int) -> dict[str, Any]: ...
def encoded_end(data: bytes | bytearray | memoryview) -> tuple[str, int | None] | None: ...
def declared_size(data: bytes | bytearray | memoryview) -> tuple[int, int] | None: ...
def image_hashes(image: Image.Image) -> tuple[str, str]: ...
def near_components(
    hashes: npt.NDArray[np.uint64],
    distance: int,
    owners: npt.NDArray[np.int32] | None = None,
    records: int | None = None,
    budget: int | None = None,
    part: int = 0,
    parts: int = 1,
    threads: int = 0,
) -> tuple[npt.NDArray[np.int32] | None, int]: ...
def merge_labels(a: npt.NDArray[np.int32], b: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]: ...
def picture_hashes(
    image: Image.Image, turns: bool = False
) -> tuple[str, str, str, tuple[str, str, str, str, str, str, str] | None]: ...
