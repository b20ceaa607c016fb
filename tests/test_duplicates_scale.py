"""Grouping at scale: distance 8 whatever the size, the notice when crowded
hashes would take too long, the same groups on a Dask cluster as on this
machine, and a new audit grouped against an old one."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from commands import kestrix
from kestrix.audit import DEFAULT_DISTANCE, duplicates
from kestrix.audit.checks.duplicates.grouping import find_groups, group_table, table_of


def record(source: str, content: int, pixels: int, perceptual: int, size: int = 1000) -> dict[str, Any]:
    return {
        "source": source,
        "size": size,
        "results": {
            "duplicates": {
                "content": f"{content:032x}" + "0" * 32,
                "pixels": f"{pixels:032x}",
                "perceptual": f"{perceptual:016x}",
            }
        },
    }


def flipped(value: int, bits: int, rng: np.random.Generator) -> int:
    for bit in rng.choice(64, size=bits, replace=False):
        value ^= 1 << int(bit)
    return value


def synthetic(n: int, seed: int = 1, prefix: str = "") -> list[dict[str, Any]]:
    """Random pictures, every tenth with a near copy 1 to 10 bits away and
    every fiftieth with an exact copy."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n):
        hashed = int(rng.integers(1, 2**63))
        out.append(record(f"{prefix}{i:06d}.jpg", 2 * i + seed * 10**7, 2 * i + 1 + seed * 10**7, hashed))
        if i % 10 == 0:
            near = flipped(hashed, 1 + i // 10 % 10, rng)
            out.append(record(f"{prefix}{i:06d}-near.jpg", 3 * 10**6 + i, 4 * 10**6 + i, near))
        if i % 50 == 0:
            out.append(dict(out[-1], source=f"{prefix}{i:06d}-copy.jpg"))
    return out


def as_audit(path: Path, records: list[dict[str, Any]]) -> Path:
    settings = {"kestrix": {"schema": 2, "checks": ["duplicates"]}}
    path.write_text("".join(json.dumps(r) + "\n" for r in [settings, *records]), encoding="utf-8")
    return path


def test_the_default_distance_is_8_at_any_size() -> None:
    records = synthetic(20_000)
    table = table_of(records)
    groups = group_table(table)
    assert groups == group_table(table, DEFAULT_DISTANCE) and DEFAULT_DISTANCE == 8
    near = [g for g in groups if g["kind"] == "near"]
    # Copies up to 8 bits away are found, 9 and 10 bits are not (unless by chance).
    assert {g["distance"] for g in near} >= set(range(1, 9))
    assert sum(g["distance"] <= 8 for g in near) >= 0.95 * len(near)


def test_exact_and_pixel_groups_need_every_word_of_the_hash() -> None:
    """Rows sharing a hash's first word but not the rest, or the bytes' hash
    but not the size, stay apart; a missing pixel hash joins nothing."""
    hi = 0xAB << 56
    rows = [  # source, content, pixels, size
        ("a.jpg", hi << 64 | 1, hi << 64 | 1, 1000),
        ("b.jpg", hi << 64 | 1, hi << 64 | 1, 1000),  # a's bytes
        ("c.jpg", hi << 64 | 2, hi << 64 | 2, 1000),  # a's first words only
        ("d.jpg", hi << 64 | 1, hi << 64 | 1, 999),  # a's hash, another size: a's pixels only
        ("e.jpg", hi << 64 | 2, hi << 64 | 3, 1000),  # c's bytes (pixels told apart by their second word)
        ("f.jpg", 5, 0, 10),
        ("g.jpg", 6, 0, 10),  # no pixel hash, as f
    ]
    rng = np.random.default_rng(2)
    records = [record(s, c, p, int(rng.integers(1, 2**63)), size) for s, c, p, size in rows]
    groups = [(g["kind"], g["sources"]) for g in duplicates(records, distance=0)]
    assert groups == [
        ("exact", ["a.jpg", "b.jpg"]),
        ("pixels", ["a.jpg", "b.jpg", "d.jpg"]),
        ("exact", ["c.jpg", "e.jpg"]),
    ]


def test_crowded_hashes_past_the_budget_stop_with_a_notice(tmp_path: Path) -> None:
    rng = np.random.default_rng(3)
    centre = int(rng.integers(1, 2**63))
    records = [record(f"{i:05d}.jpg", i, i, flipped(centre, 4, rng)) for i in range(3000)]
    with pytest.raises(ValueError, match="smaller distance"):
        group_table(table_of(records), 8, budget=1000)
    # Within the default budget the same crowd is searched.
    assert len(group_table(table_of(records), 8)) == 1


@pytest.fixture(scope="module")
def cluster() -> Any:
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            client.wait_for_workers(2, timeout=120)
        yield cluster


def test_groups_on_a_dask_cluster_equal_the_local_ones(cluster: Any, tmp_path: Path) -> None:
    records = synthetic(3000)
    local = duplicates(records)
    assert duplicates(records, engine="dask", scheduler=cluster.scheduler_address) == local
    audit_file = as_audit(tmp_path / "audit.jsonl", records)
    run = kestrix("duplicates", audit_file, "--engine", "dask", "--scheduler", cluster.scheduler_address)
    assert run.returncode == 0, run.stderr
    assert [json.loads(line) for line in run.stdout.splitlines()] == local


def test_a_new_audit_against_an_old_one(tmp_path: Path) -> None:
    rng = np.random.default_rng(9)
    a, c, f = (int(h) for h in rng.integers(1, 2**63, size=3))
    old = [
        record("old/a.jpg", 1, 1, a, 5000),
        record("old/b.jpg", 2, 2, flipped(a, 3, rng)),  # near a
        record("old/c.jpg", 3, 3, c),
        record("old/d.jpg", 4, 4, flipped(c, 2, rng)),  # near c, and nothing new near them
        record("shared.jpg", 5, 5, f),  # audited again in the new batch
    ]
    new = [
        record("new/a-copy.jpg", 1, 1, a, 5000),  # exact copy of old/a
        record("new/alone.jpg", 7, 7, int(rng.integers(1, 2**63))),
        record("shared.jpg", 5, 5, f),
    ]
    groups = duplicates(new, against=old)
    assert [(g["kind"], g["sources"]) for g in groups] == [
        ("exact", ["new/a-copy.jpg", "old/a.jpg"]),
        ("near", ["new/a-copy.jpg", "old/a.jpg", "old/b.jpg"]),
    ]
    # The same from the command, on the two audits' output files.
    old_file, new_file = as_audit(tmp_path / "old.jsonl", old), as_audit(tmp_path / "new.jsonl", new)
    run = kestrix("duplicates", new_file, "--against", old_file)
    assert run.returncode == 0, run.stderr
    assert [json.loads(line) for line in run.stdout.splitlines()] == groups
    assert "3 new images against 4" in run.stderr
    # A batch with nothing in common gives no group.
    assert duplicates(new[1:2], against=old) == []


def test_against_an_old_audit_kept_as_parquet(tmp_path: Path) -> None:
    pytest.importorskip("pyarrow")
    from PIL import Image

    from kestrix.audit import audit

    old, new = tmp_path / "old", tmp_path / "new"
    old.mkdir()
    new.mkdir()
    Image.radial_gradient("L").convert("RGB").save(old / "a.png")
    Image.linear_gradient("L").convert("RGB").save(old / "b.png")
    (new / "a-copy.png").write_bytes((old / "a.png").read_bytes())
    list(audit(old, checks=["duplicates"], workers=1, output=tmp_path / "old-audit", format="parquet"))
    list(audit(new, checks=["duplicates"], workers=1, output=tmp_path / "new.jsonl"))
    run = kestrix("duplicates", tmp_path / "new.jsonl", "--against", tmp_path / "old-audit")
    assert run.returncode == 0, run.stderr
    groups = [json.loads(line) for line in run.stdout.splitlines()]
    assert [(g["kind"], [Path(s).name for s in g["sources"]]) for g in groups] == [
        ("exact", ["a-copy.png", "a.png"])
    ]


def test_a_parquet_output_reads_as_its_json_lines(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Read column by column from many shards, the table holds what JSON
    Lines gives: rows without hashes left out, an answer kept whole, turned
    hashes, names that are not UTF-8, unknown facts."""
    pytest.importorskip("pyarrow")
    from kestrix.audit.checks.duplicates.grouping import COLUMNS, read_table
    from kestrix.audit.checks.duplicates.keepers import TURNS
    from kestrix.audit.output import Settings, _parquet, open_output

    monkeypatch.setattr(_parquet, "SHARD_RECORDS", 7)
    rng = np.random.default_rng(4)
    records = synthetic(50)
    for i, r in enumerate(records):
        answer = r["results"]["duplicates"]
        answer["colour"] = bytes(rng.integers(0, 256, 12, dtype=np.uint8)).hex()
        answer["turned"] = {name: f"{int(rng.integers(1, 2**63)):016x}" for name in TURNS}
        if i % 3:
            r.update(width=100 + i, height=80, format="PNG" if i % 2 else "JPEG")
    records[5]["results"]["duplicates"] = None
    records[9]["source"] = "caf\udce9.jpg"
    del records[13]["results"]["duplicates"]["colour"]  # not of the usual shape: kept whole
    records[17]["results"]["duplicates"]["pixels"] = None
    settings = Settings.now(("duplicates",), {"duplicates": {}}, "threads")
    stream, writer, _ = open_output(tmp_path / "a", "parquet", settings, False)
    with stream:
        for r in records:
            writer.write({**r, "errors": {}})  # type: ignore[arg-type]
    assert len(list((tmp_path / "a").glob("part-*.parquet"))) > 5
    want, got = read_table(as_audit(tmp_path / "a.jsonl", records)), read_table(tmp_path / "a")
    assert len(got) == len(want) == len(records) - 1
    assert sorted(got.names(range(len(got)))) == sorted(want.names(range(len(want))))
    by_name = [np.argsort(np.array(t.names(range(len(t))), dtype=object)) for t in (want, got)]
    for name in COLUMNS:
        values = [t.column(name)[order] for t, order in zip((want, got), by_name, strict=True)]  # type: ignore[index]
        if name == "format":
            values = [t.format_names(v) for t, v in zip((want, got), values, strict=True)]
        assert np.array_equal(values[0], values[1]), name
    groups = find_groups(got, transforms="rotate,mirror")
    assert list(groups) == group_table(want, transforms="rotate,mirror")
    assert list(groups.lines()) == [json.dumps(g, ensure_ascii=False) for g in groups]
