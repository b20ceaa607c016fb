"""Engines that run the jobs in this machine: threads or processes."""

from __future__ import annotations

import multiprocessing
import os
import signal
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import (
    FIRST_COMPLETED,
    BrokenExecutor,
    Executor,
    Future,
    ProcessPoolExecutor,
    ThreadPoolExecutor,
    wait,
)
from itertools import islice

from ..output import escape_log_to_stderr
from ..record import Record
from ._engine import Job, lost
from ._lifeline import die_with_parent, lifeline_args


def default_workers() -> int:
    """The CPUs this process may run on (a container or taskset may allow
    fewer than the machine has)."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return os.cpu_count() or 1


def _checked_workers(workers: int | None) -> int:
    if workers is None:
        return default_workers()
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError(f"workers must be an int, got {type(workers).__name__}")
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    return workers


def run_bounded(
    make_executor: Callable[[], Executor], job: Job, sources: Iterable[str], in_flight: int
) -> Iterator[Record]:
    """Run ``job`` on an executor from ``make_executor`` with at most
    ``in_flight`` sources submitted at a time, yielding records as they
    complete. A task that raised gives its source a failure record.

    When a worker process dies (a crash in native code, the OOM killer), the
    executor breaks and fails every task in flight. The executor is replaced
    and those sources are run again one at a time, so that only the source
    that kills a worker again is recorded as lost."""
    executor = make_executor()
    pending: dict[Future[Record], str] = {}
    remaining = iter(sources)
    suspects: list[str] = []

    def settle(future: Future[Record], source: str) -> Record | None:
        try:
            return future.result()
        except BrokenExecutor:
            suspects.append(source)
            return None
        except Exception as exc:
            return lost(job, source, exc)

    finished = False
    try:
        while True:
            for source in islice(remaining, in_flight - len(pending)):
                pending[executor.submit(job, source)] = source
            if not pending:
                finished = True
                return
            done, _ = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                record = settle(future, pending.pop(future))
                if record is not None:
                    yield record
            if suspects:
                # Nothing else may run beside a suspect, so wait for the rest.
                for future, source in pending.items():
                    record = settle(future, source)
                    if record is not None:
                        yield record
                pending.clear()
                while suspects:
                    executor.shutdown(wait=True)
                    executor = make_executor()
                    source = suspects.pop(0)
                    try:
                        record = executor.submit(job, source).result()
                    except Exception as exc:  # a suspect that breaks the pool alone is the culprit
                        record = lost(job, source, exc)
                    yield record
                executor.shutdown(wait=True)
                executor = make_executor()
    finally:
        for future in pending:
            future.cancel()
        # Done: the workers are gone when the run returns. Interrupted: leave
        # without waiting for the images in flight.
        executor.shutdown(wait=finished, cancel_futures=not finished)


class ThreadEngine:
    """Worker threads in this process: the image work releases the GIL."""

    name = "threads"

    def __init__(self, workers: int | None = None) -> None:
        self.workers = _checked_workers(workers)

    def map(self, job: Job, sources: Iterable[str]) -> Iterator[Record]:
        def make() -> Executor:
            return ThreadPoolExecutor(self.workers, thread_name_prefix="kestrix-audit")

        return run_bounded(make, job, sources, 2 * self.workers)


def _worker_setup(parent: int, started_by_main_thread: bool) -> None:
    die_with_parent(parent, started_by_main_thread)
    # Ctrl-C reaches the whole process group; only the parent handles it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    escape_log_to_stderr()


class ProcessEngine:
    """Worker processes, started fresh (not forked from a process that may
    hold threads and locks); the job and its records are pickled."""

    name = "processes"

    def __init__(self, workers: int | None = None) -> None:
        self.workers = _checked_workers(workers)

    def map(self, job: Job, sources: Iterable[str]) -> Iterator[Record]:
        def make() -> Executor:
            # Workers are started by submit(), from the thread that runs this map.
            return ProcessPoolExecutor(
                self.workers,
                mp_context=multiprocessing.get_context("spawn"),
                initializer=_worker_setup,
                initargs=lifeline_args(),
            )

        return run_bounded(make, job, sources, 2 * self.workers)
