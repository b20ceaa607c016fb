"""(b) What the duplicates check adds to an audit: run_checks with every
check against every check but duplicates, on one thread, on real images.

Run: python benchmarks/bench_duplicates_audit.py [--images N] [--rounds R] [--cache DIR]

The images are bench_audit_checks.py's set (1-2 megapixel photographs and
wallpapers from Debian's mate-backgrounds and desktop-base, icons from
oxygen-icon-theme; JPEG, PNG in RGB, RGBA and palette modes, WebP), made on
its first run. Per image the two sides run back to back, in alternating
order, so a change in the machine's load hits both alike; each side's time
is the sum over images of that image's fastest round, in process CPU time
(this machine is shared) and in wall time.
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path

from bench_audit_checks import make_images

from kestrix.audit.checks import default_checks
from kestrix.audit.examine import run_checks


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cache", type=Path, default=Path.home() / ".cache/kestrix-bench")
    args = parser.parse_args()

    paths = sorted(make_images(args.cache, args.images).glob("[0-9]*"))[: args.images]
    every = default_checks()
    assert "duplicates" in every
    without = tuple(c for c in every if c != "duplicates")
    sides = {"with duplicates": every, "without": without}
    datas = [p.read_bytes() for p in paths]
    for data in datas[:3]:
        for checks in sides.values():
            run_checks(data, checks)
    best = {side: [float("inf")] * len(datas) for side in sides}
    best_wall = {side: [float("inf")] * len(datas) for side in sides}
    load = os.getloadavg()
    for r in range(args.rounds):
        for i, data in enumerate(datas):
            order = list(sides) if (i + r) % 2 == 0 else list(reversed(sides))
            for side in order:
                cpu, wall = time.process_time(), time.perf_counter()
                run_checks(data, sides[side])
                best[side][i] = min(best[side][i], time.process_time() - cpu)
                best_wall[side][i] = min(best_wall[side][i], time.perf_counter() - wall)
    total = {side: sum(v) for side, v in best.items()}
    total_wall = {side: sum(v) for side, v in best_wall.items()}
    megabytes = sum(map(len, datas)) / 1e6
    print(
        f"{len(datas)} images ({megabytes:.0f} MB), {args.rounds} rounds, load average {load[0]:.1f}"
        f" -> {os.getloadavg()[0]:.1f}"
    )
    for side in sides:
        print(f"  {side:16s} CPU {total[side]:7.2f} s   wall {total_wall[side]:7.2f} s")
    print(
        f"  ratio (with / without): CPU {total['with duplicates'] / total['without']:.3f},"
        f" wall {total_wall['with duplicates'] / total_wall['without']:.3f}"
    )


if __name__ == "__main__":
    main()
