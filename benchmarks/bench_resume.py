"""Resuming a large output: the time to read back 10^6 records (what
``--resume`` does before any new work), against the straightforward reading
of the same file in the same process (a buffered file, a JSON parse per
line and a set of sources).

    python benchmarks/bench_resume.py [--records N]
"""

from __future__ import annotations

import argparse
import json
import tempfile
import time
from pathlib import Path

from PIL import Image

from kestrix.audit import audit


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--records", type=int, default=1_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        Image.new("RGB", (8, 8), (200, 10, 10)).save(folder / "a.png")
        out = folder / "audit.jsonl"
        for _ in audit([folder / "a.png"], checks=["valid"], output=out):
            pass
        settings, record = out.read_text(encoding="utf-8").splitlines()
        name = str(folder / "a.png")
        with out.open("w", encoding="utf-8") as f:
            f.write(settings + "\n")
            for i in range(args.records):
                f.write(record.replace(name, f"/data/photos/{i // 1000:04d}/image-{i:07d}.jpg") + "\n")
        print(f"{args.records:,} records, {out.stat().st_size / 1e6:.0f} MB")

        def resumed() -> None:
            run = audit([], checks=["valid"], output=out, resume=True)
            run.close()

        def straightforward() -> None:
            with out.open("rb") as f:
                f.readline()
                {json.loads(line)["source"] for line in f}

        resumed()  # imports and the file's pages in memory, for both
        for label, action in (("resume", resumed), ("straightforward", straightforward)):
            wall, cpu = time.perf_counter(), time.process_time()
            action()
            print(f"{label}: {time.perf_counter() - wall:.1f} s wall, {time.process_time() - cpu:.1f} s CPU")


if __name__ == "__main__":
    main()
