"""An audit trusted with hostile collections: names of any bytes, files that
are not files, outputs that must not destroy inputs, signals, bounded reads,
text that must not act on a terminal or a spreadsheet, and exit codes that
mean one thing. The command line runs as a subprocess, as a user runs it."""

from __future__ import annotations

import csv
import io
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import tracemalloc
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from PIL import Image

from commands import interruptible, kestrix, start
from kestrix.audit import READ, audit

PNG = io.BytesIO()
Image.new("RGB", (24, 16), (90, 140, 30)).save(PNG, "PNG")
PNG_BYTES = PNG.getvalue()


def records_of(path: Path) -> list[dict[str, Any]]:
    """The records of a JSON Lines output, after its settings line."""
    lines = path.read_text(encoding="utf-8").splitlines()
    assert "kestrix" in json.loads(lines[0])
    return [json.loads(line) for line in lines[1:]]


def printed(text: str | bytes) -> list[dict[str, Any]]:
    """The records an audit printed on standard output, after its settings line."""
    lines = text.splitlines()
    assert "kestrix" in json.loads(lines[0])
    return [json.loads(line) for line in lines[1:]]


def csv_rows(text: str) -> list[dict[str, str]]:
    """The rows of a CSV output, after its settings line."""
    assert text.startswith("# kestrix ")
    return list(csv.DictReader(io.StringIO(text.split("\n", 1)[1], newline="")))


# -- a local server whose answers the test controls -------------------------------


class Gate:
    """An HTTP source that holds its answer until the test releases it,
    telling the test when it has been asked: signals land while the audit is
    certainly inside its work, whatever the machine's speed."""

    def __init__(self) -> None:
        self.asked = threading.Event()
        self.released = threading.Event()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    gate: Gate

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def do_GET(self) -> None:
        try:
            self._answer()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the audit gave up on this source, as it should

    def _answer(self) -> None:
        if self.path.startswith("/gate"):
            self.gate.asked.set()
            self.gate.released.wait(120)
            self._send(PNG_BYTES)
        elif self.path == "/declared-huge":
            self.send_response(200)
            self.send_header("Content-Length", str(10 << 30))
            self.end_headers()
            self.wfile.write(b"\0" * 4096)
        elif self.path == "/undeclared-huge":
            # No length: the body ends when the connection closes, 64 MiB later.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"\0" * (1 << 20)
            for _ in range(64):
                self.wfile.write(block)
        elif self.path in _MISBEHAVING:
            _MISBEHAVING[self.path](self.wfile)
        else:
            self._send(PNG_BYTES)

    def _send(self, body: bytes) -> None:
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def _slowly(wfile: Any, *parts: bytes, every: bytes = b"a") -> None:
    """Writes each part at once; an empty part is a trickle: ``every`` 900
    times, 0.1 s apart (a minute and a half at most)."""
    for part in parts:
        if part:
            wfile.write(part)
            continue
        for _ in range(900):
            wfile.write(every)
            time.sleep(0.1)


_OK = b"HTTP/1.1 200 OK\r\n"
_CHUNKED = _OK + b"Transfer-Encoding: chunked\r\n\r\n"
_PNG_CHUNK = b"%x\r\n%s\r\n0\r\n" % (len(PNG_BYTES), PNG_BYTES)
_FINE = b"Content-Length: %d\r\n\r\n%s" % (len(PNG_BYTES), PNG_BYTES)
_CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
# Path -> what the server writes: each empty part is a trickle; floods are
# far past any head a server sends, each ending in a good answer.
_MISBEHAVING = {
    "/trickle": lambda w: _slowly(w, _OK + b"Content-Length: 100000\r\n\r\n", b"", every=b"\0"),
    "/trickle-status": lambda w: _slowly(w, b"", every=b"H"),
    "/trickle-headers": lambda w: _slowly(w, _OK, b""),
    "/trickle-chunk-size": lambda w: _slowly(w, _CHUNKED, b"", every=b"0"),
    "/slow-continues": lambda w: _slowly(w, b"", every=_CONTINUE),
    "/slow-trailers": lambda w: _slowly(w, _CHUNKED + _PNG_CHUNK, b"", every=b"X-T: 1\r\n"),
    "/flood-continues": lambda w: _slowly(w, _CONTINUE * 20_000 + _OK + _FINE),
    "/flood-trailers": lambda w: _slowly(w, _CHUNKED + _PNG_CHUNK + b"X-T: 1\r\n" * 60_000 + b"\r\n"),
    "/chunked": lambda w: _slowly(w, _CHUNKED + _PNG_CHUNK + b"X-T: 1\r\n\r\n"),
}


@pytest.fixture
def gate() -> Iterator[tuple[Gate, str]]:
    gate = Gate()
    handler = type("Handler", (_Handler,), {"gate": gate})
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        yield gate, f"http://127.0.0.1:{httpd.server_address[1]}"
    finally:
        gate.released.set()
        httpd.shutdown()
        httpd.server_close()


# -- names and files ----------------------------------------------------------------


def test_a_name_of_any_bytes_is_audited_recorded_losslessly_and_resumed(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    raw = os.fsencode(tree) + b"/caf\xe9-\xff\xfe.png"  # Latin-1 from an old file server
    with open(raw, "wb") as f:
        f.write(PNG_BYTES)
    (tree / "plain.png").write_bytes(PNG_BYTES)
    listing = tmp_path / "list.txt"
    listing.write_bytes(raw + b"\n")
    for fmt in ("jsonl", "csv"):
        out = tmp_path / f"audit.{fmt}"
        done = kestrix("audit", tree, "--checks", "valid", "-o", out)
        assert done.returncode == 0, done.stderr
        if fmt == "jsonl":
            text = out.read_text(encoding="utf-8")  # valid UTF-8 whatever the names
            assert "\\udce9" in text  # the documented escape of byte 0xe9
            sources = [r["source"] for r in records_of(out)]
        else:
            # CSV has no escapes: the cell holds the name's own bytes.
            text = out.read_text(encoding="utf-8", errors="surrogateescape")
            sources = [row["source"] for row in csv_rows(text)]
        assert sorted(os.fsencode(s) for s in sources) == sorted([raw, os.fsencode(tree / "plain.png")])
        again = kestrix("audit", tree, "--checks", "valid", "-o", out, "--resume")
        assert again.returncode == 0, again.stderr
        assert out.read_text(encoding="utf-8", errors="surrogateescape") == text  # nothing audited twice
    listed = kestrix("audit", "--from", listing, "--checks", "valid")
    assert listed.returncode == 0, listed.stderr
    (record,) = printed(listed.stdout)
    assert os.fsencode(record["source"]) == raw and record["results"] == {"valid": True}
    from_stdin = subprocess.run(
        [sys.executable, "-m", "kestrix", "audit", "--from", "-", "--checks", "valid"],
        input=raw + b"\n",
        capture_output=True,
        timeout=120,
    )
    assert from_stdin.returncode == 0 and os.fsencode(printed(from_stdin.stdout)[0]["source"]) == raw


@pytest.fixture
def odd_files(tmp_path: Path) -> Path:
    """A FIFO, a symlink to another FIFO (outside the tree: one inside is
    audited once, under its own name), a symlink to a character device and
    a socket, each named like an image, beside one real image."""
    tree = tmp_path / "odd"
    tree.mkdir()
    (tree / "real.png").write_bytes(PNG_BYTES)
    os.mkfifo(tree / "fifo.png")
    os.mkfifo(tmp_path / "elsewhere.fifo")
    (tree / "to-fifo.png").symlink_to(tmp_path / "elsewhere.fifo")
    (tree / "zero.png").symlink_to("/dev/zero")
    import socket

    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tree / "socket.png"))
    sock.close()
    return tree


def test_what_is_not_a_regular_file_is_a_failure_record_and_never_opened(odd_files):
    done = kestrix("audit", odd_files, "--checks", "valid", timeout=60)
    assert done.returncode == 1, done.stderr
    records = {os.path.basename(r["source"]): r for r in printed(done.stdout)}
    assert records["real.png"]["results"] == {"valid": True}
    for name, kind in [
        ("fifo.png", "a FIFO"),
        ("to-fifo.png", "a FIFO"),
        ("zero.png", "a character device"),
        ("socket.png", "a socket"),
    ]:
        error = records[name]["errors"][READ]
        assert error["type"] == "NotRegularFileError" and kind in error["message"], name
    # The other commands refuse them too, rather than hang.
    for args in (["check", odd_files / "fifo.png"], ["trim", odd_files / "zero.png", odd_files / "t.png"]):
        single = kestrix(*args, timeout=60)
        assert single.returncode == 1 and "not read" in single.stdout + single.stderr, args
    fifo_report = kestrix("report", odd_files / "to-fifo.png", "-o", odd_files / "r.html", timeout=60)
    assert fifo_report.returncode == 2 and "Traceback" not in fifo_report.stderr


def test_an_unreadable_directory_and_a_vanished_file_are_failures_not_silence(tmp_path):
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("setpriv is needed to drop the privilege that lets root read anything")
    tree = tmp_path / "tree"
    (tree / "locked").mkdir(parents=True)
    (tree / "locked" / "hidden.png").write_bytes(PNG_BYTES)
    (tree / "ok.png").write_bytes(PNG_BYTES)
    listing = tmp_path / "list.txt"
    listing.write_text(f"{tree / 'ok.png'}\n{tree / 'vanished.png'}\n", encoding="utf-8")
    os.chmod(tree / "locked", 0)
    try:
        # Root without its capabilities is held to the permission bits.
        drop = [setpriv, "--bounding-set=-all", "--inh-caps=-all", "--"]
        probe = subprocess.run([*drop, "ls", tree / "locked"], capture_output=True)
        if probe.returncode == 0:
            pytest.skip("cannot drop the privilege to read any directory here")
        done = subprocess.run(
            [*drop, sys.executable, "-m", "kestrix", "audit", tree, "--from", listing, "--checks", "valid"],
            capture_output=True,
            text=True,
            timeout=120,
        )
    finally:
        os.chmod(tree / "locked", 0o755)
    assert done.returncode == 1, done.stderr
    records = {r["source"]: r for r in printed(done.stdout)}
    assert records[str(tree / "locked")]["errors"][READ]["type"] == "PermissionError"
    assert records[str(tree / "vanished.png")]["errors"][READ]["type"] == "FileNotFoundError"
    assert records[str(tree / "ok.png")]["results"] == {"valid": True}
    assert "none failed" not in done.stderr and "2 failed" in done.stderr


def test_extensions_with_or_without_the_dot_mean_the_same(tmp_path):
    (tmp_path / "a.png").write_bytes(PNG_BYTES)
    (tmp_path / "b.PNG").write_bytes(PNG_BYTES)
    (tmp_path / "c.gif").write_bytes(PNG_BYTES)
    found = [
        sorted(r["source"] for r in printed(kestrix("audit", tmp_path, "--extensions", ext).stdout))
        for ext in ("png", ".png", "PNG")
    ]
    assert found[0] == found[1] == found[2] == [str(tmp_path / "a.png"), str(tmp_path / "b.PNG")]


# -- outputs that never destroy anything --------------------------------------------


def test_an_output_that_is_an_input_the_list_the_report_or_the_audit_is_refused(tmp_path):
    image = tmp_path / "a.png"
    image.write_bytes(PNG_BYTES)
    listing = tmp_path / "list.txt"
    listing.write_text(f"{image}\n", encoding="utf-8")
    audit_file = tmp_path / "audit.jsonl"
    audit_file.write_text(json.dumps({"source": str(image), "size": 1, "started": 1.7e9, "elapsed": 0.1,
                                      "results": {}, "errors": {}}) + "\n", encoding="utf-8")  # fmt: skip
    (tmp_path / "link.png").symlink_to(image)
    before = {p: p.read_bytes() for p in (image, listing, audit_file)}
    for args, words in [
        (["audit", image, "-o", image], "the input"),
        (["audit", image, "-o", tmp_path / "link.png"], "the input"),
        (["audit", "--from", listing, "-o", listing], "the source list"),
        (["audit", image, "-o", tmp_path / "new.jsonl", "--report", tmp_path / "new.jsonl"], "same file"),
        (["audit", image, "-o", tmp_path / "x.jsonl", "--report", image], "the input"),
        (["report", audit_file, "-o", audit_file], "the audit"),
    ]:
        done = kestrix(*args)
        assert done.returncode == 2, (args, done.stderr)
        assert words in done.stderr and len(done.stderr.splitlines()) == 1, done.stderr
        assert {p: p.read_bytes() for p in before} == before, args
    assert not (tmp_path / "new.jsonl").exists() and not (tmp_path / "x.jsonl").exists()


def test_a_finished_audit_is_replaced_only_when_asked(tmp_path):
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.png").write_bytes(PNG_BYTES)
    out = tmp_path / "audit.jsonl"
    assert kestrix("audit", tmp_path / "tree", "-o", out).returncode == 0
    first = out.read_bytes()
    refused = kestrix("audit", tmp_path / "tree", "-o", out)
    assert refused.returncode == 2 and "--overwrite" in refused.stderr and out.read_bytes() == first
    replaced = kestrix("audit", tmp_path / "tree", "-o", out, "--overwrite")
    assert replaced.returncode == 0 and len(records_of(out)) == 1 and out.read_bytes() != first


GOOD_LINE = json.dumps(
    {"source": "x.png", "size": 3, "started": 1.7e9, "elapsed": 0.1, "results": {"valid": True}, "errors": {}}
)


FOREIGN = "not an output of this kestrix"


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("settings.jsonl", '{"workers": 4}\n', FOREIGN),
        ("notes.jsonl", "remember to back up\n", FOREIGN),
        ("one-line.jsonl", "just one line, not finished", FOREIGN),
        ("records.jsonl", f"{GOOD_LINE}\n{GOOD_LINE}\n", FOREIGN),
        ("other.csv", "name,price\nwidget,3\n", FOREIGN),
        # Real outputs damaged in the middle: settings, a record, damage, a record.
        ("middle.jsonl", ["not json\n"], "line 3"),
        ("stray-quote.csv", ['"broken,row\n'], "line 4"),
        ("short-row.csv", ['"a.png",1\n'], "line 4"),
    ],
)
def test_resume_refuses_what_is_not_this_tools_output(tmp_path, name, text, message):
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.png").write_bytes(PNG_BYTES)
    (tmp_path / "tree" / "b.png").write_bytes(PNG_BYTES)
    out = tmp_path / name
    if isinstance(text, list):
        assert kestrix("audit", tmp_path / "tree", "-o", out, "--checks", "valid").returncode == 0
        lines = out.read_text(encoding="utf-8").splitlines(keepends=True)
        lines[-1:-1] = text
        out.write_text("".join(lines), encoding="utf-8")
    else:
        out.write_text(text, encoding="utf-8")
    before = out.read_bytes()
    done = kestrix("audit", tmp_path / "tree", "-o", out, "--checks", "valid", "--resume")
    assert done.returncode == 2 and message in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert out.read_bytes() == before


@pytest.mark.parametrize("node", ["device", "fifo"])
@pytest.mark.parametrize(
    "command",
    [
        ("audit", "{tree}", "-o", "{node}", "--checks", "valid", "--resume"),
        ("duplicates", "{node}"),
        ("report", "{node}", "-o", "{tree}/report.html"),
        ("audit", "{tree}/a.png", "-o", "{dataset}", "--format", "parquet", "--checks", "valid", "--resume"),
    ],
)
def test_a_device_or_fifo_is_refused_as_an_audit_to_read(tmp_path, node, command):
    # /dev/zero never ends and a FIFO nobody writes never starts.
    path, kind = ("/dev/zero", "a character device") if node == "device" else (tmp_path / "fifo", "a FIFO")
    if node == "fifo":
        os.mkfifo(path)
    (tmp_path / "a.png").write_bytes(PNG_BYTES)
    dataset = tmp_path / "dataset"  # a Parquet output whose settings are the node
    dataset.mkdir()
    (dataset / "_settings.json").symlink_to(path)
    done = kestrix(*(part.format(tree=tmp_path, node=path, dataset=dataset) for part in command), timeout=60)
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and kind in done.stderr, done.stderr


def test_resume_reads_its_output_by_large_reads(tmp_path):
    (tmp_path / "a.png").write_bytes(PNG_BYTES)
    out = tmp_path / "audit.jsonl"
    assert kestrix("audit", tmp_path / "a.png", "-o", out, "--checks", "valid").returncode == 0
    settings, record = out.read_text(encoding="utf-8").splitlines()
    lines = (record.replace("a.png", f"{i}.png") + "\n" for i in range(20_000))
    out.write_text(settings + "\n" + "".join(lines), encoding="utf-8")
    for _ in range(2):  # the first also imports what resuming needs
        reads = _read_calls()
        run = audit([], checks=["valid"], output=out, resume=True)  # reads the output at once
        reads = _read_calls() - reads
        assert list(run) == []
    assert reads < out.stat().st_size / 4096  # not a read per byte, nor per line


@pytest.mark.parametrize(
    "line",
    [
        b'{"source": "a.png", "size": 1, "results": {"valid": true}}\n',
        b'{"source": "\xe5\x9b\xbe.png", "n": 1e400, "m": NaN, "k": 123456789012345678901234567890}\n',
        b'{"source": "\\ud800\\udcff", "x": [1, 2.5, null, {"y": "\\u00e9"}]}\n',
        b'{"source": "a.png"}  \n',  # white space before the newline: loads' own check
        b'{"source": "a.png"} {"source": "b.png"}\n',  # two values
        b'{"source": "a.png", }\n',
        b'{"source": "\xff.png"}\n',  # not UTF-8
        b'{"source": "a\tb"}\n',  # a raw control character
        b'{"source": "a.png"}',  # no newline
        b'\xef\xbb\xbf{"source": "a.png"}\n',  # a byte-order mark
        '{"source": "a.png"}\n'.encode("utf-16-le"),
        b'{"a": ' + b"[" * 100_000 + b"]" * 100_000 + b"}\n",
    ],
)
def test_resume_parses_each_line_as_json_loads_does(line):
    from kestrix.audit.output._writers import _loads_line

    def outcome(loads):
        try:
            return "value", loads(line)
        except Exception as exc:  # the error's kind is the behaviour compared
            return "error", type(exc)

    expected, got = outcome(json.loads), outcome(_loads_line)
    assert got == expected or (expected[0] == got[0] == "value" and repr(got) == repr(expected))


def _read_calls() -> int:
    try:
        with open("/proc/self/io", encoding="ascii") as io_counts:
            return next(int(line.split()[1]) for line in io_counts if line.startswith("syscr:"))
    except OSError:
        pytest.skip("no count of read calls here")


def test_resume_cuts_a_torn_last_line_only_after_a_complete_record(tmp_path):
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.png").write_bytes(PNG_BYTES)
    (tmp_path / "tree" / "b.png").write_bytes(PNG_BYTES)
    out = tmp_path / "audit.jsonl"
    assert kestrix("audit", tmp_path / "tree", "-o", out, "--checks", "valid").returncode == 0
    whole = out.read_bytes()
    settings_and_one = whole.index(b"\n", whole.index(b"\n") + 1) + 1
    complete = whole[:settings_and_one]
    out.write_bytes(complete + whole[len(complete) : len(complete) + 30])  # killed mid-record
    done = kestrix("audit", tmp_path / "tree", "-o", out, "--checks", "valid", "--resume")
    assert done.returncode == 0, done.stderr
    assert sorted(r["source"] for r in records_of(out)) == sorted(
        str(p) for p in (tmp_path / "tree").iterdir()
    )


def test_a_second_audit_on_the_same_output_fails_at_once_naming_it(gate, tmp_path):
    release, url = gate
    listing = tmp_path / "list.txt"
    listing.write_text(f"{url}/gate.png\n", encoding="utf-8")
    out = tmp_path / "audit.jsonl"
    first = start("audit", "--from", listing, "-o", out, "--checks", "valid")
    try:
        assert release.asked.wait(60), "the first audit never asked for its source"
        second = kestrix("audit", "--from", listing, "-o", out, "--checks", "valid", "--resume", timeout=60)
        assert second.returncode == 3 and str(out) in second.stderr and "Traceback" not in second.stderr
    finally:
        release.released.set()
        first.communicate(timeout=120)
    assert first.returncode == 0 and len(records_of(out)) == 1


# -- signals ----------------------------------------------------------------------


def _children() -> dict[int, int]:
    """pid -> parent pid of every process on the machine."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
            except OSError:
                continue
            if fields[0] != b"Z":
                parents[int(entry)] = int(fields[1])
    return parents


def descendants(pid: int) -> set[int]:
    parents = _children()
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def alive(pids: set[int]) -> set[int]:
    return pids & set(_children())


def read_line_with(proc: subprocess.Popen[str], words: str, seconds: float = 120) -> str:
    """The first line of the process's stderr holding ``words``."""
    assert proc.stderr is not None
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 1.0)
        if ready:
            line = proc.stderr.readline()
            if not line:
                break
            seen.append(line)
            if words in line:
                return line
    raise AssertionError(f"no line with {words!r} on stderr: {seen}")


ENGINES = ["threads", "processes", "dask"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("engine", ENGINES)
def test_signals_end_the_run_with_130_leaving_no_process(gate, tmp_path, engine, signum):
    if engine == "dask":
        pytest.importorskip("distributed")
    release, url = gate
    listing = tmp_path / "list.txt"
    listing.write_text(f"{url}/gate.png\n", encoding="utf-8")
    out = tmp_path / "audit.jsonl"
    proc = start(
        "audit", "--from", listing, "-o", out, "--checks", "valid", "--engine", engine, "--workers", "1"
    )
    try:
        assert release.asked.wait(120), "the audit never asked for its source"
        family = descendants(proc.pid)
        if engine != "threads":
            assert family, "the engine's worker processes were not found"
        proc.send_signal(signum)
        read_line_with(proc, "interrupted after")
        # The run ends without waiting for the source in flight; a second
        # signal during its cleanup (or after it) changes nothing.
        proc.send_signal(signum)
        _, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=60)
        release.released.set()
    assert proc.returncode == 130 and "Traceback" not in stderr, stderr
    assert records_of(out) == []  # the settings, and no torn record
    deadline = time.monotonic() + 60
    while alive(family) and time.monotonic() < deadline:
        time.sleep(0.1)  # the kernel delivers the parent-death signal; wait for it to act
    assert not alive(family), f"left behind: {alive(family)}"


def _waiting_on_a_pipe(pid: int) -> bool:
    with open(f"/proc/{pid}/wchan") as f:
        return "pipe_write" in f.read()


def _pending(pid: int) -> bool:
    """Whether a signal sent to ``pid`` is still waiting to be delivered."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["SigPnd"], 16) != 0 or int(fields["ShdPnd"], 16) != 0


def wait_until(condition: Any, what: str, seconds: float = 60) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"never {what}"
        time.sleep(0.02)


def test_a_run_stuck_writing_a_record_ends_at_the_second_signal(tmp_path):
    """Standard output that nobody reads fills up and blocks the writer in
    the middle of a record: the first Ctrl-C cannot end the run without
    tearing it, the second ends it at once."""
    (tmp_path / "a.png").write_bytes(PNG_BYTES)
    # Hard links: names of their own, each audited (a file listed twice is audited once).
    for i in range(5000):
        os.link(tmp_path / "a.png", tmp_path / f"{i}.png")
    listing = tmp_path / "list.txt"
    listing.write_text("".join(f"{tmp_path / f'{i}.png'}\n" for i in range(5000)), encoding="utf-8")
    proc = subprocess.Popen(
        [sys.executable, "-m", "kestrix", "audit", "--from", listing, "--checks", "valid", "--workers", "1"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=interruptible,
    )
    try:
        wait_until(lambda: _waiting_on_a_pipe(proc.pid), "blocked writing to standard output")
        proc.send_signal(signal.SIGINT)
        wait_until(lambda: not _pending(proc.pid), "took the first signal")
        wait_until(lambda: _waiting_on_a_pipe(proc.pid), "went back to its write")
        assert proc.poll() is None  # held: the record cannot be finished
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 130
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=60)


@pytest.mark.parametrize("engine", ENGINES)
def test_sigterm_alone_ends_the_run_like_ctrl_c_and_a_killed_parent_leaves_no_worker(gate, tmp_path, engine):
    if engine == "dask":
        pytest.importorskip("distributed")
    release, url = gate
    listing = tmp_path / "list.txt"
    listing.write_text(f"{tmp_path / 'a.png'}\n{url}/gate.png\n", encoding="utf-8")
    (tmp_path / "a.png").write_bytes(PNG_BYTES)
    out = tmp_path / "audit.jsonl"
    args = ("audit", "--from", listing, "-o", out, "--checks", "valid", "--engine", engine, "--workers", "1")
    proc = start(*args)
    assert release.asked.wait(120)
    proc.send_signal(signal.SIGTERM)
    read_line_with(proc, "interrupted after")
    release.released.set()
    proc.communicate(timeout=120)
    assert proc.returncode == 130
    # Whole records only, of whatever had finished when the signal came.
    assert {os.path.basename(r["source"]) for r in records_of(out)} <= {"a.png", "gate.png"}
    # SIGKILL cannot be handled: the workers must notice by themselves.
    release.released.clear()
    release.asked.clear()
    proc = start(*args[:-4], "--overwrite", "--engine", engine, "--workers", "1")
    assert release.asked.wait(120)
    family = descendants(proc.pid)
    assert family or engine == "threads"
    proc.kill()
    proc.communicate(timeout=60)
    deadline = time.monotonic() + 60
    while alive(family) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not alive(family), f"left behind: {alive(family)}"


# -- bounded reads --------------------------------------------------------------------


def test_oversized_files_and_bodies_end_in_a_failure_with_bounded_memory(gate, tmp_path):
    _, url = gate
    big = tmp_path / "big.png"
    big.write_bytes(PNG_BYTES + b"\0" * (2 << 20))
    sources = [f"{url}/declared-huge", f"{url}/undeclared-huge", str(big), f"{url}/fine.png"]
    tracemalloc.start()
    try:
        records = {r["source"]: r for r in audit(sources, checks=["valid"], workers=2, max_bytes=1 << 20)}
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    for source in sources[:3]:
        assert records[source]["errors"][READ]["type"] == "SourceTooLargeError", source
    assert records[f"{url}/fine.png"]["results"] == {"valid": True}
    assert peak < 16 << 20  # a few buffers of the limit, not the 64 MiB sent
    unbounded = next(audit([str(big)], checks=["valid"], max_bytes=0))
    assert unbounded["size"] == big.stat().st_size


def test_a_server_trickling_or_flooding_any_part_of_its_answer_is_cut_off(gate):
    _, url = gate
    slow = ("/trickle", "/trickle-status", "/trickle-headers", "/trickle-chunk-size", "/slow-continues")
    expected = {
        **dict.fromkeys((*slow, "/slow-trailers"), "DownloadTimeoutError"),
        **dict.fromkeys(("/flood-continues", "/flood-trailers"), "OversizedHeadError"),
    }
    sources = [url + path for path in (*expected, "/chunked", "/fine.png")]
    # Each trickle would go on for 90 s: the run ends well before only if every one is cut off.
    done = kestrix(
        "audit", *sources, "--download-timeout", "2", "--checks", "valid", "--workers", "10", timeout=60
    )
    records = {r["source"][len(url) :]: r for r in printed(done.stdout)}
    assert done.returncode == 1
    for path, kind in expected.items():
        assert records[path]["errors"][READ]["type"] == kind, path
    assert records["/chunked"]["results"] == records["/fine.png"]["results"] == {"valid": True}


# -- safe text ------------------------------------------------------------------------


def test_csv_cells_a_spreadsheet_would_evaluate_are_neutralised_and_cr_is_quoted(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    names = ["=HYPERLINK(1).png", "+1.png", "-2.png", "@SUM.png", "'quoted.png", "cr\rname.png"]
    names.append("nl\nname.png")
    for name in names:
        (tree / name).write_bytes(PNG_BYTES)
    out = tmp_path / "audit.csv"
    assert kestrix("audit", tree, "-o", out, "--checks", "valid").returncode == 0
    raw = out.read_bytes()
    assert b'"' + os.fsencode(tree) + b'/cr\rname.png"' in raw  # the name's own cell is quoted...
    rows = csv_rows(raw.decode("utf-8"))
    assert len(rows) == len(names)  # ...so no row is split
    again = kestrix("audit", tree, "-o", out, "--checks", "valid", "--resume")
    assert again.returncode == 0 and out.read_bytes() == raw  # read back exactly, nothing redone
    listing = tmp_path / "list.txt"
    listing.write_text("".join(f"{n}\n" for n in names if "\n" not in n and "\r" not in n), encoding="utf-8")
    # Relative names put the formula characters first in their cells.
    relative = kestrix("audit", "--from", listing, "-o", tmp_path / "rel.csv", "--checks", "valid", cwd=tree)
    assert relative.returncode == 0, relative.stderr
    bare = [row["source"] for row in csv_rows((tmp_path / "rel.csv").read_text(encoding="utf-8"))]
    assert sorted(bare) == sorted("'" + n for n in names if "\n" not in n and "\r" not in n)


def test_text_from_sources_reaches_the_terminal_escaped(tmp_path, gate):
    _, url = gate
    hostile = "\x1b]0;owned\x07\x1b[2J\x9b31m"
    done = kestrix("check", str(tmp_path / f"{hostile}.png"))
    assert done.returncode == 2 and "\x1b" not in done.stderr and "\\x1b]0;owned" in done.stderr
    trimmed = kestrix("trim", f"{url}/{hostile}", tmp_path / "t.png")
    assert "\x1b" not in trimmed.stderr and "\x9b" not in trimmed.stderr
    retried = kestrix("audit", f"http://127.0.0.1:1/{hostile}", "--checks", "valid")
    assert retried.returncode == 1 and "\x1b" not in retried.stderr and "\\x1b" in retried.stderr
    for text in ("{}\n", '{"duplicates": x\n{}\n'):  # no hashes; a line that is not JSON
        named = tmp_path / f"{hostile}.jsonl"
        named.write_text(text)
        grouped = kestrix("duplicates", named)
        assert grouped.returncode == 2 and "\x1b" not in grouped.stderr, grouped.stderr
        assert "\\x1b]0;owned" in grouped.stderr


@pytest.mark.parametrize(
    "args, retries_shown",
    [
        (["audit", "{url}", "--checks", "valid", "-q"], False),
        (["trim", "{url}", "{tmp}/t.png", "-q"], False),
        (["audit", "{url}", "--checks", "valid", "--engine", "processes", "-v"], True),
    ],
    ids=["audit-quiet", "trim-quiet", "processes-verbose"],
)
def test_download_retries_are_escaped_and_quiet_keeps_only_kestrix_errors(tmp_path, args, retries_shown):
    url = "http://127.0.0.1:1/\x1b]0;owned\x07\x1b[2J.png"
    done = kestrix(*[a.format(url=url, tmp=tmp_path) for a in args])
    assert done.returncode == 1 and "\x1b" not in done.stderr and "\x07" not in done.stderr, done.stderr
    assert ("重试" in done.stderr) == retries_shown, done.stderr
    if not retries_shown and args[0] == "trim":
        (line,) = done.stderr.splitlines()  # the failure itself is kestrix's own to say
        assert "ServiceError" in line and "\\x1b]0;owned" in line
    elif not retries_shown:
        assert done.stderr == ""


# -- the report on damaged input ------------------------------------------------------


def _line(**changes: Any) -> str:
    record = {"source": "a.png", "size": 3, "started": 1.7e9, "elapsed": 0.1, "results": {}, "errors": {}}
    record.update(changes)
    return json.dumps(record)


@pytest.mark.parametrize(
    "bad",
    [
        _line(size="big"),
        _line(started=1e300),
        '{"source": "a.png", "size": 3, "started": NaN, "elapsed": 0.1, "results": {}, "errors": {}}',
        _line(results={"plain": "yes"}),
        _line(errors={"valid": "broken"}),
        "[" * 100_000 + "]" * 100_000,
        '"just a string"',
    ],
    ids=["wrong-type", "huge-time", "nan", "bad-answer", "bad-error", "deep", "not-object"],
)
def test_the_report_skips_a_malformed_record_naming_its_line(tmp_path, bad):
    pytest.importorskip("matplotlib")
    source = tmp_path / "audit.jsonl"
    long_message = "x" * 100_000
    source.write_text(
        _line(errors={"valid": {"type": "E", "message": long_message}}) + "\n" + bad + "\n" + _line() + "\n",
        encoding="utf-8",
    )
    page = tmp_path / "report.html"
    done = kestrix("report", source, "-o", page)
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert f"{source}, line 2:" in done.stderr and page.exists()
    assert long_message not in page.read_text(encoding="utf-8")


_DEEP = "[" * 100_000 + "]" * 100_000


def _with(line: str, change: Any) -> str:
    record = json.loads(line)
    change(record)
    return json.dumps(record)


def _set(path: str, value: Any) -> Any:
    *parents, leaf = path.split(".")

    def change(record: dict[str, Any]) -> None:
        for key in parents:
            record = record[key]
        record[leaf] = value

    return change


# A record line damaged in one way -> exit codes of duplicates and of resume
# (a record resume needs nothing of is kept); the report skips it (1).
_DAMAGED = {
    "size-2^63": (_set("size", 2**63), 2, 0),
    "size-1e309": (lambda r: r.update(size=1e309), 2, 0),
    "hash-of-wrong-type": (_set("results.duplicates.pixels", 5), 2, 0),
    "nested-100000-deep": (_set("results.duplicates.turned", "DEEP"), 2, 2),
    "answer-of-wrong-type": (_set("results.plain", "yes"), 0, 2),
    "results-not-an-object": (_set("results", 5), 0, 2),
}


@pytest.mark.malformed_outputs
@pytest.mark.parametrize("damage", list(_DAMAGED))
def test_a_damaged_record_is_named_never_a_traceback(tmp_path, damage):
    change, duplicates_code, resume_code = _DAMAGED[damage]
    (tmp_path / "a.png").write_bytes(PNG_BYTES)
    audit_file = tmp_path / "audit.jsonl"
    checks = ("--checks", "valid,plain,duplicates")
    assert kestrix("audit", tmp_path / "a.png", "-o", audit_file, *checks).returncode == 0
    settings, record = audit_file.read_text(encoding="utf-8").splitlines()
    bad = _with(record, change).replace('"DEEP"', _DEEP)
    audit_file.write_text("\n".join((settings, bad, record)) + "\n", encoding="utf-8")
    before = audit_file.read_bytes()
    runs = {
        "duplicates": (kestrix("duplicates", audit_file), duplicates_code),
        "report": (kestrix("report", audit_file, "-o", tmp_path / "report.html"), 1),
        "resume": (kestrix("audit", tmp_path / "a.png", "-o", audit_file, *checks, "--resume"), resume_code),
    }
    for command, (done, code) in runs.items():
        assert done.returncode == code and "Traceback" not in done.stderr, (command, done.stderr)
        if code:
            assert f"{audit_file}, line 2:" in done.stderr, (command, done.stderr)
    assert not resume_code or runs["resume"][0].stderr.count("\n") == 1
    assert audit_file.read_bytes() == before


@pytest.mark.malformed_outputs
@pytest.mark.parametrize(
    "forged, named",
    [
        ('"gray_thresh": Infinity', "the setting plain --gray-thresh inf of"),
        ('"gray_thresh": "abc"', "the setting plain --gray-thresh 'abc' of"),
        ('"gray_thresh": ' + _DEEP, "line 1: not an audit record"),
    ],
)
def test_forged_settings_are_named_never_a_traceback(tmp_path, forged, named):
    (tmp_path / "a.png").write_bytes(PNG_BYTES)
    audit_file = tmp_path / "audit.jsonl"
    assert kestrix("audit", tmp_path / "a.png", "-o", audit_file, "--checks", "plain").returncode == 0
    text = audit_file.read_text(encoding="utf-8").replace('"gray_thresh": 30.0', forged)
    audit_file.write_text(text, encoding="utf-8")
    report = kestrix("report", audit_file, "-o", tmp_path / "report.html")
    assert report.returncode == 1 and named in report.stderr and "Traceback" not in report.stderr
    resume = kestrix("audit", tmp_path / "a.png", "-o", audit_file, "--checks", "plain", "--resume")
    assert resume.returncode == 2 and resume.stderr.count("\n") == 1, resume.stderr


# -- a quiet terminal -----------------------------------------------------------------


def _noisy(folder: Path) -> Path:
    """Images whose decoders complain on stderr while still decoding."""
    folder.mkdir()
    rng = np.random.default_rng(3)
    jpeg = io.BytesIO()
    Image.fromarray(rng.integers(0, 255, (64, 64, 3), dtype=np.uint8)).save(jpeg, "JPEG")
    data = jpeg.getvalue()
    (folder / "extra.jpg").write_bytes(data[:-2] + b"\0" * 10 + data[-2:])
    png = PNG_BYTES
    # An ancillary chunk with a wrong checksum: libpng warns and goes on.
    (folder / "crc.png").write_bytes(png[:33] + b"\0\0\0\3tEXtk\0v\0\0\0\0" + png[33:])
    return folder


@pytest.mark.parametrize("engine", ["threads", "processes"])
def test_codec_messages_stay_off_the_terminal_unless_asked(tmp_path, engine):
    tree = _noisy(tmp_path / "noisy")
    # crc.png is invalid to Pillow: exit 1, with nothing to say under --quiet.
    quiet = kestrix("audit", tree, "--engine", engine, "-q", "-o", tmp_path / "q.jsonl")
    assert (quiet.returncode, quiet.stderr) == (1, "")
    normal = kestrix("audit", tree, "--engine", engine, "-o", tmp_path / "n.jsonl")
    first, *per_check = normal.stderr.splitlines()  # the summary only
    assert "images in" in first and all(line.startswith("  ") for line in per_check)
    log = tmp_path / "codecs.log"
    logged = kestrix("audit", tree, "--engine", engine, "-q", "-o", tmp_path / "l.jsonl", "--log", log)
    assert logged.stderr == "" and "libpng warning" in log.read_text(encoding="utf-8")
    verbose = kestrix("audit", tree, "--engine", engine, "-o", tmp_path / "v.jsonl", "--verbose")
    assert "Corrupt JPEG data" in verbose.stderr


# -- exit codes -----------------------------------------------------------------------


def test_a_full_disk_aborts_with_3(tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    try:
        tree = tmp_path / "tree"
        tree.mkdir()
        for i in range(200):
            (tree / f"{'long-name-' * 5}{i}.png").write_bytes(PNG_BYTES)
        done = kestrix("audit", tree, "--checks", "valid", "-o", disk / "audit.jsonl")
    finally:
        subprocess.run(["umount", "-l", disk], check=False)
    assert done.returncode == 3 and "No space left" in done.stderr and "Traceback" not in done.stderr
