"""The strict check on animations, against the straightforward walk: one
Pillow decode of every frame (seek and load each).

Two kinds of file: ordinary animations (a few dozen frames of a few hundred
pixels a side), where strict walks every frame as well and the ratio should
stay near 1; and animation bombs (a large canvas with thousands of one-pixel
frames, a few KiB), where strict stops at its pixel budget. The walk of a
bomb's every frame takes minutes, so it is timed on its first WALKED frames
and scaled to all of them (each frame costs the same: the canvas is drawn
whole each time).

Time: the two sides run in turn, best of --rounds, wall time of this
process; the last column is strict's time over the walk's.

    python benchmarks/bench_strict_frames.py [--rounds N]
"""

from __future__ import annotations

import argparse
import functools
import io
import time
from collections.abc import Callable

import numpy as np
from PIL import Image

from kestrix.audit.checks import Image as CheckImage
from kestrix.audit.checks import get

WALKED = 20


def ordinary(frames: int, size: tuple[int, int], fmt: str) -> bytes:
    rng = np.random.default_rng(frames)
    shape = (size[1], size[0], 3)
    pictures = [Image.fromarray(rng.integers(0, 256, shape, dtype=np.uint8), "RGB") for _ in range(frames)]
    if fmt == "GIF":
        pictures = [p.convert("P") for p in pictures]
    out = io.BytesIO()
    pictures[0].save(out, fmt, save_all=True, append_images=pictures[1:], duration=40)
    return out.getvalue()


def bomb(frames: int, side: int) -> bytes:
    dots = [Image.new("P", (1, 1), 1 + i % 2) for i in range(1, frames)]
    out = io.BytesIO()
    canvas = Image.new("P", (side, side), 0)
    canvas.save(out, "GIF", save_all=True, append_images=dots, disposal=1, optimize=False)
    return out.getvalue()


def strict_answer(data: bytes) -> None:
    # As the audit hands it over: opened, first frame decoded.
    image = Image.open(io.BytesIO(data))
    image.load()
    get("strict").run(CheckImage("a.gif", data, image), {})


def walk(data: bytes, limit: int | None = None) -> int:
    image = Image.open(io.BytesIO(data))
    image.load()
    frame = 1
    while limit is None or frame < limit:
        try:
            image.seek(frame)
        except EOFError:
            break
        image.load()
        frame += 1
    return frame


def alternating(theirs: Callable[[], object], ours: Callable[[], object], rounds: int) -> tuple[float, float]:
    """The best time of each side, the two run in turn."""
    times: tuple[list[float], list[float]] = ([], [])
    for _ in range(rounds):
        for side, function in zip(times, (theirs, ours), strict=True):
            start = time.perf_counter()
            function()
            side.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--rounds", type=int, default=5)
    rounds = parser.parse_args().rounds
    cases = {
        "GIF 30 x 400x300": ordinary(30, (400, 300), "GIF"),
        "WEBP 30 x 400x300": ordinary(30, (400, 300), "WEBP"),
        "APNG 30 x 400x300": ordinary(30, (400, 300), "PNG"),
    }
    for name, data in cases.items():
        theirs, ours = alternating(
            functools.partial(walk, data), functools.partial(strict_answer, data), rounds
        )
        size = f"{len(data) / 1024:.1f} KiB"
        print(
            f"{name:26} {size:>10}  walk {theirs * 1000:7.1f} ms  strict {ours * 1000:7.1f} ms"
            f"  {ours / theirs:.2f}"
        )
    for frames, side in ((2000, 4000), (500, 2000)):
        data = bomb(frames, side)
        walked, ours = alternating(
            functools.partial(walk, data, WALKED), functools.partial(strict_answer, data), rounds
        )
        theirs = walked / (WALKED - 1) * (frames - 1)
        name, size = f"GIF bomb {frames} x {side}x{side}", f"{len(data) / 1024:.1f} KiB"
        print(
            f"{name:26} {size:>10}  walk {theirs:7.1f} s (from {WALKED} frames)  strict {ours * 1000:7.1f} ms"
            f"  {ours / theirs:.5f}"
        )


if __name__ == "__main__":
    main()
