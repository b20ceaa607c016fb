"""The settings an output was made with, kept in the output itself: the
first line of JSON Lines (an object under the key ``"kestrix"``, which no
record has) and of CSV (``# kestrix`` and the same JSON). Resuming compares
them, and the report reads its thresholds from them."""

from __future__ import annotations

import json
import time
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from ..record import SCHEMA
from ..sources import MAX_BYTES

KEY = "kestrix"
#: The last second of the year 9999, the latest time a record may hold.
LAST_TIME = 253402300799
CSV_PREFIX = "# kestrix "


def version() -> str:
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as installed

    try:
        return installed("kestrix")
    except PackageNotFoundError:
        return "unknown"


class SettingsMismatch(ValueError):
    """Resuming an output with other checks or parameters than it was made with."""


@dataclass(frozen=True)
class Settings:
    checks: tuple[str, ...]
    params: Mapping[str, Mapping[str, Any]]  # every parameter of every check, defaults included
    engine: str = "threads"
    version: str = "unknown"
    created: float = 0.0  # Unix time
    schema: int = SCHEMA
    max_pixels: int | None = None  # the run's own pixel limit
    max_bytes: int = MAX_BYTES  # bytes read from one source at most (0: no limit)

    @classmethod
    def now(
        cls,
        checks: tuple[str, ...],
        params: Mapping[str, Mapping[str, Any]],
        engine: str,
        max_pixels: int | None = None,
        max_bytes: int = MAX_BYTES,
    ) -> Settings:
        return cls(
            checks,
            params,
            engine,
            version(),
            round(time.time(), 3),
            max_pixels=max_pixels,
            max_bytes=max_bytes,
        )

    def to_json(self) -> dict[str, Any]:
        return {
            KEY: {
                "schema": self.schema,
                "version": self.version,
                "created": self.created,
                "engine": self.engine,
                "checks": list(self.checks),
                "params": {check: dict(values) for check, values in self.params.items()},
                "max_pixels": self.max_pixels,
                "max_bytes": self.max_bytes,
            }
        }

    def jsonl_line(self) -> str:
        return json.dumps(self.to_json(), ensure_ascii=False) + "\n"

    def csv_line(self) -> str:
        return CSV_PREFIX + json.dumps(self.to_json()[KEY], ensure_ascii=False) + "\n"

    @classmethod
    def from_json(cls, value: Any) -> Settings | None:
        """The settings in a parsed header line, or None when it is not one."""
        body = value.get(KEY) if isinstance(value, dict) else None
        if not isinstance(body, dict):
            return None
        checks, params = body.get("checks"), body.get("params")
        if not isinstance(checks, list) or not all(isinstance(c, str) for c in checks):
            return None
        if not isinstance(params, dict) or not all(isinstance(p, dict) for p in params.values()):
            return None
        created = body.get("created")
        # A time a clock can show, or none: the file may be hand-made.
        if not (isinstance(created, int | float) and 0 <= created <= LAST_TIME):
            created = 0.0
        return cls(
            tuple(checks),
            params,
            str(body.get("engine", "")),
            str(body.get("version", "unknown")),
            float(created),
            schema if isinstance(schema := body.get("schema"), int) else 0,
            limit if isinstance(limit := body.get("max_pixels"), int) else None,
            # Outputs from before the byte limit was kept were read under its default.
            cap if isinstance(cap := body.get("max_bytes"), int) else MAX_BYTES,
        )

    @classmethod
    def from_line(cls, line: str) -> Settings | None:
        """The settings in the first line of an output, JSON Lines or CSV."""
        text = line[len(CSV_PREFIX) :] if line.startswith(CSV_PREFIX) else line
        try:
            parsed = json.loads(text)
        except (ValueError, RecursionError):
            return None
        if line.startswith(CSV_PREFIX):
            parsed = {KEY: parsed}
        return cls.from_json(parsed)

    def difference(self, wanted: Settings) -> str | None:
        """What keeps records made with ``wanted`` from joining these, or None."""
        if self.schema != wanted.schema:
            return f"it holds records of schema {self.schema}, this kestrix writes schema {wanted.schema}"
        if tuple(self.checks) != tuple(wanted.checks):
            return f"it was made with --checks {','.join(self.checks)}, not {','.join(wanted.checks)}"
        if self.max_pixels != wanted.max_pixels:
            return f"it was made with --max-pixels {self.max_pixels}, not {wanted.max_pixels}"
        if self.max_bytes != wanted.max_bytes:
            return f"it was made with --max-bytes {self.max_bytes}, not {wanted.max_bytes}"
        from ..checks import REGISTRY

        for check in wanted.checks:
            had, want = self.params.get(check, {}), wanted.params.get(check, {})
            # A parameter a check gained since: its records were made as with its default.
            defaults = REGISTRY[check].parameters if check in REGISTRY else {}
            had = {**{name: value for name, value in defaults.items() if name not in had}, **had}
            for name in sorted(set(had) | set(want)):
                if had.get(name) != want.get(name):
                    option = "--" + name.replace("_", "-")
                    return f"it was made with {check} {option} {had.get(name)}, not {want.get(name)}"
        return None
