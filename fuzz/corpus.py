"""Seed inputs for the fuzzer: one small picture in every mode and format
Pillow writes (with the options that change the encoding), animated and
palette images, formats only OpenCV reads, and truncated copies."""

from __future__ import annotations

import io
import warnings
from collections.abc import Iterator

import cv2
import numpy as np
from PIL import Image

MODES = ["1", "L", "LA", "P", "PA", "RGB", "RGBA", "CMYK", "YCbCr", "LAB", "HSV", "I", "I;16", "F"]
# Pillow writes these without outside tools and reads them back.
FORMATS = [
    "AVIF", "BLP", "BMP", "DDS", "DIB", "GIF", "ICO", "IM", "JPEG", "JPEG2000", "MPO", "MSP",
    "PCX", "PNG", "PPM", "QOI", "SGI", "SPIDER", "TGA", "TIFF", "WEBP", "XBM",
]  # fmt: skip
OPTIONS = [
    ("ICNS", {}),  # always holds every size up to 1024x1024, so once is enough
    ("JPEG", {"progressive": True, "quality": 30}),
    ("PNG", {"interlace": 1}),
    ("PNG", {"bits": 4}),
    ("TGA", {"compression": "tga_rle"}),
    ("TIFF", {"compression": "tiff_lzw"}),
    ("TIFF", {"compression": "tiff_deflate"}),
    ("TIFF", {"compression": "packbits"}),
    ("TIFF", {"compression": "jpeg"}),
    ("WEBP", {"lossless": True}),
    ("JPEG2000", {"irreversible": True}),
]
ANIMATED = ["GIF", "PNG", "WEBP", "TIFF", "AVIF"]


def picture(width: int = 24, height: int = 16) -> Image.Image:
    """Transparent margins, a white band, red and green strokes and a noisy patch:
    something for every operation to find."""
    rng = np.random.default_rng(11)
    arr = np.zeros((height, width, 4), np.uint8)
    arr[2:-2, 3:-3] = (255, 255, 255, 255)
    arr[4, 4:-4] = (230, 20, 20, 255)
    arr[4:-4, 6] = (20, 220, 30, 200)
    arr[8:12, 12:20] = rng.integers(0, 256, (4, 8, 4), np.uint8) | np.uint8(1)
    return Image.fromarray(arr, "RGBA")


def encode(img: Image.Image, fmt: str, **params: object) -> bytes | None:
    buf = io.BytesIO()
    try:
        img.save(buf, fmt, **params)
    except Exception:
        return None
    return buf.getvalue()


def pillow_images() -> list[bytes]:
    base = picture()
    found = []
    for mode in MODES:
        try:
            img = base.quantize(16) if mode == "P" else base.convert(mode)
        except (ValueError, OSError):
            continue
        found += [encode(img, fmt) for fmt in FORMATS]
    found += [encode(base.convert("RGB"), fmt, **params) for fmt, params in OPTIONS]
    found += [encode(base.quantize(16), fmt, transparency=0) for fmt in ["PNG", "GIF"]]
    frames = [base, base.rotate(90), base.transpose(Image.Transpose.FLIP_LEFT_RIGHT)]
    for fmt in ANIMATED:
        for first in (frames[0], frames[0].quantize(16)):
            found.append(encode(first, fmt, save_all=True, append_images=frames[1:], duration=50))
    return [data for data in found if data]


def opencv_images() -> Iterator[bytes]:
    """Formats OpenCV decodes and Pillow does not identify."""
    bgr = cv2.cvtColor(np.asarray(picture().convert("RGB")), cv2.COLOR_RGB2BGR)
    for ext, img in [
        (".pam", bgr),
        (".pfm", bgr.astype(np.float32) / 255),
        (".hdr", bgr.astype(np.float32) / 255),
    ]:
        ok, buf = cv2.imencode(ext, img)
        if ok:
            yield buf.tobytes()


def seeds() -> list[bytes]:
    """Every seed once, each whole and cut in half."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        whole = list(dict.fromkeys([*pillow_images(), *opencv_images()]))
    return list(dict.fromkeys([*whole, *(data[: len(data) // 2] for data in whole)]))
