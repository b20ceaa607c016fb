"""The quality and strict checks on real photographs and graphics.

Run: python benchmarks/bench_quality.py [--images N] [--chunk C] [--animations A]

Measures, in this process:
  (a) the default checks with quality against the same checks without it,
      one worker (threads engine), over the audit benchmark's crops;
  (b) the strict check on animated GIFs made from those crops (the shared
      open and first-frame decode, then every further frame, the end scan
      and the extension test) against opening each file with Pillow and
      decoding every frame, nothing else;
  (c) with --cleanvision VENV: ``--checks valid,quality`` against
      cleanvision's default issue types on the same images, the latter run
      in that separate virtual environment (never a kestrix dependency).
Both sides of a pair run chunk by chunk, alternating which goes first, so a
change in the machine's load hits both alike.
"""

from __future__ import annotations

import argparse
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from bench_audit import crops
from debian_images import CACHE
from PIL import Image

from kestrix.audit import audit
from kestrix.audit.checks import default_checks
from kestrix.audit.examine import run_checks


def alternate(
    items: list, chunk: int, sides: dict[str, Callable[[list], object]]
) -> tuple[dict[str, float], dict[str, float], list[float]]:
    """Wall and CPU seconds of each side (one worker: the CPU time is this
    process's), and the per-chunk wall ratios."""
    names = list(sides)
    wall, cpu = dict.fromkeys(names, 0.0), dict.fromkeys(names, 0.0)
    ratios = []
    for number, first in enumerate(range(0, len(items), chunk)):
        part = items[first : first + chunk]
        seconds = {}
        for name in names if number % 2 == 0 else reversed(names):
            started, used = time.perf_counter(), time.process_time()
            sides[name](part)
            seconds[name] = time.perf_counter() - started
            wall[name] += seconds[name]
            cpu[name] += time.process_time() - used
        ratios.append(seconds[names[0]] / seconds[names[1]])
    return wall, cpu, ratios


def report(title: str, n: int, wall: dict[str, float], cpu: dict[str, float], ratios: list[float]) -> None:
    print(title)
    for name, seconds in wall.items():
        print(f"  {name:<22} {seconds:7.2f} s wall, {cpu[name]:7.2f} s CPU, {n / seconds:6.2f} files/s")
    a, b = list(wall)
    print(f"  ratio {a}/{b}: wall {wall[a] / wall[b]:.3f}, CPU {cpu[a] / cpu[b]:.3f}")
    print(f"  median per-chunk wall ratio: {statistics.median(ratios):.3f}")


def audited(images: list[str], checks: tuple[str, ...]) -> None:
    records = sum(1 for _ in audit(images, checks=checks, workers=1))
    assert records == len(images)


def animations(count: int, frames: int) -> list[bytes]:
    """Animated GIFs of ``frames`` frames, each frame a 480x360 view of a
    real image, cached beside the crops."""
    folder = CACHE / "animations"
    folder.mkdir(parents=True, exist_ok=True)
    made = sorted(folder.glob("*.gif"))
    if len(made) < count:
        sources = crops(count * frames)
        for index in range(len(made), count):
            pictures = []
            for path in sources[index * frames : (index + 1) * frames]:
                with Image.open(path) as image:
                    pictures.append(image.convert("RGB").resize((480, 360)).convert("P"))
            pictures[0].save(
                folder / f"{index:03d}.gif", save_all=True, append_images=pictures[1:], duration=80
            )
        made = sorted(folder.glob("*.gif"))
    return [path.read_bytes() for path in made[:count]]


def every_frame(files: list[bytes]) -> None:
    for data in files:
        with Image.open(io.BytesIO(data)) as image:
            for frame in range(getattr(image, "n_frames", 1)):
                image.seek(frame)
                image.load()


def strict_check(files: list[bytes]) -> None:
    for data in files:
        outcome = run_checks(data, ["strict"], source="animation.gif")
        assert outcome.results["strict"]["ok"] is True, outcome.results


CLEANVISION = """
import sys, time
from cleanvision import Imagelab
folder = sys.argv[1]
started = time.perf_counter()
lab = Imagelab(data_path=folder)
lab.find_issues()
print(time.perf_counter() - started)
"""


def cleanvision_seconds(venv: str, images: list[str]) -> float:
    with tempfile.TemporaryDirectory() as folder:
        for index, path in enumerate(images):
            os.symlink(path, os.path.join(folder, f"{index:05d}{Path(path).suffix}"))
        done = subprocess.run(
            [os.path.join(venv, "bin", "python"), "-c", CLEANVISION, folder],
            capture_output=True,
            text=True,
        )
    if done.returncode != 0:
        raise RuntimeError(f"cleanvision failed: {done.stderr[-2000:]}")
    return float(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--images", type=int, default=240)
    parser.add_argument("--chunk", type=int, default=30)
    parser.add_argument("--animations", type=int, default=24)
    parser.add_argument("--frames", type=int, default=12)
    parser.add_argument("--cleanvision", metavar="VENV", help="a virtual environment with cleanvision")
    args = parser.parse_args()
    images = crops(args.images)
    print(f"{len(images)} images; {os.cpu_count()} CPUs; load before {os.getloadavg()[0]:.2f}")

    with_quality = default_checks()
    without = tuple(check for check in with_quality if check != "quality")
    audited(images[:10], with_quality)  # warm the page cache and the imports
    wall, cpu, ratios = alternate(
        images,
        args.chunk,
        {
            "with quality": lambda part: audited(part, with_quality),
            "without": lambda part: audited(part, without),
        },
    )
    title = f"(a) {','.join(with_quality)} against {','.join(without)}, 1 worker:"
    report(title, len(images), wall, cpu, ratios)

    files = animations(args.animations, args.frames)
    strict_check(files[:2])
    wall, cpu, ratios = alternate(
        files, max(1, len(files) // 6), {"strict": strict_check, "Pillow, every frame": every_frame}
    )
    title = f"(b) strict on {len(files)} animated GIFs of {args.frames} frames:"
    report(title, len(files), wall, cpu, ratios)

    if args.cleanvision:
        # It stops on two-channel images (IndexError: index 2 is out of
        # bounds for axis 2 with size 2); both sides get the images without them.
        two_channel = [path for path in images if Image.open(path).mode in ("LA", "La", "PA")]
        images = [path for path in images if path not in two_channel]
        print(f"(c) leaves out {len(two_channel)} LA/PA images, on which cleanvision stops")
        ours: list[float] = []
        theirs: list[float] = []
        for round_ in range(2):
            order = [0, 1] if round_ % 2 == 0 else [1, 0]
            for side in order:
                if side == 0:
                    started = time.perf_counter()
                    audited(images, ("valid", "quality"))
                    ours.append(time.perf_counter() - started)
                else:
                    theirs.append(cleanvision_seconds(args.cleanvision, images))
        mine, other = min(ours), min(theirs)
        print("(c) valid,quality against cleanvision's default issue types, same images:")
        print(f"  kestrix     {mine:7.2f} s, {len(images) / mine:6.2f} images/s (1 worker)")
        print(f"  cleanvision {other:7.2f} s, {len(images) / other:6.2f} images/s (its own defaults)")
        print(f"  kestrix is {other / mine:.2f}x its images per second")
    print(f"load after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
