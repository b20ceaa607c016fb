"""The kestrix command line, run as a subprocess: audit, check and trim,
exit codes, and interrupted runs resumed."""

from __future__ import annotations

import csv
import io
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from PIL import Image

import kestrix as kestrix_package
from audit_tree import BAD, GOOD, make_tree, sources_of
from commands import kestrix, kestrix_without, start
from conftest import Reply
from kestrix.audit.checks import default_checks

SCRIPT = Path(sys.executable).parent / "kestrix"


def jsonl(text: str) -> list[dict]:
    assert text == "" or text.endswith("\n"), "a partial last line"
    return [r for r in map(json.loads, text.splitlines()) if "kestrix" not in r]  # past the settings line


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    return make_tree(tmp_path / "tree")


@pytest.fixture
def good_tree(tmp_path: Path) -> Path:
    root = tmp_path / "good"
    make_tree(root)
    for name in BAD:
        (root / name).unlink()
    return root


def test_audit_writes_a_record_per_image_and_failures_with_their_reason(tree):
    done = kestrix("audit", tree)
    assert done.returncode == 1, done.stderr
    records = {r["source"]: r for r in jsonl(done.stdout)}
    assert set(records) == sources_of(tree, GOOD) | sources_of(tree, BAD)
    for name in GOOD:
        record = records[os.path.join(str(tree), name)]
        assert record["errors"] == {} and set(record["results"]) == set(default_checks())
    for name in BAD:
        error = records[os.path.join(str(tree), name)]["errors"]["valid"]
        assert error["type"] == "InvalidImageError" and error["message"].startswith("图片无效")
    # The summary, a line per check after the first, and no progress bar
    # when stderr is not a terminal.
    summary, *per_check = done.stderr.splitlines()
    assert (
        summary.startswith(f"{len(GOOD) + len(BAD)} images in ") and f"{len(BAD)} failed (valid 3" in summary
    )
    assert [line.split(":")[0] for line in per_check] == [f"  {check}" for check in default_checks()]
    assert "\r" not in done.stderr


def test_audit_writes_csv_from_the_extension_and_honours_the_options(good_tree, tmp_path):
    out = tmp_path / "audit.csv"
    done = kestrix(
        "audit", good_tree, "-o", out, "--checks", "transparency,valid", "--threshold", "0", "--extensions",
        ".PNG,.gif", "--workers", "2", "--engine", "processes", "--quiet",
    )  # fmt: skip
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    rows = {
        row["source"]: row
        for row in csv.DictReader(io.StringIO(out.read_text(encoding="utf-8").split("\n", 1)[1]))
    }
    assert set(rows) == sources_of(good_tree, {n: b"" for n in GOOD if n.endswith((".png", ".gif"))})
    assert "plain.is_plain" not in next(iter(rows.values()))
    assert rows[str(good_tree / "sub" / "deeper" / "palette.gif")]["transparency"] == "True"


def test_a_list_of_sources_from_stdin(good_tree):
    listing = "\n".join(sorted(sources_of(good_tree, GOOD))) + "\n"
    done = kestrix("audit", "--from", "-", "--checks", "valid", input=listing)
    assert done.returncode == 0, done.stderr
    assert sorted(r["source"] for r in jsonl(done.stdout)) == sorted(sources_of(good_tree, GOOD))


@pytest.mark.parametrize(
    "args, message",
    [
        (["audit"], "at least one SOURCE"),
        (["audit", "{tree}", "--checks", "valid,shiny"], "unknown check(s) shiny"),
        (["audit", "{tree}", "--resume"], "--resume needs --output"),
        (["audit", "{tree}", "--workers", "0"], "at least 1"),
        (["audit", "{tree}", "--engine", "cluster"], "invalid choice"),
        (["audit", "{tree}/nowhere"], "no such file or directory"),
        (
            ["audit", "{tree}", "--checks", "valid", "--threshold", "3"],
            "--threshold applies to the transparency",
        ),
        (["audit", "{tree}", "-o", "{tree}/nodir/out.jsonl"], "No such file or directory"),
        (
            ["audit", "{tree}", "--extensions", "png", "-o", "{tree}/text.jpg", "--resume"],
            "not an output of this kestrix",
        ),
        (["check"], "required: SOURCE"),
        (["trim", "{tree}/nowhere.png", "out.png"], "no such file or directory"),
        (["frobnicate"], "invalid choice"),
        ([], "required: COMMAND"),
    ],
)
def test_usage_errors_exit_with_2(tree, args, message):
    done = kestrix(*[a.format(tree=tree) for a in args])
    assert done.returncode == 2 and message in done.stderr and "Traceback" not in done.stderr
    assert done.stdout == ""


def test_an_engine_that_is_not_installed_is_a_usage_error(tree):
    done = kestrix_without(("dask", "dask.distributed", "distributed"), "audit", tree, "--engine", "dask")
    assert done.returncode == 2 and "pip install 'kestrix[dask]'" in done.stderr
    assert "Traceback" not in done.stderr


def test_help_is_english_with_examples():
    top = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True, check=True)
    assert "audit" in top.stdout and "check" in top.stdout and "trim" in top.stdout
    assert "--version" in top.stdout
    version = kestrix("--version")
    assert (version.returncode, version.stdout) == (0, f"kestrix {kestrix_package.__version__}\n")
    for command in ("audit", "check", "trim"):
        text = kestrix(command, "--help").stdout
        assert "example" in text and f"kestrix {command} " in text
    # The operation cuts white margins too, which a user of "trim" may not expect.
    assert "white margins are cut as well as transparent ones" in " ".join(
        kestrix("trim", "--help").stdout.split()
    )


def test_check_prints_every_answer_of_one_image(tree):
    done = kestrix("check", tree / "sub" / "clear.png", "--gray-thresh", "10")
    assert done.returncode == 0, done.stderr
    record = json.loads(done.stdout)
    assert done.stdout.startswith("{\n  ")  # readable, indented
    assert record["results"]["transparency"] is True and set(record["results"]) == set(default_checks())
    failed = kestrix("check", tree / "text.jpg")
    assert (
        failed.returncode == 1 and json.loads(failed.stdout)["errors"]["valid"]["type"] == "InvalidImageError"
    )


def test_check_of_a_url_keeps_download_retries_off_stdout(server, closed_port_url):
    good = server.route("/a.png", Reply(200, GOOD["gray.png"]))
    done = kestrix("check", good)
    assert done.returncode == 0 and json.loads(done.stdout)["results"]["valid"] is True
    failed = kestrix("check", closed_port_url)
    assert failed.returncode == 1
    assert json.loads(failed.stdout)["errors"]["read"]["type"] == "ServiceError"
    assert failed.stderr.count("请求发生错误") == 3  # the retries, reported on stderr


def test_trim_writes_the_trimmed_image(tree, tmp_path):
    image = Image.new("RGBA", (50, 40), (0, 0, 0, 0))
    image.paste((200, 0, 0, 255), (20, 10, 30, 20))
    source = tmp_path / "logo.png"
    image.save(source)
    out = tmp_path / "logo.webp"
    done = kestrix("trim", source, out, "--padding", "2")
    assert (done.returncode, done.stdout) == (0, "")
    with Image.open(out) as trimmed:
        assert (trimmed.format, trimmed.size) == ("WEBP", (14, 14))
    piped = subprocess.run(
        [sys.executable, "-m", "kestrix", "trim", source, "-", "--padding", "0"],
        capture_output=True,
        check=True,
    )
    with Image.open(io.BytesIO(piped.stdout)) as trimmed:
        assert (trimmed.format, trimmed.size) == ("PNG", (10, 10))
    bad = kestrix("trim", tree / "text.jpg", tmp_path / "x.png")
    assert bad.returncode == 1 and "text.jpg" in bad.stderr and "Traceback" not in bad.stderr
    assert not (tmp_path / "x.png").exists()
    again = kestrix("trim", source, out, "--padding", "0", "--overwrite")
    assert again.returncode == 0, again.stderr
    with Image.open(out) as trimmed:
        assert trimmed.size == (10, 10)


@pytest.mark.parametrize(
    "output, options, message",
    [
        ("logo.png", ["--overwrite"], "logo.png is the input"),
        ("link.png", ["--overwrite"], "link.png is the input"),
        ("old.png", [], "old.png exists; add --overwrite"),
        ("new.jpg", [], "JPEG cannot hold the trimmed image, which is RGBA"),
        ("new.png", ["--format", "NOPE"], "unknown format 'NOPE'"),
    ],
)
def test_trim_refuses_its_input_an_existing_file_and_a_format_without_alpha(
    tmp_path, output, options, message
):
    Image.new("RGBA", (8, 8), (9, 9, 9, 255)).save(tmp_path / "logo.png")
    (tmp_path / "old.png").write_bytes(b"keep me")
    (tmp_path / "link.png").symlink_to("logo.png")
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    done = kestrix("trim", tmp_path / "logo.png", tmp_path / output, *options)
    assert done.returncode == 2 and done.stdout == ""
    (line,) = done.stderr.splitlines()
    assert message in line
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before


# -- interrupted runs -------------------------------------------------------------


@pytest.fixture
def slow_sources(server, tmp_path) -> tuple[Path, list[str]]:
    """A list of 40 image URLs that take 50 ms each to answer."""
    png = GOOD["gray.png"]
    urls = [server.route(f"/img/{i}.png", Reply(200, png, delay=0.05)) for i in range(40)]
    listing = tmp_path / "urls.txt"
    listing.write_text("\n".join(urls) + "\n", encoding="utf-8")
    return listing, urls


def wait_for_records(path: Path, count: int) -> None:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if path.exists() and path.read_bytes().count(b"\n") >= count + 1:  # after the settings line
            return
        time.sleep(0.02)
    raise AssertionError(f"{path} never reached {count} records")


def resume_and_check(listing: Path, urls: list[str], out: Path) -> None:
    done = kestrix("audit", "--from", listing, "--checks", "valid", "-o", out, "--resume", "--workers", "4")
    assert done.returncode == 0, done.stderr
    sources = [r["source"] for r in jsonl(out.read_text(encoding="utf-8"))]
    assert sorted(sources) == sorted(urls)  # each exactly once


def test_ctrl_c_leaves_valid_output_and_resume_completes_it(slow_sources, tmp_path):
    listing, urls = slow_sources
    out = tmp_path / "audit.jsonl"
    proc = start("audit", "--from", listing, "--checks", "valid", "-o", out, "--workers", "1")
    wait_for_records(out, 3)
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 130
    assert "Traceback" not in stderr and stdout == ""
    summary, verdicts = stderr.splitlines()
    assert summary.startswith("interrupted after ") and verdicts.startswith("  valid: valid ")
    written = jsonl(out.read_text(encoding="utf-8"))
    assert 3 <= len(written) < len(urls)
    resume_and_check(listing, urls, out)


def test_a_killed_run_resumes_past_its_torn_last_line(slow_sources, tmp_path):
    listing, urls = slow_sources
    out = tmp_path / "audit.jsonl"
    proc = start("audit", "--from", listing, "--checks", "valid", "-o", out, "--workers", "1")
    wait_for_records(out, 3)
    proc.kill()
    proc.communicate(timeout=60)
    with open(out, "ab") as f:  # the half record a kill during a write leaves
        f.write(b'{"source": "' + urls[-1].encode() + b'", "size": 8')
    resume_and_check(listing, urls, out)
