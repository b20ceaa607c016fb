"""The ``kestrix`` command run as a user runs it: in a subprocess."""

from __future__ import annotations

import signal
import subprocess
import sys
from pathlib import Path
from typing import Any

Arg = str | Path | bytes


def _argv(args: tuple[Arg, ...]) -> list[str | bytes]:
    # bytes stay bytes, so that a name that is not UTF-8 reaches the command as it is.
    return [sys.executable, "-m", "kestrix", *(a if isinstance(a, bytes) else str(a) for a in args)]


def kestrix(*args: Arg, timeout: float = 300, **kwargs: Any) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        _argv(args), capture_output=True, text=True, errors="surrogateescape", timeout=timeout, **kwargs
    )


def interruptible() -> None:
    """Ctrl-C as at a terminal: a shell script that runs the tests in the
    background leaves SIGINT ignored, and a child keeps that."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(*args: Arg) -> subprocess.Popen[str]:
    return subprocess.Popen(
        _argv(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=interruptible
    )


def kestrix_without(
    modules: tuple[str, ...], *args: Arg, timeout: float = 300
) -> subprocess.CompletedProcess[str]:
    """The command in a Python where ``modules`` cannot be imported, as if
    they were not installed."""
    script = (
        "import sys\n"
        f"sys.modules.update(dict.fromkeys({list(modules)!r}))\n"
        "from kestrix.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    return subprocess.run(
        [sys.executable, "-c", script, *(str(a) for a in args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
