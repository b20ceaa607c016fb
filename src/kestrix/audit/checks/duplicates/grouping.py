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
from collections.abc import Iterable, Mapping
from typing import Any, Literal, TypedDict

import numpy as np
import numpy.typing as npt

from . import DEFAULT_DISTANCE as DEFAULT_DISTANCE
from . import MAX_DISTANCE as MAX_DISTANCE
from . import NEAR_ENGINES as NEAR_ENGINES
from .keepers import TURNS, keeper_order, split, turns_of
from .same_file import one_name_per_file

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


# Columns of 64-bit words: content (2), pixels (2), perceptual, colour (2),
# then the perceptual hashes of the turned picture (7, zero when not kept).
_WORDS = 14
_NO_COLOUR = "f" * 24
_NO_TURNS = ("0" * 16,) * 7


class HashTable:
    """The hashes of many records as arrays; sources as one UTF-8 blob with
    offsets, so that ten million records fit in little memory."""

    def __init__(self) -> None:
        self._blob = bytearray()
        # Machine integers: a list of ints would take 36 bytes an entry.
        self._offsets = array("q", [0])
        self._sizes = array("q")
        # What people choose a keeper by: -1 where unknown; formats as codes.
        self._widths = array("q")
        self._heights = array("q")
        self._formats = array("h")
        self._format_names: list[str | None] = [None]
        self._hex: tuple[list[str], ...] = ([], [], [], [], [])
        # One list of chunks per column, so that joining them frees as it goes.
        self._columns: tuple[list[U64], ...] = tuple([] for _ in range(_WORDS))
        self._final: tuple[U64, ...] | None = None

    def __len__(self) -> int:
        return len(self._sizes)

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
        self._sizes.append(-1 if size is None else int(size))
        width, height, fmt = facts
        self._widths.append(-1 if width is None else int(width))
        self._heights.append(-1 if height is None else int(height))
        self._formats.append(self._format_code(fmt))
        # A missing hash is all zeros here; its -1 size or zero hash keeps it apart below.
        self._hex[0].append(content[:32])
        self._hex[1].append(pixels or "0" * 32)
        self._hex[2].append(perceptual or "0" * 16)
        self._hex[3].append((colour or _NO_COLOUR) + "ffffffff")
        self._hex[4].append("".join(turned or _NO_TURNS))
        if len(self._hex[0]) >= 1 << 16:
            self._flush()

    def _format_code(self, name: str | None) -> int:
        try:
            return self._format_names.index(name)
        except ValueError:
            self._format_names.append(name)
            return len(self._format_names) - 1

    def add_columns(
        self,
        sources: bytes | bytearray,
        lengths: I64,
        sizes: I64,
        hashes: tuple[U64, ...],
        facts: tuple[I64, I64, list[str | None] | tuple[npt.NDArray[np.integer[Any]], list[str | None]]]
        | None = None,
    ) -> None:
        """Adds many records at once: their sources' UTF-8 bytes end to end
        with each one's length, their sizes (-1: none), their hashes as
        :meth:`arrays` gives them (5 columns) or with the colour and turned
        columns of :meth:`picture` after them (14), and their widths,
        heights (-1: none) and formats (one per record, or a code per record
        into a list of names)."""
        self._flush()
        n = len(lengths)
        self._offsets.frombytes((np.cumsum(lengths, dtype=np.int64) + len(self._blob)).tobytes())
        self._blob += sources
        self._sizes.frombytes(np.ascontiguousarray(sizes, dtype=np.int64).tobytes())
        if facts is None:
            facts = (np.full(n, -1, np.int64), np.full(n, -1, np.int64), [None] * n)
        widths, heights, formats = facts
        self._widths.frombytes(np.ascontiguousarray(widths, dtype=np.int64).tobytes())
        self._heights.frombytes(np.ascontiguousarray(heights, dtype=np.int64).tobytes())
        if isinstance(formats, tuple):
            indices, names = formats
            codes = np.array([self._format_code(name) for name in names], dtype=np.int16)
            self._formats.frombytes(codes[indices].tobytes())
        else:
            named = {name: self._format_code(name) for name in set(formats)}
            self._formats.extend(named[name] for name in formats)
        if len(hashes) == 5:
            hashes = (
                *hashes,
                *(np.full(n, ~np.uint64(0)) for _ in range(2)),
                *(np.zeros(n, np.uint64) for _ in range(7)),
            )
        for column, values in zip(self._columns, hashes, strict=True):
            column.append(values)
        self._final = None

    def _flush(self) -> None:
        if not self._hex[0]:
            return
        content = _words(self._hex[0], 2)
        pixels = _words(self._hex[1], 2)
        perceptual = _words(self._hex[2], 1)
        colour = _words(self._hex[3], 2)
        turned = _words(self._hex[4], 7)
        for column, values in zip(
            self._columns,
            (
                content[:, 0],
                content[:, 1],
                pixels[:, 0],
                pixels[:, 1],
                perceptual[:, 0],
                colour[:, 0],
                colour[:, 1],
            )
            + tuple(turned[:, i] for i in range(7)),
            strict=True,
        ):
            column.append(np.ascontiguousarray(values))
        for hexes in self._hex:
            hexes.clear()
        self._final = None

    def arrays(self) -> tuple[U64, U64, U64, U64, U64]:
        """content (2 words), pixels (2 words), perceptual; one row per record."""
        content_hi, content_lo, pixels_hi, pixels_lo, perceptual = self._all()[:5]
        return content_hi, content_lo, pixels_hi, pixels_lo, perceptual

    def picture(self, turned: bool = True) -> tuple[npt.NDArray[np.uint8], U64]:
        """The colour signatures as 12 bytes a row ((n, 12) uint8, all 255
        where unknown) and the perceptual hashes of each turn ((n, 8):
        as is, then the turned ones, zero where not kept; (n, 1), the hashes
        as they are, unless ``turned``)."""
        words = self._all()
        colour = np.stack(words[5:7], axis=1).astype(">u8").view(np.uint8)[:, :12]
        # Without turns, a view: the eight columns would take 64 bytes a record.
        turns = np.stack((words[4], *words[7:]), axis=1) if turned else words[4][:, None]
        return colour, turns

    def facts(self) -> tuple[I64, I64]:
        """Widths and heights, -1 where unknown."""
        return np.frombuffer(self._widths, dtype=np.int64).copy(), np.frombuffer(
            self._heights, dtype=np.int64
        ).copy()

    def format_of(self, i: int) -> str | None:
        return self._format_names[self._formats[i]]

    def _all(self) -> tuple[U64, ...]:
        self._flush()
        if self._final is None or any(self._columns):
            joined = []
            for i, column in enumerate(self._columns):
                if self._final is not None:
                    column.insert(0, self._final[i])
                # One chunk (a table added at once) is kept as it is, not copied.
                joined.append(
                    column[0]
                    if len(column) == 1
                    else np.concatenate(column)
                    if column
                    else np.zeros(0, np.uint64)
                )
                column.clear()
            self._final = tuple(joined)
        assert self._final is not None
        return self._final

    def extend(self, other: HashTable, keep: npt.NDArray[np.bool_] | None = None) -> None:
        """Adds the records of ``other`` (those ``keep`` marks)."""
        offsets: I64 = np.frombuffer(other._offsets, dtype=np.int64)
        lengths: I64 = offsets[1:] - offsets[:-1]
        blob = np.frombuffer(other._blob, dtype=np.uint8)
        columns = other._all()
        sizes = other.sizes()
        widths, heights = other.facts()
        formats = np.frombuffer(other._formats, dtype=np.int16)
        if keep is not None:
            blob = blob[np.repeat(keep, lengths)]
            lengths, sizes, widths, heights = lengths[keep], sizes[keep], widths[keep], heights[keep]
            formats = formats[keep]
            columns = tuple(column[keep] for column in columns)
        names = [other._format_names[code] for code in formats.tolist()]
        self.add_columns(blob.tobytes(), lengths, sizes, columns, (widths, heights, names))

    def sizes(self) -> I64:
        return np.frombuffer(self._sizes, dtype=np.int64).copy()

    def source(self, i: int) -> str:
        return self._blob[self._offsets[i] : self._offsets[i + 1]].decode("utf-8", "surrogateescape")


def _words(hexes: list[str], words: int) -> U64:
    try:
        raw = bytes.fromhex("".join(hexes))
    except ValueError:
        raise ValueError("a duplicates hash in the audit is not hexadecimal") from None
    if len(raw) != 8 * words * len(hexes):
        raise ValueError("a duplicates hash in the audit has the wrong length")
    return np.frombuffer(raw, dtype=">u8").astype(np.uint64).reshape(-1, words)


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
        from .columns import read_dataset

        names, lengths, sizes, hashes, facts, unusual = read_dataset(path)
        table.add_columns(names, lengths, sizes, hashes, facts)
        for record in unusual:
            add_record(table, record)
        return table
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
    n = len(sources)
    if b"null" in sizes:
        sizes = tuple(b"-1" if s == b"null" else s for s in sizes)
    widths, heights = (tuple(b"-1" if v in (b"null", b"") else v for v in c) for c in (widths, heights))
    names = {f: f.decode("utf-8", "surrogateescape") if f else None for f in set(formats)}
    if b"" in colours:
        colours = tuple(c or _NO_COLOUR.encode() for c in colours)
    colour_words = np.frombuffer(
        binascii.unhexlify(b"".join(c + b"ffffffff" for c in colours)), dtype=">u8"
    ).reshape(n, 2)
    turned_words = [
        np.frombuffer(binascii.unhexlify(b"".join(t or b"0" * 16 for t in column)), dtype=">u8").astype(
            np.uint64
        )
        for column in turned
    ]
    if b"" in pixels:
        pixels = tuple(p or _ZERO for p in pixels)
    if b"" in perceptual:
        perceptual = tuple(p or _ZERO[:16] for p in perceptual)
    words = np.frombuffer(binascii.unhexlify(b"".join(contents)), dtype=">u8").reshape(n, 4)
    pixel_words = np.frombuffer(binascii.unhexlify(b"".join(pixels)), dtype=">u8").reshape(n, 2)
    hashes = (
        words[:, 0].astype(np.uint64),
        words[:, 1].astype(np.uint64),
        pixel_words[:, 0].astype(np.uint64),
        pixel_words[:, 1].astype(np.uint64),
        np.frombuffer(binascii.unhexlify(b"".join(perceptual)), dtype=">u8").astype(np.uint64),
        colour_words[:, 0].astype(np.uint64),
        colour_words[:, 1].astype(np.uint64),
        *turned_words,
    )
    lengths = np.fromiter(map(len, sources), dtype=np.int64, count=n)
    facts = (
        np.array(widths, dtype=np.bytes_).astype(np.int64),
        np.array(heights, dtype=np.bytes_).astype(np.int64),
        [names[f] for f in formats],
    )
    table.add_columns(
        b"".join(sources), lengths, np.array(sizes, dtype=np.bytes_).astype(np.int64), hashes, facts
    )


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
            *(_turned(answer.get("turned")) or _NO_TURNS),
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


def _same_groups(keys: list[U64], valid: npt.NDArray[np.bool_]) -> Segments:
    """Rows sharing all ``keys``, in groups of two or more. Sorted by the
    first key (a random word) alone; only rows tying on it are sorted and
    compared by all keys, which is far cheaper in time and memory than
    sorting everything by all of them."""
    ix = _index_type(len(valid))
    if valid.all():
        order = np.argsort(keys[0]).astype(ix)
    else:
        rows = np.flatnonzero(valid).astype(ix)
        order = rows[np.argsort(keys[0][rows])]
        del rows
    first = keys[0][order]
    change = np.ones(len(order), dtype=bool)
    change[1:] = first[1:] != first[:-1]
    del first
    # Rows whose first key equals a neighbour's.
    tie = ~change
    tie[:-1] |= tie[1:]
    tied = np.flatnonzero(tie)
    del tie
    if len(tied):
        subset = order[tied]
        subset = subset[np.lexsort([k[subset] for k in reversed(keys)])]
        order[tied] = subset
        # Within the tied rows, a row starts a new group where any key changes.
        follows = np.r_[False, tied[1:] == tied[:-1] + 1]
        differs = np.zeros(len(subset), dtype=bool)
        for k in keys:
            values = k[subset]
            differs[1:] |= values[1:] != values[:-1]
        change[tied] = ~follows | differs
    return _multi(order, change)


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
    rows = np.flatnonzero(hashes)
    kept = np.ascontiguousarray(hashes[rows])
    owner = (rows if owners is None else owners[rows]).astype(np.int32)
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
    turns = turns_of(transforms)
    if distance is None:
        distance = DEFAULT_DISTANCE
    if not 0 <= distance <= MAX_DISTANCE:
        raise ValueError(f"distance must be between 0 and {MAX_DISTANCE}")
    content_hi, content_lo, pixels_hi, pixels_lo, perceptual = table.arrays()
    colours, hashes = table.picture(turned=len(turns) > 1)
    sizes = table.sizes()
    widths, heights = table.facts()
    area = np.where((widths >= 0) & (heights >= 0), widths * heights, -1)
    n = len(sizes)
    has_pixels = (pixels_hi != 0) | (pixels_lo != 0)
    # A plain picture has no shape to compare (its hash is 0).
    has_shape = has_pixels & (perceptual != 0)
    if len(turns) > 1 and (has_shape & (hashes[:, 1] == 0)).any():
        raise ValueError(
            "the audit holds no hashes of turned pictures: audit with the duplicates check's transforms"
            " (kestrix audit --transforms rotate,mirror) to group turned and mirrored copies"
        )

    found: list[tuple[Kind, Segments, npt.NDArray[np.bool_]]] = []
    ix = _index_type(n)
    exact = _same_groups([content_hi, content_lo, sizes.view(np.uint64)], np.ones(n, dtype=bool))
    found.append(("exact", exact, np.ones(len(exact), dtype=bool)))
    exact_of = np.arange(n, dtype=ix)
    exact_of[exact.rows] = exact.spread(exact.first(exact_of))

    pixels = _same_groups([pixels_hi, pixels_lo], has_pixels)
    found.append(("pixels", pixels, pixels.distinct(exact_of)))
    pixels_of = np.arange(n, dtype=ix)
    pixels_of[pixels.rows] = pixels.spread(pixels.first(pixels_of))

    if len(turns) == 1:
        component = joined_components(perceptual, distance, None, n, **search)
    else:
        rows = np.concatenate([np.where(has_shape, hashes[:, t], np.uint64(0)) for t in turns])
        owners = np.tile(np.arange(n, dtype=ix), len(turns))
        component = joined_components(rows, distance, owners, n, **search)
    del has_pixels
    # Records in shared components, in keeper order, split by the keeper rule.
    shared = np.flatnonzero(np.bincount(component, minlength=n)[component] >= 2)
    ranked = shared[keeper_order(area[shared], sizes[shared], [table.source(int(i)) for i in shared])]
    keeper, turn, gap = split(component, ranked, hashes, colours, distance, turns)
    order = np.argsort(keeper, kind="stable").astype(ix)
    labels = keeper[order]
    change = np.ones(n, dtype=bool)
    change[1:] = labels[1:] != labels[:-1]
    del labels
    near = _multi(order, change)
    del order, change
    found.append(("near", near, near.distinct(pixels_of)))

    groups: list[Group] = []
    for kind, segments, wanted in found:
        for g in np.flatnonzero(wanted):
            rows = segments.rows[segments.starts[g] : segments.ends[g]]
            if only is not None and not only[rows].any():
                continue
            named = sorted((table.source(int(i)), int(i)) for i in rows)
            if kind == "near":
                first = int(keeper[rows[0]])
            else:
                first = named[
                    keeper_order(
                        area[[i for _, i in named]], sizes[[i for _, i in named]], [m for m, _ in named]
                    )[0]
                ][1]
            named.sort(key=lambda member: member[1] != first)  # stable: the rest stay by name
            others = np.array([i for _, i in named[1:]], dtype=np.int64)
            members: list[Member] = []
            for name, i in named:
                member: Member = {
                    "source": name,
                    "size": None if sizes[i] < 0 else int(sizes[i]),
                    "width": None if widths[i] < 0 else int(widths[i]),
                    "height": None if heights[i] < 0 else int(heights[i]),
                    "format": table.format_of(i),
                }
                if kind == "near" and turn[i]:
                    member["transform"] = TURNS[turn[i] - 1]
                members.append(member)
            group: Group = {
                "kind": kind,
                "sources": [name for name, _ in named],
                "members": members,
                "freed": int(np.maximum(sizes[others], 0).sum()),
            }
            if kind == "near":
                group["distance"] = int(gap[others].max())
            groups.append(group)
    groups.sort(key=lambda g: (g["sources"][0], KINDS.index(g["kind"])))
    return one_name_per_file(groups)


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
    names = {new.source(i) for i in range(len(new))}
    keep = np.fromiter((old.source(i) not in names for i in range(len(old))), dtype=bool, count=len(old))
    table = HashTable()
    table.extend(new)
    table.extend(old, keep)
    only = np.zeros(len(table), dtype=bool)
    only[: len(new)] = True
    return table, only
