"""How much each image operation gains from a second thread: the same calls
on one thread and then spread over two, alternating, in one process. A gain
near 2x on 2 cores means the operation holds the GIL for little of its time.

    python benchmarks/bench_threads.py [--rounds N] [--calls N]
"""

from __future__ import annotations

import argparse
import io
import os
import statistics
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image

from kestrix.image import ImageTool


def photo(size: tuple[int, int] = (1600, 1000)) -> Image.Image:
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0 : size[1], 0 : size[0]]
    base = np.stack([(x * 255 // size[0]), (y * 255 // size[1]), ((x + y) % 256)], axis=-1)
    noisy = np.clip(base + rng.normal(0, 12, base.shape), 0, 255).astype(np.uint8)
    return Image.fromarray(noisy, "RGB")


def encoded(image: Image.Image, fmt: str) -> bytes:
    out = io.BytesIO()
    image.save(out, fmt)
    return out.getvalue()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=16)
    args = parser.parse_args()
    jpeg = encoded(photo(), "JPEG")
    rgba = photo().convert("RGBA")
    rgba.putalpha(200)
    png_rgba = encoded(rgba, "PNG")
    operations: dict[str, Callable[[], object]] = {
        "is_valid_image (JPEG)": lambda: ImageTool.is_valid_image(jpeg),
        "is_plain_gray (JPEG)": lambda: ImageTool.is_plain_gray(jpeg),
        "has_colored_lines (JPEG)": lambda: ImageTool.has_colored_lines(jpeg),
        "has_multiple_transparency (PNG RGBA)": lambda: ImageTool.has_multiple_transparency(png_rgba),
        "trim_transparent_edges (PNG RGBA)": lambda: ImageTool.trim_transparent_edges(png_rgba),
    }
    print(
        f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f};"
        f" {args.calls} calls, median of {args.rounds} rounds"
    )
    with ThreadPoolExecutor(2) as pool:
        for name, call in operations.items():
            gains = []
            for _ in range(args.rounds):
                start = time.perf_counter()
                for _ in range(args.calls):
                    call()
                one = time.perf_counter() - start
                start = time.perf_counter()
                list(pool.map(lambda _, call=call: call(), range(args.calls)))
                two = time.perf_counter() - start
                gains.append(one / two)
            print(f"  {name:<40} 2 threads / 1 thread: {statistics.median(gains):.2f}x faster")
    print(f"  load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
