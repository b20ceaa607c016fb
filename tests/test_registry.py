"""The registry of checks against every layer that reads it, and the record
schema that comes out: every check answered in every record, image facts from
the header, records that repeat from run to run, settings kept with the
output and held to on resume, and a --help that loads no native code."""

from __future__ import annotations

import csv
import inspect
import io
import json
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest
from PIL import Image

from audit_tree import BAD, GOOD, make_tree, sources_of
from commands import kestrix
from kestrix.audit import audit
from kestrix.audit.checks import NOT_MEASURED, REGISTRY, at, default_checks, effective_params
from kestrix.audit.output import csv_columns, csv_row, json_text, record_of_row
from kestrix.audit.record import FACTS, SCHEMA, TIMING
from kestrix.audit.sources import MAX_BYTES
from kestrix.audit.summary import Tally
from kestrix.cli import build_parser
from kestrix.image import ImageTool
from kestrix.report.records import checked_record
from kestrix.report.summary import Summary

ALL = tuple(REGISTRY)


@pytest.fixture(scope="module")
def tree(tmp_path_factory) -> Path:
    return make_tree(tmp_path_factory.mktemp("tree"))


@pytest.fixture(scope="module")
def records(tree, tmp_path_factory) -> dict[str, dict]:
    """Every registered check on every file of the tree, on a missing one,
    and on files whose answers hold nested findings (data after the end, a
    format the name hides, a missing end)."""
    odd = tmp_path_factory.mktemp("odd")
    png = GOOD["gray.png"]
    for name, data in {"page.png": png + b"<html></html>", "named.jpg": png, "cut.png": png[:-12]}.items():
        (odd / name).write_bytes(data)
    sources = sorted(sources_of(tree, GOOD) | sources_of(tree, BAD)) + [str(tree / "missing.png")]
    sources += sorted(str(path) for path in odd.iterdir())
    return {r["source"]: r for r in audit(sources, checks=ALL, workers=2)}


@pytest.mark.parametrize("name", ALL)
def test_every_layer_knows_every_check(name, records):
    check = REGISTRY[name]
    assert check.verdicts and len(set(check.verdicts)) == len(check.verdicts)
    assert NOT_MEASURED not in check.verdicts
    # Its parameters: an operation's are its signature's, never a copy.
    if check.operation is not None:
        signature = inspect.signature(getattr(ImageTool, check.operation))
        real = {
            p.name: p.default
            for p in list(signature.parameters.values())[1:]
            if isinstance(p.default, bool | int | float | str)
        }
        assert check.parameters == real
    # Its command-line options, one per parameter, named by no other check.
    options = {
        action.dest: action.option_strings
        for group in build_parser()._subparsers._group_actions[0].choices["audit"]._action_groups  # type: ignore[union-attr]
        for action in group._group_actions
    }
    for parameter in check.parameters:
        assert f"param:{name}:{parameter}" in options
    # Its answers: verdicts for each record, CSV columns that hold them and
    # read back to the same verdicts, a line the report reads, and the
    # galleries of those verdicts.
    columns = csv_columns(ALL)
    tally = Tally(ALL)
    report = Summary(10, ALL, effective_params(ALL, {}))
    for record in records.values():
        tally.add(record)
        report.add(checked_record(json.loads(json_text(record))))
        answer = record["results"][name]
        verdicts = check.verdicts_of(answer)
        assert verdicts and set(verdicts) <= {*check.verdicts, NOT_MEASURED}
        row = csv_row(record)
        assert set(row) <= set(columns), set(row) - set(columns)
        text = io.StringIO()
        csv.DictWriter(text, columns, lineterminator="\n").writerow(row)
        (back,) = csv.reader(io.StringIO(text.getvalue()))
        assert check.verdicts_of(record_of_row(back, columns, ALL)["results"][name]) == verdicts
        if verdicts != (NOT_MEASURED,):
            assert all(at(answer, key) is not None for key in check.columns), (record["source"], answer)
        shown = {
            g.of.verdict for g in report.galleries_of(record) if g.check is not None and g.check.name == name
        }
        assert shown == {g.verdict for g in check.galleries} & set(verdicts)
    counted = Counter(dict(tally.verdict_counts(name)))
    assert counted == Counter(v for r in records.values() for v in check.verdicts_of(r["results"][name]))
    assert report.images == len(records)
    # Its galleries and plots read fields it has.
    for plot in check.plots:
        measured = [r["results"][name] for r in records.values() if r["results"][name] is not None]
        assert all(at(a, plot.key) is not None for a in measured if plot.counted(a))


def test_option_names_are_unique_across_checks():
    names = [parameter for check in REGISTRY.values() for parameter in check.parameters]
    assert len(names) == len(set(names))


def test_every_requested_check_has_an_entry_and_facts_match_the_header(tree, records):
    for source, record in records.items():
        assert list(record["results"]) == list(ALL), source
        assert set(record["errors"]) <= {"read", *ALL}
        for name, answer in record["results"].items():
            # No answer only where the check raised or nothing was read.
            assert answer is not None or name in record["errors"] or "read" in record["errors"]
    for source in sources_of(tree, GOOD):
        with Image.open(source) as image:
            expected = {
                "format": image.format,
                "width": image.width,
                "height": image.height,
                "mode": image.mode,
                "frames": getattr(image, "n_frames", 1),
                "orientation": image.getexif().get(0x0112),
            }
        assert {key: records[source][key] for key in FACTS} == expected
        assert records[source]["results"]["valid"] is True
    for source in sources_of(tree, BAD) | {str(tree / "missing.png")}:
        assert records[source]["results"]["valid"] is False or "read" in records[source]["errors"]
    assert records[str(tree / "truncated.png")]["format"] == "PNG"  # the header is whole
    for name in ("text.jpg", "missing.png"):
        assert all(records[str(tree / name)][key] is None for key in FACTS)
    missing = records[str(tree / "missing.png")]
    assert missing["results"] == dict.fromkeys(ALL)
    assert missing["errors"]["read"]["type"] == "FileNotFoundError"


def test_two_audits_give_the_same_records_apart_from_timing(tree, records):
    again = {r["source"]: r for r in audit(list(records), checks=ALL, workers=1)}

    def timeless(record: dict) -> dict:
        return {key: value for key, value in record.items() if key not in TIMING}

    assert {s: timeless(r) for s, r in again.items()} == {s: timeless(r) for s, r in records.items()}
    # Pillow's messages name the in-memory stream; the record names the source.
    message = records[str(tree / "text.jpg")]["errors"]["valid"]["message"]
    assert "BytesIO" not in message and str(tree / "text.jpg") in message


@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
@pytest.mark.parametrize(
    "change, why",
    [
        (["--checks", "valid,plain"], "--checks"),
        (["--threshold", "9"], "--threshold 5, not 9"),
        (["--gray-thresh", "31"], "--gray-thresh 30.0, not 31.0"),
        (["--max-bytes", "1000"], f"--max-bytes {MAX_BYTES}, not 1000"),
    ],
)
def test_resume_refuses_other_settings_and_leaves_the_file_alone(tree, tmp_path, fmt, change, why):
    out = tmp_path / f"audit.{fmt}"
    first = kestrix("audit", tree / "sub", "-o", out, "-q")
    assert first.returncode == 1, first.stderr  # sub/empty.webp
    before = out.read_bytes()
    refused = kestrix("audit", tree, "-o", out, "--resume", *change)
    assert refused.returncode == 2
    assert why in refused.stderr and len(refused.stderr.splitlines()) == 1
    assert out.read_bytes() == before


@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
def test_settings_line_and_a_summary_of_the_whole_output_after_resume(tree, tmp_path, fmt):
    out = tmp_path / f"audit.{fmt}"
    kestrix("audit", tree / "sub", "-o", out, "-q", "--threshold", "2")
    done = kestrix("audit", tree, "-o", out, "--resume", "--threshold", "2")
    assert done.returncode == 1  # the whole file holds failures, not just this run's part
    first = out.read_text(encoding="utf-8").splitlines()[0]
    settings = json.loads(first.removeprefix("# kestrix ")) if fmt == "csv" else json.loads(first)["kestrix"]
    assert settings["checks"] == list(default_checks())
    assert settings["params"]["transparency"] == {"threshold": 2}
    assert settings["params"]["plain"] == {"gray_thresh": 30.0, "edge_thresh": 0.01}
    assert settings["schema"] == SCHEMA and settings["engine"] == "threads" and settings["version"]
    line, *per_check = done.stderr.splitlines()
    recorded = len(sources_of(tree, {k: v for k, v in {**GOOD, **BAD}.items() if k.startswith("sub")}))
    assert f", {recorded} already recorded" in line
    assert len(per_check) == len(default_checks())
    assert "  valid: valid 5, invalid 3" in per_check  # over every record in the file


def test_help_loads_no_native_module_nor_numpy_pillow_or_opencv():
    probe = (
        "import sys\n"
        "from kestrix.cli import SUBCOMMANDS, main\n"
        "for command in ([], *([name] for name in SUBCOMMANDS)):\n"
        "    try:\n"
        "        main([*command, '--help'])\n"
        "    except SystemExit:\n"
        "        pass\n"
        "heavy = {'numpy', 'PIL', 'cv2', 'kestrix.image', 'kestrix.http', 'kestrix._audit'}\n"
        "for name in list(sys.modules):\n"
        "    if name.startswith('kestrix.audit.') and '._' in name:\n"
        "        heavy.add(name)  # a private module behind a face\n"
        "    if name.startswith('kestrix.audit.checks.') and name.count('.') > 3:\n"
        "        heavy.add(name)  # a module beside a descriptor\n"
        "print(sorted(heavy & set(sys.modules)), file=sys.stderr)\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    loaded = done.stderr.strip().splitlines()[-1]
    # Only the light modules behind the faces: formats, bounds, escaping.
    assert (
        loaded
        == "['kestrix.audit.output._escape', 'kestrix.audit.output._format', 'kestrix.audit.sources._bounds']"
    )
    help_text = kestrix("audit", "--help").stdout
    assert "(default: None)" not in help_text and help_text.count("default: 30.0") == 1


# -- what the registry refuses ------------------------------------------------------

CHECK_SOURCE = """
from kestrix.audit.checks.descriptor import Check, Gallery
CHECK = Check(name={name!r}, order={order}, summary="", kind={kind!r}, measure={measure!r},
              verdicts=("yes", "no"), verdict=lambda answer: "yes",
              own_parameters={parameters!r}, galleries={galleries})
"""


def descriptor(name, order, kind="decoded", measure=".measure:measure", parameters=None, galleries="()"):
    return CHECK_SOURCE.format(
        name=name, order=order, kind=kind, measure=measure, parameters=parameters or {}, galleries=galleries
    )


REFUSED = {
    "name taken": (
        {"one": descriptor("spots", 10), "two": descriptor("spots", 20)},
        "two", "check name 'spots' is taken by",
    ),
    "order taken": (
        {"one": descriptor("spots", 10), "two": descriptor("stripes", 10)},
        "two", "order 10 is taken by the spots check",
    ),
    "option taken": (
        {"one": descriptor("spots", 10, parameters={"threshold": 1}),
         "two": descriptor("stripes", 20, parameters={"threshold": 2})},
        "two", "option --threshold is offered by the spots check too",
    ),
    "gallery of no verdict": (
        {"one": descriptor("spots", 10, galleries="(Gallery('spots', 'Spots', 'Yes'),)")},
        "one", "gallery 'spots' shows verdict 'Yes', which is not one of the check's verdicts",
    ),
    "pillow kind outside the shared pass": (
        {"one": descriptor("spots", 10, kind="pillow")},
        "one", "kind 'pillow' is for the checks the shared Pillow pass answers (valid, transparency, lines)",
    ),
    "reference to no module": (
        {"one": descriptor("spots", 10, measure=".measuring:measure")},
        "one", "measure names '.measuring:measure', which is no module beside the descriptor",
    ),
}  # fmt: skip


@pytest.mark.parametrize("case", REFUSED)
def test_the_registry_refuses_a_descriptor_that_would_break_a_layer(tmp_path, monkeypatch, case):
    from kestrix.audit.checks import RegistryError, discover

    folders, culprit, rule = REFUSED[case]
    package = tmp_path / f"refused_{case.replace(' ', '_')}"
    for folder, source in folders.items():
        (package / folder).mkdir(parents=True)
        (package / folder / "__init__.py").write_text(source)
        (package / folder / "measure.py").write_text("def measure(image, params): return True\n")
    (package / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(RegistryError) as refused:
        discover(package.name)
    message = str(refused.value)
    assert message.startswith(f"{package / culprit / '__init__.py'}: {rule}") and "\n" not in message


def test_a_sound_package_of_checks_loads_without_importing_what_it_measures_with(tmp_path, monkeypatch):
    from kestrix.audit.checks import discover

    package = tmp_path / "sound_checks"
    (package / "spots").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "spots" / "__init__.py").write_text(descriptor("spots", 10, parameters={"size": 3}))
    (package / "spots" / "measure.py").write_text("def measure(image, params): return dict(params)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    (check,) = discover("sound_checks").values()
    assert "sound_checks.spots.measure" not in sys.modules
    assert check.run(None, {"size": 3}) == {"size": 3}  # type: ignore[arg-type]


def test_the_shared_pillow_pass_answers_the_checks_the_registry_lets_be_pillow():
    from kestrix import _audit
    from kestrix.audit.checks import PILLOW_PASS

    assert {name for name, check in REGISTRY.items() if check.kind == "pillow"} <= set(PILLOW_PASS)
    # The native pass takes one switch per member, in the order it answers them.
    parameters = list(inspect.signature(_audit.pillow_checks).parameters)
    assert parameters[1 : 1 + len(PILLOW_PASS)] == list(PILLOW_PASS)


def test_the_command_line_offers_the_engines_formats_and_limits_of_the_core():
    from kestrix.audit.engines import ENGINES
    from kestrix.audit.output import FORMATS
    from kestrix.cli import report as report_command
    from kestrix.report import MAX_TILES

    actions = {a.dest: a for a in _subparsers(build_parser())["audit"]._actions}
    assert tuple(actions["engine"].choices) == tuple(ENGINES) == ("threads", "processes", "dask")
    assert tuple(actions["format"].choices) == FORMATS
    assert report_command.MAX_TILES == MAX_TILES


def _subparsers(parser):
    import argparse

    (commands,) = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    return commands.choices


def test_check_runs_the_checks_asked_for_and_takes_only_their_options(tree):
    image = tree / "sub" / "clear.png"
    done = kestrix("check", image, "--checks", "valid,strict")
    assert done.returncode == 0, done.stderr
    assert list(json.loads(done.stdout)["results"]) == ["valid", "strict"]
    refused = kestrix("check", image, "--checks", "valid", "--threshold", "3")
    assert refused.returncode == 2 and "--threshold applies to the transparency check" in refused.stderr
