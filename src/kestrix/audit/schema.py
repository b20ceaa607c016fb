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
#: A compiled rule: the value checked (texts through the hook), or _Fault.
Rule = Callable[[Any], Any]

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


class _Fault(Exception):
    """A refusal on its way up: each object or list it leaves adds its key,
    so that a path is only built for a value that is refused."""

    def __init__(self, problem: str) -> None:
        self.problem = problem
        self.path: list[str] = []  # innermost first

    def message(self) -> str:
        where = ".".join(reversed(self.path)).replace(".[", "[")
        if self.problem.startswith("has no ") and not where:
            return self.problem[4:]  # "no 'source'"
        return f"{where or 'the line'} {self.problem}"


@functools.cache
def schema() -> dict[str, Any]:
    """The schema, as shipped."""
    text = resources.files("kestrix.audit").joinpath(FILE).read_text(encoding="utf-8")
    loaded: dict[str, Any] = json.loads(text)
    return loaded


def _words(kinds: list[str]) -> str:
    words = [_TYPE_WORDS[k] for k in kinds]
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " or " + words[-1]


_PYTHON_TYPES: dict[str, tuple[type, ...]] = {
    "object": (dict,),
    "array": (list,),
    "string": (str,),
    "boolean": (bool,),
    "null": (type(None),),
    "integer": (int,),
    "number": (int, float),
}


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
            # A stand-in first, so that a schema referring to itself compiles.
            cell: list[Rule] = []
            self.refs[pointer] = lambda value: cell[0](value)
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
        if "type" in node or "minimum" in node or "maximum" in node:
            rules.append(self.types(node.get("type", "number"), node.get("minimum"), node.get("maximum")))
        if "enum" in node:
            rules.append(self.enum(list(node["enum"])))
        if "pattern" in node:
            rules.append(self.pattern(re.compile(node["pattern"])))
        if "not" in node:
            rules.append(self.negation(node["not"]))
        if {"properties", "required", "additionalProperties"} & set(node):
            rules.append(self.object(node))
        if "items" in node or "minItems" in node:
            rules.append(self.array(node))
        if "oneOf" in node or "anyOf" in node:
            rules.append(self.alternatives(node.get("oneOf") or node["anyOf"]))
        if not rules:
            return self.any
        if len(rules) == 1:
            return rules[0]
        if len(rules) == 2:
            first, second = rules
            return lambda value: second(first(value))

        def every(value: Any) -> Any:
            for rule in rules:
                value = rule(value)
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
            raise _Fault("is out of range")
        return value

    def types(self, kinds: str | list[str], low: float | None, high: float | None) -> Rule:
        kinds = [kinds] if isinstance(kinds, str) else list(kinds)
        expected = f"is not {_words(kinds)}"
        python = tuple({t for kind in kinds for t in _PYTHON_TYPES[kind]})
        numeric = "number" in kinds or "integer" in kinds
        # bool is an int to Python, not a number to JSON; 2.0 is an integer to JSON.
        takes_bool, takes_whole_float = "boolean" in kinds, "integer" in kinds and "number" not in kinds
        text = self.text
        low = -math.inf if low is None else low
        high = math.inf if high is None else high

        def typed(value: Any) -> Any:
            if not isinstance(value, python):
                if not (takes_whole_float and isinstance(value, float) and value.is_integer()):
                    raise _Fault(expected)
            elif value is True or value is False:
                if not takes_bool:
                    raise _Fault(expected)
                return value
            if value.__class__ is str:
                return text(value)
            if numeric and value.__class__ in (int, float) and not low <= value <= high:
                raise _Fault(f"is out of range: {value!r:.40}")
            if value.__class__ is float and not math.isfinite(value):
                raise _Fault("is out of range")
            return value

        return typed

    def enum(self, allowed: list[Any]) -> Rule:
        shown = " or ".join(json.dumps(v) for v in allowed)

        def enum(value: Any) -> Any:
            # JSON tells true from 1, Python's == does not.
            if not any(value == a and isinstance(value, bool) == isinstance(a, bool) for a in allowed):
                raise _Fault(f"is not {shown}")
            return value

        return enum

    def pattern(self, pattern: re.Pattern[str]) -> Rule:
        def matches(value: Any) -> Any:
            if isinstance(value, str) and not pattern.search(value):
                raise _Fault(f"is not of the form {pattern.pattern}")
            return value

        return matches

    def negation(self, node: Mapping[str, Any]) -> Rule:
        # Only the form the schema uses: keys that must not all be there.
        if set(node) != {"required"}:
            raise ValueError("only 'not': {'required': [...]} is compiled")
        keys = list(node["required"])
        problem = f"has {', '.join(repr(k) for k in keys)}"

        def absent(value: Any) -> Any:
            if isinstance(value, dict) and all(key in value for key in keys):
                raise _Fault(problem)
            return value

        return absent

    def object(self, node: Mapping[str, Any]) -> Rule:
        properties = {key: self.compile(sub) for key, sub in node.get("properties", {}).items()}
        required = list(node.get("required", ()))
        extra = node.get("additionalProperties", True)
        others = self.compile(extra) if isinstance(extra, Mapping) else None
        closed = extra is False
        anything = self.any

        def checked(value: Any) -> Any:
            if value.__class__ is not dict:
                raise _Fault("is not an object")
            for key in required:
                if key not in value:
                    raise _Fault(f"has no {key!r}")
            out = {}
            for key, item in value.items():
                rule = properties.get(key)
                try:
                    if rule is not None:
                        out[key] = rule(item)
                    elif others is not None:
                        out[key] = others(item)
                    elif closed:
                        raise _Fault("is not expected")
                    else:
                        out[key] = anything(item)
                except _Fault as fault:
                    fault.path.append(key)
                    raise
            return out

        return checked

    def array(self, node: Mapping[str, Any]) -> Rule:
        items = self.compile(node["items"]) if "items" in node else self.any
        least = int(node.get("minItems", 0))

        def checked(value: Any) -> Any:
            if value.__class__ is not list:
                raise _Fault("is not a list")
            if len(value) < least:
                raise _Fault(f"has fewer than {least} items")
            out = []
            for index, item in enumerate(value):
                try:
                    out.append(items(item))
                except _Fault as fault:
                    fault.path.append(f"[{index}]")
                    raise
            return out

        return checked

    def alternatives(self, nodes: list[Mapping[str, Any]]) -> Rule:
        # The schema's alternatives are exclusive (null or a shape, or a
        # line's three kinds), so the first that accepts decides.
        rules = [self.compile(sub) for sub in nodes]
        if len(nodes) == 2 and nodes[1] == {"type": "null"}:
            rules.reverse()
            nodes = nodes[::-1]
        if len(nodes) == 2 and nodes[0] == {"type": "null"}:
            shape = rules[1]
            # The common form, null or a shape: the shape's own complaint.
            return lambda value: None if value is None else shape(value)

        def first(value: Any) -> Any:
            faults = []
            for rule in rules:
                try:
                    return rule(value)
                except _Fault as fault:
                    faults.append(fault)
            # The deepest complaint points nearest to the fault.
            raise max(faults, key=lambda fault: len(fault.path))

        return first


_KEYWORDS = frozenset(
    {
        "$ref", "type", "minimum", "maximum", "enum", "pattern", "not", "properties", "required",
        "additionalProperties", "items", "minItems", "oneOf", "anyOf",
    }
)  # fmt: skip


def compiled(definition: str, text: Text = lambda text: text) -> Callable[[Any], Any]:
    """A check of a value against ``$defs/<definition>``: returns the value
    (texts through ``text``) or raises SchemaError saying what is wrong."""
    rule = _Compiler(schema(), text).ref(f"#/$defs/{definition}")

    def check(value: Any) -> Any:
        try:
            return rule(value)
        except _Fault as fault:
            raise SchemaError(fault.message()) from None

    return check
