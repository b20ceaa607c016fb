"""Labelled variants of real photographs for the quality verdicts.

Originals: the photographs (JPEG) of Debian's lomiri-wallpapers,
lomiri-wallpapers-16.04, lomiri-wallpapers-20.04, ukui-wallpapers and
mate-backgrounds, one per design (recolourings and other resolutions of one
design left out), each cut into four quadrants: the quadrants are the
pictures. Each picture gets the variants below, with its own random draw
(seeded by its name, so the set is the same on every machine); each variant
is labelled with the one verdict it should get ("" for none).
"""

from __future__ import annotations

import hashlib
import random
from collections.abc import Callable
from pathlib import Path

import numpy as np
from debian_images import CACHE, unpack
from PIL import Image, ImageFilter

PACKAGES = (
    "lomiri-wallpapers",
    "lomiri-wallpapers-16.04",
    "lomiri-wallpapers-20.04",
    "ukui-wallpapers",
    "mate-backgrounds",
)
SET_NAME = "quality-variants-v2"
# Other resolutions of one design.
SKIP = ("Elephants_",)
#: Gaussian blur radii, in pixels per 1000 pixels of the picture's longer
#: side, so that a blur looks the same at any size.
BLUR_RADII = (1.5, 2.0, 3.0, 6.0)
#: The grainy blur: (radius per 1000 px, grain in levels).
GRAINY_BLUR = (6.0, 1.5)

Variant = Callable[[Image.Image, random.Random], Image.Image]


def photographs() -> list[Path]:
    root = unpack(PACKAGES)
    found = sorted(p for p in (root / "usr/share/backgrounds").rglob("*.jpg") if p.is_file())
    return [p for p in found if not any(s in p.name for s in SKIP)]


def _luma(rgb: np.ndarray) -> np.ndarray:
    return (0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]) / 255.0


def _image(values: np.ndarray) -> Image.Image:
    return Image.fromarray(np.clip(values + 0.5, 0, 255).astype(np.uint8), "RGB")


def darkened_exposure(img: Image.Image, rng: random.Random) -> Image.Image:
    """Less light: every value scaled down to a mean luma of 0.04-0.14."""
    rgb = np.asarray(img, dtype=np.float64)
    return _image(rgb * rng.uniform(0.04, 0.14) / max(_luma(rgb).mean(), 1e-3))


def darkened_curve(img: Image.Image, rng: random.Random) -> Image.Image:
    """A darkening curve (a power above 1) to a mean luma of 0.04-0.14:
    the brightest highlights stay brightest. White is first taken to 98 %,
    or a picture that is largely white could not be darkened at all."""
    rgb = 0.98 * np.asarray(img, dtype=np.float64) / 255.0
    target = rng.uniform(0.04, 0.14)
    low, high = 1.0, 30.0
    for _ in range(30):
        power = (low + high) / 2
        low, high = (power, high) if _luma(255 * rgb**power).mean() > target else (low, power)
    return _image(255 * rgb**high)


def washed_out_fog(img: Image.Image, rng: random.Random) -> Image.Image:
    """Blended with white so that black becomes 80-92 % of white."""
    rgb = np.asarray(img, dtype=np.float64)
    lift = rng.uniform(0.80, 0.92)
    return _image(255 * lift + (1 - lift) * rgb)


def washed_out_curve(img: Image.Image, rng: random.Random) -> Image.Image:
    """A brightening curve (a power below 1) to a mean luma of 0.88-0.95:
    the deepest shadows stay dark."""
    rgb = np.asarray(img, dtype=np.float64) / 255.0
    target = rng.uniform(0.88, 0.95)
    low, high = 0.001, 1.0
    for _ in range(30):
        power = (low + high) / 2
        low, high = (power, high) if _luma(255 * rgb**power).mean() > target else (low, power)
    return _image(255 * rgb**low)


def blurred(per_thousand: float) -> Variant:
    def blur(img: Image.Image, rng: random.Random) -> Image.Image:
        radius = per_thousand * max(img.size) / 1000
        return img.filter(ImageFilter.GaussianBlur(radius))

    blur.__doc__ = f"Gaussian blur of radius {per_thousand} px per 1000 px of the longer side."
    return blur


def blurred_grainy(per_thousand: float, grain: float) -> Variant:
    """Blurred, then given a grain as a camera's sensor adds it after the
    lens: an out-of-focus photograph is soft but not smooth, where a blur
    made afterwards also takes away the picture's own grain."""
    soften = blurred(per_thousand)

    def blur(img: Image.Image, rng: random.Random) -> Image.Image:
        rgb = np.asarray(soften(img, rng), dtype=np.float64)
        noise = np.random.default_rng(rng.getrandbits(64)).normal(0.0, grain, rgb.shape)
        return _image(rgb + noise)

    blur.__doc__ = (
        f"Gaussian blur of radius {per_thousand} px per 1000 px of the longer side, "
        f"then a grain of {grain} levels (standard deviation, each channel)."
    )
    return blur


def greyscale(img: Image.Image, rng: random.Random) -> Image.Image:
    """Grey, stored as RGB."""
    return img.convert("L").convert("RGB")


def tiny(img: Image.Image, rng: random.Random) -> Image.Image:
    """Shrunk to a shorter side of 8-31 pixels."""
    short = rng.randrange(8, 32)
    w, h = img.size
    scale = short / min(w, h)
    return img.resize((max(1, round(w * scale)), max(1, round(h * scale))), Image.Resampling.LANCZOS)


def strip(img: Image.Image, rng: random.Random) -> Image.Image:
    """A band across the picture, 6 to 12 times as long as it is wide."""
    w, h = img.size
    ratio = rng.uniform(6, 12)
    if rng.random() < 0.5:
        band = max(1, round(w / ratio))
        y = rng.randrange(0, h - band + 1)
        return img.crop((0, y, w, y + band))
    band = max(1, round(h / ratio))
    x = rng.randrange(0, w - band + 1)
    return img.crop((x, 0, x + band, h))


#: Variant name -> (how it is made, the verdict it should get).
VARIANTS: dict[str, tuple[Variant | None, str]] = {
    "original": (None, ""),
    "darkened-exposure": (darkened_exposure, "dark"),
    "darkened-curve": (darkened_curve, "dark"),
    "washed-out-fog": (washed_out_fog, "bright"),
    "washed-out-curve": (washed_out_curve, "bright"),
    **{f"blurred-{r:g}": (blurred(r), "blurry") for r in BLUR_RADII},
    f"blurred-{GRAINY_BLUR[0]:g}-grainy": (blurred_grainy(*GRAINY_BLUR), "blurry"),
    "greyscale": (greyscale, "greyscale"),
    "tiny": (tiny, "odd_size"),
    "strip": (strip, "odd_aspect"),
}


#: Variants whose label is plainly wrong, judged by looking at each one: a
#: strip cut from a near-white or an out-of-focus part of its picture is
#: bright or blurry as well as a strip. "picture.variant" -> (the verdict it
#: also has, what the strip shows). The benchmark gives its figures both
#: with and without these.
RELABELLED: dict[str, tuple[str, str]] = {
    **{f"GreenTraditional-q{q}.strip": ("bright", "a near-white design") for q in range(4)},
    "free_by_Peter_Nerlich-q0.strip": ("bright", "the white glare of a lamp"),
    "free_by_Peter_Nerlich-q1.strip": ("bright", "the white glare of a lamp"),
    "Aqua-q2.strip": ("bright", "near-white haze"),
    "Aqua-q0.strip": ("blurry", "an out-of-focus haze"),
    "RainDrops-q1.strip": ("blurry", "out-of-focus leaves"),
    "YellowFlower-q1.strip": ("blurry", "out-of-focus petals"),
    "YellowFlower-q2.strip": ("blurry", "out-of-focus petals"),
    "Storm-q3.strip": ("blurry", "a long exposure's smeared sea"),
}


def relabelled(path: str) -> str:
    """The verdict a variant also has by ``RELABELLED`` ("" for none)."""
    name = Path(path).name
    return RELABELLED.get(name[: -len(".jpg")], ("", ""))[0]


def labelled_set(folder: Path | None = None) -> list[tuple[str, str, str]]:
    """(path, variant, expected verdict) of every variant of every picture,
    made once into ``folder`` (under the benchmarks' cache by default)."""
    folder = folder or CACHE / SET_NAME
    folder.mkdir(parents=True, exist_ok=True)
    out = []
    for photo in photographs():
        with Image.open(photo) as opened:
            whole = opened.convert("RGB")
        w, h = whole.size
        for q, (x, y) in enumerate(((0, 0), (1, 0), (0, 1), (1, 1))):
            name = f"{photo.stem}-q{q}"
            picture: Image.Image | None = None
            for variant, (make, expected) in VARIANTS.items():
                path = folder / f"{name}.{variant}.jpg"
                if not path.exists():
                    if picture is None:
                        picture = whole.crop((x * w // 2, y * h // 2, (x + 1) * w // 2, (y + 1) * h // 2))
                    seed = int.from_bytes(hashlib.sha256(f"{name}/{variant}".encode()).digest()[:8], "big")
                    made = picture if make is None else make(picture, random.Random(seed))
                    made.save(path, quality=95)
                out.append((str(path), variant, expected))
    return out
