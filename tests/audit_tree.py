"""A small collection to audit: images of several modes, broken and
non-image files, a nested directory and an upper-case extension."""

from __future__ import annotations

import io
import os
from pathlib import Path

import numpy as np
from PIL import Image


def _encode(image: Image.Image, fmt: str) -> bytes:
    out = io.BytesIO()
    image.save(out, fmt)
    return out.getvalue()


def _noise(mode: str, size: tuple[int, int] = (48, 32)) -> Image.Image:
    rng = np.random.default_rng(len(mode))
    channels = len(mode) if mode != "L" else 1
    pixels = rng.integers(0, 256, (size[1], size[0], channels), dtype=np.uint8)
    return Image.fromarray(pixels.squeeze(), mode)


def _clear_rgba() -> Image.Image:
    image = Image.new("RGBA", (40, 30), (255, 0, 0, 255))
    image.paste((0, 0, 0, 0), (0, 0, 20, 30))
    return image


def _palette() -> Image.Image:
    """Three transparent pixels: transparent with a threshold below 3 only."""
    image = Image.new("P", (20, 20), 1)
    image.putpalette([0, 0, 0, 200, 30, 30] + [0] * 762)
    image.paste(0, (0, 0, 3, 1))
    image.info["transparency"] = 0
    return image


#: relative path -> bytes; the image files the default walk selects.
GOOD: dict[str, bytes] = {
    "gray.png": _encode(Image.new("L", (40, 30), 128), "PNG"),
    "photo.JPG": _encode(_noise("RGB"), "JPEG"),
    os.path.join("sub", "clear.png"): _encode(_clear_rgba(), "PNG"),
    os.path.join("sub", "deeper", "palette.gif"): _encode(_palette(), "GIF"),
    os.path.join("sub", "mono.bmp"): _encode(Image.new("1", (16, 16), 1), "BMP"),
}
BAD: dict[str, bytes] = {
    "truncated.png": GOOD["gray.png"][:60],
    "text.jpg": b"this is not an image\n",
    os.path.join("sub", "empty.webp"): b"",
}
#: Not selected by the default extension list.
IGNORED: dict[str, bytes] = {"notes.txt": b"hello\n", "photo.png.bak": GOOD["gray.png"]}


def make_tree(root: Path) -> Path:
    for name, data in {**GOOD, **BAD, **IGNORED}.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


def sources_of(root: Path, names: dict[str, bytes]) -> set[str]:
    return {os.path.join(str(root), name) for name in names}
