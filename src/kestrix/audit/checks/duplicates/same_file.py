"""No file offered as its own duplicate. An audit made by an older kestrix,
or two audits read together, may record one file under two names (``dir/a.png``
and ``./dir/a.png``, or a symbolic link to it); listed as a copy of itself,
removing the "copy" would remove the only one."""

from __future__ import annotations

import os
from collections.abc import Hashable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .grouping import Group


def _file(source: str) -> Hashable:
    if "://" in source:
        return source
    try:
        info = os.stat(source)
    except (OSError, ValueError):
        return os.path.realpath(source)
    # A hard link too: removing it would free nothing.
    return info.st_dev, info.st_ino


def one_name_per_file(groups: list[Group]) -> list[Group]:
    """``groups`` with each file named once in each, by its first name in
    the group's order (the keeper's name first); the bytes freed counted
    again, and a group left with one file dropped."""
    kept: list[Group] = []
    for group in groups:
        seen: set[Hashable] = set()
        members = []
        for member in group["members"]:
            file = _file(member["source"])
            if file not in seen:
                seen.add(file)
                members.append(member)
        if len(members) == len(group["members"]):
            kept.append(group)
        elif len(members) > 1:
            fewer: Group = {
                **group,
                "members": members,
                "sources": [member["source"] for member in members],
                "freed": sum(max(member.get("size") or 0, 0) for member in members[1:]),
            }
            kept.append(fewer)
    return kept
