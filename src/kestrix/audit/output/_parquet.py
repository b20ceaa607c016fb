"""Records as a Parquet dataset: a directory of shards, each closed after at
most ``SHARD_RECORDS`` records or ``SHARD_SECONDS`` seconds, so that a killed
run loses at most the shard it was writing.

A shard is written as ``.part-NNNNNN.parquet.tmp`` (hidden from dataset
readers) and renamed to ``part-NNNNNN.parquet`` once its footer is written;
a hidden one left behind is torn, and resuming removes it, which redoes its
sources. ``_settings.json`` holds the settings (also in each shard's
key-value metadata) and is locked while a run writes the dataset.

Columns: ``source`` (and ``source_bytes``, the exact name when it is not
UTF-8), the facts and timings as typed columns, then per check one column per
answer field the check declares (``valid``, ``plain.metrics.std``,
``duplicates.perceptual``...), typed from the first records written (64-bit
integers, doubles, booleans, text, and lowercase hex digests as fixed-size
binary). What those columns cannot hold exactly goes to JSON text:
``results.<check>`` holds an answer that is not of the declared shape,
``results.<check>.more`` the fields of an answer beyond (or not fitting)
the declared ones, and ``errors`` the errors map. Reading puts them back
together, so a record read is the record written."""

from __future__ import annotations

import errno
import json
import os
import re
import stat
import threading
import time
from collections.abc import Callable, Container, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from ..checks import REGISTRY, get
from ..record import FACTS, Record
from ..sources import NotRegularFileError, file_kind, open_regular
from ._escape import json_text, terminal_text
from ._format import SETTINGS_FILE
from ._guards import RefusedOutput, open_locked
from ._recorded import RecordedSources
from ._settings import KEY, Settings, SettingsMismatch

INSTALL_HINT = 'Parquet output needs pyarrow: pip install ".[parquet]" in a checkout, or pip install pyarrow'


class MissingParquetLibrary(ImportError):
    """pyarrow is not installed."""


try:
    import pyarrow as pa
    import pyarrow.parquet as pq
except ImportError as exc:  # pragma: no cover - the extra is part of the test install
    raise MissingParquetLibrary(INSTALL_HINT) from exc

#: A shard is closed after this many records...
SHARD_RECORDS = 100_000
#: ...or this many seconds after its first record, whichever comes first.
SHARD_SECONDS = 60.0
#: Records turned into one row group at once: bounds the memory records wait in.
BATCH_RECORDS = 16_384

_SHARD = re.compile(r"part-(\d{6,})\.parquet")
_TORN = re.compile(r"\.part-(\d{6,})\.parquet\.tmp")
_HEX = re.compile(r"[0-9a-f]*")

OnRecord = Callable[[Record], None]

# The record's fields before the answers, typed as the record type says.
_FACT_TYPES = {"format": pa.string(), "mode": pa.string()}  # the other facts are whole numbers
_LEADING: tuple[tuple[str, Any], ...] = (
    ("size", pa.int64()),
    *((fact, _FACT_TYPES.get(fact, pa.int64())) for fact in FACTS),
    ("started", pa.float64()),
    ("elapsed", pa.float64()),
)


def _utf8(text: str) -> bool:
    if text.isascii():
        return True
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


# --- the layout of one check's answer -----------------------------------------------------------------

Kind = str  # "bool", "int", "float", "text", or "hex<bytes>"


def _kind_of(value: Any) -> Kind | None:
    if type(value) is bool:
        return "bool"
    if type(value) is int:
        return "int" if -(2**63) <= value < 2**63 else None
    if type(value) is float:
        return "float"
    if type(value) is str and _utf8(value):
        if len(value) >= 16 and len(value) % 2 == 0 and _HEX.fullmatch(value):
            return f"hex{len(value) // 2}"
        return "text"
    return None


def _fits(value: Any, kind: Kind) -> bool:
    return _fitting(kind)(value)


def _fitting(kind: Kind) -> Callable[[Any], bool]:
    """Whether a value goes into a column of ``kind`` as it is (None always does)."""
    if kind.startswith("hex"):
        length = 2 * int(kind[3:])
        return lambda v: v is None or (type(v) is str and len(v) == length and _HEX.fullmatch(v) is not None)
    if kind == "text":
        return lambda v: v is None or (type(v) is str and _utf8(v))
    if kind == "int":
        return lambda v: v is None or (type(v) is int and -(2**63) <= v < 2**63)
    wanted = bool if kind == "bool" else float
    return lambda v: v is None or type(v) is wanted


def _arrow_type(kind: Kind) -> Any:
    if kind.startswith("hex"):
        return pa.binary(int(kind[3:]))
    return {"bool": pa.bool_(), "int": pa.int64(), "float": pa.float64(), "text": pa.string()}[kind]


def _kind_of_type(arrow: Any) -> Kind:
    if pa.types.is_fixed_size_binary(arrow):
        return f"hex{arrow.byte_width}"
    if pa.types.is_boolean(arrow):
        return "bool"
    if pa.types.is_integer(arrow):
        return "int"
    if pa.types.is_floating(arrow):
        return "float"
    return "text"


@dataclass
class Leaf:
    path: tuple[str, ...]  # () for an answer that is a plain value
    column: str
    kind: Kind

    def __post_init__(self) -> None:
        self.fits = _fitting(self.kind)
        self.hex = self.kind.startswith("hex")


def _at(answer: Any, path: tuple[str, ...]) -> tuple[bool, Any]:
    for key in path:
        if not isinstance(answer, dict) or key not in answer:
            return False, None
        answer = answer[key]
    return True, answer


def _declared(check: str) -> list[tuple[str, ...]]:
    columns = get(check).columns if check in REGISTRY else ("",)
    return [tuple(column.split(".")) if column else () for column in columns]


class CheckLayout:
    """How one check's answers are spread over columns."""

    def __init__(self, check: str, leaves: list[Leaf]) -> None:
        self.check = check
        self.leaves = leaves
        self.whole = f"results.{check}"
        self.more = f"results.{check}.more"
        self.plain = len(leaves) == 1 and leaves[0].path == ()
        # The declared fields as a tree, to tell them from the others.
        self.tree: dict[str, Any] = {}
        for leaf in leaves:
            node = self.tree
            for key in leaf.path[:-1]:
                node = node.setdefault(key, {})
            if leaf.path:
                node[leaf.path[-1]] = None
        # Each object of the declared shape with its keys, to tell quickly
        # whether an answer has fields beyond them.
        self.shapes: list[tuple[tuple[str, ...], set[str]]] = []
        pending: list[tuple[tuple[str, ...], dict[str, Any]]] = [((), self.tree)]
        while pending:
            path, node = pending.pop()
            self.shapes.append((path, set(node)))
            pending += [((*path, key), inner) for key, inner in node.items() if inner is not None]
        self.kinds = {leaf.path: leaf.kind for leaf in leaves}

    @classmethod
    def infer(cls, check: str, answers: Sequence[Any]) -> CheckLayout:
        leaves = []
        for path in _declared(check):
            kind = "text"
            for answer in answers:
                found, value = _at(answer, path)
                if found and value is not None and (seen := _kind_of(value)) is not None:
                    kind = seen
                    break
            leaves.append(Leaf(path, ".".join((check, *path)), kind))
        return cls(check, leaves)

    def columns(self) -> list[tuple[str, Any]]:
        typed = [(leaf.column, _arrow_type(leaf.kind)) for leaf in self.leaves]
        return typed + [(self.whole, pa.string())] + ([] if self.plain else [(self.more, pa.string())])

    def split(self, answer: Any) -> tuple[list[Any], str | None, str | None]:
        """The answer's typed values, its whole JSON (when it is not of the
        declared shape) and the JSON of its other fields."""
        if self.plain:
            if self.leaves[0].fits(answer):
                return [answer], None, None
            return [None], json_text(answer), None
        if type(answer) is not dict:
            return [None] * len(self.leaves), json_text(answer), None
        values: list[Any] = []
        exact = True
        try:
            for leaf in self.leaves:
                value: Any = answer
                for key in leaf.path:
                    value = value[key]
                if leaf.fits(value):
                    values.append(value)
                else:
                    values.append(None)
                    exact = False
        except (KeyError, TypeError, IndexError):  # a declared field missing
            return [None] * len(self.leaves), json_text(answer), None
        if exact and all(_at(answer, path)[1].keys() == keys for path, keys in self.shapes):
            return values, None, None
        more = _others(answer, self.tree, self.kinds, ())
        return values, None, json_text(more) if more else None

    def join(self, values: Sequence[Any], whole: str | None, more: str | None) -> Any:
        if whole is not None:
            return json.loads(whole)
        if self.plain:
            return values[0]
        answer: dict[str, Any] = {}
        for leaf, value in zip(self.leaves, values, strict=True):
            node = answer
            for key in leaf.path[:-1]:
                node = node.setdefault(key, {})
            node[leaf.path[-1]] = value
        if more is not None:
            _merge(answer, json.loads(more))
        return answer


def _others(
    answer: dict[str, Any], tree: dict[str, Any], kinds: dict[tuple[str, ...], Kind], path: tuple[str, ...]
) -> dict[str, Any]:
    """The fields of ``answer`` the typed columns do not hold: undeclared
    ones and declared values of another type."""
    more: dict[str, Any] = {}
    for key, value in answer.items():
        if key not in tree:
            more[key] = value
        elif tree[key] is None:
            if not _fits(value, kinds[(*path, key)]):
                more[key] = value
        elif inner := _others(value, tree[key], kinds, (*path, key)):
            more[key] = inner
    return more


def _merge(into: dict[str, Any], more: dict[str, Any]) -> None:
    for key, value in more.items():
        if isinstance(value, dict) and isinstance(into.get(key), dict):
            _merge(into[key], value)
        else:
            into[key] = value


def _hex_of(value: Any) -> Any:
    return value.hex() if isinstance(value, bytes) else value


class Layout:
    """The columns of every shard of one dataset."""

    def __init__(self, checks: Sequence[CheckLayout]) -> None:
        self.checks = list(checks)
        fields = [("source", pa.string()), ("source_bytes", pa.binary()), *_LEADING]
        for check in self.checks:
            fields += check.columns()
        fields.append(("errors", pa.string()))
        self.schema = pa.schema(fields)

    @classmethod
    def infer(cls, checks: Sequence[str], records: Sequence[Record]) -> Layout:
        return cls([CheckLayout.infer(c, [r["results"].get(c) for r in records]) for c in checks])

    @classmethod
    def of_schema(cls, checks: Sequence[str], schema: Any) -> Layout:
        """The layout an existing shard was written with."""
        layouts = []
        for check in checks:
            leaves = []
            for path in _declared(check):
                column = ".".join((check, *path))
                kind = _kind_of_type(schema.field(column).type) if column in schema.names else "text"
                leaves.append(Leaf(path, column, kind))
            layouts.append(CheckLayout(check, leaves))
        return cls(layouts)

    def table(self, records: Sequence[Record], metadata: dict[bytes, bytes]) -> Any:
        columns: dict[str, list[Any]] = {name: [] for name in self.schema.names}
        sources, raw = columns["source"], columns["source_bytes"]
        for record in records:
            source = record["source"]
            if _utf8(source):
                sources.append(source)
                raw.append(None)
            else:  # a name's undecodable bytes: kept exactly beside a readable form
                try:
                    exact = source.encode("utf-8", "surrogateescape")
                except UnicodeEncodeError:
                    exact = source.encode("utf-8", "surrogatepass")
                sources.append(exact.decode("utf-8", "replace"))
                raw.append(exact)
            for name, _ in _LEADING:
                columns[name].append(record.get(name))
            for check in self.checks:
                values, whole, more = check.split(record["results"].get(check.check))
                for leaf, value in zip(check.leaves, values, strict=True):
                    columns[leaf.column].append(
                        bytes.fromhex(value) if leaf.hex and value is not None else value
                    )
                columns[check.whole].append(whole)
                if not check.plain:
                    columns[check.more].append(more)
            columns["errors"].append(json_text(record["errors"]) if record["errors"] else "{}")
        arrays = [pa.array(columns[f.name], type=f.type) for f in self.schema]
        return pa.Table.from_arrays(arrays, schema=self.schema.with_metadata(metadata))

    def records(self, batch: Any) -> Iterator[Record]:
        """The records of a batch read with every column of this layout."""
        data = {name: batch.column(name).to_pylist() for name in batch.schema.names}
        n = batch.num_rows
        checks = [
            (
                check,
                [data[leaf.column] for leaf in check.leaves],
                data[check.whole],
                data[check.more] if not check.plain else [None] * n,
            )
            for check in self.checks
        ]
        for i in range(n):
            raw = data["source_bytes"][i]
            record: dict[str, Any] = {
                "source": data["source"][i] if raw is None else raw.decode("utf-8", "surrogateescape")
            }
            for name, _ in _LEADING:
                record[name] = data[name][i]
            record["results"] = {
                layout.check: layout.join([_hex_of(v[i]) for v in values], whole[i], more[i])
                for layout, values, whole, more in checks
            }
            record["errors"] = json.loads(data["errors"][i])
            yield record  # type: ignore[misc]


# --- the dataset on disk ------------------------------------------------------------------------------


def _shards(directory: str) -> tuple[list[tuple[int, str]], list[str]]:
    """The closed shards in order (number, name), and the torn ones."""
    closed, torn = [], []
    for name in os.listdir(directory):
        if match := _SHARD.fullmatch(name):
            closed.append((int(match.group(1)), name))
        elif _TORN.fullmatch(name):
            torn.append(name)
    return sorted(closed), torn


def _foreign(directory: str) -> list[str]:
    return [
        name
        for name in os.listdir(directory)
        if name != SETTINGS_FILE and not _SHARD.fullmatch(name) and not _TORN.fullmatch(name)
    ]


# Far more than a settings file holds: a longer one is not one.
_SETTINGS_AT_MOST = 1 << 20


def read_settings(path: str | os.PathLike[str]) -> Settings | None:
    try:
        with open_regular(os.path.join(path, SETTINGS_FILE), "a dataset's settings") as handle:
            return Settings.from_line(handle.read(_SETTINGS_AT_MOST).decode("utf-8", "replace"))
    except FileNotFoundError:
        return None


def _options(layout: Layout) -> dict[str, Any]:
    """Hashes are random bytes: compressing them gains nothing and slows
    reading them. Texts repeat (formats, modes, empty error maps), except the
    names."""
    schema = layout.schema
    return {
        "compression": {
            f.name: "none" if pa.types.is_fixed_size_binary(f.type) else "snappy" for f in schema
        },
        "use_dictionary": [f.name for f in schema if pa.types.is_string(f.type) and f.name != "source"],
    }


def write_shard(
    directory: str | os.PathLike[str], number: int, layout: Layout, settings: Settings, table: Any
) -> None:
    """Writes a whole shard at once, as the writer would (for making test data)."""
    metadata = {KEY.encode(): settings.jsonl_line().encode("utf-8")}
    path = os.path.join(directory, f"part-{number:06d}.parquet")
    pq.write_table(table.replace_schema_metadata(metadata), path, **_options(layout))


class _Shard:
    def __init__(self, directory: str, number: int, layout: Layout, metadata: dict[bytes, bytes]) -> None:
        self.final = os.path.join(directory, f"part-{number:06d}.parquet")
        self.partial = os.path.join(directory, f".part-{number:06d}.parquet.tmp")
        self.writer = pq.ParquetWriter(
            self.partial, layout.schema.with_metadata(metadata), **_options(layout)
        )
        self.records = 0
        self.opened = time.monotonic()

    def close(self) -> None:
        self.writer.close()
        os.replace(self.partial, self.final)


class DatasetWriter:
    """Writes records into shards; a context manager, whose exit closes the
    shard in progress and releases the dataset's lock."""

    def __init__(
        self,
        directory: str,
        settings: Settings,
        lock: Any,
        layout: Layout | None,
        number: int,
        shard_records: int | None = None,
        shard_seconds: float | None = None,
    ) -> None:
        self.directory = directory
        self.checks = tuple(settings.checks)
        self.metadata = {KEY.encode(): settings.jsonl_line().encode("utf-8")}
        self.layout = layout
        self.number = number
        self.shard_records = shard_records or SHARD_RECORDS
        self.shard_seconds = SHARD_SECONDS if shard_seconds is None else shard_seconds
        self._lock_file = lock
        self._pending: list[Record] = []
        self._shard: _Shard | None = None
        self._started = time.monotonic()
        self._guard = threading.Lock()
        self._closed = threading.Event()
        # Closes a shard on time even while no record comes (a slow source).
        self._timer = threading.Thread(target=self._close_on_time, daemon=True, name="kestrix-shards")
        self._timer.start()

    def write(self, record: Record) -> None:
        with self._guard:
            if self._shard is None and not self._pending:
                self._started = time.monotonic()
            self._pending.append(record)
            if len(self._pending) >= BATCH_RECORDS:
                self._flush()
            held = len(self._pending) + (self._shard.records if self._shard is not None else 0)
            if held >= self.shard_records or time.monotonic() - self._started >= self.shard_seconds:
                self._close_shard()

    def _flush(self) -> None:
        if not self._pending:
            return
        if self.layout is None:
            self.layout = Layout.infer(self.checks, self._pending)
        if self._shard is None:
            self._shard = _Shard(self.directory, self.number, self.layout, self.metadata)
            self.number += 1
        self._shard.writer.write_table(self.layout.table(self._pending, self.metadata))
        self._shard.records += len(self._pending)
        self._pending = []

    def _close_shard(self) -> None:
        self._flush()
        if self._shard is not None:
            self._shard.close()
            self._shard = None

    def _close_on_time(self) -> None:
        while not self._closed.wait(min(1.0, max(self.shard_seconds / 4, 0.01))):
            with self._guard:
                busy = self._shard is not None or self._pending
                if busy and time.monotonic() - self._started >= self.shard_seconds:
                    self._close_shard()

    def close(self) -> None:
        if self._closed.is_set():
            return
        self._closed.set()
        self._timer.join()
        try:
            with self._guard:
                self._close_shard()
        finally:
            self._lock_file.close()

    def __enter__(self) -> DatasetWriter:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _layout_of(directory: str, name: str, checks: Sequence[str]) -> Layout:
    try:
        schema = pq.read_schema(os.path.join(directory, name))
    except (OSError, pa.ArrowException) as exc:
        raise SettingsMismatch(
            f"{terminal_text(os.path.join(directory, name))}: not a shard of this audit ({exc});"
            " refusing to resume"
        ) from None
    return Layout.of_schema(checks, schema)


def open_dataset(
    path: str | os.PathLike[str], settings: Settings, resume: bool, on_record: OnRecord | None = None
) -> tuple[DatasetWriter, Container[str]]:
    """Open the dataset directory ``path`` for writing records: a new one, or
    with ``resume`` the existing one, whose closed shards' sources are done
    (each record handed to ``on_record``) and whose torn shard is removed."""
    directory = os.fspath(path)
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise RefusedOutput(f"{terminal_text(directory)} is not a directory; a Parquet output is one")
    os.makedirs(directory, exist_ok=True)
    foreign = _foreign(directory)
    if foreign:
        raise RefusedOutput(
            f"{terminal_text(directory)} holds files that are not an audit's ({terminal_text(foreign[0])});"
            " a Parquet output needs a directory of its own"
        )
    lock = open_locked(os.path.join(directory, SETTINGS_FILE))
    try:
        mode = os.fstat(lock.fileno()).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFileError(
                errno.EINVAL,
                f"{file_kind(mode)}, not a dataset's settings",
                os.path.join(directory, SETTINGS_FILE),
            )
        text = lock.read(_SETTINGS_AT_MOST).decode("utf-8", "replace")
        closed, torn = _shards(directory)
        layout: Layout | None = None
        done: Container[str] = frozenset()
        if resume and (text or closed):
            found = Settings.from_line(text)
            if found is None:
                raise SettingsMismatch(
                    f"{terminal_text(directory)}: not an output of this kestrix (no settings in"
                    f" {SETTINGS_FILE}); refusing to resume"
                )
            why = found.difference(settings)
            if why is not None:
                raise SettingsMismatch(
                    f"{terminal_text(directory)}: cannot resume: {why};"
                    " resume with the same settings or write a new output"
                )
            if closed:
                layout = _layout_of(directory, closed[0][1], settings.checks)
                done = _recorded(directory, closed, settings.checks, on_record)
            for name in torn:
                os.unlink(os.path.join(directory, name))
        else:
            for _, name in closed:
                os.unlink(os.path.join(directory, name))
            for name in torn:
                os.unlink(os.path.join(directory, name))
            closed = []
            lock.seek(0)
            lock.truncate(0)
            lock.write(settings.jsonl_line().encode("utf-8"))
            lock.flush()
        number = closed[-1][0] + 1 if closed else 0
        return DatasetWriter(directory, settings, lock, layout, number), done
    except BaseException:
        lock.close()
        raise


def _recorded(
    directory: str, closed: Sequence[tuple[int, str]], checks: Sequence[str], on_record: OnRecord | None
) -> RecordedSources:
    done = RecordedSources()
    if on_record is None:
        for source in _sources(directory, closed, "resume"):
            done.add(source)
        return done
    for _, name in closed:
        for batch in _batches(os.path.join(directory, name), None, "resume"):
            for record in _layout_of(directory, name, checks).records(batch):
                done.add(record["source"])
                on_record(record)
    return done


def _sources(directory: str, closed: Sequence[tuple[int, str]], doing: str) -> Iterator[str]:
    """The recorded names, from the two columns that hold them only."""
    for _, name in closed:
        for batch in _batches(os.path.join(directory, name), ["source", "source_bytes"], doing):
            for source, raw in zip(
                batch.column("source").to_pylist(), batch.column("source_bytes").to_pylist(), strict=True
            ):
                yield source if raw is None else raw.decode("utf-8", "surrogateescape")


def iter_sources(path: str | os.PathLike[str]) -> Iterator[str]:
    """The sources a dataset records, without reading their answers."""
    directory = os.fspath(path)
    closed, _ = _shards(directory)
    return _sources(directory, closed, "read")


def _batches(path: str, columns: list[str] | None, doing: str) -> Iterator[Any]:
    try:
        shard = pq.ParquetFile(path)
        yield from shard.iter_batches(batch_size=BATCH_RECORDS, columns=columns, use_threads=True)
    except (OSError, pa.ArrowException, KeyError) as exc:
        refusing = "refusing to resume" if doing == "resume" else "cannot read it"
        raise SettingsMismatch(
            f"{terminal_text(path)}: not a shard of an audit ({exc}); {refusing}"
        ) from None


def iter_records(path: str | os.PathLike[str]) -> Iterator[Record]:
    """The records of a dataset, shard by shard, a batch at a time."""
    directory = os.fspath(path)
    settings = read_settings(directory)
    if settings is None:
        raise ValueError(f"{terminal_text(directory)}: not a Parquet output of kestrix audit")
    for _, name in _shards(directory)[0]:
        layout = _layout_of(directory, name, settings.checks)
        for batch in _batches(os.path.join(directory, name), layout.schema.names, "read"):
            yield from layout.records(batch)
