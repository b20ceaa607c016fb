"""The hashes of a Parquet audit output, read column by column when the
grouping asks for them and let go when it is done with them, so that it
holds one kind of hash at a time and the names only of the records in
groups. The fixed-size binary hashes become arrays by NumPy views into the
shards' buffers, without a step per record in Python; shards are read on
every core. Needs pyarrow, which wrote the output."""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Iterable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from .grouping import COLUMNS, MISSING, HashTable, add_record, empty_column
from .keepers import TURNS

# The dataset's documented layout: its settings file and its closed shards
# (a shard in progress is hidden, and never read).
SETTINGS_FILE = "_settings.json"
SHARDS = "part-*.parquet"

# The shard column of each hashed column of the grouping's table.
_HASHES = {
    "content": "duplicates.content",
    "pixels": "duplicates.pixels",
    "perceptual": "duplicates.perceptual",
    "colour": "duplicates.colour",
}
_FACTS = ("size", "width", "height", "format")
_WHOLE = "results.duplicates"  # an answer not of the usual shape, as JSON text
_MORE = "results.duplicates.more"  # fields beyond the declared ones (the turned hashes)


class DatasetTable(HashTable):
    """The records of a Parquet audit output that have hashes: the shards'
    rows with a content hash, in shard order, then those whose answer is kept
    whole (not of the usual shape), which are read at once."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        super().__init__()
        try:
            import pyarrow as pa
            import pyarrow.parquet as pq
        except ImportError:
            raise ValueError(
                f'{os.fspath(path)} is a Parquet output: reading it needs pyarrow (pip install ".[parquet]"'
                " in a checkout, or pip install pyarrow)"
            ) from None
        if not os.path.isfile(os.path.join(path, SETTINGS_FILE)):
            raise ValueError(f"{os.fspath(path)} is a directory without {SETTINGS_FILE}: not an audit output")
        self._pq, self._errors = pq, (OSError, pa.ArrowException)
        shards = sorted(str(shard) for shard in Path(path).glob(SHARDS))
        schemas = [self._guarded(shard, lambda s: pq.read_schema(s).names) for shard in shards]
        self._shards = [
            (s, set(names)) for s, names in zip(shards, schemas, strict=True) if _HASHES["content"] in names
        ]
        self._cache: dict[str, npt.NDArray[Any]] = {}
        self._extra = HashTable()
        # Each shard's rows with a content hash (None: all), and its first row here.
        opened = self._each(self._open)
        self._kept = [kept for kept, _, _ in opened]
        self._starts = np.r_[0, np.cumsum([len(words) for _, words, _ in opened])].astype(np.int64)
        for _, _, unusual in opened:
            for record in unusual:
                add_record(self._extra, record)
        content = empty_column("content", int(self._starts[-1]))
        for i, (_, words, _) in enumerate(opened):
            content[self._starts[i] : self._starts[i + 1]] = words
        del opened
        self._cache["content"] = self._joined("content", content)

    def __len__(self) -> int:
        return int(self._starts[-1]) + len(self._extra)

    def _guarded(self, shard: str, read: Callable[[str], Any]) -> Any:
        try:
            return read(shard)
        except self._errors as exc:
            raise ValueError(f"{shard}: not a shard of an audit ({exc})") from None

    def _each(self, work: Callable[[int], Any]) -> list[Any]:
        """``work`` on each shard, on every core (pyarrow lets go of the
        interpreter while it reads)."""
        threads = min(len(self._shards), os.cpu_count() or 1)
        if threads <= 1:
            return [work(i) for i in range(len(self._shards))]
        with ThreadPoolExecutor(threads) as pool:
            return list(pool.map(work, range(len(self._shards))))

    def _read(self, i: int, columns: Iterable[str]) -> Any:
        shard, names = self._shards[i]
        wanted = [c for c in columns if c in names]
        return self._guarded(shard, lambda s: self._pq.read_table(s, columns=wanted))

    def _open(self, i: int) -> tuple[Any, npt.NDArray[np.uint64], list[dict[str, Any]]]:
        """The shard's rows with a content hash (None: all), their content
        words, and its records whose answer is kept whole."""
        read = self._read(i, [_HASHES["content"], _WHOLE])
        unusual = _unusual(self, i, read) if _WHOLE in read.column_names else []
        content = read.column(_HASHES["content"]).combine_chunks()
        kept = None
        if content.null_count:
            kept = np.flatnonzero(content.is_valid().to_numpy(zero_copy_only=False))
            content = content.filter(content.is_valid())
        return kept, _hash_bytes(content, 16, 0).view(">u8").astype(np.uint64), unusual

    def column(self, name: str) -> npt.NDArray[Any] | None:
        if name not in self._cache:
            values = self._load(name)
            if values is None:
                return None
            self._cache[name] = values
        return self._cache[name]

    def take(self, name: str, rows: Any) -> npt.NDArray[Any] | None:
        if name in self._cache or name == "turned":
            values = self.column(name)
            return None if values is None else values[rows]
        # Only the rows asked for, shard by shard: no column of every record.
        rows = np.asarray(rows, dtype=np.int64)
        out = empty_column(name, len(rows))
        parts = self._by_shard(rows, lambda i, local: self._values(i, name, local))
        self._put_parts(name, out, parts)
        extra = np.flatnonzero(rows >= self._starts[-1])
        if len(extra):
            out[extra] = self._joined(name, empty_column(name, 0))[rows[extra] - self._starts[-1]]
        return out

    def release(self, *names: str) -> None:
        for name in names:
            self._cache.pop(name, None)

    def _load(self, name: str) -> npt.NDArray[Any] | None:
        if name == "turned":
            found = self._each(self._turned)
            if all(part is None for part in found) and self._extra.column("turned") is None:
                return None
            parts = [(np.arange(self._starts[i], self._starts[i + 1]), part) for i, part in enumerate(found)]
        else:
            parts = self._each(
                lambda i: (np.arange(self._starts[i], self._starts[i + 1]), self._values(i, name))
            )
        values = empty_column(name, int(self._starts[-1]))
        self._put_parts(name, values, parts)
        return self._joined(name, values)

    def _put_parts(self, name: str, into: npt.NDArray[Any], parts: list[tuple[Any, Any]]) -> None:
        """Each shard's values into their places; formats by name into this table's codes."""
        for at, values in parts:
            if values is None:
                continue
            if name == "format":
                indices, names = values
                values = np.array([self.format_code(n) for n in names] + [0], dtype=np.int16)[indices]
            into[at] = values

    def _joined(self, name: str, values: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """The shards' values followed by those of the records read at once."""
        if not len(self._extra):
            return values
        extra = self._extra.column(name)
        if name == "format" and extra is not None:
            extra = np.array([self.format_code(f) for f in self._extra.format_names(extra)], dtype=np.int16)
        return np.concatenate([values, empty_column(name, len(self._extra)) if extra is None else extra])

    def _by_shard(
        self, rows: npt.NDArray[np.int64], work: Callable[[int, Any], Any]
    ) -> list[tuple[Any, Any]]:
        """``work(shard, its local rows)`` for each shard holding some of
        ``rows``, on every core, with the positions in ``rows`` they answer."""
        inside = np.flatnonzero(rows < self._starts[-1])
        shard_of = np.searchsorted(self._starts, rows[inside], side="right") - 1
        order = np.argsort(shard_of, kind="stable")
        bounds = np.searchsorted(shard_of[order], np.arange(len(self._shards) + 1))

        def run(i: int) -> tuple[Any, Any]:
            mine = inside[order[bounds[i] : bounds[i + 1]]]
            return mine, work(i, rows[mine] - self._starts[i]) if len(mine) else None

        return self._each(run)

    def _shard_column(self, i: int, column: str, local: Any = None) -> Any:
        """The shard's column, of its rows with hashes (those ``local``
        numbers among them; None: all); None where the shard has no such column."""
        read = self._read(i, [column])
        if column not in read.column_names:
            return None
        values = read.column(column).combine_chunks()
        kept = self._kept[i]
        rows = kept if local is None else local if kept is None else kept[local]
        return values if rows is None else values.take(rows)

    def _values(self, i: int, name: str, local: Any = None) -> Any:
        """The shard's values of a column as the table keeps them (format:
        indices into the shard's names, and the names)."""
        column = self._shard_column(i, _HASHES.get(name, name), local)
        if column is None:
            return None
        if name == "format":
            encoded = column.dictionary_encode()
            names = encoded.dictionary.to_pylist()
            return encoded.indices.fill_null(len(names)).to_numpy(zero_copy_only=False), names
        dtype, width = COLUMNS[name]
        if name in _HASHES:
            raw = _hash_bytes(column, width * np.dtype(dtype).itemsize, MISSING.get(name, 0))
            if dtype == np.uint8:
                return raw
            words = raw.view(">u8").astype(np.uint64)
            return words if width > 1 else words[:, 0]
        values = column.fill_null(-1).to_numpy(zero_copy_only=False)
        if dtype == np.int32:
            values = np.where((values < 0) | (values > 2**31 - 1), -1, values)
        return values.astype(dtype)

    def _turned(self, i: int) -> npt.NDArray[np.uint64] | None:
        """The perceptual hashes of the turned picture, kept beside the typed
        columns (an answer's field beyond the declared ones)."""
        more = self._shard_column(i, _MORE)
        if more is None or more.null_count == len(more):
            return None
        values = empty_column("turned", len(more))
        for row in np.flatnonzero(more.is_valid().to_numpy(zero_copy_only=False)):
            turned = json.loads(more[row].as_py()).get("turned")
            if isinstance(turned, dict):
                values[row] = [int(turned.get(name) or "0", 16) for name in TURNS]
        return values

    def names(self, rows: Iterable[int]) -> list[str]:
        rows = np.fromiter(rows, dtype=np.int64)
        found: list[str] = [""] * len(rows)
        shard_rows = int(self._starts[-1])
        extra = np.flatnonzero(rows >= shard_rows)
        for at, name in zip(
            extra.tolist(), self._extra.names((rows[extra] - shard_rows).tolist()), strict=True
        ):
            found[at] = name

        def read(i: int, local: Any) -> list[str]:
            texts: list[str] = self._shard_column(i, "source", local).to_pylist()
            raws = self._shard_column(i, "source_bytes", local)
            if raws is not None and raws.null_count < len(raws):
                texts = [
                    t if r is None else r.decode("utf-8", "surrogateescape")
                    for t, r in zip(texts, raws.to_pylist(), strict=True)
                ]
            return texts

        for mine, texts in self._by_shard(rows, read):
            for at, text in zip(mine.tolist(), texts or (), strict=True):
                found[at] = text
        return found


def _unusual(table: DatasetTable, i: int, read: Any) -> list[dict[str, Any]]:
    """Records of the shard whose duplicates answer is not of the usual
    shape (kept as JSON text), as records."""
    wholes = read.column(_WHOLE)
    if wholes.null_count == len(wholes):
        return []
    rows = np.flatnonzero(wholes.is_valid().to_numpy(zero_copy_only=False))
    more = table._read(i, ["source", "source_bytes", *_FACTS]).take(rows)
    found = []
    for k, row in enumerate(rows.tolist()):
        raw = more.column("source_bytes")[k].as_py() if "source_bytes" in more.column_names else None
        source = more.column("source")[k].as_py()
        found.append(
            {
                "source": source if raw is None else raw.decode("utf-8", "surrogateescape"),
                **{f: more.column(f)[k].as_py() for f in _FACTS if f in more.column_names},
                "results": {"duplicates": json.loads(wholes[row].as_py())},
            }
        )
    return found


def _hash_bytes(column: Any, size: int, missing: int) -> npt.NDArray[np.uint8]:
    """The hash column's leading ``size`` bytes a row, (n, size): a shorter
    hash padded with ``missing`` bytes, a missing hash all of them."""
    import pyarrow as pa

    n = len(column)
    if pa.types.is_fixed_size_binary(column.type) and column.buffers()[1] is not None:
        width = column.type.byte_width
        raw = np.frombuffer(column.buffers()[1], dtype=np.uint8)[
            column.offset * width : (column.offset + n) * width
        ]
        values = raw.reshape(n, width)[:, :size]
        if width < size:
            values = np.concatenate([values, np.full((n, size - width), missing, np.uint8)], axis=1)
    else:  # hex text (the first records had no hash to type the column by), or no hash at all
        values = np.full((n, size), missing, dtype=np.uint8)
        for i, text in enumerate(column.to_pylist()):
            if isinstance(text, str):
                got = np.frombuffer(bytes.fromhex(text)[:size], dtype=np.uint8)
                values[i, : len(got)] = got
    values = np.ascontiguousarray(values)
    if column.null_count:  # a missing hash is made of the missing byte, whatever the buffer holds
        values[~column.is_valid().to_numpy(zero_copy_only=False)] = missing
    return values
