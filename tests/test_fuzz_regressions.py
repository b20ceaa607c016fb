"""Every input the fuzzer ever saved (fuzz/regressions/OPERATION/) still
meets its operation's contract, under the pixel limit the fuzzer uses."""

from __future__ import annotations

import sys
import warnings
from pathlib import Path

import pytest
from PIL import Image

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))
import contracts  # noqa: E402

SAVED = sorted(p for p in (FUZZ / "regressions").glob("*/*") if p.is_file())


@pytest.mark.parametrize("path", SAVED, ids=[f"{p.parent.name}/{p.name}" for p in SAVED])
def test_saved_input_meets_the_contract(path, monkeypatch):
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", contracts.MAX_PIXELS)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        contracts.CHECKS[path.parent.name](path.read_bytes())
