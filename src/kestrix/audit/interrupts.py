"""Ctrl-C that never lands in the middle of writing a record."""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType


class DeferredInterrupts:
    """While :meth:`atomic` is active, SIGINT is remembered and raised as
    KeyboardInterrupt when the block ends, so a record is written whole or not
    at all. Outside it, SIGINT raises at once as usual."""

    def __init__(self) -> None:
        self._critical = False
        self._pending = False

    def _handler(self, signum: int, frame: FrameType | None) -> None:
        if self._critical:
            self._pending = True
        else:
            raise KeyboardInterrupt

    @contextmanager
    def installed(self) -> Iterator[DeferredInterrupts]:
        # Signal handlers can only be set from the main thread; elsewhere the
        # default behaviour stays.
        # A process started with SIGINT ignored keeps ignoring it.
        if (
            threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is signal.SIG_IGN
        ):
            yield self
            return
        previous = signal.signal(signal.SIGINT, self._handler)
        try:
            yield self
        finally:
            signal.signal(signal.SIGINT, previous)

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
