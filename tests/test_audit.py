"""kestrix.audit: sources, the per-source job, engines, parameters, outputs
and resume, through the Python API."""

from __future__ import annotations

import csv
import io
import itertools
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image

from audit_tree import BAD, GOOD, IGNORED, make_tree, sources_of
from conftest import Reply
from kestrix.audit import READ, Job, ProcessEngine, ThreadEngine, audit, walk
from kestrix.audit.checks import default_checks, effective_params
from kestrix.audit.output import Settings, csv_columns, recorded_sources

CHECKS = default_checks()


def settings(checks=CHECKS):
    return Settings(tuple(checks), effective_params(checks, {}))


def body(text):
    """An output's text after its settings line."""
    return text.split("\n", 1)[1]


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    return make_tree(tmp_path / "tree")


def comparable(record: dict) -> tuple:
    """What must not depend on the engine: the answers and which checks failed how."""
    errors = {check: error["type"] for check, error in record["errors"].items()}
    return record["source"], record["size"], json.dumps(record["results"], sort_keys=True), str(errors)


def by_source(records) -> dict[str, dict]:
    out: dict[str, dict] = {}
    for record in records:
        assert record["source"] not in out, f"two records for {record['source']}"
        out[record["source"]] = record
    return out


# -- sources ------------------------------------------------------------------


def test_directory_is_walked_top_down_with_case_insensitive_default_extensions(tree):
    found = list(walk(tree))
    assert set(found) == sources_of(tree, GOOD) | sources_of(tree, BAD)
    # os.walk order: a directory's files before its subdirectories' files.
    depth = [p.count(os.sep) for p in found]
    assert depth == sorted(depth)
    assert list(walk(str(tree), [".PNG", ".Gif"])) == [
        p for p in found if p.lower().endswith((".png", ".gif"))
    ]
    assert list(walk(tree, [])) == []


def test_every_kind_of_sources_gives_one_record_per_source(tree, tmp_path):
    expected = sources_of(tree, GOOD) | sources_of(tree, BAD)
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(sorted(expected)) + "\n\n", encoding="utf-8")
    paths = [Path(p) for p in sorted(expected)]
    for sources in (tree, str(tree), listing, str(listing), paths, iter(sorted(expected))):
        assert set(by_source(audit(sources, workers=2))) == expected, sources


def test_sources_are_read_lazily_with_a_bounded_number_in_flight(tree):
    pulled = itertools.count()

    def endless():
        while True:
            # Hard links: each a file name of its own (one file listed twice is audited once).
            name = tree / f"link-{next(pulled)}.png"
            os.link(tree / "gray.png", name)
            yield str(name)

    records = audit(endless(), checks=["valid"], workers=2)
    taken = list(itertools.islice(records, 10))
    records.close()
    assert len(taken) == 10 and all(r["results"] == {"valid": True} for r in taken)
    assert next(pulled) < 10 + 2 * 2 + 2


@pytest.mark.parametrize(
    "sources, error",
    [(b"dir", TypeError), ([1, 2], TypeError), ("no/such/dir", FileNotFoundError)],
)
def test_bad_sources_are_rejected(sources, error):
    with pytest.raises(error):
        list(audit(sources))


# -- the per-source job ---------------------------------------------------------


def test_a_source_that_cannot_be_read_is_a_record_with_the_read_error(tree):
    job = Job(("valid", "transparency"))
    for source, kind in [
        (str(tree / "missing.png"), "FileNotFoundError"),
        (str(tree / "sub"), "IsADirectoryError"),
    ]:
        record = job(source)
        assert record["size"] is None and record["results"] == {"valid": None, "transparency": None}
        assert record["errors"][READ]["type"] == kind and source in record["errors"][READ]["message"]


def test_one_failing_check_does_not_hide_the_others(tree):
    record = Job()(str(tree / "truncated.png"))
    assert list(record["results"]) == list(CHECKS)
    assert record["errors"]["valid"]["type"] == "InvalidImageError"
    assert record["results"]["plain"]["is_plain"] is False  # plain reports, never raises
    assert record["size"] == len(BAD["truncated.png"])
    assert record["elapsed"] >= 0 and record["started"] > 1e9
    json.dumps(record)


def test_urls_are_downloaded_and_download_failures_are_records(server, tmp_path, capsys):
    png = GOOD["gray.png"]
    good = server.route("/ok.png", Reply(200, png))
    # A server that closes the connection after the body, as HTTP/1.0 servers do.
    closing = server.route("/closing.png", Reply(200, png, headers={"Connection": "close"}))
    bad = server.route("/gone.png", Reply(404))
    got = by_source(audit([good, closing, bad, (tmp_path / "x.png").as_uri()], checks=["valid"]))
    for url in (good, closing):
        assert got[url]["size"] == len(png) and got[url]["results"] == {"valid": True}, got[url]
    assert got[bad]["errors"][READ]["type"] == "ServiceError"
    assert got[(tmp_path / "x.png").as_uri()]["errors"][READ]["type"] == "FileNotFoundError"
    # Retry notices go to logging, never to stdout, where JSON Lines may be going.
    assert capsys.readouterr().out == ""


def test_other_url_schemes_are_read_through_fsspec(tree):
    pytest.importorskip("fsspec")
    uri = (tree / "gray.png").as_uri()
    (record,) = audit([uri], checks=["valid"])
    assert record["results"] == {"valid": True} and record["size"] == len(GOOD["gray.png"])


def test_without_fsspec_other_schemes_say_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "fsspec", None)  # as if it were not installed
    record = Job(("valid",))("s3://bucket/photo.png")
    assert record["errors"][READ] == {
        "type": "ImportError",
        "message": "reading s3://bucket/photo.png needs fsspec: pip install fsspec",
    }


# -- parameters -----------------------------------------------------------------


def test_check_parameters_reach_the_operations(tree):
    clear = str(tree / "sub" / "clear.png")  # half of its pixels are transparent
    (default,) = audit([clear], checks=["transparency"])
    assert default["results"]["transparency"] is True
    # The RGBA rule compares the transparent share with 5 %: a huge pixel threshold does not apply,
    # so the plain thresholds show the parameters are passed on.
    (strict,) = audit([str(tree / "photo.JPG")], checks=["plain"], params={"plain": {"gray_thresh": 1000.0}})
    (loose,) = audit([str(tree / "photo.JPG")], checks=["plain"])
    assert strict["results"]["plain"]["reason"] != loose["results"]["plain"]["reason"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"checks": ["valid", "shiny"]}, "unknown check 'shiny'"),
        ({"checks": "valid"}, "not a str"),
        ({"checks": []}, "no check"),
        ({"params": {"plain": {"gray_threshold": 1}}}, "unknown parameter"),
        ({"checks": ["valid"], "params": {"plain": {"gray_thresh": 1}}}, "not requested"),
        ({"engine": "cluster"}, "unknown engine"),
        ({"workers": 0}, "at least 1"),
        ({"resume": True}, "needs an output"),
        ({"output": "x", "format": "xml"}, "unknown format"),
    ],
)
def test_bad_arguments_fail_before_any_work(tree, kwargs, message):
    with pytest.raises((ValueError, TypeError), match=message):
        audit(tree, **kwargs)


def test_dask_engine_without_dask_says_what_to_install():
    script = (
        "import sys\n"
        "sys.modules.update(dict.fromkeys(['dask', 'dask.distributed', 'distributed']))\n"
        "from kestrix.audit import get_engine\n"
        "try:\n"
        "    get_engine('dask')\n"
        "except ImportError as exc:\n"
        "    print(exc)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "the dask engine needs Dask: pip install 'kestrix[dask]'", done.stderr


# -- engines --------------------------------------------------------------------


def test_threads_and_processes_give_the_same_records(tree):
    runs = [
        {comparable(r) for r in audit(tree, engine=engine, workers=workers)}
        for engine, workers in [("threads", 1), ("threads", 2), ("processes", 2)]
    ]
    assert runs[0] == runs[1] == runs[2]
    assert len(runs[0]) == len(GOOD) + len(BAD)


def lost(source: str) -> dict:
    raise RuntimeError(f"worker lost {source}")


@pytest.mark.parametrize("engine", [ThreadEngine(2), ProcessEngine(1)], ids=["threads", "processes"])
def test_a_task_that_raises_still_gives_its_source_a_record(engine):
    records = by_source(engine.map(lost, ["a", "b", "c"]))
    assert set(records) == {"a", "b", "c"}
    for source, record in records.items():
        assert record["results"] == {} and record["size"] is None
        assert record["errors"] == {READ: {"type": "RuntimeError", "message": f"worker lost {source}"}}


def dies_on_poison(source: str) -> dict:
    if source == "poison":
        os._exit(3)  # what a crash in native code does to a worker process
    return {"source": source, "size": 0, "started": 0.0, "elapsed": 0.0, "results": {}, "errors": {}}


def test_a_worker_process_that_dies_costs_only_its_own_source():
    sources = ["a", "b", "poison", "c", "d", "e", "f", "g"]
    records = by_source(ProcessEngine(2).map(dies_on_poison, sources))
    assert set(records) == set(sources)
    assert records["poison"]["errors"][READ]["type"] == "BrokenProcessPool"
    assert all(records[s]["errors"] == {} for s in sources if s != "poison")


# -- outputs and resume ---------------------------------------------------------


@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
def test_outputs_hold_one_parsable_record_per_source(tree, tmp_path, fmt):
    out = tmp_path / f"audit.{fmt}"
    yielded = by_source(audit(tree, output=out))
    text = out.read_text(encoding="utf-8")
    if fmt == "jsonl":
        written = by_source(json.loads(line) for line in body(text).splitlines())
        assert {k: comparable(v) for k, v in written.items()} == {
            k: comparable(v) for k, v in yielded.items()
        }
    else:
        rows = list(csv.DictReader(io.StringIO(body(text))))
        assert list(rows[0]) == csv_columns(CHECKS)
        rows_by = {row["source"]: row for row in rows}
        assert set(rows_by) == set(yielded)
        gray = rows_by[str(tree / "gray.png")]
        assert gray["valid"] == "True" and gray["plain.is_plain"] == "True" and gray["errors.valid"] == ""
        assert rows_by[str(tree / "text.jpg")]["errors.valid"].startswith("InvalidImageError: ")


def test_output_to_a_stream_is_json_lines():
    out = io.StringIO()
    list(audit([__file__], checks=["valid"], output=out))
    (record,) = [json.loads(line) for line in body(out.getvalue()).splitlines()]
    assert record["errors"]["valid"]["type"] == "InvalidImageError"


@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
def test_resume_skips_recorded_sources_and_cuts_a_torn_last_record(tree, tmp_path, fmt):
    out = tmp_path / f"audit.{fmt}"
    everything = sorted(sources_of(tree, GOOD) | sources_of(tree, BAD))
    list(audit(everything[:3], output=out))
    with open(out, "ab") as f:  # what a process killed mid-write leaves
        f.write(b'{"source": "half' if fmt == "jsonl" else f"{everything[3]},12,1.5".encode())
    resumed = list(audit(everything, output=out, resume=True))
    assert sorted(r["source"] for r in resumed) == everything[3:]
    recorded = recorded_sources(out, fmt, settings())
    assert len(recorded) == len(everything) and all(source in recorded for source in everything)
    text = out.read_text(encoding="utf-8")
    assert text.endswith("\n")
    if fmt == "jsonl":
        assert sorted(json.loads(line)["source"] for line in body(text).splitlines()) == everything
    else:  # (an empty image's plain reason is OpenCV's text over several lines)
        assert sorted(row["source"] for row in csv.DictReader(io.StringIO(body(text)))) == everything
    # Nothing left to do: a second resume yields nothing and writes nothing.
    size = out.stat().st_size
    assert list(audit(everything, output=out, resume=True)) == []
    assert out.stat().st_size == size


def test_csv_resume_keeps_a_quoted_field_spanning_lines(tmp_path):
    odd = tmp_path / "two\nlines.png"
    Image.new("RGB", (4, 4)).save(odd, "PNG")
    out = tmp_path / "audit.csv"
    list(audit([odd], checks=["valid"], output=out))
    recorded = recorded_sources(out, "csv", settings(["valid"]))
    assert len(recorded) == 1 and str(odd) in recorded
    assert list(audit([odd], checks=["valid"], output=out, resume=True)) == []


@pytest.mark.parametrize(
    "fmt, content, message",
    [
        ("jsonl", b'{"source": "a"}\nnot json\n{"source": "b"}\n', "not an output of this kestrix"),
        ("csv", b"source,size\na,1\n", "not an output of this kestrix"),
    ],
)
def test_resume_refuses_to_append_to_a_file_it_did_not_write(tmp_path, fmt, content, message):
    out = tmp_path / f"audit.{fmt}"
    out.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        list(audit([__file__], output=out, resume=True))
    assert out.read_bytes() == content


def test_resume_of_a_missing_output_starts_it(tmp_path, tree):
    out = tmp_path / "new.jsonl"
    assert len(list(audit(tree, checks=["valid"], output=out, resume=True))) == len(GOOD) + len(BAD)
    assert len(body(out.read_text()).splitlines()) == len(GOOD) + len(BAD)


def test_ignored_files_stay_out(tree):
    assert not {r["source"] for r in audit(tree, checks=["valid"])} & sources_of(tree, IGNORED)


def test_error_messages_are_the_operations_own(tree):
    record = Job(("transparency",))(str(tree / "text.jpg"))
    assert re.match(r"cannot identify image file", record["errors"]["transparency"]["message"])
