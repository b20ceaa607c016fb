"""Groups of duplicates across an audit, from the hashes the duplicates check
put into its records.

Three kinds, each a partition of its own: ``exact`` (same bytes: SHA-256 and
size), ``pixels`` (same decoded pixels, size and mode) and ``near``
(perceptual hashes within ``distance`` bits, joined transitively). A group is
listed under a looser kind only when the stricter kinds do not already say
it all: a ``pixels`` group holds at least two different files, a ``near``
group at least two different pictures.

Near pairs are found by the native multi-index join
(``_audit.near_components``: exact for the distance, pairs merged as found,
both cores), here or spread over a Dask cluster (``engine="dask"``).
"""

from __future__ import annotations

import binascii
import json
import os
import re
from array import array
from collections.abc import Iterable, Iterator, Mapping, Sequence
from itertools import pairwise
from typing import Any, Literal, TypedDict

import numpy as np
import numpy.typing as npt

from . import DEFAULT_DISTANCE as DEFAULT_DISTANCE
from . import MAX_DISTANCE as MAX_DISTANCE
from . import NEAR_ENGINES as NEAR_ENGINES
from .keepers import TURNS, keeper_order, split, turns_of
from .same_file import second_names

Kind = Literal["exact", "pixels", "near"]
KINDS: tuple[Kind, ...] = ("exact", "pixels", "near")

U64 = npt.NDArray[np.uint64]
I64 = npt.NDArray[np.int64]
# Row numbers: int32 while they fit, which halves the memory of every sort.
Ix = npt.NDArray[np.signedinteger[Any]]


class Member(TypedDict, total=False):
    source: str
    size: int | None
    width: int | None
    height: int | None
    format: str | None
    transform: str  # near only, with transforms: the turn that takes the first member to this one


class Group(TypedDict, total=False):
    kind: Kind
    sources: list[str]  # the keeper first, then by name
    members: list[Member]  # the same order
    freed: int  # bytes that removing all sources but the first would free
    distance: int  # near only: largest distance from the first source's hash


# What the grouping keeps of each record, a column each: its type and values
# a row. Half the SHA-256 tells files apart; colour signatures stay bytes;
# the turned picture's hashes exist only where the audit made them.
COLUMNS: dict[str, tuple[type[np.generic], int]] = {
    "content": (np.uint64, 2),
    "pixels": (np.uint64, 2),
    "perceptual": (np.uint64, 1),
    "colour": (np.uint8, 12),
    "turned": (np.uint64, 7),
    "size": (np.int64, 1),
    "width": (np.int32, 1),
    "height": (np.int32, 1),
    "format": (np.int16, 1),  # a code into the table's format names
}
# What an unknown value is made of (zero for the rest).
MISSING = {"colour": 255, "size": -1, "width": -1, "height": -1}
_NO_COLOUR = "f" * 24
_ZERO16 = "0" * 16
_INT32 = 2**31 - 1


def empty_column(name: str, n: int) -> npt.NDArray[Any]:
    """A column of n unknown values."""
    dtype, width = COLUMNS[name]
    shape = (n,) if width == 1 else (n, width)
    missing = MISSING.get(name, 0)
    # Zeros come from the system untouched until written.
    return np.zeros(shape, dtype) if missing == 0 else np.full(shape, missing, dtype)


class HashTable:
    """The hashes and facts of many records as arrays (:data:`COLUMNS`);
    sources as one UTF-8 blob with offsets, so that ten million records fit
    in little memory. A table that reads its columns from files may let go
    of one the grouping is done with (:meth:`release`)."""

    def __init__(self) -> None:
        self._blob = bytearray()
        # Machine integers: a list of ints would take 36 bytes an entry.
        self._offsets = array("q", [0])
        # Each column's chunks with the row each begins at; a record outside
        # every chunk of a column has the column's unknown value.
        self._chunks: dict[str, list[tuple[int, npt.NDArray[Any]]]] = {name: [] for name in COLUMNS}
        self._format_names: list[str | None] = [None]
        self._pending: list[tuple[Any, ...]] = []  # records added one by one

    def __len__(self) -> int:
        return len(self._offsets) - 1

    def add(
        self,
        source: str | bytes,
        size: int | None,
        content: str,
        pixels: str | None,
        perceptual: str | None,
        colour: str | None = None,
        turned: tuple[str, ...] | None = None,
        facts: tuple[int | None, int | None, str | None] = (None, None, None),
    ) -> None:
        """One record: ``turned`` the 7 hashes of the turned picture,
        ``facts`` its width, height and format."""
        self._blob += source.encode("utf-8", "surrogateescape") if isinstance(source, str) else source
        self._offsets.append(len(self._blob))
        # A missing hash is all zeros here; its -1 size or zero hash keeps it apart below.
        self._pending.append(
            (
                content[:32],
                pixels or "0" * 32,
                perceptual or _ZERO16,
                colour or _NO_COLOUR,
                "".join(turned) if turned else "",
                -1 if size is None else int(size),
                *facts,
            )
        )
        if len(self._pending) >= 1 << 16:
            self._flush()

    def _flush(self) -> None:
        if not self._pending:
            return
        first = len(self) - len(self._pending)
        content, pixels, perceptual, colour, turned, sizes, widths, heights, formats = zip(
            *self._pending, strict=True
        )
        self._pending = []
        columns: dict[str, npt.NDArray[Any]] = {
            "content": _words(content, 2),
            "pixels": _words(pixels, 2),
            "perceptual": _words(perceptual, 1)[:, 0],
            "colour": _bytes(colour, 12),
            "size": np.array(sizes, dtype=np.int64),
            "width": _narrow(widths),
            "height": _narrow(heights),
            "format": np.array([self.format_code(f) for f in formats], dtype=np.int16),
        }
        if any(turned):
            columns["turned"] = _words([t or _ZERO16 * 7 for t in turned], 7)
        self._put(first, columns)

    def _put(self, first: int, columns: Mapping[str, npt.NDArray[Any]]) -> None:
        for name, values in columns.items():
            self._chunks[name].append((first, values))

    def format_code(self, name: str | None) -> int:
        try:
            return self._format_names.index(name)
        except ValueError:
            self._format_names.append(name)
            return len(self._format_names) - 1

    def format_names(self, codes: npt.NDArray[np.integer[Any]]) -> list[str | None]:
        names = self._format_names
        return [names[code] for code in codes.tolist()]

    def add_columns(
        self,
        sources: bytes | bytearray,
        lengths: I64,
        columns: Mapping[str, npt.NDArray[Any]],
        formats: list[str | None] | None = None,
    ) -> None:
        """Adds many records at once: their sources' UTF-8 bytes end to end
        with each one's length, and their columns by name, typed and shaped
        as :data:`COLUMNS` says (one left out is unknown for them; ``format``
        codes into ``formats``)."""
        self._flush()
        first = len(self)
        self._offsets.frombytes((np.cumsum(lengths, dtype=np.int64) + len(self._blob)).tobytes())
        self._blob += sources
        if "format" in columns:
            known = np.array([self.format_code(f) for f in formats or [None]], dtype=np.int16)
            columns = {**columns, "format": known[columns["format"]]}
        self._put(first, columns)

    def column(self, name: str) -> npt.NDArray[Any] | None:
        """Every record's values of the column; None for ``turned`` when no
        record has them."""
        self._flush()
        chunks, n = self._chunks[name], len(self)
        if len(chunks) == 1 and chunks[0][0] == 0 and len(chunks[0][1]) == n:
            return chunks[0][1]
        if not chunks and name == "turned":
            return None
        whole = empty_column(name, n)
        for first, values in chunks:
            whole[first : first + len(values)] = values
        chunks[:] = [(0, whole)]
        return whole

    def take(self, name: str, rows: Ix) -> npt.NDArray[Any] | None:
        """The column's values of ``rows``."""
        values = self.column(name)
        return None if values is None else values[rows]

    def release(self, *names: str) -> None:
        """The grouping is done with these columns (kept here: they were not read from a file)."""

    def names(self, rows: Iterable[int]) -> list[str]:
        """The sources of ``rows``."""
        blob, offsets = self._blob, self._offsets
        return [blob[offsets[i] : offsets[i + 1]].decode("utf-8", "surrogateescape") for i in rows]

    def source(self, i: int) -> str:
        return self.names([i])[0]

    def arrays(self) -> tuple[U64, U64, U64, U64, U64]:
        """content (2 words), pixels (2 words), perceptual; one row per record."""
        content, pixels, perceptual = (self.column(name) for name in ("content", "pixels", "perceptual"))
        assert content is not None and pixels is not None and perceptual is not None
        return content[:, 0], content[:, 1], pixels[:, 0], pixels[:, 1], perceptual

    def sizes(self) -> I64:
        sizes = self.column("size")
        assert sizes is not None
        return sizes

    def extend(self, other: HashTable, keep: npt.NDArray[np.bool_] | None = None) -> None:
        """Adds the records of ``other`` (those ``keep`` marks)."""
        rows = np.arange(len(other)) if keep is None else np.flatnonzero(keep)
        encoded = [name.encode("utf-8", "surrogateescape") for name in other.names(rows.tolist())]
        lengths = np.fromiter(map(len, encoded), dtype=np.int64, count=len(encoded))
        columns = {name: values for name in COLUMNS if (values := other.take(name, rows)) is not None}
        self.add_columns(b"".join(encoded), lengths, columns, other._format_names)


def _words(hexes: Sequence[str] | Sequence[bytes], words: int) -> U64:
    """Hex digests (at least ``words`` 64-bit words each) as an (n, words) array."""
    joined = "".join(hexes) if hexes and isinstance(hexes[0], str) else b"".join(hexes)  # type: ignore[arg-type]
    try:
        raw = binascii.unhexlify(joined)
    except (ValueError, binascii.Error):
        raise ValueError("a duplicates hash in the audit is not hexadecimal") from None
    if len(raw) != 8 * words * len(hexes):
        raise ValueError("a duplicates hash in the audit has the wrong length")
    return np.frombuffer(raw, dtype=">u8").astype(np.uint64).reshape(-1, words)


def _bytes(hexes: Sequence[str] | Sequence[bytes], width: int) -> npt.NDArray[np.uint8]:
    joined = "".join(hexes) if hexes and isinstance(hexes[0], str) else b"".join(hexes)  # type: ignore[arg-type]
    try:
        raw = binascii.unhexlify(joined)
    except (ValueError, binascii.Error):
        raise ValueError("a duplicates hash in the audit is not hexadecimal") from None
    if len(raw) != width * len(hexes):
        raise ValueError("a duplicates hash in the audit has the wrong length")
    return np.frombuffer(raw, dtype=np.uint8).reshape(-1, width).copy()


def _narrow(values: Sequence[int | None]) -> npt.NDArray[np.int32]:
    """Widths or heights: -1 where unknown or beyond 32 bits."""
    return np.array([v if v is not None and 0 <= v <= _INT32 else -1 for v in values], dtype=np.int32)


def table_of(records: Iterable[Mapping[str, Any]]) -> HashTable:
    """The hashes of the records that have them (others are left out)."""
    table = HashTable()
    for record in records:
        add_record(table, record)
    return table


def add_record(table: HashTable, record: Mapping[str, Any]) -> None:
    """Adds the record's hashes and facts, if the duplicates check answered
    for it: the one place a record becomes a row of the table."""
    answer = (record.get("results") or {}).get("duplicates")
    if isinstance(answer, Mapping) and isinstance(answer.get("content"), str):
        size = _size(record.get("size"))
        table.add(
            record["source"],
            None if size < 0 else size,
            answer["content"],
            answer.get("pixels"),
            answer.get("perceptual"),
            answer.get("colour"),
            _turned(answer.get("turned")),
            _facts(record),
        )


def _turned(turned: Any) -> tuple[str, ...] | None:
    if not isinstance(turned, Mapping):
        return None
    return tuple(turned.get(name) or "0" * 16 for name in TURNS)


def _size(size: Any) -> int:
    """A record's byte size, -1 for none; ValueError for what is not a size."""
    if size is None:
        return -1
    whole = type(size) is int or (type(size) is float and size.is_integer())
    if not (whole and 0 <= size < _INT64):
        raise ValueError(f"the size {size!r} is not a number of bytes")
    return int(size)


def _facts(record: Mapping[str, Any]) -> tuple[int | None, int | None, str | None]:
    width, height, fmt = record.get("width"), record.get("height"), record.get("format")
    return (
        width if type(width) is int and 0 <= width < _INT64 else None,
        height if type(height) is int and 0 <= height < _INT64 else None,
        fmt if isinstance(fmt, str) else None,
    )


_INT64 = 1 << 63


# One line of the writer's own layout (json_text of a record: source and size
# first, each key once, the duplicates answer under results), or any other
# line, which is left to json.loads. In valid JSON a quote after "{" or ", "
# opens a string, so the duplicates key cannot be matched inside a name or a
# message; the one errors key after it keeps it under results, where the
# JSON reader looks, not under errors. Each line is matched from the newline
# before it: a literal prefix the pattern engine searches for far faster than
# a line anchor.
_HEX16 = rb'"([0-9a-f]{16})"'
_LINE = re.compile(
    rb'\n(?:\{"source": "([^"\\\x00-\x1f]*)", "size": (0|[1-9][0-9]{0,17}|null),'
    rb' "format": (?:"([^"\\\x00-\x1f]*)"|null), "width": (0|[1-9][0-9]{0,17}|null),'
    rb' "height": (0|[1-9][0-9]{0,17}|null), "[^\n]*'
    rb'"d(?<=[{ ]"d)uplicates": \{"content": "([0-9a-f]{64})", "pixels": (?:"([0-9a-f]{32})"|null),'
    rb' "perceptual": (?:"([0-9a-f]{16})"|null)(?:, "colour": (?:"([0-9a-f]{24})"|null))?'
    rb'(?:, "turned": (?:\{"rot90": '
    + _HEX16
    + rb', "rot180": '
    + _HEX16
    + rb', "rot270": '
    + _HEX16
    + rb', "mirror": '
    + _HEX16
    + rb', "mirror-rot90": '
    + _HEX16
    + rb', "mirror-rot180": '
    + _HEX16
    + rb', "mirror-rot270": '
    + _HEX16
    + rb'\}|null))?\}[^\n]*"errors": [^\n]*|[^\n]*)'
)
# Bytes read at once: large enough that the per-chunk work is nothing, small
# enough that the chunk's text and its matches stay a small part of the table.
_CHUNK = 1 << 25
_ZERO = b"0" * 32
# Keys the pattern reads; in valid JSON these bytes are always a key.
_KEYS = (b'"source":', b'"size":', b'"duplicates":', b'"errors":')


def read_table(path: str | os.PathLike[str]) -> HashTable:
    """The hashes in an audit output. A Parquet dataset's hash columns are
    read alone. In JSON Lines, lines in the writer's layout are picked apart
    by one pattern over large chunks of the file, without a JSON parse;
    every other line is parsed as JSON. The settings line, records without
    hashes and a torn last line are skipped."""
    table = HashTable()
    if os.path.isdir(path):
        from .columns import DatasetTable

        return DatasetTable(path)
    from ...output import MAX_LINE, open_output_file

    with open_output_file(path) as handle:
        number = 0  # lines before the chunk
        rest = b""
        while block := handle.read(_CHUNK):
            cut = block.rfind(b"\n")
            if cut < 0:
                rest += block
                if len(rest) > MAX_LINE:
                    raise ValueError(f"{os.fspath(path)}, line {number + 1}: longer than {MAX_LINE} bytes")
                continue
            # "\n" + whole lines without their last newline
            chunk, rest = b"\n" + rest + block[:cut], block[cut + 1 :]
            number = _read_chunk(table, chunk, number, path)
        if rest:
            found = _record_line(rest, number + 1, path, last=True)
            if found is not None:
                _add_rows(table, tuple((value,) for value in found))
    return table


# source (UTF-8), size, format, width, height, content, pixels, perceptual, colour, 7 turned
Row = tuple[bytes, ...]
_CONTENT = 5


def _read_chunk(table: HashTable, chunk: bytes, number: int, path: str | os.PathLike[str]) -> int:
    """Adds the records of the chunk's lines (each after a newline); returns
    the number of lines read so far."""
    rows: list[Row] = _LINE.findall(chunk)
    columns = tuple(zip(*rows, strict=True))
    sources, contents = columns[0], columns[_CONTENT]
    # Every line was matched by the pattern, so each holds each key at least
    # once; as many keys as lines means none twice, which JSON would read last.
    if b"" in contents or not _utf8(b"".join(sources)) or not all(chunk.count(k) == len(rows) for k in _KEYS):
        # Lines not in the writer's layout or with undecodable names: one by one.
        lines = chunk.split(b"\n")
        kept: list[Row] = []
        for i, row in enumerate(rows):
            line = lines[i + 1]
            if row[_CONTENT] and _utf8(row[0]) and all(line.count(key) == 1 for key in _KEYS):
                kept.append(row)
            else:
                found = _record_line(line + b"\n", number + i + 1, path)
                if found is not None:
                    kept.append(found)
        columns = tuple(zip(*kept, strict=True))
    if columns:
        _add_rows(table, columns)
    return number + len(rows)


def _utf8(text: bytes) -> bool:
    if text.isascii():
        return True
    try:
        text.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def _add_rows(table: HashTable, columns: tuple[tuple[bytes, ...], ...]) -> None:
    """Adds rows given column by column."""
    sources, sizes, formats, widths, heights, contents, pixels, perceptual, colours = columns[:9]
    turned = columns[9:]
    if b"null" in sizes:
        sizes = tuple(b"-1" if s == b"null" else s for s in sizes)
    widths, heights = (tuple(b"-1" if v in (b"null", b"") else v for v in c) for c in (widths, heights))
    names = sorted(set(formats))
    codes = {f: i for i, f in enumerate(names)}
    if b"" in colours:
        colours = tuple(c or _NO_COLOUR.encode() for c in colours)
    if b"" in pixels:
        pixels = tuple(p or _ZERO for p in pixels)
    if b"" in perceptual:
        perceptual = tuple(p or _ZERO[:16] for p in perceptual)
    values: dict[str, npt.NDArray[Any]] = {
        "content": np.ascontiguousarray(_words(contents, 4)[:, :2]),
        "pixels": _words(pixels, 2),
        "perceptual": _words(perceptual, 1)[:, 0],
        "colour": _bytes(colours, 12),
        "size": np.array(sizes, dtype=np.bytes_).astype(np.int64),
        "width": _narrowed(widths),
        "height": _narrowed(heights),
        "format": np.array([codes[f] for f in formats], dtype=np.int16),
    }
    if any(set(column) - {b"", _ZERO[:16]} for column in turned):
        values["turned"] = np.stack(
            [_words([t or _ZERO[:16] for t in column], 1)[:, 0] for column in turned], 1
        )
    lengths = np.fromiter(map(len, sources), dtype=np.int64, count=len(sources))
    named = [f.decode("utf-8", "surrogateescape") if f else None for f in names]
    table.add_columns(b"".join(sources), lengths, values, named)


def _narrowed(texts: tuple[bytes, ...]) -> npt.NDArray[np.int32]:
    values = np.array(texts, dtype=np.bytes_).astype(np.int64)
    return np.where(values > _INT32, -1, values).astype(np.int32)


_HEX = re.compile(r"[0-9a-fA-F]*")


def _record_line(line: bytes, number: int, path: str | os.PathLike[str], last: bool = False) -> Row | None:
    """A line outside the fast path, parsed as JSON: the row of a record
    with hashes, None for any other line, ValueError for a line that is not
    JSON (unless it is the last and torn, by a killed run)."""
    if b'"duplicates"' not in line:
        return None
    try:
        record = json.loads(line)
    except (ValueError, RecursionError) as exc:
        if last and not line.endswith(b"\n"):
            return None
        why = "nested too deeply" if isinstance(exc, RecursionError) else "not JSON"
        raise ValueError(f"{os.fspath(path)}, line {number}: {why}") from None
    if not isinstance(record, dict) or not isinstance(record.get("source"), str):
        return None
    results = record.get("results")
    answer = results.get("duplicates") if isinstance(results, dict) else None
    if not (isinstance(answer, Mapping) and isinstance(answer.get("content"), str)):
        return None
    try:
        size = _size(record.get("size"))
        hashes = (
            answer["content"][:32],
            answer.get("pixels") or "0" * 32,
            answer.get("perceptual") or "0" * 16,
            answer.get("colour") or _NO_COLOUR,
            *(_turned(answer.get("turned")) or (_ZERO16,) * 7),
        )
        if not all(isinstance(h, str) and _HEX.fullmatch(h) for h in hashes):
            raise ValueError("a duplicates hash in the audit is not hexadecimal")
        if [len(h) for h in hashes] != [32, 32, 16, 24] + [16] * 7:
            raise ValueError("a duplicates hash in the audit has the wrong length")
    except ValueError as exc:
        raise ValueError(f"{os.fspath(path)}, line {number}: {exc}") from None
    width, height, fmt = _facts(record)
    return (
        record["source"].encode("utf-8", "surrogateescape"),
        str(size).encode(),
        b"" if fmt is None else fmt.encode("utf-8", "surrogateescape"),
        b"-1" if width is None else str(width).encode(),
        b"-1" if height is None else str(height).encode(),
        (hashes[0] + "0" * 32).encode(),
        *(h.encode() for h in hashes[1:]),
    )


# --- grouping ---------------------------------------------------------------------------------------


class Segments:
    """Groups of rows: ``rows[starts[g]:ends[g]]`` is group g."""

    def __init__(self, rows: Ix, starts: I64) -> None:
        self.rows, self.starts = rows, starts
        self.ends = np.r_[starts[1:], len(rows)].astype(np.int64)

    def __len__(self) -> int:
        return len(self.starts)

    def spread(self, values: Ix) -> Ix:
        """One value per group, repeated for each of its rows."""
        return np.repeat(values, self.ends - self.starts)

    def distinct(self, labels: Ix) -> npt.NDArray[np.bool_]:
        """Whether the group's rows carry at least two different labels."""
        if not len(self):
            return np.zeros(0, dtype=bool)
        values = labels[self.rows]
        distinct: npt.NDArray[np.bool_] = np.minimum.reduceat(values, self.starts) != np.maximum.reduceat(
            values, self.starts
        )
        return distinct

    def first(self, labels: Ix) -> Ix:
        if not len(self):
            return np.zeros(0, dtype=labels.dtype)
        return np.minimum.reduceat(labels[self.rows], self.starts)


def _multi(order: Ix, change: npt.NDArray[np.bool_]) -> Segments:
    """The runs of two or more rows, from the sorted rows and where keys change."""
    starts = np.flatnonzero(change)
    sizes = np.diff(np.r_[starts, len(order)])
    keep = sizes >= 2
    kept_starts, kept_sizes = starts[keep], sizes[keep]
    rows = order[np.repeat(kept_starts, kept_sizes) + _ramp(kept_sizes)]
    return Segments(rows, (np.cumsum(kept_sizes) - kept_sizes).astype(np.int64))


def _ramp(sizes: I64) -> I64:
    """0..size-1 for each size, concatenated."""
    return np.arange(int(sizes.sum()), dtype=np.int64) - np.repeat(np.cumsum(sizes) - sizes, sizes)


def _same_groups(keys: list[U64], valid: npt.NDArray[np.bool_] | None) -> Segments:
    """Rows sharing all ``keys``, in groups of two or more (of the rows
    ``valid`` marks; None: all). A sort of the first key's values (a random
    word) finds those that repeat; only their rows are sorted by all keys,
    which is far cheaper in time and memory than sorting every row."""
    ix = _index_type(len(keys[0]))
    first = keys[0]
    values = np.sort(first if valid is None else first[valid])
    repeated = values[1:][values[1:] == values[:-1]]
    del values
    # A bitmap of the repeated values' top bits finds their rows in one
    # pass; the set test then keeps those that really hold one.
    top = np.zeros(1 << _TOP_BITS, dtype=bool)
    top[repeated >> np.uint64(64 - _TOP_BITS)] = True
    maybe = top[first >> np.uint64(64 - _TOP_BITS)]
    if valid is not None:
        maybe &= valid
    rows = np.flatnonzero(maybe).astype(ix)
    del maybe, top
    rows = rows[np.isin(first[rows], repeated)]
    rows = rows[np.lexsort([k[rows] for k in reversed(keys)])]
    change = np.ones(len(rows), dtype=bool)
    if len(rows):
        change[1:] = False
        for k in keys:
            values = k[rows]
            change[1:] |= values[1:] != values[:-1]
    return _multi(rows, change)


_TOP_BITS = 24


def joined_components(
    hashes: U64,
    distance: int,
    owners: Ix | None,
    records: int,
    *,
    budget: int | None = None,
    engine: str = "threads",
    scheduler: Any = None,
    workers: int | None = None,
) -> Ix:
    """For each record, the smallest record joined with it through hashes
    within ``distance`` bits (itself when alone): rows are hashes,
    ``owners[row]`` the record a row belongs to (None: row i is record i), a
    zero hash joins nothing. ``budget``: pairs compared at most (None: the
    join's own); ``engine`` "dask" searches on the cluster of ``scheduler``
    (an address or a Client; None: a local one of ``workers`` processes)."""
    kept = np.ascontiguousarray(hashes)
    owner = None if owners is None else owners.astype(np.int32, copy=False)
    if not kept.all():  # zero hashes are left out; copies only then
        rows = np.flatnonzero(kept).astype(np.int32)
        kept = kept[rows]
        owner = rows if owner is None else owner[rows]
    if engine == "dask":
        from .on_dask import near_components as on_dask

        found = on_dask(kept, distance, owner, records, budget, scheduler=scheduler, workers=workers)
    elif engine == "threads":
        from kestrix import _audit

        found = _audit.near_components(kept, distance, owner, records=records, budget=budget)
    else:
        raise ValueError(f"engine must be one of {', '.join(NEAR_ENGINES)}, not {engine!r}")
    labels, candidates = found
    if labels is None:
        raise ValueError(
            f"the near search at distance {distance} stopped after comparing {candidates:,} pairs of"
            " hashes, far more than a collection of this size needs: many of its pictures are near"
            " copies of a few; a smaller distance searches them"
        )
    return labels


def _index_type(n: int) -> type[np.signedinteger[Any]]:
    return np.int32 if n < 2**31 else np.int64


def group_table(
    table: HashTable,
    distance: int | None = None,
    transforms: str | None = None,
    *,
    only: npt.NDArray[np.bool_] | None = None,
    **search: Any,
) -> list[Group]:
    """The groups of every kind, sorted by their first source; ``distance``
    None is DEFAULT_DISTANCE; ``transforms`` (``"rotate"``, ``"mirror"`` or
    both) also joins turned and mirrored copies. ``only``: keep just the
    groups holding a row it marks. ``search`` goes to
    :func:`joined_components` (budget, engine, scheduler, workers)."""
    return list(find_groups(table, distance, transforms, only=only, **search))


def find_groups(
    table: HashTable,
    distance: int | None = None,
    transforms: str | None = None,
    *,
    only: npt.NDArray[np.bool_] | None = None,
    **search: Any,
) -> Groups:
    """:func:`group_table`'s groups, worked out as arrays: each group is made
    when it is asked for (errors are raised here)."""
    turns = turns_of(transforms)
    if distance is None:
        distance = DEFAULT_DISTANCE
    if not 0 <= distance <= MAX_DISTANCE:
        raise ValueError(f"distance must be between 0 and {MAX_DISTANCE}")
    n = len(table)
    ix = _index_type(n)
    # Each kind reads its columns and lets go of them before the next, so
    # that a table read from files holds one kind's hashes at a time.
    content, sizes = table.column("content"), table.sizes()
    assert content is not None
    exact = _same_groups([content[:, 0], content[:, 1], sizes.view(np.uint64)], None)
    del content, sizes
    table.release("content", "size")
    exact_of = np.arange(n, dtype=ix)
    exact_of[exact.rows] = exact.spread(exact.first(exact_of))

    pixel_words = table.column("pixels")
    assert pixel_words is not None
    has_pixels = (pixel_words[:, 0] != 0) | (pixel_words[:, 1] != 0)
    pixels = _same_groups([pixel_words[:, 0], pixel_words[:, 1]], has_pixels)
    del pixel_words
    table.release("pixels")
    pixels_of = np.arange(n, dtype=ix)
    pixels_of[pixels.rows] = pixels.spread(pixels.first(pixels_of))

    perceptual = table.column("perceptual")
    assert perceptual is not None
    # A plain picture has no shape to compare (its hash is 0).
    has_shape = has_pixels & (perceptual != 0)
    del has_pixels
    turned = table.column("turned") if len(turns) > 1 else None
    if len(turns) == 1:
        component = joined_components(perceptual, distance, None, n, **search)
    else:
        if turned is None or (has_shape & (turned[:, 0] == 0)).any():
            raise ValueError(
                "the audit holds no hashes of turned pictures: audit with the duplicates check's"
                " transforms (kestrix audit --transforms rotate,mirror) to group turned and mirrored copies"
            )
        rows = np.concatenate(
            [np.where(has_shape, perceptual if t == 0 else turned[:, t - 1], np.uint64(0)) for t in turns]
        )
        owners = np.tile(np.arange(n, dtype=np.int32), len(turns))
        component = joined_components(rows, distance, owners, n, **search)
        del rows, owners
    del has_shape
    # Records in shared components: only they, and those of exact and pixel
    # groups, are looked at further.
    shared = np.flatnonzero(np.bincount(component, minlength=n)[component] >= 2).astype(ix)
    hashes = perceptual[shared][:, None]
    if turned is not None:
        hashes = np.concatenate([hashes, turned[shared]], axis=1)
    del perceptual, turned
    table.release("perceptual", "turned")

    marked = np.zeros(n, dtype=bool)
    for rows in (exact.rows, pixels.rows, shared):
        marked[rows] = True
    involved = np.flatnonzero(marked).astype(ix)
    del marked
    names = table.names(involved.tolist())
    facts = _Facts(table, involved, names)
    at = facts.at
    ranked = keeper_order(facts.area[at(shared)], facts.sizes[at(shared)], facts.rank[at(shared)])
    keeper, turn, gap = split(
        component[shared], ranked, hashes, _taken(table, "colour", shared), distance, turns
    )
    del hashes, component
    order = np.argsort(keeper, kind="stable").astype(ix)
    labels = keeper[order]
    change = np.ones(len(order), dtype=bool)
    change[1:] = labels[1:] != labels[:-1]
    near = _multi(order, change)  # rows: positions in shared
    near_keepers = shared[keeper[near.rows[near.starts]]]
    near.rows = shared[near.rows]
    member_turn, member_gap = np.zeros(len(involved), np.int8), np.zeros(len(involved), np.int64)
    member_turn[at(shared)], member_gap[at(shared)] = turn, gap
    del order, labels, change, keeper, turn, gap

    kinds = [
        (exact, np.ones(len(exact), dtype=bool), None),
        (pixels, pixels.distinct(exact_of), None),
        (near, near.distinct(pixels_of), near_keepers),
    ]
    exact_members = (at(exact.rows[exact.starts[g] : exact.ends[g]]) for g in range(len(exact)))
    second = second_names(names, exact_members, facts.rank)
    return Groups(facts, only, kinds, member_turn, member_gap, second)


class _Facts:
    """What the groups show of the records they hold (``rows``, sorted),
    read once: names, their order, sizes, pixels, formats."""

    def __init__(self, table: HashTable, rows: Ix, names: list[str]) -> None:
        self.names = names
        self._at = np.full(len(table), -1, dtype=rows.dtype)
        self._at[rows] = np.arange(len(rows), dtype=rows.dtype)
        self.sizes = _taken(table, "size", rows).astype(np.int64)
        widths, heights = (_taken(table, name, rows).astype(np.int64) for name in ("width", "height"))
        self.widths, self.heights = widths, heights
        self.area = np.where((widths >= 0) & (heights >= 0), widths * heights, -1)
        self.formats = table.format_names(_taken(table, "format", rows))
        # Equal names share a rank, as they compare equal.
        by_name = sorted(range(len(names)), key=names.__getitem__)
        ordered = [names[i] for i in by_name]
        steps = np.fromiter(
            (a != b for a, b in pairwise(ordered)), dtype=np.int64, count=max(len(names) - 1, 0)
        )
        self.rank = np.empty(len(names), dtype=np.int64)
        self.rank[by_name] = np.r_[0, np.cumsum(steps)]

    def at(self, rows: Ix) -> Ix:
        """Positions of ``rows`` among the rows held."""
        return self._at[rows]


def _taken(table: HashTable, name: str, rows: Ix) -> npt.NDArray[Any]:
    values = table.take(name, rows)
    assert values is not None
    return values


class Groups:
    """The groups of every kind, as flat arrays until they are asked for:
    their members (positions among the facts' rows) in order, keeper first,
    then by name; the groups by their first source, then kind. Each group is
    made when it is asked for, as a dict or as its JSON text (ten million
    records make about half a million groups: too many dicts to hold)."""

    def __init__(
        self,
        facts: _Facts,
        only: npt.NDArray[np.bool_] | None,
        kinds: list[tuple[Segments, npt.NDArray[np.bool_], Ix | None]],
        turn: npt.NDArray[np.int8],
        gap: I64,
        second: npt.NDArray[np.bool_],
    ) -> None:
        """``second``: the facts' rows that name a file an earlier row names
        too, left out of every group (a group left with one file is dropped)."""
        members, starts, kind_of, firsts = [], [], [], []
        at = 0
        for code, (segments, wanted, keepers) in enumerate(kinds):
            if only is not None and len(segments):
                wanted = wanted & np.logical_or.reduceat(only[segments.rows], segments.starts)
            spans = segments.ends - segments.starts
            group = np.repeat(np.arange(len(segments)), spans)
            named = ~second[facts.at(segments.rows)]
            wanted = wanted & (np.bincount(group[named], minlength=len(segments)) >= 2)
            kept_rows = np.repeat(wanted, spans) & named
            lengths = np.bincount(group[kept_rows], minlength=len(segments))[wanted]
            rows, group = segments.rows[kept_rows], group[kept_rows]
            where = facts.at(rows)
            if keepers is None:  # the keeper rule within each group
                ranked = np.lexsort((rows, facts.rank[where], -facts.sizes[where], -facts.area[where], group))
                first = where[ranked][np.cumsum(lengths) - lengths]
            else:
                first = facts.at(keepers[wanted])
            is_first = where == np.repeat(first, lengths)
            where = where[np.lexsort((rows, facts.rank[where], ~is_first, group))]
            members.append(where)
            starts.append(at + np.cumsum(lengths) - lengths)
            kind_of.append(np.full(len(lengths), code, dtype=np.int8))
            firsts.append(first)
            at += len(where)
        self._facts, self._turn = facts, turn
        self._members = np.concatenate(members)
        self._starts = np.concatenate(starts).astype(np.int64)
        self._kinds = np.concatenate(kind_of)
        self._order = np.lexsort((self._kinds, facts.rank[np.concatenate(firsts)]))
        self._freed = np.zeros(len(self._starts), dtype=np.int64)
        self._distance = np.zeros(len(self._starts), dtype=np.int64)
        if len(self._members):
            sizes = np.maximum(facts.sizes, 0)[self._members]
            self._freed = np.add.reduceat(sizes, self._starts) - sizes[self._starts]
            self._distance = np.maximum.reduceat(gap[self._members], self._starts)

    def __len__(self) -> int:
        return len(self._starts)

    def count(self, kind: Kind) -> int:
        return int((self._kinds == KINDS.index(kind)).sum())

    def freed(self, kind: Kind) -> int:
        return int(self._freed[self._kinds == KINDS.index(kind)].sum())

    def _blocks(self) -> Iterator[tuple[list[tuple[Kind, int, int, int, int]], list[Any]]]:
        """The groups in order, a few thousand at a time: each group's kind,
        the span of its members in the block, freed bytes and distance, and
        the block's members' positions, turns, sizes, widths and heights
        (None where unknown), as Python objects only for the block."""
        facts, step = self._facts, 1 << 14
        lengths = np.diff(np.r_[self._starts, len(self._members)])[self._order]
        ends = np.cumsum(lengths)
        members = self._members[np.repeat(self._starts[self._order], lengths) + _ramp(lengths)]
        kinds, freed, distance = (
            values[self._order] for values in (self._kinds, self._freed, self._distance)
        )
        for first in range(0, len(self), step):
            last = min(first + step, len(self))
            begin = int(ends[first] - lengths[first])
            block = members[begin : ends[last - 1]]
            columns: list[Any] = [block.tolist(), self._turn[block].tolist()]
            for values in (facts.sizes, facts.widths, facts.heights):
                known = values[block]
                listed = known.tolist()
                columns.append([None if v < 0 else v for v in listed] if (known < 0).any() else listed)
            stops = (ends[first:last] - begin).tolist()
            groups = zip(
                (KINDS[k] for k in kinds[first:last].tolist()),
                [0, *stops[:-1]],
                stops,
                freed[first:last].tolist(),
                distance[first:last].tolist(),
                strict=True,
            )
            yield list(groups), columns

    def __iter__(self) -> Iterator[Group]:
        names, formats = self._facts.names, self._facts.formats
        for groups, (positions, turns, sizes, widths, heights) in self._blocks():
            for kind, start, stop, freed, distance in groups:
                listed: list[Member] = []
                for k in range(start, stop):
                    p = positions[k]
                    member: Member = {
                        "source": names[p],
                        "size": sizes[k],
                        "width": widths[k],
                        "height": heights[k],
                        "format": formats[p],
                    }
                    if kind == "near" and turns[k]:
                        member["transform"] = TURNS[turns[k] - 1]
                    listed.append(member)
                group: Group = {
                    "kind": kind,
                    "sources": [m["source"] for m in listed],
                    "members": listed,
                    "freed": freed,
                }
                if kind == "near":
                    group["distance"] = distance
                yield group

    def lines(self) -> Iterator[str]:
        """Each group as ``json.dumps(group, ensure_ascii=False)`` writes it,
        without making the dicts: a fraction of the time."""
        text = json.encoder.encode_basestring
        names, formats = self._facts.names, self._facts.formats
        quoted_format = {f: "null" if f is None else text(f) for f in set(formats)}
        moved = ["", *(', "transform": ' + text(turn) for turn in TURNS)]
        for groups, (positions, turns, sizes, widths, heights) in self._blocks():
            quoted = [text(names[p]) for p in positions]
            # A member's text without its transform, which only a near group names.
            members = [
                f'{{"source": {q}, "size": {"null" if s is None else s},'
                f' "width": {"null" if w is None else w}, "height": {"null" if h is None else h},'
                f' "format": {quoted_format[formats[p]]}'
                for q, p, s, w, h in zip(quoted, positions, sizes, widths, heights, strict=True)
            ]
            for kind, start, stop, freed, distance in groups:
                if kind == "near":
                    listed = ", ".join(members[k] + moved[turns[k]] + "}" for k in range(start, stop))
                    tail = f', "distance": {distance}}}'
                else:
                    listed = "}, ".join(members[start:stop]) + "}"
                    tail = "}"
                yield (
                    f'{{"kind": "{kind}", "sources": [{", ".join(quoted[start:stop])}],'
                    f' "members": [{listed}], "freed": {freed}{tail}'
                )


def duplicates(
    records: Iterable[Mapping[str, Any]],
    distance: int | None = None,
    transforms: str | None = None,
    *,
    against: Iterable[Mapping[str, Any]] | None = None,
    engine: str = "threads",
    scheduler: Any = None,
    workers: int | None = None,
) -> list[Group]:
    """Groups of duplicate sources among audit records (those the duplicates
    check answered): ``[{"kind": "exact"|"pixels"|"near", "sources": [...],
    "freed": bytes, "distance": bits (near)}, ...]``, sources sorted within a
    group and groups by their first source, so the same records in any order
    give the same groups. ``distance``: bits two perceptual hashes may differ
    by in a near group (DEFAULT_DISTANCE by default, at any size).
    ``transforms``: ``"rotate"``, ``"mirror"`` or ``"rotate,mirror"`` also
    groups turned and mirrored copies (the audit must have kept their
    hashes), naming the turn in each such member.

    ``against``: the records of an earlier audit; the groups are those of
    both together that hold at least one of ``records`` (a source in both
    counts with its record in ``records``). ``engine="dask"`` searches on a
    Dask cluster: ``scheduler`` an address or a Client, None a local cluster
    of ``workers`` processes."""
    table = table_of(records)
    only = None
    if against is not None:
        table, only = against_table(table, table_of(against))
    return group_table(
        table, distance, transforms, only=only, engine=engine, scheduler=scheduler, workers=workers
    )


def against_table(new: HashTable, old: HashTable) -> tuple[HashTable, npt.NDArray[np.bool_]]:
    """One table of ``new``'s records and ``old``'s (but those of a source
    that ``new`` has too), and which of its rows came from ``new``."""
    names = set(new.names(range(len(new))))
    keep = np.fromiter((name not in names for name in old.names(range(len(old)))), dtype=bool, count=len(old))
    table = HashTable()
    table.extend(new)
    table.extend(old, keep)
    only = np.zeros(len(table), dtype=bool)
    only[: len(new)] = True
    return table, only
