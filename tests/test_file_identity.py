"""One file, one record: whatever names reach a file (another spelling, a
symbolic link, overlapping arguments, a resumed run), it is audited once and
never offered as its own duplicate, so removing the listed copies never
removes the only one."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest
from PIL import Image

from commands import kestrix
from kestrix.audit.sources import SeenKeys

README = Path(__file__).resolve().parents[1] / "README.md"


def _picture(path: Path, colour: tuple[int, int, int]) -> None:
    Image.new("RGB", (12, 8), colour).save(path, "PNG")


@pytest.fixture
def tree(tmp_path, monkeypatch) -> Path:
    """tree/a.png, tree/sub/c.png (another picture) and tree/link.png -> a.png;
    the test runs from tmp_path so that names are relative, as users give them."""
    (tmp_path / "tree" / "sub").mkdir(parents=True)
    _picture(tmp_path / "tree" / "a.png", (200, 30, 30))
    _picture(tmp_path / "tree" / "sub" / "c.png", (30, 30, 200))
    (tmp_path / "tree" / "link.png").symlink_to("a.png")
    monkeypatch.chdir(tmp_path)
    return tmp_path / "tree"


def _records(path: Path) -> list[dict]:
    lines = path.read_text(encoding="utf-8").splitlines()
    return [r for r in map(json.loads, lines) if "source" in r]


@pytest.mark.parametrize(
    "runs",
    [
        pytest.param([["tree"], ["./tree", "--resume"]], id="resumed-as-./tree"),
        pytest.param([["tree"], ["{tmp}/tree", "--resume"]], id="resumed-by-absolute-path"),
        pytest.param([["tree/sub"], ["tree", "--resume"]], id="resumed-from-a-subfolder"),
        pytest.param([["tree", "tree/sub", "./tree/a.png"]], id="overlapping-arguments"),
        pytest.param([["tree", "--extensions", "png"]], id="symlink-in-the-tree"),
        pytest.param([["--from", "list.txt"]], id="a-list-naming-a-file-three-ways"),
    ],
)
def test_each_file_is_recorded_once_whatever_its_names(tree, tmp_path, runs):
    (tmp_path / "list.txt").write_text("tree/a.png\n./tree/a.png\ntree/link.png\ntree//sub/c.png\n")
    out = tmp_path / "audit.jsonl"
    for args in runs:
        args = [a.format(tmp=tmp_path) for a in args]
        done = kestrix("audit", *args, "-o", out, "--checks", "valid,duplicates", "-q", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    files = [os.path.realpath(tmp_path / r["source"]) for r in _records(out)]
    assert sorted(files) == [str(tree / "a.png"), str(tree / "sub" / "c.png")], files
    groups = kestrix("duplicates", out, "-q", cwd=tmp_path)
    assert groups.returncode == 0 and groups.stdout == "", groups.stdout


def test_an_old_audit_naming_a_file_twice_offers_only_real_copies_to_the_readme_recipe(tree, tmp_path):
    """An audit made before files were known by identity (two runs appended
    into one file) holds a.png as tree/a.png, ./tree/a.png and the link. The
    README's removal recipe, run as written, removes the real copies only."""
    if shutil.which("jq") is None or shutil.which("bash") is None:
        pytest.skip("the README recipe needs jq and bash")
    shutil.copy(tree / "a.png", tree / "copy.png")
    shutil.copy(tree / "sub" / "c.png", tree / "sub" / "c\nnewline.png")  # one name, not two
    old = tmp_path / "old.jsonl"
    assert kestrix("audit", "tree", "-o", old, "-q", cwd=tmp_path).returncode == 0
    second = kestrix("audit", "./tree", "-q", cwd=tmp_path)
    with old.open("a", encoding="utf-8") as f:
        f.write(second.stdout)
    a = next(line for line in second.stdout.splitlines() if '"./tree/a.png"' in line)
    with old.open("a", encoding="utf-8") as f:  # the link, as an older walk recorded it
        f.write(json.dumps({**json.loads(a), "source": "tree/link.png"}) + "\n")
    groups = kestrix("duplicates", old, "-o", tmp_path / "groups.jsonl", "-q", cwd=tmp_path)
    assert groups.returncode == 0, groups.stderr
    for group in map(json.loads, (tmp_path / "groups.jsonl").read_text().splitlines()):
        files = [os.stat(tmp_path / s) for s in group["sources"]]
        assert len({(f.st_dev, f.st_ino) for f in files}) == len(files), group["sources"]
        assert group["freed"] == sum(m["size"] for m in group["members"][1:])

    def contents() -> set[str]:
        return {hashlib.sha256(p.read_bytes()).hexdigest() for p in tree.rglob("*.png") if p.exists()}

    before = contents()
    recipe = next(line for line in README.read_text().splitlines() if "xargs -0 rm" in line)
    removed = subprocess.run(["bash", "-c", recipe], cwd=tmp_path, capture_output=True, text=True)
    assert removed.returncode == 0, removed.stderr
    assert contents() == before  # every picture still has a file
    names = sorted(str(p.relative_to(tree)) for p in tree.rglob("*.png"))
    assert len(names) == 3 and "a.png" in names and (tree / "link.png").exists(), names


def test_seen_keys_past_many_sorted_runs_know_every_key_and_only_those():
    seen = SeenKeys()
    keys = [f"photos/{i:07d}.jpg" for i in range(150_000)]  # several runs, bitmap grown often
    assert all(seen.first_time(key) for key in keys)
    assert not any(seen.first_time(key) for key in keys[::7])
    assert all(seen.first_time(key + "x") for key in keys[::7])
