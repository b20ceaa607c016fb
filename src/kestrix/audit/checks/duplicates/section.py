"""The report's duplicates section: the largest groups side by side as
thumbnails, with their kind, distance and the bytes removing the copies
would free."""

from __future__ import annotations

from collections.abc import Mapping, Sequence

from ..descriptor import Page
from .grouping import Group, HashTable, add_record, group_table

#: Groups shown, largest first, and tiles shown per group.
MAX_GROUPS = 24
MAX_TILES_PER_GROUP = 8


class Duplicates:
    """Collects the records' hashes while the report reads them once."""

    def __init__(self) -> None:
        self.table = HashTable()
        self.groups: list[Group] = []

    def add(self, record: Mapping[str, object]) -> None:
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


class DuplicatesSection:
    """The duplicates check's part of the report (see the descriptor's
    ``section``): groups across the whole audit, drawn with the report's tiles."""

    heading = "Duplicates"

    def __init__(self, params: Mapping[str, object]) -> None:
        self.duplicates = Duplicates()
        self._finished = False

    def add(self, record: Mapping[str, object]) -> None:
        self.duplicates.add(record)

    def previews(self) -> list[str]:
        if not self._finished:
            self.duplicates.finish()
            self._finished = True
        return self.duplicates.sources()

    def html(self, page: Page) -> str:
        self.previews()
        duplicates = self.duplicates
        groups: Sequence[Group] = duplicates.groups
        if not len(duplicates.table):
            return '<p class="muted">No hashes in these records.</p>'
        freed = {
            kind: sum(g["freed"] for g in groups if g["kind"] == kind) for kind in ("exact", "pixels", "near")
        }
        parts = [
            f'<p class="muted" data-count="{len(groups)}">{len(groups):,}'
            f" group{'s' if len(groups) != 1 else ''} from"
            " <code>kestrix duplicates</code>,"
            " largest first. Removing all but the first of each would free"
            f" {_size(freed['exact'])} (exact copies), {_size(freed['pixels'])} (same pixels),"
            f" {_size(freed['near'])} (near duplicates).</p>",
        ]
        if not groups:
            parts.append('<p class="muted">None.</p>')
        for group in groups[:MAX_GROUPS]:
            label = group["kind"] + (f", distance {group['distance']}" if "distance" in group else "")
            shown = group["sources"][:MAX_TILES_PER_GROUP]
            rest = len(group["sources"]) - len(shown)
            tiles = "".join(page.tile({"source": source}) for source in shown)
            parts.append(
                f'<div class="duplicate-group" data-kind="{page.text(group["kind"])}">'
                f"<h3>{page.text(label)} · "
                f"{len(group['sources']):,} images · {_size(group['freed'])} freed</h3>"
                f'<div class="tiles">{tiles}</div>'
                + (f'<p class="more">… and {rest:,} more in this group.</p>' if rest else "")
                + "</div>"
            )
        if len(groups) > MAX_GROUPS:
            parts.append(f'<p class="more">… and {len(groups) - MAX_GROUPS:,} more groups.</p>')
        return "".join(parts)
