"""The README's examples run as written and type-check, so the README cannot drift
from the code.

Every fenced Python block right after a ``<!-- readme-test -->`` line runs on its own,
offline, in a folder holding the files the examples name. Its URLs are rewritten to the
local test server: ``https://example.com/`` and ``https://api.example.com/`` become that
server's address, ``http://127.0.0.1:9/`` a port where nothing listens. Back-off sleeps are
recorded instead of slept.
"""

from __future__ import annotations

import importlib.util
import io
import json
import re
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest
from PIL import Image, ImageDraw

import kestrix.http
import kestrix.image
from conftest import Reply

README = Path(__file__).resolve().parents[1] / "README.md"
BLOCK = re.compile(r"^<!-- readme-test -->\n```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# Sections whose examples must stay runnable: losing a marker would silently stop the check.
CHECKED_SECTIONS = {
    "Downloading images", "Checking images", "Trimming", "HTTP client", "Using kestrix in a service",
}  # fmt: skip


def readme_blocks() -> list[tuple[str, int, str]]:
    """(section, first line, code) of every marked block."""
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start(1)) + 1
        section = re.findall(r"^## (.+)$", text[: match.start()], re.MULTILINE)[-1]
        blocks.append((section, line, match.group(1)))
    return blocks


BLOCKS = readme_blocks()


def encoded(image: Image.Image, fmt: str) -> bytes:
    out = io.BytesIO()
    image.save(out, fmt)
    return out.getvalue()


def sticker() -> Image.Image:
    """A disc on a transparent canvas: transparent margins and many transparent pixels."""
    image = Image.new("RGBA", (60, 40), (0, 0, 0, 0))
    ImageDraw.Draw(image).ellipse((15, 10, 45, 30), fill=(230, 120, 20, 255))
    return image


@pytest.fixture
def example_files(tmp_path, monkeypatch) -> Path:
    """The files the examples name, in the current directory."""
    Image.new("RGB", (64, 64), (128, 128, 128)).save(tmp_path / "scan.jpg", quality=95)
    # 500 red and 500 green pixels on a black 100 x 100 picture.
    strokes = np.zeros((100, 100, 3), np.uint8)
    strokes[10:15] = (255, 0, 0)
    strokes[80:85] = (0, 255, 0)
    Image.fromarray(strokes).save(tmp_path / "scribble.png")
    sticker().save(tmp_path / "logo.png")
    icons = tmp_path / "icons"
    icons.mkdir()
    sticker().save(icons / "star.png")
    Image.new("RGB", (8, 8), (0, 90, 200)).save(icons / "square.png")
    (icons / "broken.png").write_text("not an image")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def offline(server, closed_port_url, sleep_recorder, monkeypatch):
    """Serves what the examples download and returns the URL rewrite."""
    png = encoded(sticker(), "PNG")
    server.route("/picture.png", Reply(body=png))
    server.route("/logo.png", Reply(body=png))
    jpeg = encoded(Image.new("RGB", (32, 32), (200, 30, 30)), "JPEG")
    server.route("/upload.jpg", Reply(body=jpeg[: len(jpeg) // 2]))  # cut short: not valid
    server.route("/items", Reply(body=json.dumps([{"name": "cat"}]).encode()))
    monkeypatch.setattr(kestrix.image, "time", sleep_recorder)
    monkeypatch.setattr(kestrix.http, "time", sleep_recorder)
    refused = closed_port_url.rsplit("/", 1)[0] + "/"
    return {
        "https://example.com/": server.url("/"),
        "https://api.example.com/": server.url("/"),
        "http://127.0.0.1:9/": refused,
    }


@pytest.fixture
def opencv_log_level():
    """An example changes OpenCV's process-wide log level; later tests get it back."""
    level = cv2.utils.logging.getLogLevel()
    yield
    cv2.utils.logging.setLogLevel(level)


def test_checked_sections_keep_their_examples():
    assert CHECKED_SECTIONS <= {section for section, _, _ in BLOCKS}
    # A marker not directly followed by a Python fence would be skipped silently.
    assert README.read_text(encoding="utf-8").count("<!-- readme-test -->") == len(BLOCKS)


@pytest.mark.parametrize(("section", "line", "code"), BLOCKS, ids=[f"{s} (line {n})" for s, n, _ in BLOCKS])
def test_example_runs(section, line, code, example_files, offline, opencv_log_level):
    for public, local in offline.items():
        code = code.replace(public, local)
    # Padding keeps the traceback's line numbers those of README.md.
    exec(compile("\n" * (line - 1) + code, str(README), "exec"), {"__name__": "readme_example"})


def test_examples_type_check(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    files = []
    for _, line, code in BLOCKS:
        files.append(tmp_path / f"readme_line_{line}.py")
        files[-1].write_text(code, encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, files)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
