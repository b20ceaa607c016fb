"""``kestrix duplicates``'s work: group an audit output's records and write
one JSON object per group, with a closing line for people."""

from __future__ import annotations

import io
import sys

from kestrix.audit.output import replacing, safe_json_text

from . import DEFAULT_DISTANCE
from .grouping import KINDS, against_table, find_groups, read_table
from .keepers import turns_of


def write_groups(
    audit_file: str,
    output: str | None,
    distance: int | None,
    quiet: bool,
    transforms: str | None = None,
    *,
    against: str | None = None,
    engine: str = "threads",
    scheduler: str | None = None,
    workers: int | None = None,
) -> None:
    """Group the records of ``audit_file`` and write the groups to ``output``
    (standard output when None); ``transforms`` as for :func:`group_table`;
    with ``against``, an earlier audit's output, only the groups among both
    that hold a record of ``audit_file``. ValueError for an output that is
    not an audit's, holds no hashes, or holds no hashes of turned pictures
    when ``transforms`` asks for them, and for hashes too crowded to search
    at the distance."""
    turns_of(transforms)  # a bad list fails before the reading
    table = read_table(audit_file)
    if not len(table):
        raise ValueError(f"{audit_file} holds no duplicates hashes; run the audit with the duplicates check")
    new, only = len(table), None
    if against is not None:
        old = read_table(against)
        table, only = against_table(table, old)
    if distance is None:
        distance = DEFAULT_DISTANCE
    groups = find_groups(
        table, distance, transforms, only=only, engine=engine, scheduler=scheduler, workers=workers
    )
    with replacing(output or "-") as stream:
        out = io.TextIOWrapper(stream, encoding="utf-8")
        try:
            for line in groups.lines():
                # Names in the records' own form: valid UTF-8 whatever their bytes.
                out.write(safe_json_text(line) + "\n")
            out.flush()
        finally:
            out.detach()
    if not quiet:
        images = f"{len(table)} images" if only is None else f"{new} new images against {len(table) - new}"
        counts = ", ".join(f"{kind} {groups.count(kind)}" for kind in KINDS)
        print(
            f"{images}, {len(groups)} groups ({counts}) at distance {distance};"
            f" exact duplicates take {groups.freed('exact')} bytes",
            file=sys.stderr,
        )
