"""What the command line lets reach the terminal: its own messages, with
text from sources escaped, and the image codecs' messages only when asked.

libpng, libjpeg and OpenCV write their warnings straight to file descriptor
2, from any thread and from worker processes; Pillow's go through Python's
warnings. Every one of them is about an image whose record already says
what went wrong, so during a command they go to a log file (``--log``), to
the terminal (``--verbose``), or nowhere. Standard error is moved aside at
the descriptor level: worker processes started meanwhile inherit the
redirection, and ``sys.stderr`` keeps writing to the terminal."""

from __future__ import annotations

import io
import logging
import os
import sys
import threading
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, TextIO

from kestrix.audit.output import EscapingFormatter, terminal_text


def _silence_opencv() -> None:
    # Worker processes read the variable when they import OpenCV.
    os.environ["OPENCV_LOG_LEVEL"] = "SILENT"
    try:
        import cv2

        cv2.setLogLevel(0)  # type: ignore[attr-defined]
    except (ImportError, AttributeError):
        pass


@contextmanager
def codec_messages(verbose: bool = False, log_file: str | None = None, quiet: bool = False) -> Iterator[None]:
    """Route the codecs' messages for the block (see the module's text), and
    kestrix's own log messages (download retries) to the terminal, escaped,
    unless ``quiet``; with ``log_file`` both go to that file too."""
    log = logging.getLogger("kestrix")
    handlers: list[logging.Handler] = []
    sink: TextIO | None = None
    saved_fd: int | None = None
    terminal = sys.stderr
    previous_showwarning = warnings.showwarning
    try:
        if log_file is not None:
            sink = open(log_file, "a", encoding="utf-8", errors="backslashreplace", buffering=1)
        if log_file is not None or not verbose:
            _silence_opencv()
            saved_fd = os.dup(2)
            target = sink.fileno() if sink is not None else os.open(os.devnull, os.O_WRONLY)
            os.dup2(target, 2)
            if sink is None:
                os.close(target)
            sys.stderr = io.TextIOWrapper(
                open(os.dup(saved_fd), "wb", buffering=0),
                encoding=getattr(terminal, "encoding", None) or "utf-8",
                errors="backslashreplace",
                line_buffering=True,
                write_through=True,
            )
            warnings.showwarning = _to_sink(sink)
        if not quiet:
            handlers.append(logging.StreamHandler(sys.stderr))
        if sink is not None:
            handlers.append(logging.StreamHandler(sink))
        if not handlers:
            # Without any handler, logging's last resort would print them raw.
            handlers.append(logging.NullHandler())
        for handler in handlers:
            handler.setFormatter(EscapingFormatter("%(message)s"))
            log.addHandler(handler)
        log.propagate = False
        yield
    finally:
        for handler in handlers:
            log.removeHandler(handler)
        log.propagate = True
        warnings.showwarning = previous_showwarning
        if saved_fd is not None:
            sys.stderr.flush()
            sys.stderr = terminal
            # Threads still finishing an image after an interrupt would print
            # over the last words: leave descriptor 2 aside for them.
            if threading.active_count() == 1:
                os.dup2(saved_fd, 2)
            os.close(saved_fd)
        if sink is not None:
            sink.close()


def _to_sink(sink: TextIO | None) -> Any:
    def show(
        message: Any, category: Any, filename: str, lineno: int, file: Any = None, line: Any = None
    ) -> None:
        if sink is not None:
            text = warnings.formatwarning(message, category, filename, lineno, line)
            sink.write(terminal_text(text.rstrip()) + "\n")

    return show
