"""Which near pairs count: groups as a person sees them.

A near search joins every pair of hashes within the distance, transitively,
so one borderline link (a recoloured sibling 6 bits away) merges two
families. Here each joined component is split again: its members are taken
in keeper order (most pixels, then most bytes, then the name); the first is
a group's keeper, and a member joins that group only when its hash is
within the distance of the keeper's (in any allowed turn of the keeper) and
its colours are close to the keeper's in the same turn. Members left over
form further groups by the same rule, so no group reaches past its keeper's
distance and no recolouring joins its grey twin.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

U64 = npt.NDArray[np.uint64]
I64 = npt.NDArray[np.int64]
U8 = npt.NDArray[np.uint8]
Ix = npt.NDArray[np.signedinteger[Any]]

#: The turns a record may carry hashes for, in the order the check stores
#: them: turned clockwise, then mirrored left to right and turned.
TURNS: tuple[str, ...] = (
    "rot90",
    "rot180",
    "rot270",
    "mirror",
    "mirror-rot90",
    "mirror-rot180",
    "mirror-rot270",
)
#: What each word of ``--transforms`` allows (index into TURNS + 1; 0 is as is).
TRANSFORMS: dict[str, tuple[int, ...]] = {"rotate": (1, 2, 3), "mirror": (4,)}
# The colour quarters (top left, top right, bottom left, bottom right) of
# the picture after each turn, as quarters of the picture before it.
_QUARTERS = np.array(
    [
        [0, 1, 2, 3],
        [2, 0, 3, 1],
        [3, 2, 1, 0],
        [1, 3, 0, 2],
        [1, 0, 3, 2],
        [3, 1, 2, 0],
        [2, 3, 0, 1],
        [0, 2, 1, 3],
    ]
)
#: Colour closeness of a near pair, from the mean luma and chroma of each
#: quarter (JPEG's 0-255 scale): the hue angle between them, in degrees,
#: averaged over the quarters weighted by the lesser chroma (grey quarters
#: have no hue to compare); the largest chroma difference in any quarter; and
#: the luma difference averaged over the quarters. Calibrated on the labelled
#: set of benchmarks/bench_duplicates_people.py: tone changes (+-15 %
#: brightness, contrast, gamma, saturation +20 %) and heavy JPEG stay inside
#: (at most 15 degrees, 15 and 37), recolourings of one grey picture and
#: light and dark versions of one design fall outside (24 degrees and more).
MAX_HUE = 20.0
MAX_CHROMA = 24.0
MAX_LUMA = 40.0


def turns_of(transforms: str | Iterable[str] | None) -> tuple[int, ...]:
    """The turns (indices, 0 first) that ``--transforms`` allows:
    ``"rotate"``, ``"mirror"`` or both (which also allows a mirror turned)."""
    if transforms is None:
        return (0,)
    words = [w.strip() for w in transforms.split(",")] if isinstance(transforms, str) else list(transforms)
    unknown = sorted(set(words) - set(TRANSFORMS) - {""})
    if unknown:
        raise ValueError(f"unknown transform {unknown[0]!r}: use rotate, mirror or rotate,mirror")
    chosen = {0}
    for word in words:
        chosen.update(TRANSFORMS.get(word, ()))
    if {"rotate", "mirror"} <= set(words):
        chosen.update(range(8))
    return tuple(sorted(chosen))


def colour_close(keeper: U8, member: U8, turn: int) -> npt.NDArray[np.bool_]:
    """Whether each member's colours are close to its keeper's after ``turn``
    (both (m, 12): luma, blue and red chroma of each quarter). Records
    without a signature (all 255: older audits) are judged by the hash alone."""
    # In blocks: the float temporaries take about 100 bytes a row each.
    step = 1 << 16
    if len(member) <= step:
        return _colour_close(keeper, member, turn)
    return np.concatenate(
        [_colour_close(keeper[i : i + step], member[i : i + step], turn) for i in range(0, len(member), step)]
    )


def _colour_close(keeper: U8, member: U8, turn: int) -> npt.NDArray[np.bool_]:
    turned = keeper.reshape(-1, 4, 3)[:, _QUARTERS[turn], :].astype(np.float64)
    other = member.reshape(-1, 4, 3).astype(np.float64)
    luma = np.abs(turned[:, :, 0] - other[:, :, 0]).mean(axis=1)
    chroma_a, chroma_b = turned[:, :, 1:] - 128.0, other[:, :, 1:] - 128.0
    chroma = np.hypot(*np.moveaxis(chroma_a - chroma_b, 2, 0)).max(axis=1)
    angle_a = np.arctan2(chroma_a[:, :, 1], chroma_a[:, :, 0])
    angle_b = np.arctan2(chroma_b[:, :, 1], chroma_b[:, :, 0])
    apart = np.abs(np.angle(np.exp(1j * (angle_a - angle_b)), deg=True))
    weight = np.minimum(np.hypot(*np.moveaxis(chroma_a, 2, 0)), np.hypot(*np.moveaxis(chroma_b, 2, 0)))
    hue = (apart * weight).sum(axis=1) / np.maximum(weight.sum(axis=1), 1e-9)
    unknown = (keeper[:, 1] == 255) | (member[:, 1] == 255)
    close: npt.NDArray[np.bool_] = unknown | ((hue <= MAX_HUE) & (chroma <= MAX_CHROMA) & (luma <= MAX_LUMA))
    return close


def keeper_order(pixels: I64, sizes: I64, by_name: I64) -> I64:
    """Rows in keeper order: most pixels, then most bytes, then the name
    (``by_name``: each row's place in the order of names)."""
    order: I64 = np.lexsort((by_name, -sizes, -pixels)).astype(np.int64)
    return order


def split(
    component: Ix, ranked: Ix, hashes: U64, colours: U8, distance: int, turns: tuple[int, ...]
) -> tuple[I64, npt.NDArray[np.int8], I64]:
    """Splits near components into groups by the keeper rule.

    ``component``: label per record; ``ranked``: the records of shared
    components, in keeper order; ``hashes``: (n, 8) perceptual hashes per
    turn (column 0 as is); ``colours``: (n, 12). Returns per record the
    keeper of its group (itself when alone), the turn that takes the keeper
    to it (0: none) and its distance from the keeper. Each round compares
    the first member left in every component with the others left, at once."""
    n = len(component)
    keeper = np.arange(n, dtype=np.int64)
    turn = np.zeros(n, dtype=np.int8)
    gap = np.zeros(n, dtype=np.int64)
    left = np.asarray(ranked, dtype=np.int64)
    left = left[np.argsort(component[left], kind="stable")]
    while len(left):
        labels = component[left]
        first = np.r_[True, labels[1:] != labels[:-1]]
        keepers = left[np.flatnonzero(first)][np.cumsum(first) - 1]
        best = np.full(len(left), distance + 1, dtype=np.int64)
        chosen = np.zeros(len(left), dtype=np.int8)
        shaped = hashes[left, 0] != 0
        others = left != keepers
        for t in turns:
            d = np.bitwise_count(hashes[keepers, t] ^ hashes[left, 0]).astype(np.int64)
            ok = (d < best) & shaped & others
            # Colours only where the hash alone would join: the costly part.
            near = np.flatnonzero(ok)
            ok[near] = colour_close(colours[keepers[near]], colours[left[near]], t)
            best = np.where(ok, d, best)
            chosen = np.where(ok, t, chosen).astype(np.int8)
        joins = (best <= distance) | (left == keepers)
        joined = left[joins]
        keeper[joined] = keepers[joins]
        turn[joined] = np.where(joined == keepers[joins], 0, chosen[joins])
        gap[joined] = np.where(joined == keepers[joins], 0, best[joins])
        left = left[~joins]
    return keeper, turn, gap
