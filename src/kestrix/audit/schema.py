"""The published JSON Schema of an audit's lines (``record.schema.json``),
and its rules compiled once into plain Python checks.

A general validator is thorough but costs far more per record than a
report reading millions of lines can afford; the compiled checks cover the
keywords the schema uses (an unknown one is refused at compile time, so the
schema cannot grow a rule the checks silently skip) and say what is wrong in
words: ``results.quality.sharpness is not a number``."""

from __future__ import annotations

import functools
import json
import math
import re
from collections.abc import Callable, Mapping
from importlib import resources
from typing import Any

#: The file beside this module, shipped in the package.
FILE = "record.schema.json"

#: What a compiled check does with a text it accepts (the report clips them).
Text = Callable[[str], str]
Rule = Callable[[Any, str], Any]

_ANNOTATIONS = frozenset({"$schema", "$id", "$defs", "title", "description", "$comment"})
_TYPE_WORDS = {
    "object": "an object",
    "array": "a list",
    "string": "a text",
    "integer": "a whole number",
    "number": "a number",
    "boolean": "true or false",
    "null": "null",
}


class SchemaError(ValueError):
    """A value that the schema refuses; the message names where and why."""


@functools.cache
def schema() -> dict[str, Any]:
    """The schema, as shipped."""
    text = resources.files("kestrix.audit").joinpath(FILE).read_text(encoding="utf-8")
    loaded: dict[str, Any] = json.loads(text)
    return loaded


def _is(kind: str, value: Any) -> bool:
    if kind == "object":
        return isinstance(value, dict)
    if kind == "array":
        return isinstance(value, list)
    if kind == "string":
        return isinstance(value, str)
    if kind == "boolean":
        return isinstance(value, bool)
    if kind == "null":
        return value is None
    if isinstance(value, bool):
        return False
    if kind == "integer":
        return isinstance(value, int) or (isinstance(value, float) and value.is_integer())
    return isinstance(value, int | float)


def _words(kinds: list[str]) -> str:
    words = [_TYPE_WORDS[k] for k in kinds]
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " or " + words[-1]


class _Compiler:
    def __init__(self, root: Mapping[str, Any], text: Text) -> None:
        self.root, self.text = root, text
        self.refs: dict[str, Rule] = {}

    def ref(self, pointer: str) -> Rule:
        if pointer not in self.refs:
            if not pointer.startswith("#/"):
                raise ValueError(f"only local references are compiled, not {pointer!r}")
            node: Any = self.root
            for part in pointer[2:].split("/"):
                node = node[part.replace("~1", "/").replace("~0", "~")]
            # A placeholder first, so that a schema referring to itself compiles.
            cell: list[Rule] = []
            self.refs[pointer] = lambda value, name: cell[0](value, name)
            cell.append(self.compile(node))
            self.refs[pointer] = cell[0]
        return self.refs[pointer]

    def compile(self, node: Mapping[str, Any]) -> Rule:
        unknown = set(node) - _ANNOTATIONS - _KEYWORDS
        if unknown:
            raise ValueError(f"the compiled checks do not know {sorted(unknown)}")
        rules: list[Rule] = []
        if "$ref" in node:
            rules.append(self.ref(node["$ref"]))
        if "type" in node:
            rules.append(self.types(node["type"], node.get("minimum"), node.get("maximum")))
        elif "minimum" in node or "maximum" in node:
            rules.append(self.types(["number"], node.get("minimum"), node.get("maximum")))
        if "enum" in node:
            allowed = list(node["enum"])
            shown = " or ".join(json.dumps(v) for v in allowed)

            def enum(value: Any, name: str) -> Any:
                # JSON tells true from 1, Python's == does not.
                if not any(value == a and isinstance(value, bool) == isinstance(a, bool) for a in allowed):
                    raise SchemaError(f"{name} is not {shown}")
                return value

            rules.append(enum)
        if "pattern" in node:
            pattern = re.compile(node["pattern"])

            def matches(value: Any, name: str) -> Any:
                if isinstance(value, str) and not pattern.search(value):
                    raise SchemaError(f"{name} is not of the form {pattern.pattern}")
                return value

            rules.append(matches)
        if "not" in node:
            rules.append(self.negation(node["not"]))
        if {"properties", "required", "additionalProperties"} & set(node):
            rules.append(self.object(node))
        if "items" in node or "minItems" in node:
            rules.append(self.array(node))
        if "oneOf" in node or "anyOf" in node:
            rules.append(self.alternatives(node.get("oneOf") or node["anyOf"]))
        if not rules:
            return lambda value, name: self.any(value)
        if len(rules) == 1:
            return rules[0]

        def every(value: Any, name: str) -> Any:
            for rule in rules:
                value = rule(value, name)
            return value

        return every

    def any(self, value: Any) -> Any:
        """Any JSON value; its texts through ``text``."""
        if isinstance(value, str):
            return self.text(value)
        if isinstance(value, dict):
            return {key: self.any(item) for key, item in value.items()}
        if isinstance(value, list):
            return [self.any(item) for item in value]
        if isinstance(value, float) and not math.isfinite(value):
            raise SchemaError("a number is out of range")
        return value

    def types(self, kinds: str | list[str], low: float | None, high: float | None) -> Rule:
        kinds = [kinds] if isinstance(kinds, str) else list(kinds)
        expected = _words(kinds)
        numeric = "number" in kinds or "integer" in kinds
        text = self.text

        def typed(value: Any, name: str) -> Any:
            if value is None and "null" in kinds:
                return value
            if not any(_is(kind, value) for kind in kinds):
                raise SchemaError(f"{name} is not {expected}")
            if isinstance(value, str):
                return text(value)
            if numeric and isinstance(value, int | float) and not isinstance(value, bool):
                if (
                    not math.isfinite(value)
                    or (low is not None and value < low)
                    or (high is not None and value > high)
                ):
                    raise SchemaError(f"{name} is out of range: {value!r:.40}")
            return value

        return typed

    def negation(self, node: Mapping[str, Any]) -> Rule:
        # Only the form the schema uses: a key that must be absent.
        if set(node) != {"required"}:
            raise ValueError("only 'not': {'required': [...]} is compiled")
        keys = list(node["required"])

        def absent(value: Any, name: str) -> Any:
            if isinstance(value, dict) and all(key in value for key in keys):
                raise SchemaError(f"{name} has {', '.join(repr(k) for k in keys)}")
            return value

        return absent

    def object(self, node: Mapping[str, Any]) -> Rule:
        properties = {key: self.compile(sub) for key, sub in node.get("properties", {}).items()}
        required = list(node.get("required", ()))
        extra = node.get("additionalProperties", True)
        others: Rule | None = None
        if isinstance(extra, Mapping):
            others = self.compile(extra)
        closed = extra is False
        anything = self.any

        def checked(value: Any, name: str) -> Any:
            if not isinstance(value, dict):
                raise SchemaError(f"{name} is not an object")
            for key in required:
                if key not in value:
                    raise SchemaError(f"no {key!r}" if name == _TOP else f"{name} has no {key!r}")
            out = {}
            for key, item in value.items():
                where = key if name == _TOP else f"{name}.{key}"
                rule = properties.get(key)
                if rule is not None:
                    out[key] = rule(item, where)
                elif others is not None:
                    out[key] = others(item, where)
                elif closed:
                    raise SchemaError(f"{where} is not expected")
                else:
                    out[key] = anything(item)
            return out

        return checked

    def array(self, node: Mapping[str, Any]) -> Rule:
        items = self.compile(node["items"]) if "items" in node else None
        least = int(node.get("minItems", 0))

        def checked(value: Any, name: str) -> Any:
            if not isinstance(value, list):
                raise SchemaError(f"{name} is not a list")
            if len(value) < least:
                raise SchemaError(f"{name} has fewer than {least} items")
            if items is None:
                return [self.any(item) for item in value]
            return [items(item, f"{name}[{index}]") for index, item in enumerate(value)]

        return checked

    def alternatives(self, nodes: list[Mapping[str, Any]]) -> Rule:
        # The schema's alternatives are exclusive (null or a shape, or a
        # line's three kinds), so the first that accepts decides, and the
        # message is that of the alternative the value looks like.
        rules = [self.compile(sub) for sub in nodes]
        plain_null = [sub.get("type") == "null" for sub in nodes]

        def first(value: Any, name: str) -> Any:
            problems = []
            for rule, is_null in zip(rules, plain_null, strict=True):
                if is_null and value is not None:
                    continue
                try:
                    return rule(value, name)
                except SchemaError as exc:
                    problems.append(str(exc))
            if not problems:
                raise SchemaError(f"{name} is not null")
            # The deepest complaint points nearest to the fault.
            raise SchemaError(max(problems, key=lambda p: p.split(" ")[0].count(".")))

        return first


_KEYWORDS = frozenset(
    {
        "$ref", "type", "minimum", "maximum", "enum", "pattern", "not", "properties", "required",
        "additionalProperties", "items", "minItems", "oneOf", "anyOf",
    }
)  # fmt: skip

#: The name of the whole line in messages: its fields are named bare.
_TOP = "the line"


def compiled(definition: str, text: Text = lambda text: text) -> Callable[[Any], Any]:
    """A check of a value against ``$defs/<definition>``: returns the value
    (texts through ``text``) or raises SchemaError saying what is wrong."""
    rule = _Compiler(schema(), text).ref(f"#/$defs/{definition}")
    return lambda value: rule(value, _TOP)
