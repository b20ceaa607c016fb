"""The installed type stubs, checked the way callers use them: mypy runs over
every caller file in tests/typing/, and stubtest holds each stub against the
module it describes."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

from excode import InvalidImageError, ServiceError

CALLERS = sorted((Path(__file__).parent / "typing").glob("*.py"))


def test_stub_files_are_installed():
    package = Path(importlib.util.find_spec("kestrix").submodule_search_locations[0])
    assert (package / "py.typed").is_file()
    assert (package / "image.pyi").is_file()
    assert (package / "http.pyi").is_file()
    # excode is a top-level module: mypy reads its types only from a stub-only package beside it.
    excode = Path(importlib.util.find_spec("excode").origin)
    assert (excode.parent / "excode-stubs" / "__init__.pyi").is_file()


def run_mypy(tmp_path: Path, *args: str) -> subprocess.CompletedProcess[str]:
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True,
        text=True,
        cwd=tmp_path,  # the installed package, not the source tree
    )


def test_callers_type_check(tmp_path):
    assert CALLERS, "no caller files"
    result = run_mypy(
        tmp_path, "mypy", "--strict", "--warn-unreachable", "--no-incremental",
        "--cache-dir", str(tmp_path / "cache"), *map(str, CALLERS),
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_match_the_modules(tmp_path):
    result = run_mypy(tmp_path, "mypy.stubtest", "excode", "kestrix.image", "kestrix.http", "kestrix._audit")
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_package_passes_mypy_strict(tmp_path):
    result = run_mypy(
        tmp_path, "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
        "--config-file", str(Path(__file__).parents[1] / "pyproject.toml"), "-p", "kestrix",
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("error_type", [InvalidImageError, ServiceError])
def test_extra_data_is_a_dict_as_the_stub_says(error_type):
    assert error_type("x").extra_data == {}
    assert error_type("x", extra_data=None).extra_data == {}
    context = {"task_id": "abc123"}
    assert error_type("x", extra_data=context).extra_data is context
