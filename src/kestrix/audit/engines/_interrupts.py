"""Ctrl-C and SIGTERM that never land in the middle of writing a record, and
a second one that ends the process at once."""

from __future__ import annotations

import os
import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType
from typing import Any

#: Exit status of a process ended by an interrupt, as shells report Ctrl-C.
EXIT_INTERRUPTED = 130

# SIGTERM is what timeout(1), systemd and container runtimes send to stop a
# program; it means the same as Ctrl-C here.
SIGNALS = (signal.SIGINT, signal.SIGTERM)


class DeferredInterrupts:
    """While :meth:`atomic` is active, SIGINT (and SIGTERM where installed
    for it) is remembered and raised as KeyboardInterrupt when the block
    ends, so a record is written whole or not at all. Outside it, the signal
    raises at once as usual.

    With ``second_exits``, a signal after the first ends the process at once
    with status 130: whatever the first one is still waiting for (a worker
    finishing its image, a cluster closing) is abandoned, and worker
    processes follow their parent (see ``engines.die_with_parent``)."""

    def __init__(self, second_exits: bool = False) -> None:
        self.second_exits = second_exits
        self._critical = False
        self._pending = False
        self._received = 0

    def _handler(self, signum: int, frame: FrameType | None) -> None:
        self._received += 1
        if self.second_exits and self._received > 1:
            os._exit(EXIT_INTERRUPTED)
        if self._critical:
            self._pending = True
        else:
            raise KeyboardInterrupt

    @property
    def received(self) -> int:
        return self._received

    def install(self, signals: tuple[signal.Signals, ...] = SIGNALS) -> DeferredInterrupts:
        """Handle ``signals`` from now on, for the rest of the process (from
        the main thread; a signal ignored since the start stays ignored)."""
        for signum in signals:
            if signal.getsignal(signum) is not signal.SIG_IGN:
                signal.signal(signum, self._handler)
        return self

    @contextmanager
    def installed(
        self, signals: tuple[signal.Signals, ...] = (signal.SIGINT,)
    ) -> Iterator[DeferredInterrupts]:
        """Handle ``signals`` for the block; yields the DeferredInterrupts in
        charge: this one, or the one already handling SIGINT (the command
        line's), whose atomic() then guards the block's writes."""
        # Signal handlers can only be set from the main thread; elsewhere the
        # default behaviour stays.
        if threading.current_thread() is not threading.main_thread():
            yield self
            return
        owner = getattr(signal.getsignal(signal.SIGINT), "__self__", None)
        if isinstance(owner, DeferredInterrupts):
            yield owner
            return
        previous: dict[signal.Signals, Any] = {}
        for signum in signals:
            # A process started with a signal ignored keeps ignoring it.
            if signal.getsignal(signum) is not signal.SIG_IGN:
                previous[signum] = signal.signal(signum, self._handler)
        try:
            yield self
        finally:
            for signum, handler in previous.items():
                signal.signal(signum, handler)

    @contextmanager
    def atomic(self) -> Iterator[None]:
        self._critical = True
        try:
            yield
        finally:
            self._critical = False
        if self._pending:
            self._pending = False
            raise KeyboardInterrupt
