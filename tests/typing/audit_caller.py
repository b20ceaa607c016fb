"""A caller of kestrix.audit that the type checker must accept."""

from __future__ import annotations

import io
from collections.abc import Iterator
from pathlib import Path

from kestrix.audit import CHECKS, READ, CheckError, Engine, Job, Record, ThreadEngine, audit, walk


def failures(folder: Path) -> dict[str, CheckError]:
    found: dict[str, CheckError] = {}
    for record in audit(folder, ("valid", "transparency"), 2, params={"transparency": {"threshold": 3}}):
        if READ in record["errors"]:
            found[record["source"]] = record["errors"][READ]
        size: int | None = record["size"]
        elapsed: float = record["elapsed"]
        del size, elapsed
    return found


def on_engine(engine: Engine, paths: list[str]) -> Iterator[Record]:
    return engine.map(Job(CHECKS, {}), paths)


records = list(on_engine(ThreadEngine(1), list(walk("photos", [".png"]))))
resumed = audit([Path("a.png"), "https://example.com/b.jpg"], output="out.csv", format="csv", resume=True)
streamed = audit("list.txt", engine="processes", output=io.StringIO())
