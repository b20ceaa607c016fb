"""The audit's engines on real photographs and graphics.

Run: python benchmarks/bench_audit.py [--images N] [--chunk C]

Measures, with all four checks on every image:
  (b) the threads engine with 2 workers against 1 worker;
  (c) the processes engine against the threads engine, both with 2 workers.
Both sides of a pair audit every image, C images at a time, alternating,
so that a change in the machine's load (other work on a shared machine)
hits both alike; the totals, the per-chunk ratios and the load average are
printed. The CPU seconds show how much of the machine each side got.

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
import resource
import statistics
import time
from pathlib import Path

from debian_images import CACHE, unpack
from PIL import Image

from kestrix.audit import audit

PACKAGES = ("mate-backgrounds", "ukui-wallpapers", "lomiri-wallpapers", "mypaint-data-extras")
MIN_PIXELS, MAX_PIXELS = 1_000_000, 2_000_000


def originals() -> list[Path]:
    root = unpack(PACKAGES)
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


def run(images: list[str], engine: str, workers: int) -> tuple[float, float]:
    """Wall and CPU seconds (this process and its children) of one audit."""
    wall, cpu = time.perf_counter(), _cpu()
    records = sum(1 for _ in audit(images, engine=engine, workers=workers))
    assert records == len(images)
    return time.perf_counter() - wall, _cpu() - cpu


def _cpu() -> float:
    own, children = os.times(), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.user + own.system + children.ru_utime + children.ru_stime


def compare(images: list[str], chunk: int, sides: dict[str, tuple[str, int]]) -> dict[str, float]:
    """Both sides audit every image, chunk by chunk, alternating (and swapping
    which goes first), so a change of the machine's load hits both alike.
    Returns each side's total wall time; prints the per-chunk ratios too."""
    names = list(sides)
    wall = {name: 0.0 for name in names}
    cpu = {name: 0.0 for name in names}
    ratios = []
    for number, first in enumerate(range(0, len(images), chunk)):
        part = images[first : first + chunk]
        seconds = {}
        for name in names if number % 2 == 0 else reversed(names):
            seconds[name], used = run(part, *sides[name])
            wall[name] += seconds[name]
            cpu[name] += used
        ratios.append(seconds[names[0]] / seconds[names[1]])
    for name in names:
        print(
            f"  {name:<10} {wall[name]:7.1f} s wall, {cpu[name]:7.1f} s CPU,"
            f" {len(images) / wall[name]:5.2f} images/s"
        )
    print(f"  per-chunk ratios {names[0]}/{names[1]}: " + " ".join(f"{r:.2f}" for r in ratios))
    print(f"  median per-chunk ratio {statistics.median(ratios):.2f}")
    return wall


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--images", type=int, default=540)
    parser.add_argument("--chunk", type=int, default=60, help="images per alternating run")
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
    b = compare(images, args.chunk, {"1 worker": ("threads", 1), "2 workers": ("threads", 2)})
    print(f"  speed-up {b['1 worker'] / b['2 workers']:.2f}x")
    print("(c) processes against threads, 2 workers:")
    c = compare(images, args.chunk, {"threads": ("threads", 2), "processes": ("processes", 2)})
    print(f"  processes take {c['processes'] / c['threads']:.2f}x the time of threads")
    print(f"load after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
