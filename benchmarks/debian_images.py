"""Real photographs and graphics for the benchmarks, from Debian's wallpaper
and icon packages: fetched with `apt-get download` and unpacked with
`dpkg-deb -x` (no root needed) into a git-ignored cache."""

from __future__ import annotations

import subprocess
from collections.abc import Iterable
from pathlib import Path

CACHE = Path(__file__).resolve().parent / ".cache"


def unpack(packages: Iterable[str], cache: Path = CACHE) -> Path:
    """The folder the packages are unpacked into; fetches and unpacks only
    what an earlier run (of any benchmark sharing the cache) has not."""
    debs, root = cache / "debs", cache / "root"
    debs.mkdir(parents=True, exist_ok=True)
    root.mkdir(exist_ok=True)
    packages = list(packages)
    missing = [p for p in packages if not any(debs.glob(f"{p}_*.deb"))]
    if missing:
        subprocess.run(["apt-get", "download", *missing], cwd=debs, check=True)
    for package in packages:
        for deb in sorted(debs.glob(f"{package}_*.deb")):
            done = root / f".{deb.name}.unpacked"
            if not done.exists():
                subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
                done.touch()
    return root
