"""The native near-duplicate join against brute force: random, crowded and
degenerate hashes at several distances and sizes, records owning several
hashes, the search split into shares, the budget, and bad arguments."""

from __future__ import annotations

import threading
from typing import Any

import numpy as np
import numpy.typing as npt
import pytest

from kestrix import _audit

U64 = npt.NDArray[np.uint64]
I32 = npt.NDArray[np.int32]


def brute(hashes: U64, distance: int, owners: I32 | None = None, records: int | None = None) -> I32:
    """Each record's smallest fellow record, by comparing every pair of rows."""
    rows = len(hashes)
    owner = np.arange(rows, dtype=np.int64) if owners is None else owners.astype(np.int64)
    if records is None:
        records = int(owner.max()) + 1 if rows else 0
    labels = np.arange(records, dtype=np.int64)
    if rows:
        near = np.bitwise_count(hashes[:, None] ^ hashes[None, :]) <= distance
        near |= owner[:, None] == owner[None, :]
        row_label = owner.copy()
        while True:  # each row takes the smallest label among its neighbours until none changes
            spread = np.where(near, row_label[None, :], records).min(axis=1)
            if np.array_equal(spread, row_label):
                break
            row_label = spread
        labels[owner] = row_label
    return labels.astype(np.int32)


def median_split(rng: np.random.Generator, n: int) -> U64:
    """Hashes with exactly 32 of 64 bits set, as the perceptual hash makes them."""
    bits = np.argsort(rng.random((n, 64)), axis=1)[:, :32].astype(np.uint64)
    return np.bitwise_or.reduce(np.uint64(1) << bits, axis=1) if n else np.zeros(0, np.uint64)


def hashes_of(kind: str, n: int, seed: int = 3) -> U64:
    rng = np.random.default_rng(seed)
    if kind == "random":
        return rng.integers(0, 2**64, size=n, dtype=np.uint64)
    if kind == "median split":
        return median_split(rng, n)
    if kind == "tight clusters":  # a few centres, each copy a few bits away: crowded buckets
        centres = rng.integers(0, 2**64, size=4, dtype=np.uint64)
        out = centres[rng.integers(0, 4, size=n)]
        for _ in range(4):
            out ^= np.uint64(1) << rng.integers(0, 64, size=n).astype(np.uint64)
        return out
    if kind == "few varying bits":  # 52 bits the same everywhere
        return (rng.integers(0, 2**12, size=n, dtype=np.uint64) << np.uint64(30)) | np.uint64(0xABC)
    if kind == "identical":
        return np.full(n, 0x0123456789ABCDEF, dtype=np.uint64)
    if kind == "chain":  # each one bit from the one before: one component at distance 1 already
        steps = np.uint64(1) << (np.arange(n, dtype=np.uint64) % np.uint64(64))
        return np.bitwise_xor.accumulate(steps ^ np.uint64(0x5555), dtype=np.uint64) if n else steps
    raise AssertionError(kind)


KINDS = ["random", "median split", "tight clusters", "few varying bits", "identical", "chain"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", [0, 1, 2, 600])
def test_join_equals_brute_force(kind: str, n: int) -> None:
    hashes = hashes_of(kind, n)
    for distance in (0, 1, 4, 8, 12):
        labels, candidates = _audit.near_components(hashes, distance)
        assert labels is not None and labels.dtype == np.int32
        np.testing.assert_array_equal(labels, brute(hashes, distance), err_msg=f"distance {distance}")
        # Each pair of distinct hashes at most once per table, and never more than all pairs per table.
        assert 0 <= candidates <= 8 * n * n


@pytest.mark.parametrize("kind", ["random", "median split", "tight clusters"])
def test_larger_sets_with_both_threads(kind: str) -> None:
    """Sizes where the join splits the hash into several tables of many bits."""
    hashes = hashes_of(kind, 3000, seed=11)
    rng = np.random.default_rng(4)
    # Plant pairs at every distance up to 12, so each distance has edges to find.
    base = rng.integers(0, len(hashes), size=200)
    planted = hashes[base].copy()
    for i in range(len(planted)):
        for bit in rng.choice(64, size=i % 13, replace=False):
            planted[i] ^= np.uint64(1) << np.uint64(bit)
    hashes = np.concatenate([hashes, planted])
    for distance in (1, 4, 8, 12):
        want = brute(hashes, distance)
        for threads in (1, 2):
            labels, _ = _audit.near_components(hashes, distance, threads=threads)
            np.testing.assert_array_equal(labels, want, err_msg=f"distance {distance}, {threads} threads")


def test_owners_join_records_through_any_of_their_rows() -> None:
    rng = np.random.default_rng(8)
    base = rng.integers(0, 2**64, size=40, dtype=np.uint64)
    # Records 0..39 own a hash each; record 40 owns one near 3 and one near 17
    # (so it joins them); record 41 owns two copies of a lone hash; records 42
    # and 43 own nothing.
    lone = rng.integers(0, 2**64, dtype=np.uint64)
    hashes = np.concatenate([base, [base[3] ^ np.uint64(0b111), base[17] ^ np.uint64(1 << 60), lone, lone]])
    owners = np.r_[np.arange(40), 40, 40, 41, 41].astype(np.int32)
    labels, _ = _audit.near_components(hashes.astype(np.uint64), 4, owners, records=44)
    assert labels is not None
    np.testing.assert_array_equal(labels, brute(hashes.astype(np.uint64), 4, owners, 44))
    assert labels[17] == labels[40] == 3 and labels[41] == 41 and list(labels[42:]) == [42, 43]
    # Rows in any order give the same labels.
    order = rng.permutation(len(hashes))
    shuffled, _ = _audit.near_components(hashes.astype(np.uint64)[order], 4, owners[order], records=44)
    np.testing.assert_array_equal(shuffled, labels)


@pytest.mark.parametrize("kind", ["random", "tight clusters", "few varying bits"])
def test_shares_merge_into_the_whole(kind: str) -> None:
    hashes = hashes_of(kind, 1500, seed=5)
    for distance in (4, 8):
        whole, _ = _audit.near_components(hashes, distance)
        for parts in (2, 3):
            shares = [_audit.near_components(hashes, distance, part=p, parts=parts) for p in range(parts)]
            merged = shares[0][0]
            for labels, _ in shares[1:]:
                assert merged is not None and labels is not None
                merged = _audit.merge_labels(merged, labels)
            np.testing.assert_array_equal(merged, whole)


def test_arrays_at_any_address() -> None:
    """As unpickled from a message: the buffers start at odd addresses."""
    hashes = hashes_of("tight clusters", 500)
    owners = (np.arange(500) // 2).astype(np.int32)

    def misaligned(values: Any) -> Any:
        raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
        raw[1:] = values.view(np.uint8)
        return raw[1:].view(values.dtype)

    odd_hashes, odd_owners = misaligned(hashes), misaligned(owners)
    assert not odd_hashes.flags.aligned and not odd_owners.flags.aligned
    want, _ = _audit.near_components(hashes, 8, owners)
    got, _ = _audit.near_components(odd_hashes, 8, odd_owners)
    np.testing.assert_array_equal(got, want)


def test_merge_labels() -> None:
    a = np.array([0, 0, 2, 3, 3, 5], dtype=np.int32)
    b = np.array([0, 1, 1, 3, 5, 5], dtype=np.int32)
    np.testing.assert_array_equal(_audit.merge_labels(a, b), [0, 0, 0, 3, 3, 3])
    np.testing.assert_array_equal(_audit.merge_labels(a[:0], b[:0]), np.zeros(0, np.int32))


def test_budget_stops_the_search_and_says_so() -> None:
    hashes = hashes_of("tight clusters", 4000)
    labels, candidates = _audit.near_components(hashes, 12, budget=1000)
    assert labels is None and candidates > 1000
    labels, candidates = _audit.near_components(hashes, 12, budget=10**12)
    assert labels is not None


def test_crowded_cluster_is_not_compared_pair_by_pair() -> None:
    """Tens of thousands of near-identical hashes: once they are one
    component, their crowded buckets are skipped instead of compared."""
    rng = np.random.default_rng(2)
    n = 40_000
    hashes = np.full(n, rng.integers(0, 2**64, dtype=np.uint64))
    for _ in range(3):
        hashes ^= np.uint64(1) << rng.integers(0, 64, size=n).astype(np.uint64)
    distinct = len(np.unique(hashes))
    labels, candidates = _audit.near_components(hashes, 8)
    assert labels is not None and (labels == 0).all()
    assert candidates < distinct * distinct / 4


def test_the_join_runs_beside_other_threads() -> None:
    """The GIL is released: two joins on two Python threads both finish with the right answer."""
    hashes = hashes_of("random", 200_000)
    want, _ = _audit.near_components(hashes, 6)
    results: list[Any] = []
    workers = [
        threading.Thread(target=lambda: results.append(_audit.near_components(hashes, 6)[0]))
        for _ in range(2)
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert len(results) == 2 and all(np.array_equal(r, want) for r in results)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: _audit.near_components(np.zeros(3, np.int64), 2), TypeError, "uint64"),
        (lambda: _audit.near_components(np.zeros((2, 2), np.uint64), 2), TypeError, "one-dimensional"),
        (lambda: _audit.near_components(np.zeros(6, np.uint64)[::2], 2), TypeError, "C-contiguous"),
        (lambda: _audit.near_components([1, 2], 2), TypeError, "uint64"),
        (lambda: _audit.near_components(np.zeros(3, np.uint64), -1), ValueError, "distance"),
        (lambda: _audit.near_components(np.zeros(3, np.uint64), 65), ValueError, "distance"),
        (lambda: _audit.near_components(np.zeros(3, np.uint64), 2.0), TypeError, "distance"),
        (
            lambda: _audit.near_components(np.zeros(3, np.uint64), 2, np.zeros(2, np.int32)),
            ValueError,
            "owners",
        ),
        (
            lambda: _audit.near_components(np.zeros(2, np.uint64), 2, np.array([0, -1], np.int32)),
            ValueError,
            "owners",
        ),
        (
            lambda: _audit.near_components(np.zeros(2, np.uint64), 2, np.array([0, 5], np.int32), 5),
            ValueError,
            "records",
        ),
        (lambda: _audit.near_components(np.zeros(2, np.uint64), 2, part=2, parts=2), ValueError, "part"),
        (lambda: _audit.merge_labels(np.zeros(2, np.int32), np.zeros(3, np.int32)), ValueError, "length"),
        (
            lambda: _audit.merge_labels(np.array([0, 2], np.int32), np.zeros(2, np.int32)),
            ValueError,
            "indices",
        ),
    ],
)
def test_bad_arguments(call: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        call()
