"""The C++ build kept between pip installs: nanobind arriving at a new path,
as it does in each install's fresh build environment, changes no compile
command and rewrites no file whose content is the same, while a changed file
is rewritten so that Ninja rebuilds what uses it; and no object file lives
where scikit-build-core clears the build directory."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

nanobind = pytest.importorskip("nanobind")

ROOT = Path(__file__).resolve().parents[1]
CMAKE, NINJA = shutil.which("cmake"), shutil.which("ninja")
pytestmark = pytest.mark.skipif(CMAKE is None or NINJA is None, reason="needs cmake and ninja")


def _configure(build: Path, site: Path) -> list[dict[str, str]]:
    env = {**os.environ, "PYTHONPATH": str(site)}  # where `python -m nanobind` is found
    subprocess.run(
        [CMAKE, "-S", ROOT, "-B", build, "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}"]
        + ["-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
        env=env,
        check=True,
        capture_output=True,
    )
    return json.loads((build / "compile_commands.json").read_text())


def _copied(build: Path) -> dict[str, int]:
    copy = build / "nanobind"
    return {str(p.relative_to(copy)): p.stat().st_mtime_ns for p in copy.rglob("*") if p.is_file()}


def test_nanobind_at_a_new_path_changes_no_command_and_a_changed_file_is_rewritten(tmp_path):
    package = Path(nanobind.__file__).parent
    first_site, second_site = tmp_path / "env1", tmp_path / "env2"
    for site in (first_site, second_site):
        shutil.copytree(package, site / "nanobind", ignore=shutil.ignore_patterns("__pycache__"))
    build = tmp_path / "build"
    first = _configure(build, first_site)
    assert any("nanobind" in entry["file"] for entry in first)
    # scikit-build-core empties the top CMakeFiles/ when pip's build environment moved.
    assert not [entry["output"] for entry in first if entry["output"].startswith("CMakeFiles/")]
    copied = _copied(build)
    shutil.rmtree(first_site)  # as pip removes a build environment
    second = _configure(build, second_site)
    assert second == first and str(tmp_path / "env") not in json.dumps(second)
    assert _copied(build) == copied
    header = second_site / "nanobind" / "include" / "nanobind" / "nanobind.h"
    header.write_text(header.read_text() + "\n// changed\n")
    _configure(build, second_site)
    changed = _copied(build)
    assert (build / "nanobind" / "include" / "nanobind" / "nanobind.h").read_text().endswith("// changed\n")
    assert {name for name in copied if changed[name] != copied[name]} == {"include/nanobind/nanobind.h"}
