"""The HTML report of a large audit: size and time for 10^5 synthetic
records whose flagged images are real 2-megapixel files, and the thumbnails
against the straightforward way of making them, in the same process.

Records: random plain metrics and lines ratios, with 4 % invalid, 10 % plain,
5 % transparent, 2 % coloured lines and 1 % failed checks; the gallery tiles
point at JPEGs (1920x1080) and RGBA PNGs (1200x900), each tile a path of its
own so every tile is decoded. Reported: the page's size, the time to write it,
the part of that spent on thumbnails, and ratios:

- thumbnails, reduced decoding (draft/reduce) against a full decode and a
  resize, both on one thread;
- thumbnails on the thread pool against one thread.

    python benchmarks/bench_report.py [--records N] [--files N]
"""

from __future__ import annotations

import argparse
import json
import random
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
from PIL import Image

from kestrix.report import iter_records, write_report
from kestrix.report.summary import Summary
from kestrix.report.thumbnails import THUMBNAIL_SIZE, make_thumbnails


def make_images(folder: Path, count: int) -> list[Path]:
    rng = np.random.default_rng(0)
    paths = []
    for i in range(count):
        if i % 2:
            size, mode, name = (1200, 900), "RGBA", f"image{i}.png"
        else:
            size, mode, name = (1920, 1080), "RGB", f"image{i}.jpg"
        y, x = np.mgrid[0 : size[1], 0 : size[0]]
        base = np.stack(
            [x * 255 // size[0], y * 255 // size[1], (x + y) % 256] + [x % 256] * (mode == "RGBA"), -1
        )
        noisy = np.clip(base + rng.integers(-25, 25, base.shape), 0, 255).astype(np.uint8)
        Image.fromarray(noisy, mode).save(folder / name, quality=90)
        paths.append(folder / name)
    return paths


def synthetic_record(i: int, rng: random.Random, tile: str) -> dict:
    roll = rng.random()
    metrics = {
        "std": round(rng.uniform(0, 90), 1),
        "edge_ratio": round(rng.random() ** 3, 4),
        "saturation": round(rng.uniform(0, 200), 2),
        "local_contrast": round(10 ** rng.uniform(-2, 2.5), 2),
        "high_freq_ratio": round(10 ** rng.uniform(-6, 0), 6),
        "enhanced_edge_ratio": round(rng.random() ** 2, 4),
        "enhanced_std": round(rng.uniform(0, 100), 1),
    }
    plain = roll < 0.10
    results: dict = {
        "valid": True,
        "plain": {
            "is_plain": plain,
            "metrics": metrics,
            "reason": "纯色图" if plain else "标准差=44.0，有明显明暗变化",
        },
        "transparency": 0.10 <= roll < 0.15,
        "lines": {
            "has_lines": 0.15 <= roll < 0.17,
            "has_green": False,
            "has_red": False,
            "green_ratio": round(rng.random(), 4),
            "red_ratio": round(rng.random(), 4),
            "total_non_bg_ratio": round(rng.random(), 4),
        },
    }
    errors: dict = {}
    if 0.17 <= roll < 0.21:
        errors = {
            "valid": {"type": "InvalidImageError", "message": "无效的图片文件: cannot identify image file"}
        }
        results = {
            "valid": False,
            "transparency": None,
            "lines": None,
            "plain": {
                "is_plain": False,
                "metrics": {"std": 0, "edge_ratio": 100, "saturation": 0},
                "reason": "图片为空",
            },
        }
    elif 0.21 <= roll < 0.22:
        errors = {"lines": {"type": "OSError", "message": "broken data stream when reading image file"}}
        results["lines"] = None
    flagged = roll < 0.22
    return {
        "source": tile if flagged else f"/data/collection/{i // 1000:03d}/image-{i:06d}.jpg",
        "size": rng.randint(20_000, 3_000_000),
        "started": 1.7e9 + i * 0.004,
        "elapsed": rng.uniform(0.005, 0.02),
        "results": results,
        "errors": errors,
    }


def straightforward_thumbnail(path: str) -> bytes:
    import io

    with Image.open(path) as image:
        full = image.convert("RGBA" if image.mode == "RGBA" else "RGB")
    full.thumbnail((THUMBNAIL_SIZE, THUMBNAIL_SIZE), reducing_gap=None)
    out = io.BytesIO()
    full.save(out, "WEBP", quality=70)
    return out.getvalue()


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--files", type=int, default=40, help="distinct image files behind the tiles")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        images = make_images(folder, args.files)
        rng = random.Random(1)
        audit_file = folder / "audit.jsonl"
        tiles = folder / "tiles"
        tiles.mkdir()
        with audit_file.open("w", encoding="utf-8") as f:
            for i in range(args.records):
                link = tiles / f"tile{i}{images[i % len(images)].suffix}"
                record = synthetic_record(i, rng, str(link))
                if record["source"] == str(link):
                    link.symlink_to(images[i % len(images)])
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
        print(f"{args.records:,} records, audit file {audit_file.stat().st_size / 1e6:.1f} MB")

        summary = Summary(200, ("valid", "plain", "transparency", "lines"), {})
        for record in iter_records(audit_file):
            summary.add(record)
        sources = [r["source"] for g in summary.galleries for r in g.tiles()]
        print(f"{len(sources)} tiles")

        # CPU seconds of this process next to wall seconds: the machine may be
        # shared, and then only the CPU figures compare across runs.
        def timed(action: Callable[[], object]) -> tuple[float, float]:
            wall, cpu = time.perf_counter(), time.process_time()
            action()
            return time.perf_counter() - wall, time.process_time() - cpu

        page = folder / "report.html"
        full = timed(lambda: write_report(iter_records(audit_file), page))
        size = page.stat().st_size
        bare = timed(lambda: write_report(iter_records(audit_file), folder / "bare.html", max_tiles=0))
        pool = timed(lambda: make_thumbnails(sources))
        sample = sources[:: max(1, len(sources) // 200)]
        serial = timed(lambda: make_thumbnails(sample, workers=1))
        plain = timed(lambda: [straightforward_thumbnail(source) for source in sample])

        print(f"report: {size / 1e6:.2f} MB, written in {full[0]:.1f} s wall, {full[1]:.1f} s CPU")
        print(f"  without thumbnails (--max-tiles 0): {bare[0]:.1f} s wall, {bare[1]:.1f} s CPU")
        print(f"  thumbnails alone ({len(sources)}, thread pool): {pool[0]:.1f} s wall, {pool[1]:.1f} s CPU")
        print(
            f"thumbnails, full decode + resize / reduced decoding, one thread, {len(sample)} tiles:"
            f" {plain[1] / serial[1]:.2f}x CPU ({plain[1]:.1f} s / {serial[1]:.1f} s)"
        )
        print(
            f"thumbnails, one thread / thread pool (wall, per tile): "
            f"{serial[0] / len(sample) / (pool[0] / len(sources)):.2f}x"
        )


if __name__ == "__main__":
    main()
