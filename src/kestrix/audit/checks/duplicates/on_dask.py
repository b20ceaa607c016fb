"""The near join spread over a Dask cluster. Every worker gets all the
hashes (8 bytes each, and 4 for each row's record) and searches its shares
of the tables' buckets; the shares' labels are merged as they arrive, into
the components one machine finds."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

try:
    from distributed import as_completed
except ImportError as exc:
    raise ImportError(
        "grouping on Dask needs Dask: pip install 'kestrix[dask]' (in a checkout: pip install '.[dask]')"
    ) from exc

from kestrix import _audit

from ...engines import DaskEngine

#: Shares per worker thread: more than one, so that a share slowed by a
#: crowded part of the hashes does not hold the others up.
SHARES_PER_THREAD = 2
#: Seconds to wait for a first worker of a cluster that has none yet.
WORKERS_TIMEOUT = 120

U64 = npt.NDArray[np.uint64]
I32 = npt.NDArray[np.int32]


def share(
    hashes: U64, owners: I32 | None, records: int, distance: int, budget: int | None, part: int, parts: int
) -> tuple[I32 | None, int]:
    """One share of the search, on a worker, on one of its threads (it runs
    as many shares at once as it has threads)."""
    return _audit.near_components(
        hashes, distance, owners, records=records, budget=budget, part=part, parts=parts, threads=1
    )


def near_components(
    hashes: U64,
    distance: int,
    owners: I32 | None,
    records: int,
    budget: int | None = None,
    *,
    scheduler: Any = None,
    workers: int | None = None,
) -> tuple[I32 | None, int]:
    """What ``_audit.near_components`` gives for these arguments, worked out
    on the cluster of ``scheduler`` (an address or a connected Client; None:
    a local cluster of ``workers`` processes, as the audit starts one)."""
    with DaskEngine(scheduler, workers).client() as client:
        if not client.nthreads():  # a cluster still starting its workers
            client.wait_for_workers(1, timeout=WORKERS_TIMEOUT)
        threads = sum(client.nthreads().values()) or 1
        parts = SHARES_PER_THREAD * threads
        sent_hashes = client.scatter(hashes, broadcast=True)
        sent_owners = None if owners is None else client.scatter(owners, broadcast=True)
        futures = [
            client.submit(share, sent_hashes, sent_owners, records, distance, budget, part, parts, pure=False)
            for part in range(parts)
        ]
        labels: I32 | None = None
        candidates = 0
        try:
            for future in as_completed(futures, loop=client.loop):
                found, compared = future.result()
                future.release()
                candidates += compared
                if found is None:  # a share went over the budget: the answer would not be exact
                    return None, candidates
                labels = found if labels is None else _audit.merge_labels(labels, found)
        finally:
            client.cancel(futures)
    assert labels is not None
    return labels, candidates
