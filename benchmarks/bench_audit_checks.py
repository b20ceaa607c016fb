"""run_checks with all four checks, on one thread, against its floor: one
Pillow decode (open + load) plus one is_plain_gray call per image, which any
implementation must pay since plain decodes with OpenCV. Also against the
four operations called one by one.

The images are real ones, 1 to 2 megapixels: photographs and wallpapers from
Debian's mate-backgrounds and desktop-base packages, and icons from
oxygen-icon-theme (upscaled, and laid out as sheets), saved as JPEG, PNG
(RGB, RGBA and palette) and WebP. On the first run the script fetches the
packages with `apt-get download`, unpacks them with `dpkg-deb -x` and writes
the images into the cache directory (default ~/.cache/kestrix-bench, about
600 MB); later runs reuse them.

Time: per image the three sides run back to back in a rotating order, so a
change in the machine's load hits all three alike; every round covers every
image. Reported per round, and as the sum over images of each image's
fastest round. Wall and CPU time of this process; the load average is
printed so that a busy machine shows.

    python benchmarks/bench_audit_checks.py [--rounds N] [--cache DIR] [--images N]
"""

from __future__ import annotations

import argparse
import io
import os
import re
import statistics
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from debian_images import unpack
from PIL import Image

from kestrix.audit.examine import run_checks
from kestrix.image import ImageTool

PACKAGES = ["mate-backgrounds", "desktop-base", "oxygen-icon-theme"]
CHECKS = ["valid", "plain", "transparency", "lines"]
# Bumped whenever the way images are made changes.
SET_NAME = "images-v1"


# --- the image set --------------------------------------------------------------------------------


def fit(img: Image.Image, width: int, height: int, box: tuple[float, float, float]) -> Image.Image:
    """The part of ``img`` at (left, top) fractions of the spare room, ``box[2]``
    of its largest crop of the target's shape, scaled to width x height."""
    left, top, zoom = box
    scale = min(img.width / width, img.height / height) * zoom
    w, h = round(width * scale), round(height * scale)
    x, y = round((img.width - w) * left), round((img.height - h) * top)
    return img.crop((x, y, x + w, y + h)).resize((width, height), Image.Resampling.LANCZOS)


SIZES = [(1280, 960), (1600, 1000), (1200, 1200), (1680, 1050), (1440, 900), (1024, 1024)]
BOXES = [(0.5, 0.5, 1.0), (0.0, 0.0, 0.8), (1.0, 1.0, 0.7), (0.3, 0.7, 0.6), (0.8, 0.2, 0.9)]


def make_images(cache: Path, count: int) -> Path:
    out = cache / SET_NAME
    done = out / ".done"
    if done.exists() and int(done.read_text()) >= count:
        return out
    root = unpack(PACKAGES, cache)
    out.mkdir(exist_ok=True)
    share = root / "usr/share"
    photos = sorted((share / "backgrounds/mate").rglob("*.jpg"))
    graphics = sorted(p for p in (share / "backgrounds/mate").rglob("*.png") if p.stat().st_size > 200_000)
    graphics += sorted(p for p in (share / "desktop-base").rglob("*.png") if p.stat().st_size > 200_000)
    icons = sorted((share / "icons/oxygen/base/256x256").rglob("*.png"))
    rng = np.random.default_rng(9)
    written = 0

    def save(img: Image.Image, name: str, fmt: str, **params: Any) -> None:
        nonlocal written
        img.save(out / f"{written:04d}-{name}.{fmt.lower()}", fmt, **params)
        written += 1

    # Photographs and wallpapers, cropped and scaled several ways: mostly JPEG,
    # some PNG and WebP; graphics also as palette PNGs.
    sources = [(p, "photo") for p in photos] + [(p, "graphic") for p in graphics]
    for variant in range(len(SIZES) * len(BOXES)):
        for path, kind in sources:
            if written >= count * 3 // 4:
                break
            with Image.open(path) as src:
                img = fit(src.convert("RGB"), *SIZES[variant % len(SIZES)], BOXES[variant % len(BOXES)])
            stem = f"{path.stem}-{variant}"
            if kind == "photo":
                if variant % 7 == 3:
                    save(img, stem, "WEBP", quality=85)
                elif variant % 9 == 5:
                    save(img, stem, "PNG")
                else:
                    save(img, stem, "JPEG", quality=int(rng.integers(80, 95)))
            elif variant % 3 == 1:
                save(img.quantize(256), stem, "PNG")
            else:
                save(img, stem, "PNG" if variant % 2 else "JPEG", quality=90)
    # Icons: upscaled alone (RGBA, some as palette images with a transparent
    # index) and laid out as sheets of 5 x 4 on a transparent background.
    order = rng.permutation(len(icons))
    for i, index in enumerate(order):
        if written >= count:
            break
        with Image.open(icons[index]) as src:
            icon = src.convert("RGBA")
        if i % 3 == 2:
            sheet = Image.new("RGBA", (1280, 1024), (0, 0, 0, 0))
            for j in range(20):
                with Image.open(icons[order[(i + j) % len(order)]]) as other:
                    sheet.paste(other.convert("RGBA"), ((j % 5) * 256, (j // 5) * 256))
            save(sheet, f"sheet-{icons[index].stem}", "PNG")
        else:
            big = icon.resize((1100, 1100), Image.Resampling.LANCZOS)
            if i % 4 == 0:
                palette = big.quantize(255, method=Image.Quantize.FASTOCTREE)
                save(palette, f"icon-p-{icons[index].stem}", "PNG")
            else:
                save(big, f"icon-{icons[index].stem}", "PNG")
    done.write_text(str(written))
    return out


# --- the three sides ------------------------------------------------------------------------------


def ours(data: bytes) -> Any:
    outcome = run_checks(data, CHECKS)
    return {k: v for k, v in outcome.results.items() if k not in outcome.errors}, outcome.errors


def floor(data: bytes) -> None:
    with Image.open(io.BytesIO(data)) as img:
        img.load()
    ImageTool.is_plain_gray(data)


def one_by_one(data: bytes) -> Any:
    results, errors = {}, {}
    calls: dict[str, Callable[[bytes], Any]] = {
        "valid": ImageTool.is_valid_image,
        "plain": lambda d: dict(
            zip(("is_plain", "metrics", "reason"), ImageTool.is_plain_gray(d), strict=True)
        ),
        "transparency": ImageTool.has_multiple_transparency,
        "lines": ImageTool.has_colored_lines,
    }
    for check, call in calls.items():
        try:
            results[check] = call(data)
        except Exception as exc:
            errors[check] = {"type": type(exc).__name__, "message": str(exc)}
    return results, errors


SIDES: dict[str, Callable[[bytes], Any]] = {"run_checks": ours, "floor": floor, "one by one": one_by_one}
# Pillow names the stream it read by its address; the audit names the source.
STREAM = re.compile(r"<_io\.BytesIO object at 0x[0-9a-f]+>|'<bytes>'")


def same(a: Any, b: Any) -> bool:
    return STREAM.sub("", repr(a)) == STREAM.sub("", repr(b))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--images", type=int, default=520)
    parser.add_argument("--cache", type=Path, default=Path.home() / ".cache/kestrix-bench")
    args = parser.parse_args()

    paths = sorted(make_images(args.cache, args.images).glob("[0-9]*"))[: args.images]
    megapixels, kinds = [], []
    for path in paths:
        with Image.open(path) as img:
            megapixels.append(img.width * img.height / 1e6)
            kinds.append(f"{img.format} {img.mode}")
    formats = {kind: kinds.count(kind) for kind in kinds}
    print(
        f"{len(paths)} images, {min(megapixels):.2f} to {max(megapixels):.2f} megapixels"
        f" (mean {statistics.mean(megapixels):.2f}); "
        + ", ".join(f"{k} {v}" for k, v in sorted(formats.items()))
    )
    for path in paths[:5]:  # libraries and FFT plans loaded outside the timing
        for run in SIDES.values():
            run(path.read_bytes())

    names = list(SIDES)
    wall = {side: np.zeros((args.rounds, len(paths))) for side in names}
    cpu = {side: np.zeros((args.rounds, len(paths))) for side in names}
    for r in range(args.rounds):
        load_before = os.getloadavg()
        for i, path in enumerate(paths):
            data = path.read_bytes()
            k = (i + r) % len(names)
            answers = {}
            for side in names[k:] + names[:k]:
                start, start_cpu = time.perf_counter(), time.process_time()
                answers[side] = SIDES[side](data)
                wall[side][r, i] = time.perf_counter() - start
                cpu[side][r, i] = time.process_time() - start_cpu
            if r == 0 and not same(answers["run_checks"], answers["one by one"]):
                differ = f"{answers['run_checks']}\n{answers['one by one']}"
                raise SystemExit(f"{path.name}: answers differ:\n{differ}")
        load_after = os.getloadavg()
        totals = {side: wall[side][r].sum() for side in names}
        print(
            f"round {r + 1}: load average {load_before[0]:.2f} -> {load_after[0]:.2f};"
            + "".join(f" {side} {totals[side]:.1f} s," for side in names)
            + f" run_checks/floor {totals['run_checks'] / totals['floor']:.3f}"
            f" (cpu {cpu['run_checks'][r].sum() / cpu['floor'][r].sum():.3f}),"
            f" run_checks/one by one {totals['run_checks'] / totals['one by one']:.3f}"
            f" (cpu {cpu['run_checks'][r].sum() / cpu['one by one'][r].sum():.3f})"
        )

    def best(times: dict[str, np.ndarray], side: str) -> float:
        return float(times[side].min(axis=0).sum())

    print("sum over images of each image's fastest round:")
    for label, times in (("wall", wall), ("cpu", cpu)):
        b = {side: best(times, side) for side in names}
        print(
            f"  {label}: "
            + ", ".join(f"{side} {b[side]:.2f} s" for side in names)
            + f"; run_checks/floor {b['run_checks'] / b['floor']:.3f},"
            f" run_checks/one by one {b['run_checks'] / b['one by one']:.3f}"
        )
    per_ms = {side: 1e3 * best(wall, side) / len(paths) for side in names}
    print("  per image (ms): " + ", ".join(f"{side} {per_ms[side]:.1f}" for side in names))
    print("  by kind, wall:")
    for kind in sorted(formats):
        mask = np.array([k == kind for k in kinds])
        b = {side: float(wall[side].min(axis=0)[mask].sum()) for side in names}
        print(
            f"    {kind:10s} ({formats[kind]:3d}): floor {1e3 * b['floor'] / formats[kind]:6.1f} ms/image,"
            f" run_checks/floor {b['run_checks'] / b['floor']:.3f},"
            f" run_checks/one by one {b['run_checks'] / b['one by one']:.3f}"
        )


if __name__ == "__main__":
    main()
