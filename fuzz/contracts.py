"""What each image operation that takes bytes promises for any bytes at all
(and the near-duplicate join, for hashes read from any bytes).

Each check calls the operation and, where the operation decodes with Pillow,
Pillow itself on the same bytes: a failure must be the one Pillow gives, and
an answer must be of the promised kind. A broken promise raises
ContractError. Shared by the fuzzer and the regression test."""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from io import BytesIO
from typing import Any

import numpy as np
from PIL import Image

from excode import InvalidImageError
from kestrix.audit.checks.plain import METRICS as PLAIN_METRICS
from kestrix.image import ImageTool

# Images above twice this many pixels are refused as bombs, which keeps every
# input quick to decode under the sanitizers. Set while fuzzing and replaying.
MAX_PIXELS = 1 << 18

PLAIN_KEYS = list(PLAIN_METRICS)
# The largest value each measurement can take (a spread of 0 and 255 halves, a
# 3x3 Laplacian within ±1020, ratios).
PLAIN_BOUNDS = [127.5, 1, 255, 1020, 1, 1, 127.5]
FALLBACK_METRICS = {"std": 0, "edge_ratio": 100, "saturation": 0}
PLAIN_PREFIXES = [
    "标准差=",
    "边缘密度=",
    "饱和度=",
    "局部对比度=",
    "高频能量占比=",
    "CLAHE增强边缘密度=",
    "CLAHE增强标准差=",
]
LINE_KEYS = ["has_lines", "has_green", "has_red", "green_ratio", "red_ratio", "total_non_bg_ratio"]
TRIM_PADDING = 10


class ContractError(AssertionError):
    """An operation broke its promise for an input."""


def require(condition: bool, message: str) -> None:
    if not condition:
        raise ContractError(message)


def outcome(fn: Callable[[], Any]) -> tuple[Any, Exception | None]:
    try:
        return fn(), None
    except Exception as e:
        return None, e


def same_failure(name: str, error: Exception | None, pillow_error: Exception | None) -> None:
    """The operation failed exactly when Pillow fails on the same bytes, and in the same way."""
    require(
        type(error) is type(pillow_error),
        f"{name} gave {error!r} where Pillow gives {pillow_error!r}",
    )


def without_addresses(text: str) -> str:
    """Pillow names the stream it read in some messages, by its address."""
    return re.sub(r" at 0x[0-9a-fA-F]+", " at 0x…", text)


def opened(data: bytes) -> Image.Image:
    return Image.open(BytesIO(data))


def check_is_valid_image(data: bytes) -> None:
    def load() -> bool:
        with opened(data) as img:
            img.load()
        return True

    answer, error = outcome(lambda: ImageTool.is_valid_image(data, task_id="fuzz"))
    _, pillow_error = outcome(load)
    if isinstance(pillow_error, OSError):
        require(isinstance(error, InvalidImageError), f"is_valid_image gave {error!r} for {pillow_error!r}")
        assert isinstance(error, InvalidImageError)
        require(
            without_addresses(str(error)) == without_addresses(f"图片无效: {pillow_error}")
            and error.image_size == len(data)
            and type(error.original_error) is type(pillow_error)
            and error.extra_data == {"task_id": "fuzz"},
            f"InvalidImageError carries the wrong details: {vars(error)}",
        )
        return
    same_failure("is_valid_image", error, pillow_error)
    require(error is not None or answer is True, f"is_valid_image answered {answer!r}")


def check_is_plain_gray(data: bytes) -> None:
    answer, error = outcome(lambda: ImageTool.is_plain_gray(data))
    require(error is None, f"is_plain_gray raised {error!r}")
    require(type(answer) is tuple and len(answer) == 3, f"is_plain_gray answered {answer!r}")
    is_gray, metrics, message = answer
    require(type(is_gray) is bool and type(metrics) is dict and type(message) is str, f"answer {answer!r}")
    if metrics == FALLBACK_METRICS:
        require(not is_gray and bool(message), f"fallback with {answer!r}")
        return
    require(list(metrics) == PLAIN_KEYS, f"metrics keys {list(metrics)}")
    for key, bound in zip(PLAIN_KEYS, PLAIN_BOUNDS, strict=True):
        value = metrics[key]
        require(type(value) is float and math.isfinite(value) and 0 <= value <= bound, f"{key} = {value!r}")
    if is_gray:
        require(message == "纯色图", f"plain image with reason {message!r}")
    else:
        require(any(message.startswith(p) for p in PLAIN_PREFIXES), f"reason {message!r}")


def check_has_multiple_transparency(data: bytes) -> None:
    def count() -> bool:
        img = opened(data)
        if img.mode == "P":
            transparent = img.info.get("transparency", -1)
            if transparent == -1:
                return False
            return sum(n for n, index in img.getcolors() if index == transparent) > 5
        if img.mode == "RGBA":
            alpha = np.asarray(img.getchannel("A"))
            return int(np.count_nonzero(alpha < 255)) / alpha.size > 0.05
        return False

    answer, error = outcome(lambda: ImageTool.has_multiple_transparency(data))
    expected, pillow_error = outcome(count)
    same_failure("has_multiple_transparency", error, pillow_error)
    require(error is not None or answer is expected, f"answered {answer!r}, counted {expected!r}")


def check_has_colored_lines(data: bytes) -> None:
    answer, error = outcome(lambda: ImageTool.has_colored_lines(data))
    _, pillow_error = outcome(lambda: opened(data).convert("RGB"))
    same_failure("has_colored_lines", error, pillow_error)
    if error is not None:
        return
    require(type(answer) is dict and list(answer) == LINE_KEYS, f"has_colored_lines answered {answer!r}")
    for key in LINE_KEYS[:3]:
        require(type(answer[key]) is bool, f"{key} = {answer[key]!r}")
    for key in LINE_KEYS[3:]:
        require(type(answer[key]) is float and 0 <= answer[key] <= 1, f"{key} = {answer[key]!r}")
    require(
        answer["green_ratio"] + answer["red_ratio"] <= 1.0001,
        f"green and red share more than every non-background pixel: {answer!r}",
    )


def check_trim_transparent_edges(data: bytes) -> None:
    def content_box_size() -> tuple[int, int]:
        arr = np.asarray(opened(data).convert("RGBA"))
        content = (arr[:, :, 3] > 0) & ~np.all(arr[:, :, :3] == 255, axis=2)
        height, width = content.shape
        rows, cols = np.nonzero(content.any(axis=1))[0], np.nonzero(content.any(axis=0))[0]
        if len(rows) == 0:
            return width, height
        top, left = max(0, rows[0] - TRIM_PADDING), max(0, cols[0] - TRIM_PADDING)
        bottom, right = min(height, rows[-1] + 1 + TRIM_PADDING), min(width, cols[-1] + 1 + TRIM_PADDING)
        return int(right - left), int(bottom - top)

    answer, error = outcome(lambda: ImageTool.trim_transparent_edges(data, TRIM_PADDING))
    size, pillow_error = outcome(content_box_size)
    same_failure("trim_transparent_edges", error, pillow_error)
    if error is not None:
        return
    require(type(answer) is bytes, f"trim_transparent_edges answered {type(answer)}")
    with opened(answer) as trimmed:
        trimmed.load()
        require(trimmed.format == "PNG" and trimmed.mode == "RGBA", f"output {trimmed.format} {trimmed.mode}")
        require(trimmed.size == size, f"output is {trimmed.size}, the padded content box {size}")


def check_near_components(data: bytes) -> None:
    """The near join read from the bytes: a distance, how many low bits vary
    (few make crowded buckets), then hashes; against every pair compared,
    with rows owned by records in turn."""
    from kestrix import _audit

    if len(data) < 2:
        return
    distance, varying = data[0] % 17, 1 + data[1] % 64
    body = data[2 : 2 + 8 * 400]
    hashes = np.frombuffer(body[: len(body) // 8 * 8], dtype="<u8").astype(np.uint64)
    hashes &= np.uint64((1 << varying) - 1 if varying < 64 else 2**64 - 1)
    records = max(1, len(hashes) // 2)
    owners = (np.arange(len(hashes)) % records).astype(np.int32)
    near = np.bitwise_count(hashes[:, None] ^ hashes[None, :]) <= distance
    for rows_of, count in ((None, len(hashes)), (owners, records if len(hashes) else 0)):
        owner = np.arange(len(hashes)) if rows_of is None else rows_of
        linked = near | (owner[:, None] == owner[None, :])
        label = owner.astype(np.int64)
        while len(label):
            spread = np.where(linked, label[None, :], count).min(axis=1)
            if np.array_equal(spread, label):
                break
            label = spread
        want = np.arange(count)
        want[owner] = label
        for threads in (1, 2):
            got, _ = _audit.near_components(hashes, distance, rows_of, records=count, threads=threads)
            require(got is not None and np.array_equal(got, want), f"near_components at distance {distance}")


CHECKS: dict[str, Callable[[bytes], None]] = {
    "is_valid_image": check_is_valid_image,
    "is_plain_gray": check_is_plain_gray,
    "has_multiple_transparency": check_has_multiple_transparency,
    "has_colored_lines": check_has_colored_lines,
    "trim_transparent_edges": check_trim_transparent_edges,
    "near_components": check_near_components,
}
