"""The published record schema: held to the check registry, met by what the
audit and the grouping write, refusing malformed lines, and followed by the
report's own compiled checks with the same verdict on every case."""

from __future__ import annotations

import copy
import json
from pathlib import Path
from typing import Any

import jsonschema
import pytest
from PIL import Image

from audit_tree import make_tree
from commands import kestrix
from kestrix.audit import audit
from kestrix.audit.checks import REGISTRY
from kestrix.audit.checks.duplicates.keepers import TURNS
from kestrix.audit.schema import SchemaError, compiled, schema

VALIDATOR = jsonschema.Draft202012Validator(schema())


def valid(value: Any) -> bool:
    return VALIDATOR.is_valid(value)


def test_the_schema_is_a_valid_draft_2020_12_schema_with_every_registered_check():
    jsonschema.Draft202012Validator.check_schema(schema())
    answers = schema()["$defs"]["answers"]
    results = schema()["$defs"]["results"]["properties"]
    assert set(REGISTRY) <= set(answers), "a registered check has no answer shape in the schema"
    assert {name: ref["$ref"] for name, ref in results.items()} == {
        name: f"#/$defs/answers/{name}" for name in answers
    }
    # The turns the duplicates check names, in its answers and in group members.
    turned = answers["duplicates"]["oneOf"][1]["properties"]["turned"]["oneOf"][1]["properties"]
    member = schema()["$defs"]["group_line"]["properties"]["members"]["items"]["properties"]
    assert list(turned) == member["transform"]["enum"] == list(TURNS)


def test_every_line_of_a_whole_audit_and_its_groups_is_valid(tmp_path: Path):
    # Every check on images of several modes, broken files and a missing one:
    # each check's answer and its error shapes.
    tree = make_tree(tmp_path / "tree")
    files = sorted(str(path) for path in tree.rglob("*") if path.is_file())
    records = list(audit([*files, str(tmp_path / "missing.png")], checks=tuple(REGISTRY), workers=1))
    assert any(r["errors"] for r in records) and any(not r["errors"] for r in records)
    for record in records:
        assert valid(record), list(VALIDATOR.iter_errors(record))[:1]

    # A copy and a turned copy: exact and near groups, members with a transform.
    Image.open(tree / "photo.JPG").rotate(90, expand=True).save(tree / "turned.png")
    out, groups = tmp_path / "audit.jsonl", tmp_path / "groups.jsonl"
    turns = ("--transforms", "rotate,mirror")
    assert kestrix("audit", tree, tree / "gray.png", "-o", out, "-q", *turns).returncode in (0, 1)
    assert kestrix("duplicates", out, "-o", groups, *turns).returncode == 0
    lines = [json.loads(line) for path in (out, groups) for line in path.read_text().splitlines()]
    assert "kestrix" in lines[0] and any("kind" in line for line in lines)
    assert any("transform" in m for line in lines for m in line.get("members", ())), lines
    assert all(valid(line) for line in lines)


def _record() -> dict[str, Any]:
    return {
        "source": "a.png", "size": 10, "format": "PNG", "width": 4, "height": 3, "mode": "RGB", "frames": 1,
        "started": 1.0, "elapsed": 0.5,
        "results": {
            "valid": True,
            "quality": {
                "dark": False, "bright": False, "brightness": 0.5, "highlights": 0.9, "shadows": 0.1,
                "blurry": False, "sharpness": 0.4, "greyscale": False, "colour_ratio": 0.3,
                "odd_size": True, "short_side": 3, "odd_aspect": False, "aspect": 1.3333,
            },
            "duplicates": {"content": "0" * 64, "pixels": None, "perceptual": None},
        },
        "errors": {"strict": {"type": "ValueError", "message": "no"}},
    }  # fmt: skip


def _changed(path: str, value: Any) -> dict[str, Any]:
    record = copy.deepcopy(_record())
    *parents, last = path.split(".")
    node = record
    for key in parents:
        node = node[key]
    if value is KeyError:
        del node[last]
    else:
        node[last] = value
    return record


MALFORMED = [
    # (dotted path, value or KeyError to remove it, what the report says)
    ("source", KeyError, "no 'source'"),
    ("source", 3, "source is not a text"),
    ("size", -1, "size is out of range"),
    ("started", "yesterday", "started is not a number"),
    ("elapsed", 1e300, "elapsed is out of range"),
    ("width", "4", "width is not"),
    ("results", [], "results is not an object"),
    ("results.valid", "yes", "results.valid is not true or false or null"),
    ("results.quality.sharpness", "high", "results.quality.sharpness is not a number"),
    ("results.quality.brightness", 1.5, "results.quality.brightness is out of range"),
    ("results.quality.dark", KeyError, "results.quality has no 'dark'"),
    ("results.duplicates.content", "xyz", "results.duplicates.content is not of the form"),
    ("errors.strict.message", KeyError, "errors.strict has no 'message'"),
    ("errors.strict", "boom", "errors.strict is not an object"),
    ("kestrix", {"schema": 3}, "the line has 'kestrix'"),
]


@pytest.mark.parametrize(("path", "value", "message"), MALFORMED, ids=[m[2] for m in MALFORMED])
def test_malformed_records_are_refused_by_the_schema_and_the_compiled_checks_alike(path, value, message):
    check = compiled("record")
    assert valid(_record()) and check(_record()) == _record()
    bad = _changed(path, value)
    assert not valid(bad)
    with pytest.raises(SchemaError) as refused:
        check(bad)
    assert message in str(refused.value)


@pytest.mark.parametrize(
    ("codes", "findings", "verdicts"),
    [
        ([], [], ("ok",)),
        (["trailing_data", "disguised"], [{"code": "trailing_data", "end": 9}, {"code": "disguised"}], None),
        ("missing_end,trailing_data", [{"code": "missing_end", "message": "m"}], None),  # schema 3's text
    ],
)
def test_strict_answers_of_this_and_earlier_schemas_are_read(codes, findings, verdicts):
    record = _record()
    record["results"]["strict"] = {"ok": not findings, "frames": 1, "codes": codes, "findings": findings}
    assert valid(record) and compiled("record")(record) == record
    listed = codes.split(",") if isinstance(codes, str) else codes
    assert REGISTRY["strict"].verdicts_of(record["results"]["strict"]) == (verdicts or tuple(listed))


@pytest.mark.parametrize(
    "line",
    [
        {"kestrix": {"schema": 3, "checks": ["valid"]}},  # settings without the rest
        {"kestrix": {}, "source": "a.png"},  # a record may not pose as settings
        {"kind": "near", "sources": ["a.png"], "freed": 0},  # a group of one
        {"kind": "similar", "sources": ["a.png", "b.png"], "freed": 0},
        {"kind": "exact", "sources": ["a.png", "b.png"], "freed": -5},
    ],
)
def test_malformed_settings_and_group_lines_are_refused(line):
    assert not valid(line)


def test_texts_pass_through_the_compiled_checks_hook_and_unknown_checks_are_kept():
    record = _changed("results.future", {"anything": ["x" * 5]})
    out = compiled("record", text=str.upper)(record)
    assert out["source"] == "A.PNG" and out["results"]["future"] == {"anything": ["XXXXX"]}
    assert (
        out["errors"]["strict"]["message"] == "NO"
        and out["results"]["quality"] == record["results"]["quality"]
    )
