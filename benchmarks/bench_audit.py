"""The audit's engines on real photographs and graphics.

Run: python benchmarks/bench_audit.py [--images N] [--rounds R]

Measures, with all four checks on every image:
  (b) the threads engine with 2 workers against 1 worker;
  (c) the processes engine against the threads engine, both with 2 workers.
Each pair runs alternately, R rounds, and the ratio of the medians is
printed together with the load average, since other work on the machine
skews both sides.

Images: 1-2 megapixel crops of the wallpapers in Debian's packages
mate-backgrounds, ukui-wallpapers, lomiri-wallpapers and mypaint-data-extras
(photographs as JPEG; graphics as PNG in RGB, RGBA, LA and palette modes).
The first run fetches them with `apt-get download` (Debian or a derivative,
after `apt-get update`), unpacks them with `dpkg-deb -x` and writes the crops
to benchmarks/.cache/ (git-ignored, about 1 GB); later runs reuse the cache.
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import subprocess
import time
from pathlib import Path

from PIL import Image

from kestrix.audit import audit

CACHE = Path(__file__).parent / ".cache"
PACKAGES = ("mate-backgrounds", "ukui-wallpapers", "lomiri-wallpapers", "mypaint-data-extras")
MIN_PIXELS, MAX_PIXELS = 1_000_000, 2_000_000


def originals() -> list[Path]:
    root = CACHE / "root"
    if not root.exists():
        debs = CACHE / "debs"
        debs.mkdir(parents=True, exist_ok=True)
        subprocess.run(["apt-get", "download", *PACKAGES], cwd=debs, check=True)
        for deb in debs.glob("*.deb"):
            subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return sorted(p for p in root.rglob("*") if p.suffix.lower() in (".jpg", ".jpeg", ".png") and p.is_file())


def crops(count: int) -> list[str]:
    """``count`` images of 1-2 MP: windows of the originals at a few scales,
    saved in the original's format and mode."""
    folder = CACHE / "images"
    folder.mkdir(parents=True, exist_ok=True)
    made = sorted(str(p) for p in folder.iterdir())
    if len(made) >= count:
        return made[:count]
    rng = random.Random(7)
    sources = originals()
    index = 0
    while index < count:
        for original in sources:
            if index >= count:
                break
            with Image.open(original) as image:
                image.load()
                width, height = image.size
                if width * height < MIN_PIXELS:
                    # Small paper textures: tiled up to size, as graphics.
                    tiled = Image.new(image.mode, (1280, 1024))
                    if image.mode == "P" and image.getpalette():
                        tiled.putpalette(image.getpalette() or [])
                    for x in range(0, 1280, width):
                        for y in range(0, 1024, height):
                            tiled.paste(image, (x, y))
                    piece = tiled
                else:
                    pixels = rng.uniform(MIN_PIXELS, MAX_PIXELS)
                    aspect = rng.uniform(1.2, 1.8)
                    w = min(width, int((pixels * aspect) ** 0.5))
                    h = min(height, int(pixels / w))
                    scale = rng.choice([1, 1, 2]) if width >= 2 * w and height >= 2 * h else 1
                    x = rng.randrange(0, width - w * scale + 1)
                    y = rng.randrange(0, height - h * scale + 1)
                    piece = image.crop((x, y, x + w * scale, y + h * scale))
                    if scale > 1:
                        piece = piece.resize((w, h), Image.Resampling.LANCZOS)
                fmt = image.format or "PNG"
                name = (
                    folder
                    / f"{index:04d}-{original.stem.replace(' ', '_')}.{'jpg' if fmt == 'JPEG' else 'png'}"
                )
                if fmt == "JPEG":
                    piece.save(name, "JPEG", quality=90)
                else:
                    piece.save(name, "PNG", compress_level=6)
            index += 1
    return sorted(str(p) for p in folder.iterdir())[:count]


def run(images: list[str], engine: str, workers: int) -> float:
    start = time.perf_counter()
    records = sum(1 for _ in audit(images, engine=engine, workers=workers))
    assert records == len(images)
    return time.perf_counter() - start


def compare(images: list[str], rounds: int, sides: dict[str, tuple[str, int]]) -> dict[str, float]:
    times: dict[str, list[float]] = {name: [] for name in sides}
    for _ in range(rounds):
        for name, (engine, workers) in sides.items():
            times[name].append(run(images, engine, workers))
    for name, seconds in times.items():
        print(f"  {name:<14} " + " ".join(f"{s:6.2f}" for s in seconds) + " s")
    return {name: statistics.median(seconds) for name, seconds in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--images", type=int, default=540)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    images = crops(args.images)
    megapixels = []
    for path in images:
        with Image.open(path) as image:
            megapixels.append(image.width * image.height / 1e6)
    size = sum(os.path.getsize(p) for p in images) / 1e6
    print(
        f"{len(images)} images, {min(megapixels):.2f}-{max(megapixels):.2f} MP"
        f" (mean {statistics.mean(megapixels):.2f}),"
        f" {size:.0f} MB; {os.cpu_count()} CPUs; load before {os.getloadavg()[0]:.2f}"
    )
    run(images[:20], "threads", 2)  # warm the page cache and the imports
    print("(b) threads, 2 workers against 1:")
    b = compare(images, args.rounds, {"1 worker": ("threads", 1), "2 workers": ("threads", 2)})
    print(f"  speed-up {b['1 worker'] / b['2 workers']:.2f}x (target >= 1.7x)")
    print("(c) processes against threads, 2 workers:")
    c = compare(images, args.rounds, {"threads": ("threads", 2), "processes": ("processes", 2)})
    print(f"  processes take {c['processes'] / c['threads']:.2f}x the time of threads")
    print(f"load after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
