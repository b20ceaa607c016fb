"""The HTML report: written for a generated tree by the command line and
opened in headless Chromium behind a proxy that records every request."""

from __future__ import annotations

import base64
import html
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import urllib.parse
from collections import Counter
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from PIL import Image
from report_images import EXPECTED, make_tree

from commands import kestrix
from kestrix.audit.checks import REGISTRY, Check, Gallery, Plot, Threshold, default_checks
from kestrix.audit.output import Settings
from kestrix.report import write_report
from kestrix.report.thumbnails import make_thumbnail

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_chromium = pytest.mark.skipif(
    CHROMIUM is None, reason="headless Chromium is not installed (apt-get install chromium)"
)

URL = "http://127.0.0.1:9/remote.png"
# The galleries of the four checks this suite's tree exercises; checks added
# later bring their own galleries, which the tests leave to their own tests.
CATEGORIES = ("invalid", "plain", "transparent", "lines", "failed")


def has_cjk_font() -> bool:
    fc_list = shutil.which("fc-list")
    if fc_list is None:
        return False
    found = subprocess.run([fc_list, ":lang=zh", "family"], capture_output=True, text=True, timeout=60)
    return bool(found.stdout.strip())


needs_cjk_font = pytest.mark.skipif(
    not has_cjk_font(), reason="no CJK font installed (apt-get install fonts-noto-cjk)"
)

# Appended to a copy of the page: after load it writes what the browser saw,
# and how the first CJK file name draws in its own font: each character
# drawn alone on a canvas, as (inked pixels, checksum), beside a character
# no font has. Without a CJK font every one of them is the same empty box.
PROBE = """<script>
addEventListener("load", () => {
  const images = [...document.images].map(i => ({src: i.src.slice(0, 23), width: i.naturalWidth}));
  const requests = performance.getEntriesByType("resource").map(e => e.name);
  const han = /\\p{Script=Han}/u;
  const named = [...document.querySelectorAll(".name")].find(e => han.test(e.textContent));
  let glyphs = null;
  if (named) {
    const style = getComputedStyle(named);
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 64;
    const pen = canvas.getContext("2d");
    pen.font = `${style.fontWeight} 32px ${style.fontFamily}`;
    const draw = ch => {
      pen.clearRect(0, 0, 64, 64);
      pen.fillText(ch, 8, 44);
      const alpha = pen.getImageData(0, 0, 64, 64).data.filter((_, i) => i % 4 === 3);
      let inked = 0, sum = 0;
      alpha.forEach((a, i) => { if (a) { inked += 1; sum = (sum + a * (i + 1)) % 1000000007; } });
      return [inked, sum];
    };
    glyphs = {text: named.textContent, family: style.fontFamily,
              han: [...named.textContent].filter(ch => han.test(ch)).map(draw), missing: draw("\\u{10FFFD}")};
  }
  const out = document.createElement("pre");
  out.id = "probe";
  out.textContent = JSON.stringify({images, requests, glyphs});
  document.body.append(out);
});
</script>"""


class Recorder:
    """A proxy that answers nothing and remembers the first line of every
    request the browser sends through it. A connection that closes without
    a request (the browser connects ahead of need) is not a request."""

    def __init__(self) -> None:
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(0.1)
        self.port = self.server.getsockname()[1]
        self.seen: list[str] = []
        self._readers: list[threading.Thread] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self.server.accept()
            except TimeoutError:
                continue
            reader = threading.Thread(target=self._read, args=(conn,), daemon=True)
            reader.start()
            self._readers.append(reader)

    def settle(self) -> None:
        """Wait for the connections of a browser that has exited to be read."""
        for reader in self._readers:
            reader.join(timeout=10)

    def _read(self, conn: socket.socket) -> None:
        with conn:
            conn.settimeout(30)
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if data:
                self.seen.append(data.split(b"\r\n", 1)[0].decode("latin-1"))

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        self.server.close()


@pytest.fixture(scope="module")
def proxy():
    recorder = Recorder()
    yield recorder
    recorder.close()


# Keep the browser's own traffic (time queries, updates, sign-in) down; what
# is left goes to its vendor's service domains, even on an empty page, and is
# not counted as the page's. The page's own requests are also seen by the
# probe, whatever their host.
QUIET_BROWSER = [
    "--no-first-run",
    "--no-default-browser-check",
    "--no-pings",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    "--disable-default-apps",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,Translate,MediaRouter",
]


BROWSER_SERVICES = (".google.com", ".googleapis.com", ".gstatic.com", ".gvt1.com")


def hosts(request_lines: list[str]) -> set[str]:
    """Hosts named by proxy request lines ("GET http://h/p ..." or "CONNECT h:443 ..."),
    leaving out the browser's own services."""
    found = set()
    for line in request_lines:
        target = line.split(" ")[1] if " " in line else line
        host = target.split("://", 1)[-1].split("/", 1)[0].rsplit(":", 1)[0]
        if not ("." + host).endswith(BROWSER_SERVICES):
            found.add(host)
    return found


def open_in_chromium(page: Path, proxy: Recorder) -> tuple[str, dict]:
    """The DOM after load, and what the probe saw, with every request sent
    to the recording proxy (loopback included)."""
    assert CHROMIUM is not None
    probed = page.with_name(page.stem + "-probed.html")
    probed.write_text(
        page.read_text(encoding="utf-8").replace("</body>", PROBE + "</body>"), encoding="utf-8"
    )
    profile = page.with_name(page.stem + "-profile")
    before = len(proxy.seen)
    result = subprocess.run(
        [
            CHROMIUM,
            "--headless",
            "--disable-gpu",
            "--no-sandbox",
            *QUIET_BROWSER,
            f"--user-data-dir={profile}",
            f"--proxy-server=http://127.0.0.1:{proxy.port}",
            "--proxy-bypass-list=<-loopback>",
            "--dump-dom",
            probed.as_uri(),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        # The browser is not ours: keep sanitizer runtimes a test run preloads out of it.
        env={name: value for name, value in os.environ.items() if name != "LD_PRELOAD"},
    )
    assert result.returncode == 0, result.stderr
    proxy.settle()
    dom = result.stdout
    found = re.search(r'<pre id="probe">(.*?)</pre>', dom, re.S)
    assert found, "the page did not finish loading"
    probe = json.loads(html.unescape(found.group(1)))
    probe["proxied"] = proxy.seen[before:]
    return dom, probe


def galleries(dom: str) -> dict[str, tuple[int, list[str]]]:
    """Category -> (its stated count, the HTML of each tile)."""
    found = {}
    opening = r'<section class="gallery" [^>]*data-category="([^"]+)" data-count="(\d+)">'
    for match in re.finditer(opening, dom):
        end = dom.find("</section>", match.end())
        tiles = re.findall(r'<figure class="tile".*?</figure>', dom[match.end() : end], re.S)
        found[match.group(1)] = (int(match.group(2)), tiles)
    return found


def tile_of(tiles: list[str], name: str) -> str:
    named = re.compile(r'class="name"(?: href="[^"]*")?>' + re.escape(html.escape(name)) + "<")
    matches = [t for t in tiles if named.search(t)]
    assert len(matches) == 1, name
    return matches[0]


def known(shown: dict[str, tuple[int, list[str]]]) -> dict[str, tuple[int, list[str]]]:
    return {category: found for category, found in shown.items() if category in CATEGORIES}


@pytest.fixture(scope="module")
def audited(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """A tree audited with ``--report``; then one plain file is removed and a
    URL record appended, and ``kestrix report`` writes a second page."""
    base = tmp_path_factory.mktemp("report")
    root = make_tree(base / "tree")
    shutil.copy(root / "plain.png", root / "vanished.png")
    output, first, second = base / "audit.jsonl", base / "first.html", base / "pages" / "report.html"
    audit = kestrix("audit", root, "--output", output, "--gray-thresh", "12.5", "--report", first)
    assert audit.returncode == 1, audit.stderr  # the broken files
    assert f"report written to {first}" in audit.stderr
    (root / "vanished.png").unlink()
    with output.open("a", encoding="utf-8") as f:
        record = {"source": URL, "size": 10, "started": 0.0, "elapsed": 0.1}
        f.write(json.dumps({**record, "results": {"transparency": True}, "errors": {}}) + "\n")
    # The audit's thresholds come from its settings line; options override them.
    second.parent.mkdir()
    result = kestrix("report", output, "-o", second, "--max-fill-ratio", "0.4")
    assert result.returncode == 0, result.stderr
    return {"first": first, "second": second, "output": output, "audit_stderr": audit.stderr}


def expected_counts(*extra: tuple[str, str]) -> Counter[str]:
    counts: Counter[str] = Counter(c for cats in EXPECTED.values() for c in cats)
    counts.update(category for _, category in extra)
    return counts


@needs_chromium
def test_report_in_a_browser(audited: dict[str, Any], proxy: Recorder) -> None:
    dom, probe = open_in_chromium(audited["second"], proxy)
    expected = expected_counts(("vanished.png", "plain"), (URL, "transparent"))

    shown = galleries(dom)
    assert list(known(shown)) == list(CATEGORIES) and list(shown)[-1] == "failed"
    for category, (count, tiles) in known(shown).items():
        assert count == expected[category] == len(tiles), category
        heading = re.search(rf'id="gallery-{category}".*?<span class="count">(\d+)</span>', dom, re.S)
        assert heading and int(heading.group(1)) == count
    assert re.search(r'data-stat="images"><b>15</b>', dom)

    # Every preview decoded; nothing was requested from anywhere.
    # The five placeholders below; the duplicates section shows its groups' pictures too.
    duplicates = (
        dom[dom.index('id="section-duplicates"') :].count("<img ") if "section-duplicates" in dom else 0
    )
    assert duplicates >= 1  # plain.png and its vanished copy
    tiles = [tile for _, found in known(shown).values() for tile in found]
    assert len(probe["images"]) >= len(tiles) - 5 + duplicates
    assert all(i["src"].startswith("data:image/webp;base64") and i["width"] > 0 for i in probe["images"])
    assert probe["requests"] == [] and hosts(probe["proxied"]) == set()
    assert not re.search(r"<(link|iframe|object|embed)\b", dom)
    assert re.findall(r"<script\b", dom) == ["<script"]  # the probe only

    # Files that cannot be shown get a placeholder with the reason.
    invalid, plain, transparent, failed = (shown[c][1] for c in ("invalid", "plain", "transparent", "failed"))
    placeholders = {
        "broken.jpg": (invalid, "truncated"),
        "notes.png": (invalid, "InvalidImageError: "),  # the record's error, not the preview's
        "vanished.png": (plain, "FileNotFoundError"),
        "remote.png": (transparent, "not downloaded"),
        "gone.png": (failed, "FileNotFoundError"),
    }
    for name, (tiles, reason) in placeholders.items():
        tile = tile_of(tiles, name)
        assert '<div class="thumb placeholder">' in tile and reason in tile and "<img" not in tile, name

    # A file name is text, never markup.
    assert "<i>" not in dom
    assert "we&lt;i&gt;rd &amp; name.png" in tile_of(plain, "we<i>rd & name.png")
    assert "纯色图" in tile_of(plain, "plain.png")

    # A histogram per plot of the plain and lines checks, each with its
    # thresholds: the audit's from its settings line, the report's option over them.
    plotted = re.findall(r'<figure class="plot" data-check="(plain|lines)" data-metric="(\w+)">', dom)
    assert [metric for _, metric in plotted] == [
        "std", "edge_ratio", "saturation", "local_contrast", "high_freq_ratio", "enhanced_edge_ratio",
        "enhanced_std", "total_non_bg_ratio", "green_ratio", "red_ratio",
    ]  # fmt: skip
    for check, metric in plotted:
        assert f'id="threshold-{check}-{metric}-0"' in dom
    assert "threshold 12.5 (gray_thresh)" in dom and "threshold 0.4 (max_fill_ratio)" in dom


@needs_chromium
@needs_cjk_font
def test_a_cjk_file_name_is_drawn_in_a_cjk_font(audited: dict[str, Any], proxy: Recorder) -> None:
    dom, probe = open_in_chromium(audited["first"], proxy)
    glyphs = probe["glyphs"]
    assert glyphs and glyphs["text"] == "灰色图片.png" and "Noto Sans CJK" in glyphs["family"]
    drawn = [tuple(glyph) for glyph in glyphs["han"]]
    # Four different characters, each inked, none the box of a missing glyph.
    assert len(set(drawn)) == 4 and all(inked > 20 for inked, _ in drawn), drawn
    assert tuple(glyphs["missing"]) not in drawn


def test_report_at_the_end_of_an_audit(audited: dict[str, Any]) -> None:
    first = audited["first"]
    page = first.read_text(encoding="utf-8")
    counts = {c: n for c, (n, _) in known(galleries(page)).items()}
    assert counts == {c: expected_counts(("vanished.png", "plain"))[c] for c in CATEGORIES}
    assert "threshold 12.5 (gray_thresh)" in page

    # The verdicts on the page are the command line's closing summary, word for word.
    said = audited["audit_stderr"].strip().splitlines()
    line = next(text for text in said if " images in " in text)
    per_check_said = dict(text.strip().split(": ", 1) for text in said if text.startswith("  "))
    rows = re.findall(
        r'<tr data-check="(\w+)" data-verdict="[^"]*"><td>\w+</td><td>([^<]*)</td><td class=n>(\d+)', page
    )
    per_check: dict[str, list[str]] = {}
    for check, verdict, count in rows:
        per_check.setdefault(check, []).append(f"{verdict} {count}")
    assert per_check_said == {check: ", ".join(v) for check, v in per_check.items()}
    assert per_check_said["valid"] == "valid 11, invalid 2, not measured 1"
    assert per_check_said["plain"].startswith("plain 5, not plain 6")
    failed = re.search(r"; (\d+) failed \(", line)
    assert failed and f'data-stat="failed">{failed.group(1)} images with any failure' in page

    # A file without a preview shows the record's own error, not the preview's.
    lines = audited["output"].read_text(encoding="utf-8").splitlines()[1:]
    errors = {Path(r["source"]).name: r["errors"] for r in map(json.loads, lines)}
    invalid = galleries(page)["invalid"][1]
    for name in ("broken.jpg", "notes.png"):
        placeholder = re.search(r'<div class="thumb placeholder">([^<]*)</div>', tile_of(invalid, name))
        assert placeholder and placeholder.group(1).startswith(f"{errors[name]['valid']['type']}: "), name

    # Each tile links to its file, relative to the page, and shows its path as text.
    for tile in (t for _, found in galleries(page).values() for t in found):
        link = re.search(r'<a class="name" href="([^"]*)">', tile)
        path = re.search(r'<div class="path">([^<]*)</div>', tile)
        assert link and path, tile
        source = html.unescape(path.group(1))
        target = first.parent / urllib.parse.unquote(html.unescape(link.group(1)))
        assert os.path.samefile(target, source) if os.path.exists(source) else target == Path(source), tile

    # The sources and the settings are named at the top.
    top = page[: page.index("<main>")]
    assert f"{len(EXPECTED) + 1} files under {first.parent / 'tree'}" in top  # and vanished.png
    settings = dict(re.findall(r"<dt>(\w+)</dt><dd[^>]*>([^<]*)</dd>", top))
    assert settings["checks"] == ", ".join(default_checks()) and settings["engine"] == "threads"
    assert settings["kestrix"] and re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC", settings["created"])
    assert "gray_thresh=12.5" in top


def test_options_given_to_the_report_are_marked(audited: dict[str, Any]) -> None:
    top = audited["second"].read_text(encoding="utf-8").split("<main>")[0]
    assert "gray_thresh=12.5" in top  # the audit's, from its settings line
    assert '<span class="given" title="given to the report">max_fill_ratio=0.4</span>' in top
    assert "1 URL from 127.0.0.1:9" in top
    assert f'<a class="name" href="{URL}">remote.png</a>' in audited["second"].read_text(encoding="utf-8")


def test_report_of_an_audit_written_to_stdout(tmp_path: Path) -> None:
    root, page = make_tree(tmp_path / "tree"), tmp_path / "r.html"
    result = kestrix("audit", root, "--quiet", "--report", page)
    assert result.returncode == 1, result.stderr
    assert len(result.stdout.splitlines()) == 1 + len(EXPECTED)  # the settings line first
    counts = {c: n for c, (n, _) in known(galleries(page.read_text(encoding="utf-8"))).items()}
    assert counts == {c: expected_counts()[c] for c in CATEGORIES}


@needs_chromium
def test_the_probe_sees_a_request_that_leaves_the_page(tmp_path: Path, proxy: Recorder) -> None:
    page = tmp_path / "leaky.html"
    page.write_text('<!DOCTYPE html><html><body><img src="http://example.invalid/x.png"></body></html>')
    _, probe = open_in_chromium(page, proxy)
    assert probe["requests"] == ["http://example.invalid/x.png"]
    assert "example.invalid" in hosts(probe["proxied"])


@needs_chromium
def test_an_audit_without_records_is_a_page_saying_so(tmp_path: Path, proxy: Recorder) -> None:
    empty, page = tmp_path / "empty.jsonl", tmp_path / "empty.html"
    empty.write_text("")
    result = kestrix("report", empty, "-o", page)
    assert result.returncode == 0, result.stderr
    dom, probe = open_in_chromium(page, proxy)
    assert "<title>kestrix audit report</title>" in dom
    assert "No records: the audit holds no images" in dom
    assert galleries(dom) == {} and probe["images"] == [] and probe["requests"] == []
    assert hosts(probe["proxied"]) == set()


FOUR = ("valid", "plain", "transparency", "lines")


def _record(source: str, errors: dict | None = None, started: float = 0.0, elapsed: float = 0.01) -> dict:
    errors = errors or {}
    return {
        "source": source,
        "size": 100,
        "started": started,
        "elapsed": elapsed,
        # As the audit writes them: no answer at all when the read failed.
        "results": {**dict.fromkeys(FOUR), "valid": None if "read" in errors else "valid" not in errors},
        "errors": errors,
    }


def _invalid(kind: str) -> dict:
    return {"valid": {"type": kind, "message": "no"}}


@pytest.mark.parametrize("max_tiles", [0, 5])
def test_large_categories_are_cut_with_the_rest_counted(tmp_path: Path, max_tiles: int) -> None:
    records = [_record(f"/nowhere/{i:02d}.png", _invalid("InvalidImageError")) for i in range(29)]
    records.append(_record("/nowhere/zz-rare.png", _invalid("PermissionError")))
    page = write_report(records, tmp_path / "cut.html", max_tiles=max_tiles).read_text(encoding="utf-8")
    count, tiles = galleries(page)["invalid"]
    assert (count, len(tiles)) == (30, max_tiles)
    assert f'data-rest="{30 - max_tiles}"' in page
    if max_tiles:  # the rare error type is among the tiles shown
        assert any("zz-rare.png" in tile for tile in tiles)


def test_summary_counts_time_and_rate(tmp_path: Path) -> None:
    # Two overlapping workers, then a resumed run a day later: the pause
    # between the runs is not audit time. Busy: 0..2 and 86400..86401.5.
    t = 86400.0
    records = [
        _record("a.png", started=0.0, elapsed=1.0),
        _record("b.png", _invalid("InvalidImageError"), started=0.5, elapsed=1.5),
        _record("c.png", {"read": {"type": "PermissionError", "message": "no"}}, started=t, elapsed=1.0),
        _record("d.png", {"lines": {"type": "OSError", "message": "no"}}, started=t + 0.5, elapsed=1.0),
    ]
    page = write_report(records, tmp_path / "s.html").read_text(encoding="utf-8")
    stat = dict(re.findall(r'data-stat="([\w-]+)"><b>([^<]*)</b>', page))
    assert stat["images"] == "4" and stat["audit-time"] == "3.50 s" and stat["images-per-second"] == "1.1"
    assert (stat["count-invalid"], stat["count-failed"]) == ("1", "2")
    failures = re.findall(
        r'<tr data-check="(\w+)" data-type="(\w+)"><td>\w+</td><td>\w+</td><td class=n>(\d+)', page
    )
    assert failures == [
        ("valid", "InvalidImageError", "1"),
        ("lines", "OSError", "1"),
        ("read", "PermissionError", "1"),
    ]


def test_huge_and_hostile_texts_are_clipped_and_escaped(tmp_path: Path) -> None:
    huge = "<b>" + "x" * 20_000_000
    records = [
        _record("/nowhere/a.png", {"valid": {"type": "InvalidImageError", "message": huge}}),
        _record("/nowhere/" + "n" * 5000 + ".png", {"lines": {"type": "<Odd>", "message": huge}}),
    ]
    page = write_report(records, tmp_path / "huge.html").read_text(encoding="utf-8")
    assert len(page) < 200_000
    assert "<b>x" not in page and "&lt;b&gt;" + "x" * 200 in page
    assert re.search(r"&lt;b&gt;x+…", page)
    assert '<span class="name">' in page  # a name no file system has gets no link


class Spots:
    """A made-up check's collection-level section: the sources it saw, with a tile each."""

    heading = "Spots in the collection"

    def __init__(self, params: Any) -> None:
        self.limit, self.seen = params["limit"], []

    def add(self, record: Any) -> None:
        self.seen.append(record)

    def previews(self) -> list[str]:
        return [r["source"] for r in self.seen[: self.limit]]

    def html(self, page: Any) -> str:
        tiles = "".join(page.tile(r, "spotted") for r in self.seen[: self.limit])
        return f"<p id='spots'>{page.text('<' * 9, 5)} {len(self.seen)}</p>{tiles}"


def test_a_new_check_brings_its_gallery_plot_and_section(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    spots = Check(
        name="spots",
        order=99,
        summary="spots counted",
        kind="bytes",
        measure=lambda image, params: None,
        verdicts=("spotty", "clean"),
        verdict=lambda answer: "spotty" if answer["count"] > 2 else "clean",
        own_parameters={"limit": 2},
        galleries=(Gallery("spotty", "Spotty images", "spotty", caption=lambda r: "many spots"),),
        plots=(Plot("count", "spot count", ("linear", 0.0, 10.0), lambda p: [Threshold(2.0, "fixed")]),),
        section=Spots,
    )
    monkeypatch.setitem(REGISTRY, "spots", spots)
    records = [
        {**_record(f"/nowhere/{i}.png"), "results": {"valid": True, "spots": {"count": i}}} for i in range(5)
    ]
    settings = Settings(("valid", "spots"), {"spots": {"limit": 3}})
    page = write_report(records, tmp_path / "spots.html", settings=settings).read_text(encoding="utf-8")
    assert list(galleries(page)) == ["invalid", "spotty", "failed"]
    assert galleries(page)["spotty"][0] == 2 and "many spots" in page
    assert re.findall(
        r'data-check="spots" data-verdict="([^"]*)"><td>\w+</td><td>[^<]*</td><td class=n>(\d+)', page
    ) == [
        ("spotty", "2"),
        ("clean", "3"),
    ]
    assert (
        'data-check="spots" data-metric="spot count"' in page and 'id="threshold-spots-spot_count-0"' in page
    )
    section = page[page.index('id="section-spots"') :]
    assert "Spots in the collection" in section and "<p id='spots'>&lt;&lt;&lt;&lt;… 5</p>" in section
    assert section.count('<figure class="tile">') == 3  # the limit from the settings


def test_importing_the_report_loads_no_audit_engine_nor_image_module() -> None:
    probe = (
        "import sys, kestrix.report\n"
        "banned = ['kestrix.audit.engines._local', 'kestrix.audit.collection',"
        " 'kestrix.audit.examine._checks', 'kestrix.audit.examine._source',"
        " 'kestrix.image', 'kestrix._audit', 'kestrix.http', 'cv2']\n"
        "print([name for name in banned if name in sys.modules])\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "[]"), done.stderr


BLOCK_MATPLOTLIB = (
    "import sys; sys.modules['matplotlib'] = None; from kestrix.cli import main; sys.exit(main())"
)


@pytest.mark.parametrize("command", ["report", "audit"])
def test_without_matplotlib_the_page_is_drawn_without_plots(tmp_path: Path, command: str) -> None:
    audit_file, page = tmp_path / "a.jsonl", tmp_path / "r.html"
    (tmp_path / "images").mkdir()
    Image.new("RGB", (40, 30), (200, 30, 30)).save(tmp_path / "images" / "red.png")
    if command == "report":
        assert kestrix("audit", tmp_path / "images", "-o", audit_file, "-q").returncode == 0
    args = (
        ["report", audit_file, "-o", page]
        if command == "report"
        else ["audit", tmp_path / "images", "-o", audit_file, "--report", page]
    )
    result = subprocess.run(
        [sys.executable, "-c", BLOCK_MATPLOTLIB, *map(str, args)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    hint = 'pip install ".[report]" in a checkout'
    assert hint in result.stderr and "kestrix[report]" not in result.stderr
    drawn = page.read_text(encoding="utf-8")
    assert 'id="no-plots"' in drawn and html.escape(hint) in drawn and "<svg" not in drawn
    assert galleries(drawn)["invalid"][0] == 0 and "red.png" in drawn


def strict_and_quality_tree(root: Path) -> dict[str, tuple[str, ...]]:
    """Files with several verdicts at once; name -> the verdicts each has
    (quality's, then strict's)."""
    noise = np.random.default_rng(3).integers(0, 256, (64, 64, 3), dtype=np.uint8)
    png = _saved(Image.fromarray(noise), "PNG")
    tiny_dark = _saved(Image.new("L", (8, 8), 0), "PNG")
    files = {
        "dark_flat.png": (_saved(Image.new("RGB", (64, 64), (40, 10, 10)), "PNG"), ("dark", "blurry", "ok")),
        "tiny_dark.png": (tiny_dark, ("dark", "blurry", "greyscale", "odd size", "ok")),
        "small.png": (_saved(Image.fromarray(noise[:12]), "PNG"), ("odd size", "odd aspect", "ok")),
        "sharp.png": (png, ("fine", "ok")),
        "cut.png": (png[:-12], ("fine", "missing_end")),
        "page.jpg": (png + b"<html></html>", ("fine", "trailing_data", "disguised")),
    }
    root.mkdir()
    for name, (data, _) in files.items():
        (root / name).write_bytes(data)
    return {name: verdicts for name, (_, verdicts) in files.items()}


def test_every_verdict_of_a_strict_audit_is_counted_and_shown(tmp_path: Path) -> None:
    expected = strict_and_quality_tree(tmp_path / "tree")
    output, first, second = tmp_path / "a.jsonl", tmp_path / "first.html", tmp_path / "second.html"
    audit = kestrix(
        "audit", tmp_path / "tree", "--checks", "valid,quality,strict", "-o", output, "--report", first
    )
    assert audit.returncode == 0, audit.stderr
    again = kestrix("report", output, "-o", second)
    assert again.returncode == 0 and "skipped" not in again.stderr, again.stderr
    for page in (first.read_text(encoding="utf-8"), second.read_text(encoding="utf-8")):
        shown = galleries(page)
        counted = dict(
            re.findall(r'data-check="(?:quality|strict)" data-verdict="([^"]*)">.*?<td class=n>(\d+)', page)
        )
        for check in ("quality", "strict"):
            for gallery in REGISTRY[check].galleries:
                having = sorted(name for name, verdicts in expected.items() if gallery.verdict in verdicts)
                total, tiles = shown[gallery.name]
                assert (total, len(tiles), int(counted[gallery.verdict])) == (len(having),) * 3, gallery.name
                for name in having:
                    tile_of(tiles, name)
    # The closing summary, one line per check, says the same.
    said = dict(line.strip().split(": ", 1) for line in audit.stderr.splitlines() if line.startswith("  "))
    assert said["quality"].startswith(
        "dark 2, bright 0, blurry 2, greyscale 1, odd size 2, odd aspect 1, fine 3"
    )
    assert said["strict"] == (
        "ok 4, decode_error 0, decoder_warning 0, frame_error 0, oversized_animation 0, missing_end 1,"
        " trailing_data 1, disguised 1"
    )


def test_report_input_errors(tmp_path: Path) -> None:
    good = json.dumps(_record("a.png"))
    cases = {
        # (text, extra arguments, exit code, page written, message)
        "torn.jsonl": (good + "\n" + good[:20], [], 0, True, ""),  # a killed audit's torn last line
        # A damaged line is skipped with a warning naming it, or stops the report with --strict.
        "garbled.jsonl": (good + "\nnot json\n" + good + "\n", [], 1, True, "line 2: not an audit record"),
        "strict.jsonl": (good + "\nnot json\n" + good + "\n", ["--strict"], 1, False, "line 2: not an audit"),
        "audit.csv": ("source,size\n", [], 2, False, "reads JSON Lines"),
    }
    for name, (text, extra, code, written, message) in cases.items():
        (tmp_path / name).write_text(text)
        result = kestrix("report", tmp_path / name, "-o", tmp_path / f"{name}.html", *extra)
        assert (result.returncode, (tmp_path / f"{name}.html").exists()) == (code, written), name
        assert message in result.stderr and "Traceback" not in result.stderr, name
    result = kestrix("report", tmp_path / "missing.jsonl", "-o", tmp_path / "m.html")
    assert result.returncode == 2 and "no such file" in result.stderr


def _saved(image: Image.Image, fmt: str, **options: object) -> bytes:
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


def _exif_rotated() -> bytes:
    exif = Image.Exif()
    exif[0x0112] = 6  # shown turned a quarter clockwise
    return _saved(Image.new("RGB", (200, 100), (200, 30, 30)), "JPEG", exif=exif)


THUMBNAILS = {
    # name: (file bytes or None for no file, (width, height) and mode of the preview, or an error)
    "photo.jpg": (_saved(Image.new("RGB", (1600, 1200), (10, 120, 200)), "JPEG"), ((160, 120), "RGB")),
    "cmyk.jpg": (_saved(Image.new("CMYK", (300, 300), (0, 200, 0, 0)), "JPEG"), ((160, 160), "RGB")),
    "alpha.png": (_saved(Image.new("RGBA", (320, 80), (0, 0, 0, 0)), "PNG"), ((160, 40), "RGBA")),
    "rotated.jpg": (_exif_rotated(), ((80, 160), "RGB")),
    "truncated.png": (_saved(Image.new("RGB", (300, 300), (1, 2, 3)), "PNG")[:80], "OSError"),
    "text.gif": (b"GIF89a but not really", "UnidentifiedImageError"),
    "missing.png": (None, "FileNotFoundError"),
}


def test_thumbnails_and_their_placeholders(tmp_path: Path) -> None:
    for name, (data, want) in THUMBNAILS.items():
        if data is not None:
            (tmp_path / name).write_bytes(data)
        thumbnail = make_thumbnail(str(tmp_path / name))
        if isinstance(want, str):
            assert thumbnail.data_uri is None and thumbnail.error and want in thumbnail.error, name
            continue
        assert thumbnail.data_uri and thumbnail.data_uri.startswith("data:image/webp;base64,"), name
        preview = Image.open(io.BytesIO(base64.b64decode(thumbnail.data_uri.split(",", 1)[1])))
        assert (preview.size, preview.mode) == want, name
    assert "not downloaded" in (make_thumbnail(URL).error or "")


def test_deep_greyscale_is_stretched_not_clipped(tmp_path: Path) -> None:
    ramp = np.linspace(0, 4000, 64 * 64, dtype=np.uint16).reshape(64, 64)
    Image.fromarray(ramp).save(tmp_path / "deep.png")
    thumbnail = make_thumbnail(str(tmp_path / "deep.png"))
    assert thumbnail.data_uri is not None
    preview = Image.open(io.BytesIO(base64.b64decode(thumbnail.data_uri.split(",", 1)[1]))).convert("L")
    low, high = preview.getextrema()
    assert low < 20 and high > 235  # the full range, not a white square
