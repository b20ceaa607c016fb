"""Parquet output: reading the duplicates hashes back, and what writing it
costs the audit.

Run: python benchmarks/bench_parquet.py [--records N] [--compare M] [--images I] [--rounds R]

(a) The hash columns of N synthetic records (default 10^7: random hashes and
    colour signatures, a twentieth of them without pixel, perceptual and
    colour hashes, names like a photo tree, sizes, widths, heights, formats)
    read from a Parquet output into the grouping's table, as
    `kestrix duplicates` reads them: seconds and peak memory; then, at M
    records (default 10^6), against reading the same records from JSON Lines.
    The outputs are made once into benchmarks/.cache/ (git-ignored).
(b) The audit of I real images (those of bench_audit.py) with Parquet output
    against JSON Lines output, R rounds of both, alternating which goes
    first, so that a change in the machine's load hits both alike: wall and
    CPU seconds, their medians and spread, and the ratios per round; then
    what writing a record costs alone, the bound it sets on the ratio.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
from PIL import Image

from kestrix.audit import audit
from kestrix.audit.checks.duplicates.grouping import COLUMNS, read_table
from kestrix.audit.output import SETTINGS_FILE, Settings, open_output
from kestrix.audit.output._parquet import SHARD_RECORDS, Layout, write_shard

CACHE = Path(__file__).resolve().parent / ".cache"
CHECKS = ("valid", "plain", "transparency", "lines", "duplicates", "quality")


def _layout(folder: Path) -> tuple[Layout, Settings]:
    """The layout a real audit of two small images gets."""
    for i, mode in enumerate(("RGB", "L")):
        Image.new(mode, (32, 24), 90 + i).save(folder / f"{i}.png")
    records = list(audit(folder, CHECKS, workers=1))
    settings = Settings.now(CHECKS, {c: {} for c in CHECKS}, "threads")
    return Layout.infer(CHECKS, records), settings


def _columns(layout: Layout, first: int, n: int, rng: np.random.Generator) -> pa.Table:
    names = [f"photos/{(first + i) // 1000:05d}/IMG_{first + i:08d}.jpg" for i in range(n)]
    missing = rng.random(n) < 0.05
    columns: dict[str, pa.Array] = {
        "source": pa.array(names),
        "size": pa.array(rng.integers(20_000, 5_000_000, n)),
        "width": pa.array(rng.integers(200, 6000, n)),
        "height": pa.array(rng.integers(200, 6000, n)),
        "format": pa.array(rng.choice(["JPEG", "PNG", "WEBP"], n)),
        "errors": pa.array(["{}"] * n),
    }
    for name, width in (("content", 32), ("pixels", 16), ("perceptual", 8), ("colour", 12)):
        raw = pa.py_buffer(rng.integers(0, 256, n * width, dtype=np.uint8).tobytes())
        valid = (
            None if name == "content" else pa.py_buffer(np.packbits(~missing, bitorder="little").tobytes())
        )
        columns[f"duplicates.{name}"] = pa.FixedSizeBinaryArray.from_buffers(
            pa.binary(width), n, [valid, raw]
        )
    arrays = [columns.get(f.name, pa.nulls(n, f.type)) for f in layout.schema]
    return pa.Table.from_arrays(arrays, schema=layout.schema)


def make_dataset(records: int) -> Path:
    folder = CACHE / f"parquet-hashes-v2-{records}"
    if (folder / SETTINGS_FILE).exists():
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    with tempfile.TemporaryDirectory() as tmp:
        layout, settings = _layout(Path(tmp))
    rng = np.random.default_rng(7)
    for number, first in enumerate(range(0, records, SHARD_RECORDS)):
        write_shard(
            folder,
            number,
            layout,
            settings,
            _columns(layout, first, min(SHARD_RECORDS, records - first), rng),
        )
    (folder / SETTINGS_FILE).write_text(settings.jsonl_line(), encoding="utf-8")
    return folder


def make_jsonl(dataset: Path, records: int) -> Path:
    from kestrix.audit.output import iter_records, json_text

    path = CACHE / f"parquet-hashes-v2-{records}.jsonl"
    if path.exists():
        return path
    settings = (dataset / SETTINGS_FILE).read_text(encoding="utf-8")
    with open(str(path) + ".partial", "w", encoding="utf-8") as out:
        out.write(settings)
        for record in iter_records(dataset):
            out.write(json_text(record) + "\n")
    os.replace(str(path) + ".partial", path)
    return path


def _peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed_read(path: Path) -> tuple[float, float, int]:
    """Every column the grouping reads, each let go once read (as the
    grouping does): the hashes, the colour signatures, sizes and facts."""
    wall, cpu = time.perf_counter(), time.process_time()
    table = read_table(path)
    for name in COLUMNS:
        table.column(name)
        table.release(name)
    return time.perf_counter() - wall, time.process_time() - cpu, len(table)


def bench_reading(records: int, compare: int) -> None:
    print(f"(a) reading the hash columns of {records} records")
    dataset = make_dataset(records)
    size = sum(f.stat().st_size for f in dataset.iterdir()) / 1e9
    print(f"  Parquet, {size:.2f} GB on disk, load {os.getloadavg()[0]:.1f}:")
    for turn in ("first", "second"):  # the second from the page cache
        wall, cpu, n = timed_read(dataset)
        assert n == records
        print(f"    {turn} read: {wall:.2f} s wall, {cpu:.2f} s CPU, peak RSS {_peak_mb():.0f} MB")
    small = make_dataset(compare)
    jsonl = make_jsonl(small, compare)
    sides = {"Parquet": small, "JSON Lines": jsonl}
    seconds: dict[str, list[float]] = {name: [] for name in sides}
    for turn in range(4):
        for name in list(sides) if turn % 2 == 0 else reversed(sides):
            seconds[name].append(timed_read(sides[name])[0])
    best = {name: min(values) for name, values in seconds.items()}
    print(
        f"  at {compare} records: Parquet {best['Parquet']:.2f} s, JSON Lines {best['JSON Lines']:.2f} s"
        f" ({best['JSON Lines'] / best['Parquet']:.1f}x)"
    )


def _audit(images: list[str], fmt: str, folder: Path) -> tuple[float, float]:
    """Wall and CPU seconds (every thread of this process) of one audit."""
    target = folder / ("out.jsonl" if fmt == "jsonl" else "out.parquet")
    wall, cpu = time.perf_counter(), time.process_time()
    count = sum(1 for _ in audit(images, CHECKS, workers=2, output=target, format=fmt))  # type: ignore[arg-type]
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    assert count == len(images)
    if target.is_dir():
        shutil.rmtree(target)
    else:
        target.unlink()
    return wall, cpu


def _writing(records: list[Any], fmt: str, folder: Path, repeat: int) -> float:
    """CPU seconds per record of writing the records alone."""
    settings = Settings.now(CHECKS, {c: {} for c in CHECKS}, "threads")
    target = folder / ("w.jsonl" if fmt == "jsonl" else "w.parquet")
    cpu = time.process_time()
    stream, writer, _ = open_output(target, fmt, settings, False)  # type: ignore[arg-type]
    with stream:
        for _ in range(repeat):
            for record in records:
                writer.write(record)
    cpu = time.process_time() - cpu
    if target.is_dir():
        shutil.rmtree(target)
    else:
        target.unlink()
    return cpu / (repeat * len(records))


def _spread(values: list[float]) -> str:
    return f"median {statistics.median(values):6.2f} (min {min(values):6.2f}, max {max(values):6.2f})"


def bench_audit(count: int, rounds: int) -> None:
    """The same images audited by each side in turn, the order swapped every
    round (ABBA...), so that a change in the machine's load hits both alike;
    CPU time (both worker threads) beside wall time, as a shared machine's
    load moves wall time far more than writing costs."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from bench_audit import crops

    images = crops(count)
    print(
        f"(b) the audit of {len(images)} images (2 threads) writing Parquet against JSON Lines,"
        f" {rounds} rounds"
    )
    runs: dict[str, list[tuple[float, float]]] = {"jsonl": [], "parquet": []}
    ratios: list[tuple[float, float]] = []
    with tempfile.TemporaryDirectory() as tmp:
        for fmt in runs:  # warm the page cache and the imports
            _audit(images[:20], fmt, Path(tmp))
        for number in range(rounds):
            this = {}
            for fmt in ("jsonl", "parquet") if number % 2 == 0 else ("parquet", "jsonl"):
                this[fmt] = _audit(images, fmt, Path(tmp))
                runs[fmt].append(this[fmt])
            ratios.append((this["parquet"][0] / this["jsonl"][0], this["parquet"][1] / this["jsonl"][1]))
            print(
                f"  round {number + 1}: wall {this['jsonl'][0]:.1f} / {this['parquet'][0]:.1f} s,"
                f" CPU {this['jsonl'][1]:.1f} / {this['parquet'][1]:.1f} s (JSON Lines / Parquet),"
                f" load {os.getloadavg()[0]:.1f}",
                flush=True,
            )
        records = list(audit(images[:50], CHECKS, workers=2))
        writing = {fmt: _writing(records, fmt, Path(tmp), 40) for fmt in runs}
    for fmt, values in runs.items():
        print(f"  {fmt:<8} wall {_spread([w for w, _ in values])} s, CPU {_spread([c for _, c in values])} s")
    for label, k in (("wall", 0), ("CPU", 1)):
        medians = [statistics.median(v[k] for v in runs[fmt]) for fmt in ("parquet", "jsonl")]
        paired = sorted(r[k] for r in ratios)
        print(
            f"  {label}: ratio of medians {medians[0] / medians[1]:.3f}; paired ratios median"
            f" {statistics.median(paired):.3f}, quartiles {paired[len(paired) // 4]:.3f}"
            f" to {paired[(3 * len(paired)) // 4]:.3f}, range {paired[0]:.3f} to {paired[-1]:.3f}"
        )
    cpu_per_image = statistics.median(c for _, c in runs["jsonl"]) / len(images)
    print(
        f"  writing alone, CPU per record: JSON Lines {writing['jsonl'] * 1e6:.0f} µs, Parquet"
        f" {writing['parquet'] * 1e6:.0f} µs; the audit spends {cpu_per_image * 1e3:.0f} ms of CPU an image:"
        f" writing Parquet can add at most {1 + (writing['parquet'] - writing['jsonl']) / cpu_per_image:.4f}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--records", type=int, default=10_000_000)
    parser.add_argument("--compare", type=int, default=1_000_000)
    parser.add_argument("--images", type=int, default=120)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--skip", choices=("reading", "audit"), action="append", default=[])
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs; load before {os.getloadavg()[0]:.2f}")
    if "reading" not in args.skip:
        bench_reading(args.records, args.compare)
    if "audit" not in args.skip:
        bench_audit(args.images, args.rounds)
    print(f"load after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
