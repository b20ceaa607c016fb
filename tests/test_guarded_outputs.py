"""Every command that writes refuses an output it would destroy (its own
input, an audited image, a running audit's output, a special file) before
any work, writes through the null device and standard output, and ends a
full disk or a closed pipe with one line and the documented status."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from test_hardening import PNG_BYTES, gate, records_of  # noqa: F401  (gate is a fixture)

from commands import kestrix, start

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="making device nodes needs root")


@pytest.fixture
def audited(tmp_path) -> Path:
    """tree/a.png and a copy audited into audit.jsonl, hashes too: one group."""
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.png").write_bytes(PNG_BYTES)
    (tmp_path / "tree" / "copy.png").write_bytes(PNG_BYTES)
    done = kestrix("audit", tmp_path / "tree", "-o", tmp_path / "audit.jsonl", "--checks", "valid,duplicates")
    assert done.returncode == 0, done.stderr
    return tmp_path


def _contents(folder: Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize(
    "args, words",
    [
        (["duplicates", "{a}", "-o", "{a}"], "is the audit"),
        (["duplicates", "{a}", "--against", "{t}/old.jsonl", "-o", "{t}/old.jsonl"], "is the earlier audit"),
        (["duplicates", "{a}", "-o", "{t}/tree/a.png"], "a source in"),
        (["report", "{a}", "-o", "{t}/tree/a.png"], "a source in"),
        (["audit", "{t}/tree", "--report", "{t}/tree/a.png"], "which this audit reads"),
        (["audit", "{t}/tree", "-o", "{t}/tree/a.png", "--overwrite"], "which this audit reads"),
        (["audit", "{t}/tree", "-o", "{t}/tree/new.png"], "which this audit reads"),
        (["audit", "--from", "{t}/list.txt", "-o", "{t}/tree/a.png", "--overwrite"], "a source in"),
    ],
    ids=["own-input", "against-input", "audited-image", "report-on-image", "walked-report",
         "walked-output", "walked-new-output", "listed-output"],
)  # fmt: skip
def test_an_output_that_would_destroy_an_input_is_refused_before_any_work(audited, args, words):
    (audited / "old.jsonl").write_bytes((audited / "audit.jsonl").read_bytes())
    (audited / "list.txt").write_text(f"{audited / 'tree' / 'a.png'}\n", encoding="utf-8")
    before = _contents(audited)
    done = kestrix(*(a.format(a=audited / "audit.jsonl", t=audited) for a in args))
    assert done.returncode == 2, done.stderr
    assert words in done.stderr and len(done.stderr.splitlines()) == 1, done.stderr
    assert _contents(audited) == before  # nothing written, not even a temporary file


def test_a_running_audits_output_is_refused_and_keeps_every_record(gate, audited):  # noqa: F811
    release, url = gate
    listing = audited / "list.txt"
    listing.write_text(f"{audited / 'tree' / 'a.png'}\n{url}/gate.png\n", encoding="utf-8")
    running = audited / "running.jsonl"
    first = start("audit", "--from", listing, "-o", running, "--checks", "valid")
    try:
        assert release.asked.wait(60), "the audit never asked for its source"
        for args in [
            ("duplicates", audited / "audit.jsonl", "-o", running),
            ("report", audited / "audit.jsonl", "-o", running),
            ("audit", audited / "tree", "-o", audited / "x.jsonl", "--report", running),
        ]:
            done = kestrix(*args, timeout=120)
            assert done.returncode == 3, (args, done.stderr)
            assert "running audit" in done.stderr and len(done.stderr.splitlines()) == 1, done.stderr
    finally:
        release.released.set()
        first.communicate(timeout=120)
    assert first.returncode == 0
    assert sorted(os.path.basename(r["source"]) for r in records_of(running)) == ["a.png", "gate.png"]


@needs_root
@pytest.mark.parametrize("command", ["audit", "duplicates", "report", "trim"])
def test_special_files_as_outputs_are_written_through_or_refused(audited, command):
    null, zero, fifo = audited / "null", audited / "zero", audited / "fifo"
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(zero, 0o666 | stat.S_IFCHR, os.makedev(1, 5))
    os.mkfifo(fifo)
    read = {"audit": [audited / "tree"], "trim": [audited / "tree" / "a.png"]}.get(
        command, [audited / "audit.jsonl"]
    )
    for target, code in [(null, 0), (zero, 2), (fifo, 2)]:
        output = [target] if command == "trim" else ["-o", target]
        done = kestrix(command, *read, *output, "-q", timeout=120)
        assert done.returncode == code, (target, done.stderr)
        assert code == 0 or ("not a regular file" in done.stderr and len(done.stderr.splitlines()) == 1)
    assert stat.S_ISCHR(null.lstat().st_mode) and stat.S_ISCHR(zero.lstat().st_mode)
    assert stat.S_ISFIFO(fifo.lstat().st_mode)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize(
    "command, where",
    [("audit", "-o"), ("audit", "stdout"), ("duplicates", "-o"), ("duplicates", "stdout"), ("report", "-o")],
)
def test_a_full_output_ends_with_3_and_one_line(audited, command, where):
    read = [audited / "tree"] if command == "audit" else [audited / "audit.jsonl"]
    if where == "-o":
        done = kestrix(command, *read, "-o", "/dev/full", "-q")
    else:
        with open("/dev/full", "w") as full:
            argv = [sys.executable, "-m", "kestrix", command, *map(str, read), "-q"]
            done = subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, text=True, timeout=300)
    assert done.returncode == 3, done.stderr
    assert "No space left" in done.stderr and len(done.stderr.splitlines()) == 1, done.stderr


def test_a_reader_that_closes_the_pipe_ends_the_audit_quietly_with_141(gate, tmp_path):  # noqa: F811
    release, url = gate
    (tmp_path / "a.png").write_bytes(PNG_BYTES)
    listing = tmp_path / "list.txt"
    listing.write_text(f"{url}/gate.png\n{tmp_path / 'a.png'}\n", encoding="utf-8")
    proc = subprocess.Popen(
        [sys.executable, "-m", "kestrix", "audit", "--from", listing, "--workers", "1", "--checks", "valid"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert proc.stdout is not None and proc.stderr is not None
    assert proc.stdout.readline().startswith(b'{"kestrix"')
    assert release.asked.wait(60)
    proc.stdout.close()  # like head -1: the records after the settings have nobody to read them
    release.released.set()
    assert proc.wait(timeout=120) == 141
    with proc.stderr:
        assert proc.stderr.read() == b""
