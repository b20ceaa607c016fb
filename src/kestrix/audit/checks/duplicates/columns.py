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

# The dataset's documented layout: its settings file and its closed shards
# (a shard in progress is hidden, and never read).
SETTINGS_FILE = "_settings.json"
SHARDS = "part-*.parquet"

_HASHES = ("duplicates.content", "duplicates.pixels", "duplicates.perceptual")
_WORDS = (2, 2, 1)  # 64-bit words kept of each: grouping uses half the content hash


Columns = tuple[bytearray, Any, Any, tuple[Any, Any, Any, Any, Any], list[dict[str, Any]]]


def read_dataset(path: str | os.PathLike[str]) -> Columns:
    """The hashes of every record of a Parquet audit output, reading only the
    columns they are in, into arrays made once for every shard's rows: the
    sources' UTF-8 bytes end to end, their lengths, sizes (-1: none), the
    hashes as the grouping's table takes them, and the records whose answer
    is kept whole (not of the usual shape), to add one by one."""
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
    words = [np.zeros(rows, np.uint64) for _ in range(sum(_WORDS))]
    sizes = np.empty(rows, np.int64)
    lengths = np.empty(rows, np.int64)
    names = bytearray()
    unusual: list[dict[str, Any]] = []
    at = 0
    wanted = ["source", "source_bytes", "size", *_HASHES, "results.duplicates"]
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
        for name, count in zip(_HASHES, _WORDS, strict=True):
            if name in read.column_names:
                _put_words(
                    read.column(name).combine_chunks(),
                    count,
                    [w[at : at + n] for w in words[column : column + count]],
                )
            column += count
        sizes[at : at + n] = read.column("size").combine_chunks().fill_null(-1).to_numpy(zero_copy_only=False)
        lengths[at : at + n] = _names(read, names)
        at += n
    content, content_low, pixels, pixels_low, perceptual = (w[:at] for w in words)
    return names, lengths[:at], sizes[:at], (content, content_low, pixels, pixels_low, perceptual), unusual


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
                "size": read.column("size")[i].as_py(),
                "results": {"duplicates": json.loads(wholes[i].as_py())},
            }
        )
    return found


def _put_words(column: Any, count: int, into: list[Any]) -> None:
    """The hash column's leading ``count`` 64-bit words into ``into``; a
    missing hash stays zeros."""
    import pyarrow as pa

    n = len(column)
    if pa.types.is_fixed_size_binary(column.type) and column.buffers()[1] is not None:
        width = column.type.byte_width
        raw = np.frombuffer(column.buffers()[1], dtype=np.uint8)[
            column.offset * width : (column.offset + n) * width
        ]
        values = raw.reshape(n, width)[:, : 8 * count]
    else:  # hex text (the first records had no hash to type the column by), or no hash at all
        values = np.zeros((n, 8 * count), dtype=np.uint8)
        for i, text in enumerate(column.to_pylist()):
            if isinstance(text, str):
                got = np.frombuffer(bytes.fromhex(text)[: 8 * count], dtype=np.uint8)
                values[i, : len(got)] = got
    big = values.view(">u8")  # rows stay contiguous: a view, no copy
    for w, target in enumerate(into):
        target[:] = big[:, w]
        if column.null_count:  # a missing hash is zeros, whatever the buffer holds
            target *= column.is_valid().to_numpy(zero_copy_only=False)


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
