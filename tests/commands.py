"""The ``kestrix`` command run as a user runs it: in a subprocess."""

from __future__ import annotations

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


def start(*args: Arg) -> subprocess.Popen[str]:
    return subprocess.Popen(_argv(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
