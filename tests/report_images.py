"""A small tree of images with one of each thing an audit report shows:
ordinary images, broken files, plain, transparent and lined images."""

from __future__ import annotations

import io
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

#: File name -> the galleries its record belongs to.
EXPECTED: dict[str, set[str]] = {
    "photo.jpg": set(),
    "graphic.png": set(),
    "deep.png": set(),
    "plain.png": {"plain"},
    "we<i>rd & name.png": {"plain"},
    "灰色图片.png": {"plain"},
    "plain-light.jpg": {"plain"},
    "transparent.png": {"transparent"},
    "palette.gif": {"transparent"},
    "lines.png": {"lines"},
    "broken.jpg": {"invalid"},
    "notes.png": {"invalid"},
    "gone.png": {"failed"},
}


def _photo(width: int, height: int, seed: int) -> Image.Image:
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x * 255 // width, y * 255 // height, (x + y) * 255 // (width + height)], axis=-1)
    noisy = base + rng.integers(-40, 40, size=base.shape)
    return Image.fromarray(np.clip(noisy, 0, 255).astype(np.uint8), "RGB")


def _jpeg(image: Image.Image) -> bytes:
    buffer = io.BytesIO()
    image.save(buffer, "JPEG", quality=85)
    return buffer.getvalue()


def make_tree(root: Path) -> Path:
    """Write the images of EXPECTED under ``root`` (one in a subdirectory)."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "photo.jpg").write_bytes(_jpeg(_photo(1200, 900, 1)))

    graphic = Image.new("RGB", (320, 240), (250, 250, 245))
    draw = ImageDraw.Draw(graphic)
    draw.ellipse((40, 30, 200, 190), fill=(30, 110, 200))
    draw.rectangle((150, 100, 300, 220), fill=(240, 170, 30))
    graphic.save(root / "graphic.png")

    ramp = (np.arange(96 * 128, dtype=np.uint16).reshape(96, 128) * 5).astype(np.uint16)
    Image.fromarray(ramp).save(root / "deep.png")
    Image.new("RGB", (48, 40), (90, 90, 90)).save(root / "we<i>rd & name.png")
    Image.new("RGB", (56, 48), (150, 150, 150)).save(root / "灰色图片.png")

    Image.new("RGB", (64, 64), (128, 128, 128)).save(root / "plain.png")
    (root / "plain-light.jpg").write_bytes(_jpeg(Image.new("RGB", (96, 80), (220, 220, 222))))

    rgba = Image.new("RGBA", (160, 120), (200, 40, 40, 255))
    ImageDraw.Draw(rgba).rectangle((0, 0, 159, 59), fill=(0, 0, 0, 0))
    rgba.save(root / "transparent.png")
    palette = Image.new("P", (100, 100), 1)
    palette.putpalette([255, 255, 255, 20, 120, 60] + [0, 0, 0] * 254)
    ImageDraw.Draw(palette).rectangle((0, 0, 99, 49), fill=0)
    nested = root / "nested"
    nested.mkdir(exist_ok=True)
    palette.save(nested / "palette.gif", transparency=0)

    lined = Image.new("RGB", (200, 200), (0, 0, 0))
    draw = ImageDraw.Draw(lined)
    draw.line((10, 20, 190, 60), fill=(0, 255, 0), width=3)
    draw.line((10, 150, 190, 110), fill=(255, 0, 0), width=3)
    lined.save(root / "lines.png")

    (root / "broken.jpg").write_bytes(_jpeg(_photo(300, 200, 3))[:900])
    (root / "notes.png").write_bytes(b"these are notes, not a picture\n")
    (root / "gone.png").symlink_to(root / "nowhere" / "gone.png")
    return root
