"""The report of an audit run by one worker, whose records' times never
overlap: the time spent per record must not grow with the number of records.

For each size, the summary's pass over synthetic records (its busy time
included); in the same process, the summary of 10^5 records against the
straightforward way of handling their times (every interval kept, one union
at the end); and the whole report of 10^5 such records without thumbnails
(--max-tiles 0).

    python benchmarks/bench_report_sequential.py [--records N ...]
"""

from __future__ import annotations

import argparse
import json
import random
import sys
import tempfile
import time
from pathlib import Path

from bench_report import synthetic_record

from kestrix.report import iter_records, write_report
from kestrix.report.summary import Summary

CHECKS = ("valid", "plain", "transparency", "lines")


def sequential_records(count: int) -> list[dict]:
    rng = random.Random(1)
    records = []
    for i in range(count):
        record = synthetic_record(i, rng, f"/data/tiles/tile{i}.jpg")
        record["started"] = 1.7e9 + i * 0.03  # elapsed is at most 0.02 s: no two overlap
        records.append(record)
    return records


def seconds(action) -> float:
    start = time.process_time()
    action()
    return time.process_time() - start


def summarised(records: list[dict], merge_at: int = 65536) -> float:
    summary = Summary(0, CHECKS, {}, _compact_at=merge_at)
    for record in records:
        summary.add(record)
    return summary.busy


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--records", type=int, nargs="+", default=[50_000, 100_000, 200_000, 400_000])
    args = parser.parse_args()
    print("records   summary CPU s   µs per record")
    for count in args.records:
        records = sequential_records(count)
        took = seconds(lambda records=records: summarised(records))
        print(f"{count:>7,}   {took:13.2f}   {took / count * 1e6:13.1f}")

    records = sequential_records(100_000)
    # The straightforward summary: every interval kept, their union taken once at the end.
    kept = seconds(lambda: summarised(records))
    once = seconds(lambda: summarised(records, sys.maxsize))
    print(f"summary of 10^5 records, times merged as they come / once at the end: {kept / once:.2f}x CPU")

    with tempfile.TemporaryDirectory() as tmp:
        audit_file = Path(tmp) / "audit.jsonl"
        with audit_file.open("w", encoding="utf-8") as f:
            for record in records:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
        wall = time.perf_counter()
        took = seconds(lambda: write_report(iter_records(audit_file), Path(tmp) / "r.html", max_tiles=0))
        wall = time.perf_counter() - wall
        print(f"report of 10^5 sequential records, no thumbnails: {wall:.1f} s wall, {took:.1f} s CPU")


if __name__ == "__main__":
    main()
