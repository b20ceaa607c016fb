"""What knowing each file once costs the audit's client: time and memory
per source for a listed collection, the digest runs against a plain set of
resolved paths (the straightforward version), in the same process.

    python benchmarks/bench_file_identity.py [SOURCES]

The sources are names in a few hundred directories (they need not exist:
resolving a missing name costs what resolving a file does, or more)."""

from __future__ import annotations

import os
import sys
import time
import tracemalloc
from collections.abc import Callable, Iterable, Iterator

from kestrix.audit.sources import once_each, resolved


def names(count: int) -> Iterator[str]:
    for i in range(count):
        yield f"photos/{i // 4000:04d}/img_{i:09d}.jpg"


def plain_set(sources: Iterable[str]) -> Iterator[str]:
    seen: set[str] = set()
    for source in sources:
        key = resolved(source)
        if key not in seen:
            seen.add(key)
            yield source


def measure(how: Callable[[Iterable[str]], Iterator[str]], count: int) -> tuple[float, int]:
    # Timed without tracing, which would slow every allocation.
    clock = time.process_time()
    kept = sum(1 for _ in how(names(count)))
    took = time.process_time() - clock
    assert kept == count
    tracemalloc.start()
    sum(1 for _ in how(names(count)))
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return took, peak


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    results = {}
    for name, how in (("digest runs", once_each), ("plain set", plain_set)):
        results[name] = measure(how, count)
        took, peak = results[name]
        print(
            f"{name:12} {count} sources: {took / count * 1e6:5.1f} µs CPU each, peak {peak / 2**20:7.1f} MB"
            f" ({peak / count:5.1f} bytes each)"
        )
    ratio_time = results["digest runs"][0] / results["plain set"][0]
    ratio_memory = results["digest runs"][1] / results["plain set"][1]
    print(f"digest runs / plain set: time {ratio_time:.2f}, memory {ratio_memory:.2f}")


if __name__ == "__main__":
    main()
