"""Audit output as a Parquet dataset: the same records as JSON Lines, shards
that a killed run loses at most one of, resume, the guards and the lock, and
the readers (duplicates, report) of it."""

from __future__ import annotations

import os
import sys
import textwrap
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import pytest

from audit_tree import GOOD, make_tree
from commands import kestrix

pytest.importorskip("pyarrow")

from kestrix.audit import audit  # noqa: E402
from kestrix.audit.checks import REGISTRY  # noqa: E402
from kestrix.audit.output import (  # noqa: E402
    OutputLocked,
    Settings,
    SettingsMismatch,
    _parquet,  # noqa: E402, I001
    iter_records,
    json_text,
    open_output,
)
from kestrix.audit.record import TIMING  # noqa: E402

ALL = tuple(REGISTRY)


def same(record: Any) -> str:
    """A record as text that tells ints from floats and booleans."""
    return json_text(record, sort_keys=True)


def without_timing(record: Any) -> dict[str, Any]:
    return {key: value for key, value in record.items() if key not in TIMING}


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    root = make_tree(tmp_path / "tree")
    # A name that is not UTF-8, as old file servers have them.
    (root / os.fsdecode(b"caf\xe9.png")).write_bytes(GOOD["gray.png"])
    return root


@pytest.fixture
def small_shards(monkeypatch):
    monkeypatch.setattr(_parquet, "SHARD_RECORDS", 3)
    monkeypatch.setattr(_parquet, "BATCH_RECORDS", 2)


def test_records_read_back_are_those_of_json_lines(tree, tmp_path, small_shards):
    jsonl = list(audit(tree, ALL, workers=1, output=tmp_path / "a.jsonl"))
    written = list(audit(tree, ALL, workers=1, output=tmp_path / "a", format="parquet"))
    shards = sorted(p.name for p in (tmp_path / "a").iterdir())
    assert shards == ["_settings.json", "part-000000.parquet", "part-000001.parquet", "part-000002.parquet"]
    back = list(iter_records(tmp_path / "a"))
    # Exactly what the run yielded, timings included; and JSON Lines' records but for timings.
    assert sorted(map(same, back)) == sorted(map(same, written))
    assert sorted(same(without_timing(r)) for r in back) == sorted(same(without_timing(r)) for r in jsonl)
    assert list(iter_records(tmp_path / "a.jsonl")) == jsonl


def _odd(record: dict[str, Any], **answers: Any) -> dict[str, Any]:
    return {
        **record,
        "source": f"{record['source']}-{len(answers)}",
        "results": {**record["results"], **answers},
    }


def test_answers_the_columns_cannot_hold_are_kept_exactly(tree, tmp_path):
    (good,) = [r for r in audit([tree / "gray.png"], ALL, workers=1)]
    plain, quality = good["results"]["plain"], good["results"]["quality"]
    odd = [
        good,
        _odd(good, valid="yes"),  # not of the column's type
        _odd(good, plain=None, quality=[1, 2]),  # no answer; not an object
        _odd(good, quality={**quality, "sharpness": 3, "new": {"deep": [1, None]}}),  # an int; a new field
        _odd(good, plain={k: v for k, v in plain.items() if k != "reason"}),  # a declared field missing
        _odd(good, plain={**plain, "metrics": {**plain["metrics"], "std": "n/a", "extra": 1.5}}),
        _odd(good, duplicates={"content": "XYZ", "pixels": None, "perceptual": "ab" * 8}),
        {
            **_odd(good),
            "source": "\udcff\u2028=x",
            "errors": {"read": {"type": "E", "message": "\udc80\x1b"}},
        },
    ]
    settings = Settings.now(ALL, {c: {} for c in ALL}, "threads")
    stream, writer, _ = open_output(tmp_path / "odd", "parquet", settings, False)
    with stream:
        for record in odd:
            writer.write(record)  # type: ignore[arg-type]
    assert [same(r) for r in iter_records(tmp_path / "odd")] == [same(r) for r in odd]


def test_a_shard_is_closed_on_time_while_no_record_comes(tree, tmp_path, monkeypatch):
    monkeypatch.setattr(_parquet, "SHARD_SECONDS", 0.05)
    (record,) = audit([tree / "gray.png"], ("valid",), workers=1)
    settings = Settings.now(("valid",), {"valid": {}}, "threads")
    stream, writer, _ = open_output(tmp_path / "a", "parquet", settings, False)
    with stream:
        writer.write(record)
        # Readable while the run goes on, waiting for its next source.
        wait_until(lambda: (tmp_path / "a" / "part-000000.parquet").exists(), "the shard closed")
        assert list(iter_records(tmp_path / "a")) == [record]


def test_duplicates_and_report_read_parquet_as_json_lines(tree, tmp_path):
    for name, fmt in (("a.jsonl", "jsonl"), ("a", "parquet")):
        done = kestrix("audit", tree, "-o", tmp_path / name, "--format", fmt, "-q")
        assert done.returncode == 1, done.stderr  # the broken files
    groups = [kestrix("duplicates", tmp_path / name, "-q") for name in ("a.jsonl", "a")]
    assert groups[0].returncode == groups[1].returncode == 0, groups[1].stderr
    assert groups[0].stdout == groups[1].stdout and '"exact"' in groups[1].stdout
    pytest.importorskip("matplotlib")
    for name in ("a.jsonl", "a"):
        done = kestrix("report", tmp_path / name, "-o", tmp_path / f"{name}.html", "-q")
        assert done.returncode == 0, done.stderr
    pages = [(tmp_path / f"{name}.html").read_text(encoding="utf-8") for name in ("a.jsonl", "a")]
    assert _verdicts(pages[0]) == _verdicts(pages[1])


def _verdicts(page: str) -> str:
    start = page.index('<table id="verdicts">')
    return page[start : page.index("</table>", start)]


def test_resume_refuses_other_settings_and_a_second_writer(tree, tmp_path):
    out = tmp_path / "a"
    list(audit(tree, ("valid",), workers=1, output=out, format="parquet"))
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    with pytest.raises(SettingsMismatch, match="--checks valid, not valid,plain"):
        audit(tree, ("valid", "plain"), output=out, format="parquet", resume=True)
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    first = audit(tree, ("valid",), workers=1, output=out, format="parquet", resume=True)
    with pytest.raises(OutputLocked):
        audit(tree, ("valid",), output=out, format="parquet", resume=True)
    assert list(first) == []  # every source already recorded
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before


@pytest.mark.parametrize(
    ("setup", "args", "message"),
    [
        ("dataset", [], "--resume to complete it or --overwrite to replace it"),
        ("foreign", ["--overwrite"], "not an audit's"),
        ("file", ["--overwrite"], "not a directory"),
        ("input", [], "is the input"),
    ],
)
def test_the_guards_hold_for_a_dataset(tree, tmp_path, setup, args, message):
    out = tree if setup == "input" else tmp_path / "out"
    if setup == "dataset":
        assert kestrix("audit", tree / "gray.png", "-o", out, "--format", "parquet", "-q").returncode == 0
    elif setup == "foreign":
        out.mkdir()
        (out / "holiday.jpg").write_bytes(b"keep me")
    elif setup == "file":
        out.write_bytes(b"keep me")
    before = sorted((p.name, p.read_bytes()) for p in out.rglob("*") if p.is_file())
    source = tree if setup == "input" else tree / "photo.JPG"
    done = kestrix("audit", source, "-o", out, "--format", "parquet", "-q", *args)
    assert done.returncode == 2 and message in done.stderr and "Traceback" not in done.stderr
    assert sorted((p.name, p.read_bytes()) for p in out.rglob("*") if p.is_file()) == before


def test_without_pyarrow_the_error_names_the_install_command(tree, tmp_path):
    script = textwrap.dedent(
        f"""
        import sys
        sys.modules["pyarrow"] = None  # as if not installed
        from kestrix.cli import main
        out = {str(tmp_path / "a")!r}
        sys.exit(main(["audit", {str(tree / "gray.png")!r}, "-o", out, "--format", "parquet"]))
        """
    )
    done = kestrix_python(script)
    assert done.returncode == 2 and 'pip install ".[parquet]"' in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def wait_until(condition: Any, what: str) -> None:
    deadline = time.monotonic() + 120
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"never: {what}")
        time.sleep(0.02)


def kestrix_python(script: str) -> Any:
    import subprocess

    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)


# -- a killed run ---------------------------------------------------------------------------------------


class HeldImage:
    """An HTTP server whose image is not sent until the test releases it."""

    def __init__(self) -> None:
        self.arrived = threading.Event()
        self.release = threading.Event()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, format: str, *args: Any) -> None:
                pass

            def do_GET(self) -> None:
                owner.arrived.set()
                owner.release.wait()
                self.send_response(200)
                self.send_header("Content-Length", str(len(GOOD["gray.png"])))
                self.end_headers()
                try:
                    self.wfile.write(GOOD["gray.png"])
                except OSError:  # the client was killed meanwhile
                    pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/held.png"
        threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True).start()

    def close(self) -> None:
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def held_image():
    server = HeldImage()
    yield server
    server.close()


def test_a_killed_parquet_audit_resumes_to_one_record_per_source(tree, tmp_path, held_image):
    files = sorted([*(str(tree / name) for name in GOOD), os.fsdecode(bytes(tree / "caf") + b"\xe9.png")])
    # Three shards of two closed, one record waiting in the shard in progress,
    # then the held image, then the rest.
    listing = tmp_path / "sources.txt"
    sources = [*files[:5], held_image.url, *files[5:]]
    listing.write_text("\n".join(sources) + "\n", encoding="utf-8", errors="surrogateescape")
    out = tmp_path / "a"
    script = textwrap.dedent(
        f"""
        import sys
        from kestrix.audit.output import _parquet
        _parquet.SHARD_RECORDS = 2
        from kestrix.cli import main
        sys.exit(main(["audit", "--from", {str(listing)!r}, "-o", {str(out)!r}, "--format", "parquet",
                       "--workers", "1", "-q"]))
        """
    )
    import subprocess

    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert held_image.arrived.wait(120), "the audit never asked for the held image"
    except BaseException:
        proc.kill()
        proc.communicate(timeout=60)
        raise
    # One worker takes the sources in order: the five before the held image
    # are done, and the fourth record closes the second shard.
    wait_until(lambda: (out / "part-000001.parquet").exists(), "the second shard closed")
    proc.kill()
    proc.communicate(timeout=60)
    closed = sorted(p.name for p in out.glob("part-*.parquet"))
    assert closed == ["part-000000.parquet", "part-000001.parquet"]
    # What a kill in the middle of writing a shard leaves.
    (out / ".part-000002.parquet.tmp").write_bytes((out / closed[0]).read_bytes()[:100])
    held_image.release.set()
    done = kestrix("audit", "--from", listing, "-o", out, "--format", "parquet", "--resume")
    assert done.returncode == 0, done.stderr
    assert "4 already recorded" in done.stderr
    assert not list(out.glob(".part-*"))
    records = list(iter_records(out))
    assert sorted(r["source"] for r in records) == sorted(sources)  # each exactly once
    assert all(not r["errors"] for r in records)
