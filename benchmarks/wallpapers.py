"""Real-size images for the audit benchmarks: photographs and graphics from
Debian's wallpaper packages, cut to 1-2 megapixels.

The packages are fetched with ``apt-get download`` and unpacked with
``dpkg-deb -x`` into ``benchmarks/.cache/`` (git-ignored); the cut images are
kept there too, so only the first run pays for them.
"""

from __future__ import annotations

import subprocess
from pathlib import Path

from PIL import Image

CACHE = Path(__file__).resolve().parent / ".cache"
PACKAGES = ("plasma-workspace-wallpapers", "mate-backgrounds")
#: Crop sizes, 1.2 to 1.8 megapixels.
SIZES = ((1280, 960), (1440, 900), (1600, 1000), (1680, 1050))
EXTENSIONS = (".jpg", ".jpeg", ".png")


def _unpacked() -> Path:
    root = CACHE / "unpacked"
    if root.is_dir():
        return root
    debs = CACHE / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    if not list(debs.glob("*.deb")):
        subprocess.run(["apt-get", "download", *PACKAGES], cwd=debs, check=True)
    staging = CACHE / "unpacking"
    for deb in sorted(debs.glob("*.deb")):
        subprocess.run(["dpkg-deb", "-x", str(deb), str(staging)], check=True)
    staging.rename(root)
    return root


def _originals() -> list[Path]:
    """Every wallpaper of at least 1.2 megapixels, largest sizes of a picture included."""
    found = []
    for path in sorted(_unpacked().rglob("*")):
        if path.suffix.lower() in EXTENSIONS and path.is_file():
            with Image.open(path) as image:
                if image.width >= 1280 and image.height >= 900:
                    found.append(path)
    return found


def real_images(count: int = 600) -> list[Path]:
    """``count`` images of 1.2-1.8 megapixels, each a different crop or scale of
    a wallpaper, saved in the wallpaper's own format and mode."""
    out = CACHE / f"images-{count}"
    if out.is_dir() and len(list(out.iterdir())) == count:
        return sorted(out.iterdir())
    out.mkdir(parents=True, exist_ok=True)
    originals = _originals()
    made: list[Path] = []
    for n in range(count):
        source = originals[n % len(originals)]
        variant = n // len(originals)
        width, height = SIZES[(n + variant) % len(SIZES)]
        with Image.open(source) as image:
            # Later rounds scale the picture down a little more and cut elsewhere.
            scale = max(width / image.width, height / image.height, 1.0 / (1 + 0.35 * variant))
            scaled = image.resize((round(image.width * scale), round(image.height * scale)))
            left = (variant * 211) % (scaled.width - width + 1)
            top = (variant * 127) % (scaled.height - height + 1)
            crop = scaled.crop((left, top, left + width, top + height))
            is_jpeg = source.suffix.lower() in (".jpg", ".jpeg")
            target = out / f"{n:04}{'.jpg' if is_jpeg else '.png'}"
            if is_jpeg:
                crop.save(target, "JPEG", quality=90)
            else:
                crop.save(target, "PNG")
        made.append(target)
    return made


if __name__ == "__main__":
    images = real_images()
    print(f"{len(images)} images in {images[0].parent}")
