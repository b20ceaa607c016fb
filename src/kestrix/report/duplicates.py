"""The report's duplicates section: the largest groups side by side as
thumbnails, with their kind, distance and the bytes removing the copies
would free."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from html import escape

from kestrix.audit.grouping import Group, HashTable, group_table

from .thumbnails import Thumbnail

#: Groups shown, largest first, and tiles shown per group.
MAX_GROUPS = 24
MAX_TILES_PER_GROUP = 8


class Duplicates:
    """Collects the records' hashes while the report reads them once."""

    def __init__(self) -> None:
        self.table = HashTable()
        self.groups: list[Group] = []

    def add(self, record: Mapping[str, object]) -> None:
        from kestrix.audit.grouping import add_record

        add_record(self.table, record)

    def finish(self) -> list[Group]:
        """The groups to show; their sources need thumbnails."""
        if len(self.table):
            self.groups = group_table(self.table)
        self.groups.sort(key=lambda g: (-len(g["sources"]), -g["freed"], g["sources"][0]))
        return self.groups[:MAX_GROUPS]

    def sources(self) -> list[str]:
        return [s for g in self.groups[:MAX_GROUPS] for s in g["sources"][:MAX_TILES_PER_GROUP]]


def _size(size: int) -> str:
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size} B"


def _tile(source: str, thumbnail: Thumbnail) -> str:
    name = os.path.basename(source.rstrip("/")) or source
    if thumbnail.data_uri is not None:
        picture = (
            f'<div class="thumb"><img src="{thumbnail.data_uri}" alt="{escape(name)}" decoding="async"></div>'
        )
    else:
        picture = f'<div class="thumb placeholder">{escape(thumbnail.error or "no preview")[:200]}</div>'
    return (
        f'<figure class="tile" title="{escape(source)}">{picture}'
        f'<figcaption><div class="name">{escape(name)}</div></figcaption></figure>'
    )


def section(duplicates: Duplicates, thumbnails: Mapping[str, Thumbnail]) -> str:
    if not len(duplicates.table):
        return ""
    groups: Sequence[Group] = duplicates.groups
    freed = {
        kind: sum(g["freed"] for g in groups if g["kind"] == kind) for kind in ("exact", "pixels", "near")
    }
    parts = [
        f'<section class="gallery" id="duplicates" data-count="{len(groups)}">',
        f'<h2>Duplicates <span class="count">{len(groups):,}</span></h2>',
        '<p class="muted">Groups from <code>kestrix duplicates</code>, largest first. Removing all but the'
        f" first of each would free {_size(freed['exact'])} (exact copies),"
        f" {_size(freed['pixels'])} (same pixels), {_size(freed['near'])} (near duplicates).</p>",
    ]
    if not groups:
        parts.append('<p class="muted">None.</p>')
    for group in groups[:MAX_GROUPS]:
        label = group["kind"] + (f", distance {group['distance']}" if "distance" in group else "")
        shown = group["sources"][:MAX_TILES_PER_GROUP]
        rest = len(group["sources"]) - len(shown)
        parts.append(
            f'<div class="duplicate-group" data-kind="{group["kind"]}"><h3>{escape(label)} · '
            f"{len(group['sources']):,} images · {_size(group['freed'])} freed</h3>"
            f'<div class="tiles">{"".join(_tile(s, thumbnails[s]) for s in shown)}</div>'
            + (f'<p class="more">… and {rest:,} more in this group.</p>' if rest else "")
            + "</div>"
        )
    if len(groups) > MAX_GROUPS:
        parts.append(f'<p class="more">… and {len(groups) - MAX_GROUPS:,} more groups.</p>')
    parts.append("</section>")
    return "".join(parts)
