"""Worker processes that end when the process that started them dies, even
by SIGKILL, so that no interrupted or killed audit leaves orphans behind."""

from __future__ import annotations

import ctypes
import os
import signal
import threading
import time

PR_SET_PDEATHSIG = 1
#: How often a watchdog looks for its parent where the kernel cannot be asked to.
WATCH_SECONDS = 0.2


def _set_death_signal() -> bool:
    """Ask Linux to SIGKILL this process when the thread that started it ends."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return int(libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)) == 0
    except (OSError, AttributeError):  # not Linux
        return False


def _watch(parent: int) -> None:
    while os.getppid() == parent:
        time.sleep(WATCH_SECONDS)
    os._exit(1)


def die_with_parent(parent: int, started_by_main_thread: bool) -> None:
    """Called first in a worker process started by process ``parent``.

    Linux's parent-death signal follows the starting *thread*, so it is used
    only when the main thread (which lives as long as the process) started
    the worker; otherwise, and off Linux, a watchdog thread polls the parent."""
    if not (started_by_main_thread and _set_death_signal()):
        threading.Thread(target=_watch, args=(parent,), name="kestrix-lifeline", daemon=True).start()
    if os.getppid() != parent:  # the parent died before the signal was asked for
        os._exit(1)


def lifeline_args() -> tuple[int, bool]:
    """The arguments of :func:`die_with_parent` for a worker started now, from here."""
    return os.getpid(), threading.current_thread() is threading.main_thread()
