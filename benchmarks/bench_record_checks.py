"""How fast `kestrix report` checks the records it reads against the record
schema, on a large synthetic audit (every check answered, 3 % with errors).

Run: python benchmarks/bench_record_checks.py [--records N]

Times, in this process, over the same JSON Lines file:
  - parsing alone (json.loads of every line): the floor;
  - the report's reading (iter_checked_records: the schema's rules compiled
    once, texts clipped, every known check's verdict tried);
  - the straightforward way: a jsonschema Draft 2020-12 validator run on
    every parsed record (needs the `test` extra).
"""

from __future__ import annotations

import argparse
import json
import random
import tempfile
import time
from pathlib import Path
from typing import Any

import jsonschema

from kestrix.audit.schema import schema
from kestrix.report.records import iter_checked_records


def record(i: int, rng: random.Random) -> dict[str, Any]:
    failed = rng.random() < 0.03
    quality = {
        "dark": False, "bright": False, "brightness": round(rng.random(), 4),
        "highlights": round(rng.random(), 4), "shadows": round(rng.random(), 4),
        "blurry": False, "sharpness": round(rng.random(), 4), "greyscale": False,
        "colour_ratio": round(rng.random(), 4), "odd_size": False, "short_side": rng.randrange(1, 4000),
        "odd_aspect": False, "aspect": round(1 + rng.random(), 4),
    }  # fmt: skip
    return {
        "source": f"/collection/{i // 1000:04d}/image-{i:08d}.jpg", "size": rng.randrange(10**6),
        "format": "JPEG", "width": 1920, "height": 1080, "mode": "RGB", "frames": 1,
        "started": 1765550000.0 + i, "elapsed": rng.random() / 10,
        "results": {
            "valid": not failed,
            "plain": {
                "is_plain": False,
                "metrics": {k: rng.random() * 100 for k in ("std", "edge_ratio", "saturation", "contrast")},
                "reason": "饱和度=170.0，有明显色彩",
            },
            "transparency": False,
            "lines": {
                "has_lines": False, "has_green": False, "has_red": False,
                "green_ratio": 0.0, "red_ratio": 0.0, "total_non_bg_ratio": rng.random(),
            },
            "duplicates": {"content": f"{i:064x}", "pixels": f"{i:032x}", "perceptual": f"{i:016x}"},
            "quality": None if failed else quality,
        },
        "errors": {"quality": {"type": "OSError", "message": "image file is truncated"}} if failed else {},
    }  # fmt: skip


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--records", type=int, default=200_000)
    args = parser.parse_args()
    rng = random.Random(1)
    validator = jsonschema.Draft202012Validator(schema())
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "audit.jsonl"
        with path.open("w", encoding="utf-8") as out:
            for i in range(args.records):
                out.write(json.dumps(record(i, rng), ensure_ascii=False) + "\n")
        print(f"{args.records:,} records, {path.stat().st_size / 1e6:.0f} MB")

        def parsed() -> None:
            with path.open(encoding="utf-8") as lines:
                for line in lines:
                    json.loads(line)

        def report() -> None:
            for _ in iter_checked_records(path):
                pass

        def straightforward() -> None:
            with path.open(encoding="utf-8") as lines:
                for line in lines:
                    validator.validate(json.loads(line))

        seconds: dict[str, float] = {}
        for name, action in (("parse only", parsed), ("report", report), ("jsonschema", straightforward)):
            started = time.perf_counter()
            action()
            seconds[name] = time.perf_counter() - started
            rate = args.records / seconds[name]
            print(f"  {name:<12} {seconds[name]:7.2f} s  {rate:>10,.0f} records/s")
        checking = seconds["report"] - seconds["parse only"]
        print(f"  the report's checks: {checking / args.records * 1e6:.1f} µs a record")
        print(f"  jsonschema / report: {seconds['jsonschema'] / seconds['report']:.1f}x")


if __name__ == "__main__":
    main()
