"""Runs an audit's per-source job on a Dask cluster.

The client only sends source names and receives records: workers read and
check the images, so the data never passes through the client. Sources are
pulled from the caller's iterable only as fast as tasks complete, which keeps
the client's memory flat however many sources there are.
"""

from __future__ import annotations

import ctypes
import logging
import math
import os
import signal
import time
from collections import deque
from collections.abc import Iterable, Iterator
from concurrent.futures import CancelledError
from contextlib import ExitStack, contextmanager
from itertools import islice
from typing import Any

try:
    import dask
    from distributed import Client, Future, KilledWorker, LocalCluster, as_completed
except ImportError as exc:
    raise ImportError(
        "the dask engine needs Dask: pip install 'kestrix[dask]' (in a checkout: pip install '.[dask]')"
    ) from exc

from ..output import escape_log_to_stderr
from ..record import READ, Record
from ._engine import Job, lost
from ._lifeline import die_with_parent

log = logging.getLogger("kestrix.audit")


#: Aim for tasks of about this many seconds: long enough that the cost of a
#: task beyond its checks (scheduling, messages, the job's pickle; 5 to 10 ms
#: of CPU across the processes) stays small, short enough that the last tasks
#: of a run and a killed worker's lost work stay cheap.
TASK_SECONDS = 0.5
#: Tasks per second kept well below what one scheduler handles (a few
#: thousand): on a big cluster, tasks grow longer instead.
SCHEDULER_TASKS_PER_SECOND = 500
#: Most sources in one task. The scheduler keeps its last messages to each
#: worker (``distributed.admin.low-level-log-length``, 1000 by default), each
#: with its task's sources, so this also bounds what those logs hold.
MAX_CHUNK = 250
#: Set by Dask's nannies on the workers they start (64 KiB); costly for image work.
TRIM_VARIABLE = "MALLOC_TRIM_THRESHOLD_"
MMAP_VARIABLE = "MALLOC_MMAP_THRESHOLD_"
#: mallopt() parameters and the values that keep image buffers on the heap:
#: glibc's own ceiling for its adaptive mmap threshold, and twice that.
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
UNPINNED_MMAP = 32 << 20
UNPINNED_TRIM = 64 << 20


#: Settings of the cluster a run starts for itself. One task per worker at a
#: time: when a worker dies, only the task it was running is blamed, not one
#: merely queued there. A nanny that fails to restart its worker leaves no one
#: to run the tasks: fail them (and so the run) rather than wait forever.
LOCAL_CLUSTER_CONFIG: dict[str, Any] = {
    "distributed.scheduler.worker-saturation": 1.0,
    "distributed.scheduler.no-workers-timeout": "60s",
    # The scheduler runs in this process: keep its message logs short.
    "distributed.admin.low-level-log-length": 100,
    # Dask's nannies start workers with a malloc trim threshold of 64 KiB,
    # which also pins the mmap threshold at 128 KiB: every image buffer is
    # then mapped afresh and faulted in page by page, a third more time per
    # image. glibc's own adaptive thresholds reuse them.
    f"distributed.nanny.pre-spawn-environ.{TRIM_VARIABLE}": None,
    # The workers' sampling profiler walks the running task's stack every
    # 10 ms, holding the GIL: about a tenth of a worker's CPU on this work.
    "distributed.worker.profile.enabled": False,
}


def dask_setup(worker: Any) -> None:
    """Run by each worker of the local cluster as it starts (a Dask preload):
    Ctrl-C reaches every process of the terminal's group, and only the client
    should handle it, by closing the cluster."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Dask ends a nanny whose parent closed its pipe; this also covers a
    # worker whose nanny was killed outright.
    die_with_parent(os.getppid(), started_by_main_thread=False)
    if _pinned(*_malloc_settings()):
        # Inherited from a process that started a cluster before (nannies
        # leave the variable in their own environment): undo its effect.
        _unpin_malloc()


def _malloc_settings() -> tuple[str | None, str | None]:
    return os.environ.get(TRIM_VARIABLE), os.environ.get(MMAP_VARIABLE)


def _pinned(trim: str | None, mmap: str | None) -> bool:
    """Whether glibc's thresholds are fixed too low for image buffers: any
    trim threshold fixes the mmap threshold too, at 128 KiB unless given."""
    if trim is None:
        return False
    try:
        return mmap is None or int(trim) < UNPINNED_TRIM
    except ValueError:
        return False


def _unpin_malloc() -> None:
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(M_MMAP_THRESHOLD, UNPINNED_MMAP)
        libc.mallopt(M_TRIM_THRESHOLD, UNPINNED_TRIM)
    except (OSError, AttributeError):  # not glibc
        pass


def _warn_of_pinned_malloc(client: Client) -> None:
    """Say so when a cluster's workers run with thresholds that slow image
    work down: the run is correct, only slower."""
    try:
        settings = client.run(_malloc_settings)
    except Exception:  # a cluster that refuses client.run still runs tasks
        return
    pinned = sorted(worker for worker, values in settings.items() if _pinned(*values))
    if pinned:
        trim, mmap = settings[pinned[0]]
        log.warning(
            "%d of %d workers run with %s=%s and %s=%s: image checks take about a third longer there; "
            "start the workers as the README's 'Scaling out' shows",
            len(pinned),
            len(settings),
            TRIM_VARIABLE,
            trim,
            MMAP_VARIABLE,
            mmap if mmap is not None else "unset",
        )


def _killed(job: Job, source: str, exc: KilledWorker) -> Record:
    record = lost(job, source, exc)
    # Dask's own message names an internal task key; say what it means here.
    record["errors"][READ]["message"] = (
        f"the worker process died on each of {exc.allowed_failures + 1} tries at this source"
    )
    return record


def run_chunk(job: Job, sources: list[str]) -> list[Record]:
    """The task a worker runs: the job on each source, in order."""
    escape_log_to_stderr()
    records = []
    for source in sources:
        try:
            records.append(job(source))
        except Exception as exc:  # a job should not raise; if it does, the source still gets its record
            records.append(lost(job, source, exc))
    return records


class DaskEngine:
    """Audits on a Dask cluster.

    ``scheduler`` is a scheduler address (``"tcp://host:8786"``) or a
    connected ``distributed.Client``; without one, a ``LocalCluster`` of
    ``workers`` single-threaded worker processes (one per core by default)
    starts on this machine and is closed when the run ends. ``in_flight``
    bounds the tasks submitted and not yet collected (three per worker thread
    by default).
    """

    name = "dask"

    def __init__(
        self,
        scheduler: str | Client | None = None,
        workers: int | None = None,
        *,
        in_flight: int | None = None,
    ) -> None:
        if workers is not None and workers < 1:
            raise ValueError(f"workers must be at least 1, not {workers}")
        if in_flight is not None and in_flight < 1:
            raise ValueError(f"in_flight must be at least 1, not {in_flight}")
        if scheduler is not None and not isinstance(scheduler, (str, Client)):
            raise TypeError(
                f"scheduler must be an address or a distributed.Client, not {type(scheduler).__name__}"
            )
        if scheduler is not None and workers is not None:
            raise ValueError("workers sizes the local cluster; a scheduler's cluster has its own workers")
        self.scheduler = scheduler
        self.workers = workers
        self.in_flight = in_flight

    def map(self, job: Job, sources: Iterable[str]) -> Iterator[Record]:
        """Yield ``job(source)`` for every source, in completion order."""
        with ExitStack() as stack:
            client = stack.enter_context(self.client())
            if self.scheduler is not None:
                _warn_of_pinned_malloc(client)
            run = _Run(client, job, iter(sources), self.in_flight)
            stack.callback(run.cancel)
            yield from run

    @contextmanager
    def client(self) -> Iterator[Client]:
        """A client of the engine's cluster: the given one, one connected to
        the scheduler's address, or one of a local cluster started for it
        (closed with it)."""
        if isinstance(self.scheduler, Client):
            yield self.scheduler
            return
        with ExitStack() as stack:
            address = self.scheduler or stack.enter_context(self._local_cluster())
            yield stack.enter_context(Client(address, set_as_default=False))

    def _local_cluster(self) -> LocalCluster:
        with dask.config.set(LOCAL_CLUSTER_CONFIG):
            return LocalCluster(
                n_workers=self.workers or os.cpu_count() or 1,
                threads_per_worker=1,
                processes=True,
                # Any free port: the default one may belong to another cluster.
                dashboard_address=":0",
                preload=[__name__],
                silence_logs=logging.ERROR,
            )


class _Run:
    """One map call: keeps the cluster fed and turns finished tasks into records."""

    def __init__(self, client: Client, job: Job, sources: Iterator[str], in_flight: int | None) -> None:
        self.client = client
        self.job = job
        self.sources = sources
        self.fixed_in_flight = in_flight
        self.limit = in_flight or 4
        self.limit_checked = -math.inf
        self.chunk_size = 1
        self.task_seconds = TASK_SECONDS
        self.seconds_per_source: float | None = None
        # Chunks whose worker died on every try: each source is retried on its
        # own so that only the one that kills its worker is recorded as failed.
        self.alone: deque[str] = deque()
        self.chunks: dict[Future[list[Record]], list[str]] = {}
        self.done = as_completed(loop=client.loop, with_results=True, raise_errors=False)

    def __iter__(self) -> Iterator[Record]:
        self.submit()
        for future, result in self.done:
            sources = self.chunks.pop(future)
            records = self.collect(future, sources, result)
            future.release()
            self.submit()
            yield from records

    def collect(self, future: Future[list[Record]], sources: list[str], result: Any) -> list[Record]:
        if future.status == "finished":
            self.learn(result)
            return list(result)
        if future.status == "error":
            exc = result[1]
            if isinstance(exc, KilledWorker):
                if len(sources) == 1:
                    return [_killed(self.job, sources[0], exc)]
                self.alone.extend(sources)
                return []
            # run_chunk turns the job's exceptions into records, so this is the
            # cluster failing (kestrix missing on a worker, say): stop rather than
            # write a failure record for every source, which resume would skip.
            raise exc
        raise CancelledError(f"the cluster dropped the task for {sources[0]!r} and {len(sources) - 1} more")

    def learn(self, records: list[Record]) -> None:
        if not records:
            return
        cost = sum(record["elapsed"] for record in records) / len(records)
        previous = self.seconds_per_source
        self.seconds_per_source = cost if previous is None else 0.8 * previous + 0.2 * cost
        wanted = self.task_seconds / max(self.seconds_per_source, 1e-6)
        self.chunk_size = max(1, min(MAX_CHUNK, int(wanted)))

    def submit(self) -> None:
        self.refresh_limit()
        while len(self.chunks) < self.limit:
            if self.alone:
                chunk = [self.alone.popleft()]
            else:
                chunk = list(islice(self.sources, self.chunk_size))
                if not chunk:
                    return
            future = self.client.submit(run_chunk, self.job, chunk, pure=False)
            self.chunks[future] = chunk
            self.done.add(future)

    def refresh_limit(self) -> None:
        # Workers may join or leave a cluster mid-run; asking the scheduler
        # every time would cost a round trip per task.
        if time.monotonic() - self.limit_checked < 2.0:
            return
        self.limit_checked = time.monotonic()
        threads = sum(self.client.nthreads().values())
        self.task_seconds = max(TASK_SECONDS, threads / SCHEDULER_TASKS_PER_SECOND)
        if self.fixed_in_flight is None:
            self.limit = max(4, 3 * threads)

    def cancel(self) -> None:
        if self.chunks:
            self.client.cancel(list(self.chunks))
            self.chunks.clear()
        self.done.clear()
