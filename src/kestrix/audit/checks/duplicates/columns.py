"""The hashes of a Parquet audit output, read column by column: only the
columns they are in, and the fixed-size binary hashes by NumPy views into
the shards' buffers, without a step per record in Python. Needs pyarrow,
which wrote the output."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

import numpy as np

from .keepers import TURNS

# The dataset's documented layout: its settings file and its closed shards
# (a shard in progress is hidden, and never read).
SETTINGS_FILE = "_settings.json"
SHARDS = "part-*.parquet"

# Each hash column and the 64-bit words the grouping's table keeps of it
# (half the content hash; the 12-byte colour signature padded with 0xff).
_HASHES = ("duplicates.content", "duplicates.pixels", "duplicates.perceptual", "duplicates.colour")
_WORDS = (2, 2, 1, 2)
_MISSING = (0, 0, 0, 0xFF)  # the byte a missing hash is made of, as the table has it
_FACTS = ("size", "width", "height", "format")

Columns = tuple[
    bytearray, Any, Any, tuple[Any, ...], tuple[Any, Any, tuple[Any, list[str | None]]], list[dict[str, Any]]
]


def read_dataset(path: str | os.PathLike[str]) -> Columns:
    """The hashes of every record of a Parquet audit output, reading only the
    columns they are in, into arrays made once for every shard's rows: the
    sources' UTF-8 bytes end to end, their lengths, sizes (-1: none), the
    hash words as the grouping's table takes them, widths, heights and
    formats, and the records whose answer is kept whole (not of the usual
    shape), to add one by one."""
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
    shards = sorted(str(shard) for shard in Path(path).glob(SHARDS))
    footers = [pq.read_metadata(shard) for shard in shards]
    schemas = [footer.schema.to_arrow_schema() for footer in footers]
    rows = sum(f.num_rows for f, s in zip(footers, schemas, strict=True) if _HASHES[0] in s.names)
    # The turned picture's hashes are rare (an audit option): zeros the
    # system hands out untouched until written.
    words = [np.empty(rows, np.uint64) for _ in range(sum(_WORDS))]
    words += [np.zeros(rows, np.uint64) for _ in TURNS]
    sizes, widths, heights = (np.empty(rows, np.int64) for _ in range(3))
    formats = np.empty(rows, np.int32)
    format_names: dict[str | None, int] = {None: 0}
    lengths = np.empty(rows, np.int64)
    names = bytearray()
    unusual: list[dict[str, Any]] = []
    at = 0
    wanted = ["source", "source_bytes", *_FACTS, *_HASHES, "results.duplicates", "results.duplicates.more"]
    for shard, schema in zip(shards, schemas, strict=True):
        if _HASHES[0] not in schema.names:
            continue
        try:
            read = pq.read_table(shard, columns=[c for c in wanted if c in schema.names])
        except (OSError, pa.ArrowException) as exc:
            raise ValueError(f"{shard}: not a shard of an audit ({exc})") from None
        unusual += _unusual_answers(read)
        content = read.column(_HASHES[0])
        if content.null_count:
            read = read.filter(content.is_valid())
        n = read.num_rows
        column = 0
        for name, count, missing in zip(_HASHES, _WORDS, _MISSING, strict=True):
            into = [w[at : at + n] for w in words[column : column + count]]
            if name in read.column_names:
                _put_words(read.column(name).combine_chunks(), count, into, missing)
            else:
                for target in into:
                    target[:] = np.uint64(int.from_bytes(bytes([missing]) * 8, "big"))
            column += count
        _put_turned(read, [w[at : at + n] for w in words[column:]])
        for name, values in zip(_FACTS[:3], (sizes, widths, heights), strict=True):
            values[at : at + n] = (
                read.column(name).combine_chunks().fill_null(-1).to_numpy(zero_copy_only=False)
                if name in read.column_names
                else -1
            )
        formats[at : at + n] = _format_codes(read, format_names)
        lengths[at : at + n] = _names(read, names)
        at += n
    kept = tuple(w[:at] for w in words)
    facts = (widths[:at], heights[:at], (formats[:at], list(format_names)))
    return names, lengths[:at], sizes[:at], kept, facts, unusual


def _format_codes(read: Any, known: dict[str | None, int]) -> Any:
    """Each row's format as a code into ``known`` (names in the order first
    met; 0 for none), by the column's dictionary rather than row by row."""
    if "format" not in read.column_names:
        return 0
    encoded = read.column("format").combine_chunks().dictionary_encode()
    local = np.array([known.setdefault(name, len(known)) for name in encoded.dictionary.to_pylist()] + [0])
    indices = encoded.indices.fill_null(len(local) - 1).to_numpy(zero_copy_only=False)
    return local[indices]


def _put_turned(read: Any, into: list[Any]) -> None:
    """The perceptual hashes of the turned picture, kept beside the typed
    columns (an answer's field beyond the declared ones); ``into`` stays zero
    where there are none."""
    if "results.duplicates.more" not in read.column_names:
        return
    more = read.column("results.duplicates.more").combine_chunks()
    if more.null_count == len(more):
        return
    for i in np.flatnonzero(more.is_valid().to_numpy(zero_copy_only=False)):
        turned = json.loads(more[i].as_py()).get("turned")
        if isinstance(turned, dict):
            for target, name in zip(into, TURNS, strict=True):
                target[i] = int(turned.get(name) or "0", 16)


def _unusual_answers(read: Any) -> list[dict[str, Any]]:
    """Records whose duplicates answer is not of the usual shape (kept as
    JSON text: no answer at all, for a source that could not be read)."""
    if "results.duplicates" not in read.column_names:
        return []
    wholes = read.column("results.duplicates")
    if wholes.null_count == len(wholes):
        return []
    found = []
    for i in np.flatnonzero(wholes.is_valid().to_numpy(zero_copy_only=False)):
        raw = read.column("source_bytes")[i].as_py()
        source = read.column("source")[i].as_py()
        found.append(
            {
                "source": source if raw is None else raw.decode("utf-8", "surrogateescape"),
                **{f: read.column(f)[i].as_py() for f in _FACTS if f in read.column_names},
                "results": {"duplicates": json.loads(wholes[i].as_py())},
            }
        )
    return found


def _put_words(column: Any, count: int, into: list[Any], missing: int) -> None:
    """The hash column's leading ``count`` 64-bit words into ``into``, a
    shorter hash padded with ``missing`` bytes, a missing hash all of them."""
    import pyarrow as pa

    n = len(column)
    size = 8 * count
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
    big = values.view(">u8")  # rows stay contiguous: a view, no copy
    valid = column.is_valid().to_numpy(zero_copy_only=False) if column.null_count else None
    for w, target in enumerate(into):
        target[:] = big[:, w]
        if valid is not None:  # a missing hash is made of the missing byte, whatever the buffer holds
            target[~valid] = np.uint64(int.from_bytes(bytes([missing]) * 8, "big"))


def _names(read: Any, into: bytearray) -> Any:
    """Appends the sources' UTF-8 bytes to ``into``; returns each one's length."""
    sources = read.column("source").combine_chunks()
    raws = read.column("source_bytes").combine_chunks()
    if raws.null_count < len(raws):
        encoded = [
            text.encode("utf-8") if raw is None else raw
            for text, raw in zip(sources.to_pylist(), raws.to_pylist(), strict=True)
        ]
        into += b"".join(encoded)
        return np.fromiter(map(len, encoded), dtype=np.int64, count=len(encoded))
    offsets = np.frombuffer(sources.buffers()[1], dtype=np.int32)[
        sources.offset : sources.offset + len(sources) + 1
    ]
    if len(sources):
        into += memoryview(sources.buffers()[2])[offsets[0] : offsets[-1]]
    return np.diff(offsets)
