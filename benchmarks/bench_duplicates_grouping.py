"""(c) Grouping time and peak memory for many synthetic records.

Run: python benchmarks/bench_duplicates_grouping.py [--records 1000000 10000000] [--distance 8]
                                                    [--file-records 1000000 10000000]
                                                    [--command-records 1000000 10000000]
                                                    [--join-records 1000000 10000000]
                                                    [--baseline-records 50000]
                                                    [--dask-records 30000000] [--dask-workers 2]

Records: random 64-bit perceptual hashes (each bit a coin toss, as the
median split makes them), 2 % of them copied as exact duplicates, 2 % as
pixel duplicates (new bytes, same pixels), 2 % as near duplicates (a few bits
flipped), sources like "/data/photos/000/001234567.jpg". Each measurement
runs in a fresh process, so its peak resident memory (ru_maxrss) is its own:

  build   the hash table straight from the arrays (HashTable.add_columns,
          as the reader fills it chunk by chunk)
  group   group_table() at each distance (-1: the default), after the build
  file    read_table() on a JSON Lines audit output of --file-records lines
          (json.dumps's layout of a record with five checks, about 775
          bytes a line), then group_table()
  command `kestrix duplicates DIR -o FILE` on a Parquet audit output of
          --command-records records (with colour signatures, names and
          facts; made once into benchmarks/.cache/), as a user runs it: the
          process's own wall and CPU time and peak memory

The near join alone (``--join-records``, at each ``--distance``, each set in
a fresh process), on three sets of perceptual hashes:

  planted  random hashes, 1 % of them copied with 1 to 8 bits flipped (an
           eighth at each distance)
  skewed   the same, with a fifth of the hashes in 20 tight clusters (a
           centre and copies with up to 4 bits flipped): crowded buckets
  crafted  45,782 hashes in 22 tight clusters and nothing else (whatever
           --join-records says)

each with its wall and CPU time, peak resident memory of the process (the
hashes themselves take 8 bytes each) and the candidate pairs compared.
``--baseline-records`` checks the join against brute force (every pair,
NumPy, in blocks) on that many planted hashes and gives the ratio of times.
``--dask-records`` runs the planted set's join on a local Dask cluster of
``--dask-workers`` single-threaded processes (started before the clock)
and gives each worker's peak memory.

Times are given as wall and CPU seconds: on a shared machine CPU time is
the firmer figure (the join runs on every core, so its CPU time is the sum).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import TypeVar

import numpy as np

from kestrix import _audit
from kestrix.audit.checks.duplicates.grouping import HashTable, group_table, read_table

T = TypeVar("T")


def synthetic(n: int, seed: int = 5) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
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
    # A colour signature per record (luma and chroma of four quarters), each copy carrying its original's.
    colour = np.random.default_rng(seed + 1).integers(60, 200, size=(n, 12), dtype=np.uint8)
    colour[twins] = colour[base]
    return content, pixels, perceptual, sizes, colour


def source(i: int) -> str:
    return f"/data/photos/{i // 1_000_000:03d}/{i:09d}.jpg"


def build(n: int) -> HashTable:
    """The table straight from arrays, as the reader builds it chunk by chunk."""
    content, pixels, perceptual, sizes, _ = synthetic(n)
    table = HashTable()
    step = 1 << 20
    for start in range(0, n, step):
        stop = min(n, start + step)
        names = [source(i).encode() for i in range(start, stop)]
        lengths = np.fromiter(map(len, names), dtype=np.int64, count=len(names))
        columns = {
            "content": content[start:stop],
            "pixels": pixels[start:stop],
            "perceptual": perceptual[start:stop],
            "size": sizes[start:stop],
        }
        table.add_columns(b"".join(names), lengths, columns)
    return table


def write_audit(path: str, n: int) -> None:
    """Lines exactly as json.dumps writes such a record, from one template."""
    content, pixels, perceptual, sizes, _ = synthetic(n)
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


def write_parquet(n: int) -> str:
    """The synthetic records as a Parquet audit output (hashes, colour
    signatures, names, sizes, widths, heights and formats; the other checks'
    columns null), made once into benchmarks/.cache/."""
    import pyarrow as pa
    from bench_parquet import CACHE, _layout

    from kestrix.audit.output import SETTINGS_FILE
    from kestrix.audit.output._parquet import SHARD_RECORDS, write_shard

    folder = CACHE / f"grouping-v2-{n}.parquet"
    if (folder / SETTINGS_FILE).exists():
        return str(folder)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    content, pixels, perceptual, sizes, colour = synthetic(n)
    rng = np.random.default_rng(9)
    area = rng.integers(200, 6000, size=(n, 2))
    with tempfile.TemporaryDirectory() as tmp:
        layout, settings = _layout(Path(tmp))
    for number, first in enumerate(range(0, n, SHARD_RECORDS)):
        rows = slice(first, min(n, first + SHARD_RECORDS))
        m = rows.stop - rows.start
        words = {
            "content": np.concatenate([content[rows], content[rows]], axis=1),
            "pixels": pixels[rows],
            "perceptual": perceptual[rows, None],
        }
        columns = {
            "source": pa.array([source(i) for i in range(rows.start, rows.stop)]),
            "size": pa.array(sizes[rows]),
            "width": pa.array(area[rows, 0]),
            "height": pa.array(area[rows, 1]),
            "format": pa.array(["JPEG"] * m),
            "errors": pa.array(["{}"] * m),
            "duplicates.colour": pa.FixedSizeBinaryArray.from_buffers(
                pa.binary(12), m, [None, pa.py_buffer(colour[rows].tobytes())]
            ),
        }
        for name, value in words.items():
            raw = np.ascontiguousarray(value).astype(">u8").tobytes()
            columns[f"duplicates.{name}"] = pa.FixedSizeBinaryArray.from_buffers(
                pa.binary(len(raw) // m), m, [None, pa.py_buffer(raw)]
            )
        arrays = [columns.get(f.name, pa.nulls(m, f.type)) for f in layout.schema]
        write_shard(folder, number, layout, settings, pa.Table.from_arrays(arrays, schema=layout.schema))
    (folder / SETTINGS_FILE).write_text(settings.jsonl_line(), encoding="utf-8")
    return str(folder)


def command_child(n: int, distance: int, path: str) -> None:
    """``kestrix duplicates`` on the audit output, as a user runs it, in a
    process of its own: its wall and CPU time and its peak memory."""
    with tempfile.TemporaryDirectory() as folder:
        groups = os.path.join(folder, "groups.jsonl")
        command = [sys.executable, "-m", "kestrix", "duplicates", path, "-o", groups, "-q"]
        if distance >= 0:
            command += ["--distance", str(distance)]
        wall = time.perf_counter()
        process = subprocess.Popen(command)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - wall
        assert status == 0, status
        with open(groups, "rb") as f:
            count = sum(1 for _ in f)
    line = {
        "mode": "command",
        "format": "parquet" if os.path.isdir(path) else "jsonl",
        "records": n,
        "distance": "default" if distance < 0 else distance,
        "wall_s": round(wall, 2),
        "cpu_s": round(usage.ru_utime + usage.ru_stime, 2),
        "peak_mb": round(usage.ru_maxrss / 1024),
        "groups": count,
        "load": os.getloadavg()[0],
    }
    print(json.dumps(line), flush=True)


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed(work: Callable[[], T]) -> tuple[T, float, float]:
    """The result, wall seconds and CPU seconds (the machine is shared: CPU
    time is the firmer figure)."""
    wall, cpu = time.perf_counter(), time.process_time()
    result = work()
    return result, round(time.perf_counter() - wall, 2), round(time.process_time() - cpu, 2)


def planted(n: int, seed: int = 7) -> np.ndarray:
    """Random hashes, 1 % of them copies of others with 1 to 8 bits flipped."""
    rng = np.random.default_rng(seed)
    hashes = rng.integers(0, 2**64, size=n, dtype=np.uint64)
    k = n // 100
    base, twins = rng.choice(n, size=k, replace=False), rng.choice(n, size=k, replace=False)
    copies = hashes[base].copy()
    for i, bits in enumerate(np.array_split(np.arange(k), 8)):
        for _ in range(i + 1):  # i + 1 flips, sometimes the same bit twice: at most i + 1 bits
            copies[bits] ^= np.uint64(1) << rng.integers(0, 64, size=len(bits)).astype(np.uint64)
    hashes[twins] = copies
    return hashes


def clusters(rng: np.random.Generator, n: int, count: int) -> np.ndarray:
    """n hashes around ``count`` centres, each up to 4 bits from its centre."""
    centres = rng.integers(0, 2**64, size=count, dtype=np.uint64)
    hashes = centres[rng.integers(0, count, size=n)]
    for _ in range(4):
        hashes ^= np.uint64(1) << rng.integers(0, 64, size=n).astype(np.uint64)
    return hashes


def skewed(n: int, seed: int = 7) -> np.ndarray:
    hashes = planted(n, seed)
    rng = np.random.default_rng(seed + 1)
    crowd = rng.choice(n, size=n // 5, replace=False)
    hashes[crowd] = clusters(rng, len(crowd), 20)
    return hashes


def crafted(seed: int = 7) -> np.ndarray:
    return clusters(np.random.default_rng(seed), 45_782, 22)


HASH_SETS: dict[str, Callable[[int], np.ndarray]] = {
    "planted": planted,
    "skewed": skewed,
    "crafted": lambda n: crafted(),
}


def join_child(kind: str, n: int, distance: int) -> None:
    hashes = HASH_SETS[kind](n)
    before = peak_mb()
    (labels, candidates), wall, cpu = timed(lambda: _audit.near_components(hashes, distance))
    line: dict[str, object] = {
        "mode": "join",
        "set": kind,
        "records": len(hashes),
        "distance": distance,
        "join_s": wall,
        "join_cpu_s": cpu,
        "candidate_pairs": candidates,
        "peak_mb": round(peak_mb()),
        "peak_mb_before": round(before),
    }
    if labels is None:
        line["stopped"] = "over the budget"
    else:
        sizes = np.bincount(labels)
        line["joined_records"] = int(len(labels) - (sizes == 1).sum())
        line["largest_component"] = int(sizes.max())
    print(json.dumps(line), flush=True)


def brute_labels(hashes: np.ndarray, distance: int) -> np.ndarray:
    """Every pair compared, 2,000 rows against all at a time, then union-find."""
    n = len(hashes)
    parent = np.arange(n)

    def find(x: int) -> int:
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = int(parent[x])
        return x

    for start in range(0, n, 2000):
        block = hashes[start : start + 2000]
        a, b = np.nonzero(np.bitwise_count(block[:, None] ^ hashes[None, :]) <= distance)
        for i, j in zip((a + start).tolist(), b.tolist(), strict=True):
            ri, rj = find(i), find(j)
            if ri != rj:
                parent[max(ri, rj)] = min(ri, rj)
    return np.array([find(i) for i in range(n)], dtype=np.int32)


def baseline_child(n: int, distance: int) -> None:
    hashes = planted(n)
    (labels, _), wall, cpu = timed(lambda: _audit.near_components(hashes, distance))
    want, brute_wall, brute_cpu = timed(lambda: brute_labels(hashes, distance))
    line = {
        "mode": "against brute force",
        "records": n,
        "distance": distance,
        "equal": bool(np.array_equal(labels, want)),
        "join_cpu_s": cpu,
        "brute_cpu_s": brute_cpu,
        "cpu_ratio": round(brute_cpu / max(cpu, 1e-3), 1),
    }
    print(json.dumps(line), flush=True)


def child(mode: str, n: int, distance: int, path: str) -> None:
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
    line["distance"] = "default" if distance < 0 else distance
    groups, line["group_s"], line["group_cpu_s"] = timed(
        lambda: group_table(table, None if distance < 0 else distance)
    )
    line["groups"] = {kind: sum(g["kind"] == kind for g in groups) for kind in ("exact", "pixels", "near")}
    line["peak_mb"] = round(peak_mb())
    print(json.dumps(line), flush=True)


def dask_child(n: int, distance: int, workers: int) -> None:
    """The planted set's join on a local cluster of ``workers`` processes
    (started before the clock), with each worker's peak memory."""
    from distributed import Client, LocalCluster

    from kestrix.audit.checks.duplicates.on_dask import near_components as on_dask

    hashes = planted(n)
    owners = np.arange(n, dtype=np.int32)
    with LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=":0") as cluster:
        with Client(cluster) as client:
            (labels, candidates), wall, cpu = timed(
                lambda: on_dask(hashes, distance, owners, n, scheduler=client)
            )
            worker_peaks = client.run(peak_mb)
    line = {
        "mode": "dask",
        "set": "planted",
        "records": n,
        "distance": distance,
        "workers": workers,
        "join_s": wall,
        "client_cpu_s": cpu,
        "candidate_pairs": candidates,
        "worker_peak_mb": sorted(round(v) for v in worker_peaks.values()),
        "client_peak_mb": round(peak_mb()),
    }
    if labels is not None and n <= 2_000_000:  # checked against one machine's answer
        local, _ = _audit.near_components(hashes, distance)
        line["equal_to_local"] = bool(np.array_equal(labels, local))
    print(json.dumps(line), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, nargs="*", default=[1_000_000, 10_000_000])
    parser.add_argument("--distance", type=int, nargs="*", default=[8])
    parser.add_argument("--file-records", type=int, nargs="*", default=[1_000_000])
    parser.add_argument("--command-records", type=int, nargs="*", default=[])
    parser.add_argument("--join-records", type=int, nargs="*", default=[])
    parser.add_argument("--join-sets", nargs="*", default=list(HASH_SETS))
    parser.add_argument("--baseline-records", type=int, nargs="*", default=[])
    parser.add_argument("--dask-records", type=int, nargs="*", default=[])
    parser.add_argument("--dask-workers", type=int, default=2)
    parser.add_argument("--child", nargs=4)
    args = parser.parse_args()
    if args.child:
        mode, n, distance, path = args.child
        if mode == "join":
            join_child(path, int(n), int(distance))
        elif mode == "baseline":
            baseline_child(int(n), int(distance))
        elif mode == "command":
            command_child(int(n), int(distance), path)
        elif mode == "dask":
            dask_child(int(n), int(distance), int(path))
        else:
            child(mode, int(n), int(distance), path)
        return
    run = [sys.executable, __file__, "--child"]
    for n in args.baseline_records:
        for distance in args.distance:
            subprocess.run([*run, "baseline", str(n), str(distance), "-"], check=True)
    for kind in args.join_sets:
        for n in args.join_records if kind != "crafted" else args.join_records[:1]:
            for distance in args.distance:
                subprocess.run([*run, "join", str(n), str(distance), kind], check=True)
    for n in args.dask_records:
        for distance in args.distance:
            subprocess.run([*run, "dask", str(n), str(distance), str(args.dask_workers)], check=True)
    for n in args.command_records:
        path = write_parquet(n)
        for distance in args.distance:
            subprocess.run([*run, "command", str(n), str(distance), path], check=True)
    for n in args.records:
        for distance in args.distance:
            subprocess.run([*run, "build", str(n), str(distance), "-"], check=True)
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
                subprocess.run([*run, "file", str(n), str(distance), path], check=True)


if __name__ == "__main__":
    main()
