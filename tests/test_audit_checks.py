"""run_checks against the four operations called one by one on the same bytes:
every mode and format, broken files, non-default and rejected parameters.
The Pillow-based checks share one decode, which must not change any answer
or any error."""

from __future__ import annotations

import functools
import io
import re
import struct
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import pytest
from PIL import Image, ImageFile

from kestrix.audit.examine import run_checks as run_outcome
from kestrix.image import ImageTool
from transparency_images import encode, palette, rgba

ALL = ["valid", "plain", "transparency", "lines"]


def one_by_one(data: Any, checks: list[str], params: dict[str, Any] | None) -> tuple[dict, dict]:
    """What the four operations answer, each called on its own."""
    operations = {
        "valid": lambda d, **kw: ImageTool.is_valid_image(d),
        "plain": lambda d, **kw: dict(
            zip(("is_plain", "metrics", "reason"), ImageTool.is_plain_gray(d, **kw), strict=True)
        ),
        "transparency": ImageTool.has_multiple_transparency,
        "lines": ImageTool.has_colored_lines,
    }
    results, errors = {}, {}
    for check in checks:
        try:
            if check not in operations:
                raise ValueError(f"unknown check: {check!r}")
            results[check] = operations[check](data, **dict((params or {}).get(check, {})))
        except Exception as exc:
            errors[check] = {"type": type(exc).__name__, "message": str(exc)}
    return results, errors


def run_checks(data: Any, checks: list[str], params: dict[str, Any] | None = None) -> tuple[dict, dict]:
    """The answers and errors of run_checks, a check that raised left out of
    the answers as when each operation is called on its own."""
    outcome = run_outcome(data, checks, params)
    return {k: v for k, v in outcome.results.items() if k not in outcome.errors}, outcome.errors


# Pillow names the stream it could not identify by its address; the audit
# names the source instead.
STREAM = re.compile(r"<_io\.BytesIO object at 0x[0-9a-f]+>|'<bytes>'")


def comparable(outcome: tuple[dict, dict]) -> tuple[dict, dict]:
    results, errors = outcome
    return results, {k: {**e, "message": STREAM.sub("STREAM", e["message"])} for k, e in errors.items()}


# --- images --------------------------------------------------------------------------------------


def strokes(size: tuple[int, int] = (64, 48)) -> Image.Image:
    """Black, with red and green strokes on about 5 % of the pixels each."""
    width, height = size
    pixels = np.zeros((height, width, 3), np.uint8)
    pixels[5:7, 4:60] = (230, 20, 10)
    pixels[20:22, 4:60] = (10, 220, 30)
    pixels[30:40, 40:41] = (20, 100, 60)
    return Image.fromarray(pixels, "RGB")


def photo(size: tuple[int, int] = (64, 48)) -> Image.Image:
    """Gradients and noise: nothing about it is plain."""
    width, height = size
    y, x = np.mgrid[0:height, 0:width]
    noise = np.random.default_rng(3).integers(0, 40, (height, width, 3))
    pixels = np.stack([x * 3, y * 4, (x + y) * 2], axis=-1) + noise
    return Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8), "RGB")


def animated(fmt: str, mode: str, **params: Any) -> bytes:
    frames = [strokes().convert(mode), photo().convert(mode), Image.new(mode, (64, 48))]
    buf = io.BytesIO()
    frames[0].save(buf, fmt, save_all=True, append_images=frames[1:], **params)
    return buf.getvalue()


def truncated(data: bytes, keep: float = 0.6) -> bytes:
    return data[: int(len(data) * keep)]


def corrupted(data: bytes) -> bytes:
    """The same length, with the middle of the pixel data overwritten."""
    middle = len(data) // 2
    return data[:middle] + bytes(range(64)) + data[middle + 64 :]


def png_header_only(width: int, height: int) -> bytes:
    """A PNG that declares its size and holds a tiny, unrelated IDAT."""

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    idat = zlib.compress(b"\0" * 16)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def float_tiff() -> bytes:
    values = np.linspace(-2, 300, 64 * 48, dtype=np.float32).reshape(48, 64)
    return encode(Image.fromarray(values, "F"), "TIFF")


def uint16_png() -> bytes:
    return encode(Image.fromarray(np.arange(64 * 48, dtype=np.uint16).reshape(48, 64) * 20), "PNG")


def noise_rgba_png() -> bytes:
    pixels = np.random.default_rng(5).integers(0, 256, (64, 64, 4), dtype=np.uint8)
    return encode(Image.fromarray(pixels, "RGBA"))


def noise_palette_png() -> bytes:
    pixels = np.random.default_rng(6).integers(0, 256, (64, 64), dtype=np.uint8)
    img = Image.fromarray(pixels, "L").convert("P")
    img.putpalette(list(range(256)) * 3)
    return encode(img, transparency=7)


IMAGES = {
    "png-1": lambda: encode(strokes().convert("1")),
    "png-L": lambda: encode(photo().convert("L")),
    "png-LA": lambda: encode(photo().convert("LA")),
    "png-P": lambda: encode(strokes().convert("P")),
    "png-P-transparent-index": lambda: palette(6),
    "png-P-tRNS-bytes": lambda: palette(30, transparency=bytes([0, 128, 255])),
    "png-RGB-strokes": lambda: encode(strokes()),
    "png-RGB-photo": lambda: encode(photo()),
    "png-RGB-1x1": lambda: encode(Image.new("RGB", (1, 1), (0, 200, 0))),
    "png-RGB-transparency-entry": lambda: encode(strokes(), transparency=(0, 0, 0)),
    "png-RGBA": lambda: rgba(30),
    "png-RGBA-opaque": lambda: rgba(0),
    "tiff-I": lambda: encode(photo().convert("I"), "TIFF"),
    "png-I;16": uint16_png,
    "tiff-F": float_tiff,
    "tiff-CMYK": lambda: encode(photo().convert("CMYK"), "TIFF"),
    "tiff-RGBA": lambda: encode(Image.open(io.BytesIO(rgba(40))).convert("RGBA"), "TIFF"),
    "jpeg-RGB": lambda: encode(photo(), "JPEG", quality=90),
    "jpeg-L": lambda: encode(strokes().convert("L"), "JPEG"),
    "jpeg-CMYK": lambda: encode(photo().convert("CMYK"), "JPEG"),
    "gif-P-transparent": lambda: palette(20, "GIF"),
    "gif-animated": lambda: animated("GIF", "P", duration=50, loop=0, transparency=0),
    "png-animated-RGBA": lambda: animated("PNG", "RGBA", duration=50),
    "webp-animated-RGBA": lambda: animated("WEBP", "RGBA", lossless=True),
    "tiff-multipage-L": lambda: animated("TIFF", "L"),
    "webp-RGB": lambda: encode(strokes(), "WEBP", lossless=True),
    "webp-RGBA": lambda: encode(Image.open(io.BytesIO(rgba(500, size=(40, 40)))), "WEBP", lossless=True),
    "bmp-RGB": lambda: encode(strokes(), "BMP"),
    "bmp-P": lambda: encode(photo().convert("P"), "BMP"),
    # Broken files.
    "truncated-png-RGB": lambda: truncated(encode(photo())),
    "truncated-png-RGBA": lambda: truncated(noise_rgba_png()),
    "truncated-png-P-transparent": lambda: truncated(noise_palette_png()),
    "truncated-jpeg": lambda: truncated(encode(photo(), "JPEG")),
    "truncated-gif": lambda: truncated(encode(photo().convert("P"), "GIF")),
    "truncated-bmp": lambda: truncated(encode(photo(), "BMP")),
    "truncated-webp": lambda: truncated(encode(photo(), "WEBP")),
    "corrupted-png": lambda: corrupted(noise_rgba_png()),
    "jpeg-header-only": lambda: encode(photo(), "JPEG")[:200],
    "png-no-pixels-for-its-size": lambda: png_header_only(300, 200),
    "png-decompression-bomb": lambda: png_header_only(20000, 20000),
    "garbage": lambda: np.random.default_rng(1).integers(0, 256, 500, dtype=np.uint8).tobytes(),
    "empty": lambda: b"",
    "text": lambda: b"not an image, just some text\n",
    "url-like-bytes": lambda: b"http://127.0.0.1:9/a.png",
}


@functools.cache
def image(name: str) -> bytes:
    return IMAGES[name]()


CHECK_SETS = {
    "all": ALL,
    "transparency-only": ["transparency"],
    "valid-lines": ["lines", "valid"],
    "repeated": ["valid", "plain", "valid"],
}

PARAMS = {
    "defaults": None,
    "non-default": {
        "plain": {"gray_thresh": 25.0, "edge_thresh": 0.2},
        "lines": {"bg_threshold": 40, "color_gap": 10, "min_colored_ratio": 0.4, "max_fill_ratio": 1},
        "transparency": {"threshold": 0},
        "valid": {"task_id": "abc"},
    },
    "extreme": {
        "transparency": {"threshold": -(10**30)},
        "lines": {"bg_threshold": 10**30, "color_gap": -(10**30), "min_colored_ratio": float("nan")},
    },
    # Values the operations convert: those checks run on their own.
    "converted": {
        "transparency": {"threshold": 5.9},
        "lines": {"bg_threshold": True, "max_fill_ratio": 2**60},
    },
    "rejected": {
        "transparency": {"threshold": "many"},
        "lines": {"no_such_parameter": 1},
        "plain": {"gray_thresh": "dark"},
    },
    "image-data-given-again": {"lines": {"image_data": b""}, "transparency": [("threshold", 1)]},
}


@pytest.mark.parametrize("name", IMAGES)
@pytest.mark.parametrize("params", PARAMS)
def test_all_checks_answer_as_the_operations_do(name, params):
    data = image(name)
    got = run_checks(data, ALL, PARAMS[params])
    assert comparable(got) == comparable(one_by_one(data, ALL, PARAMS[params]))
    assert list(got[0]) == [c for c in ALL if c in got[0]]


@pytest.mark.parametrize("name", IMAGES)
@pytest.mark.parametrize("checks", [k for k in CHECK_SETS if k != "all"])
def test_subsets_of_checks(name, checks):
    data = image(name)
    got = run_checks(data, CHECK_SETS[checks])
    expected = one_by_one(data, CHECK_SETS[checks], None)
    assert comparable(got) == comparable(expected)
    assert list(got[0]) == list(expected[0]) and list(got[1]) == list(expected[1])


@pytest.mark.parametrize("kind", [bytearray, memoryview])
@pytest.mark.parametrize("name", ["png-RGBA", "truncated-png-RGB", "gif-animated"])
def test_bytes_like_data(kind, name):
    data = kind(image(name))
    assert comparable(run_checks(data, ALL)) == comparable(one_by_one(data, ALL, None))


def test_truncated_rgb_is_invalid_yet_answers_transparency():
    data = image("truncated-png-RGB")
    results, errors = run_checks(data, ALL)
    assert results["transparency"] is False
    assert errors["valid"]["type"] == "InvalidImageError"
    assert errors["valid"]["message"].startswith("图片无效: ")
    assert errors["lines"]["type"] == "OSError"
    assert errors["valid"]["message"] == "图片无效: " + errors["lines"]["message"]


@pytest.fixture
def pillow_work(monkeypatch):
    """Counts of Image.open calls and of loads that decode, around the real ones."""
    counts = {"open": 0, "decode": 0}
    real_open, real_load = Image.open, ImageFile.ImageFile.load

    def counting_open(*args, **kwargs):
        counts["open"] += 1
        return real_open(*args, **kwargs)

    def counting_load(self):
        counts["decode"] += bool(self.tile)
        return real_load(self)

    monkeypatch.setattr(Image, "open", counting_open)
    monkeypatch.setattr(ImageFile.ImageFile, "load", counting_load)
    return counts


@pytest.mark.parametrize(
    ("name", "checks", "opens", "decodes"),
    [
        # The plain check reads the header once to refuse decompression bombs.
        ("png-RGBA", ALL, 2, 1),
        ("png-P-transparent-index", ["valid", "transparency", "lines"], 1, 1),
        ("png-RGB-photo", ["transparency"], 1, 0),  # answered from the header
        ("png-RGBA", ["plain"], 2, 0),  # OpenCV decodes; the facts come from Pillow's header
        ("truncated-png-RGBA", ALL, 2, 1),
    ],
)
def test_one_open_and_one_decode(pillow_work, name, checks, opens, decodes):
    run_checks(image(name), checks)
    assert pillow_work == {"open": opens, "decode": decodes}


def test_threads_get_the_answers_of_one_thread():
    names = list(IMAGES) * 4
    expected = {name: comparable(run_checks(image(name), ALL, PARAMS["non-default"])) for name in IMAGES}

    def run(name: str) -> bool:
        return comparable(run_checks(image(name), ALL, PARAMS["non-default"])) == expected[name]

    with ThreadPoolExecutor(max_workers=4) as pool:
        assert all(pool.map(run, names))
