"""(c) Grouping time and peak memory for many synthetic records.

Run: python benchmarks/bench_duplicates_grouping.py [--records 1000000 10000000] [--distance 2 8 -1]
                                                    [--file-records 1000000 10000000]

Records: random 64-bit perceptual hashes (each bit a coin toss, as the
median split makes them), 2 % of them copied as exact duplicates, 2 % as
pixel duplicates (new bytes, same pixels), 2 % as near duplicates (a few bits
flipped), sources like "/data/photos/000/001234567.jpg". Each measurement
runs in a fresh process, so its peak resident memory (ru_maxrss) is its own:

  build   the hash table straight from the arrays (HashTable.add_columns,
          as the reader fills it chunk by chunk)
  group   group_table() at each distance (-1: the default, the largest
          distance whose search compares at most PAIR_BUDGET pairs; the
          choice is timed apart as choose_s), after the build
  file    read_table() on a JSON Lines audit output of --file-records lines
          (json.dumps's layout of a record with five checks, about 775
          bytes a line), then group_table()

Times are given as wall and CPU seconds: on a shared machine the CPU time
of the single-threaded work is the firmer figure.

Before grouping, the number of candidate pairs the block index will compare
is counted from the block sizes; a run that would compare more than
--max-pairs is reported with that count instead of being run.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from typing import TypeVar

import numpy as np

from kestrix.audit.checks.duplicates.grouping import (
    HashTable,
    affordable_distance,
    candidate_pairs,
    group_table,
    read_table,
)

T = TypeVar("T")


def synthetic(n: int, seed: int = 5) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    content = rng.integers(0, 2**63, size=(n, 2), dtype=np.int64).astype(np.uint64)
    pixels = rng.integers(1, 2**63, size=(n, 2), dtype=np.int64).astype(np.uint64)
    perceptual = rng.integers(1, 2**63, size=n, dtype=np.int64).astype(np.uint64) << np.uint64(1)
    perceptual |= rng.integers(0, 2, size=n).astype(np.uint64)
    k = n // 50
    base = rng.choice(n, size=3 * k, replace=False)
    twins = rng.choice(n, size=3 * k, replace=False)
    # exact: same bytes (and so pixels and picture)
    content[twins[:k]], pixels[twins[:k]], perceptual[twins[:k]] = (
        content[base[:k]],
        pixels[base[:k]],
        perceptual[base[:k]],
    )
    # pixels: same pixels and picture
    pixels[twins[k : 2 * k]], perceptual[twins[k : 2 * k]] = (
        pixels[base[k : 2 * k]],
        perceptual[base[k : 2 * k]],
    )
    # near: up to four bits flipped
    flips = np.zeros(k, dtype=np.uint64)
    for _ in range(4):
        flips |= np.uint64(1) << rng.integers(0, 64, size=k).astype(np.uint64)
    perceptual[twins[2 * k :]] = perceptual[base[2 * k :]] ^ flips
    sizes = rng.integers(10_000, 5_000_000, size=n)
    sizes[twins[:k]] = sizes[base[:k]]
    return content, pixels, perceptual, sizes


def source(i: int) -> str:
    return f"/data/photos/{i // 1_000_000:03d}/{i:09d}.jpg"


def build(n: int) -> HashTable:
    """The table straight from arrays, as the reader builds it chunk by chunk."""
    content, pixels, perceptual, sizes = synthetic(n)
    table = HashTable()
    step = 1 << 20
    for start in range(0, n, step):
        stop = min(n, start + step)
        names = [source(i).encode() for i in range(start, stop)]
        lengths = np.fromiter(map(len, names), dtype=np.int64, count=len(names))
        hashes = (
            content[start:stop, 0],
            content[start:stop, 1],
            pixels[start:stop, 0],
            pixels[start:stop, 1],
        )
        table.add_columns(b"".join(names), lengths, sizes[start:stop], (*hashes, perceptual[start:stop]))
    return table


def write_audit(path: str, n: int) -> None:
    """Lines exactly as json.dumps writes such a record, from one template."""
    content, pixels, perceptual, sizes = synthetic(n)
    settings = {"kestrix": {"schema": 2, "checks": ["valid", "plain", "transparency", "lines", "duplicates"]}}
    record = {
        "source": "@source@",
        "size": "@size@",
        "format": "JPEG",
        "width": 1600,
        "height": 1200,
        "mode": "RGB",
        "frames": 1,
        "started": "@started@",
        "elapsed": 0.0412,
        "results": {
            "valid": True,
            "plain": {
                "is_plain": False,
                "metrics": {
                    "std": 61.2,
                    "edge_ratio": 0.083,
                    "saturation": 0.31,
                    "local_contrast": 18.4,
                    "high_freq_ratio": 0.21,
                    "enhanced_edge_ratio": 0.12,
                    "enhanced_std": 70.1,
                },
                "reason": "normal",
            },
            "transparency": False,
            "lines": {
                "has_lines": False,
                "has_green": False,
                "has_red": False,
                "green_ratio": 0.0,
                "red_ratio": 0.0,
                "total_non_bg_ratio": 0.0,
            },
            "duplicates": {"content": "@content@", "pixels": "@pixels@", "perceptual": "@perceptual@"},
        },
        "errors": {},
    }
    template = json.dumps(record, ensure_ascii=False) + "\n"
    for name, form in [
        ("source", '"%s"'),
        ("size", "%d"),
        ("started", "%r"),
        ("content", '"%016x%016x%s"'),
        ("pixels", '"%016x%016x"'),
        ("perceptual", '"%016x"'),
    ]:
        template = template.replace(f'"@{name}@"', form)
    zeros = "0" * 32
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(settings) + "\n")
        step = 1 << 16
        for start in range(0, n, step):
            stop = min(n, start + step)
            rows = zip(
                range(start, stop),
                sizes[start:stop].tolist(),
                content[start:stop, 0].tolist(),
                content[start:stop, 1].tolist(),
                pixels[start:stop, 0].tolist(),
                pixels[start:stop, 1].tolist(),
                perceptual[start:stop].tolist(),
                strict=True,
            )
            f.write(
                "".join(
                    template % (source(i), size, 1797126516.728 + i, c0, c1, zeros, p0, p1, pe)
                    for i, size, c0, c1, p0, p1, pe in rows
                )
            )


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed(work: Callable[[], T]) -> tuple[T, float, float]:
    """The result, wall seconds and CPU seconds (the machine is shared: CPU
    time is the firmer figure)."""
    wall, cpu = time.perf_counter(), time.process_time()
    result = work()
    return result, round(time.perf_counter() - wall, 2), round(time.process_time() - cpu, 2)


def child(mode: str, n: int, distance: int, path: str, max_pairs: int) -> None:
    if mode == "file":
        table, wall, cpu = timed(lambda: read_table(path))
    else:
        table, wall, cpu = timed(lambda: build(n))
    table.arrays()
    line: dict[str, object] = {
        "mode": mode,
        "records": n,
        "read_or_build_s": wall,
        "read_or_build_cpu_s": cpu,
    }
    line["peak_mb_after_read"] = round(peak_mb())
    if distance < 0:  # the default: the largest affordable one
        distance, line["choose_s"], _ = timed(lambda: affordable_distance(table))
    line["distance"] = distance
    pairs = candidate_pairs(table.arrays()[4], distance)
    line["candidate_pairs"] = pairs
    if pairs > max_pairs:
        line["skipped"] = "too many candidate pairs"
    else:
        groups, line["group_s"], line["group_cpu_s"] = timed(lambda: group_table(table, distance))
        line["groups"] = {
            kind: sum(g["kind"] == kind for g in groups) for kind in ("exact", "pixels", "near")
        }
    line["peak_mb"] = round(peak_mb())
    print(json.dumps(line), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, nargs="*", default=[1_000_000, 10_000_000])
    parser.add_argument("--distance", type=int, nargs="*", default=[2, 8])
    parser.add_argument("--file-records", type=int, nargs="*", default=[1_000_000])
    parser.add_argument("--max-pairs", type=int, default=3_000_000_000)
    parser.add_argument("--child", nargs=5)
    args = parser.parse_args()
    if args.child:
        mode, n, distance, path, max_pairs = args.child
        child(mode, int(n), int(distance), path, int(max_pairs))
        return
    run = [sys.executable, __file__, "--child"]
    for n in args.records:
        for distance in args.distance:
            subprocess.run([*run, "build", str(n), str(distance), "-", str(args.max_pairs)], check=True)
    for n in args.file_records:
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "audit.jsonl")
            start = time.perf_counter()
            write_audit(path, n)
            size = os.path.getsize(path)
            print(
                f"wrote {n} records, {size / 1e6:.0f} MB, in {time.perf_counter() - start:.0f} s", flush=True
            )
            for distance in args.distance:
                subprocess.run([*run, "file", str(n), str(distance), path, str(args.max_pairs)], check=True)


if __name__ == "__main__":
    main()
