"""``kestrix duplicates``'s work: group an audit output's records and write
one JSON object per group, with a closing line for people."""

from __future__ import annotations

import json
import sys

from . import DEFAULT_DISTANCE
from .grouping import KINDS, affordable_distance, group_table, read_table
from .keepers import turns_of


def write_groups(
    audit_file: str, output: str | None, distance: int | None, quiet: bool, transforms: str | None = None
) -> None:
    """Group the records of ``audit_file`` and write the groups to ``output``
    (standard output when None); ``transforms`` as for :func:`group_table`.
    ValueError for an output that is not an audit's, holds no hashes, or
    holds no hashes of turned pictures when ``transforms`` asks for them."""
    turns = turns_of(transforms)
    table = read_table(audit_file)
    if not len(table):
        raise ValueError(f"{audit_file} holds no duplicates hashes; run the audit with the duplicates check")
    if distance is None:
        distance = affordable_distance(table, turns=turns)
        if distance < DEFAULT_DISTANCE and not quiet:
            print(
                f"kestrix duplicates: near search at distance {distance} instead of {DEFAULT_DISTANCE}:"
                f" {len(table)} images are too many to search at {DEFAULT_DISTANCE} within about a minute"
                " (--distance sets it)",
                file=sys.stderr,
            )
    groups = group_table(table, distance, transforms)
    out = open(output, "w", encoding="utf-8") if output else sys.stdout
    try:
        for group in groups:
            out.write(json.dumps(group, ensure_ascii=False) + "\n")
        out.flush()
    finally:
        if out is not sys.stdout:
            out.close()
    if not quiet:
        counts = ", ".join(f"{kind} {sum(g['kind'] == kind for g in groups)}" for kind in KINDS)
        freed = sum(g["freed"] for g in groups if g["kind"] == "exact")
        print(
            f"{len(table)} images, {len(groups)} groups ({counts}) at distance {distance};"
            f" exact duplicates take {freed} bytes",
            file=sys.stderr,
        )
