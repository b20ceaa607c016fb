# Native entry points of the audit; private to kestrix.audit.

from collections.abc import Callable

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
def image_hashes(image: object) -> tuple[str, str]: ...
