"""No file offered as its own duplicate. An audit made by an older kestrix,
or two audits read together, may record one file under two names (``dir/a.png``
and ``./dir/a.png``, or a symbolic link to it); listed as a copy of itself,
removing the "copy" would remove the only one."""

from __future__ import annotations

import os
from collections.abc import Hashable, Iterable, Sequence

import numpy as np
import numpy.typing as npt


def _file(source: str) -> Hashable:
    if "://" in source:
        return source
    try:
        info = os.stat(source)
    except (OSError, ValueError):
        # Gone, or named from elsewhere: its spelling alone, without asking further.
        return os.path.normpath(os.path.abspath(source))
    # A hard link too: removing it would free nothing.
    return info.st_dev, info.st_ino


def second_names(
    names: Sequence[str], exact: Iterable[npt.NDArray[np.integer]], rank: npt.NDArray[np.int64]
) -> npt.NDArray[np.bool_]:
    """Which of ``names`` name a file another of them names first (by
    ``rank``, the names' order). Two names of one file have the same bytes,
    so only the members of each exact group (positions in ``names``) are
    looked at, and files are only asked about there."""
    second = np.zeros(len(names), dtype=bool)
    for members in exact:
        first: dict[Hashable, int] = {}
        for position in sorted(members.tolist(), key=rank.__getitem__):
            file = _file(names[position])
            if file in first:
                second[position] = True
            else:
                first[file] = position
    return second
