"""How well each quality verdict names what it says, on labelled variants of
real photographs (see quality_variants.py for the set and how it is made).

Run: python benchmarks/bench_quality_labelled.py [--cleanvision VENV]

For each verdict: its recall on the variants labelled with it, and how often
it fires on the unchanged originals and on each other kind of variant (false
flags). With --cleanvision, the same table for cleanvision's matching issue
types (dark, light, blurry, grayscale, odd_size, odd_aspect_ratio) with its
defaults, run by that virtual environment's interpreter (never a kestrix
dependency).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from collections import defaultdict
from collections.abc import Mapping

from quality_variants import BLUR_RADII, VARIANTS, labelled_set

from kestrix.audit import audit

VERDICTS = ("dark", "bright", "blurry", "greyscale", "odd_size", "odd_aspect")
CLEANVISION_ISSUES = {
    "dark": "dark",
    "bright": "light",
    "blurry": "blurry",
    "greyscale": "grayscale",
    "odd_size": "odd_size",
    "odd_aspect": "odd_aspect_ratio",
}

CLEANVISION = """
import json, sys
from cleanvision import Imagelab
folder, issues = sys.argv[1], json.loads(sys.argv[2])
lab = Imagelab(data_path=folder)
lab.find_issues({issue: {} for issue in issues})
table = lab.issues
out = {}
for path, row in table.iterrows():
    out[path] = [issue for issue in issues if bool(row[f"is_{issue}_issue"])]
print(json.dumps(out))
"""


def kestrix_flags(paths: list[str]) -> dict[str, set[str]]:
    flags = {}
    for record in audit(paths, checks=("quality",)):
        answer = record["results"]["quality"] or {}
        flags[record["source"]] = {verdict for verdict in VERDICTS if answer.get(verdict) is True}
    return flags


def cleanvision_flags(venv: str, paths: list[str]) -> dict[str, set[str]]:
    issues = list(CLEANVISION_ISSUES.values())
    back = {issue: verdict for verdict, issue in CLEANVISION_ISSUES.items()}
    with tempfile.TemporaryDirectory() as folder:
        links = {}
        for index, path in enumerate(paths):
            link = os.path.join(folder, f"{index:05d}{os.path.splitext(path)[1]}")
            os.symlink(path, link)
            links[link] = path
        done = subprocess.run(
            [os.path.join(venv, "bin", "python"), "-c", CLEANVISION, folder, json.dumps(issues)],
            capture_output=True,
            text=True,
        )
        if done.returncode != 0:
            raise RuntimeError(f"cleanvision failed: {done.stderr[-2000:]}")
        found = json.loads(done.stdout.strip().splitlines()[-1])
    return {
        links[os.path.join(folder, os.path.basename(link))]: {back[i] for i in got}
        for link, got in found.items()
    }


def table(title: str, items: list[tuple[str, str, str]], flags: Mapping[str, set[str]]) -> None:
    """Recall of each verdict on its own variants, and the share of every
    other kind flagged with it."""
    kinds = list(VARIANTS)
    fired: dict[tuple[str, str], int] = defaultdict(int)
    counts: dict[str, int] = defaultdict(int)
    for path, variant, _ in items:
        counts[variant] += 1
        for verdict in flags.get(path, ()):
            fired[verdict, variant] += 1
    print(title)
    print(f"  {'verdict':<11}" + "".join(f"{kind[:12]:>13}" for kind in kinds))
    for verdict in VERDICTS:
        cells = []
        for kind in kinds:
            share = fired[verdict, kind] / counts[kind]
            own = VARIANTS[kind][1] == verdict
            cells.append(f"{('*' if own else '') + f'{share:.2f}':>13}")
        print(f"  {verdict:<11}" + "".join(cells))
    worst = {
        verdict: max(fired[verdict, kind] / counts[kind] for kind in kinds if VARIANTS[kind][1] != verdict)
        for verdict in VERDICTS
    }
    print("  (* recall on the verdict's own variants; every other cell is a false-flag rate)")
    print("  worst false-flag rate per verdict: " + ", ".join(f"{v} {w:.3f}" for v, w in worst.items()))
    # A strip of a bright picture's sky is bright too: the verdicts its
    # original already has are not ones the change introduced.
    original = {picture(path): flags.get(path, set()) for path, variant, _ in items if variant == "original"}
    introduced: dict[tuple[str, str], int] = defaultdict(int)
    for path, variant, _ in items:
        if variant != "original":
            for verdict in flags.get(path, set()) - original[picture(path)]:
                introduced[verdict, variant] += 1
    worst = {
        verdict: max(
            introduced[verdict, kind] / counts[kind]
            for kind in kinds
            if kind != "original" and VARIANTS[kind][1] != verdict
        )
        for verdict in VERDICTS
    }
    print(
        "  worst rate on variants that the change introduced (not on their original): "
        + ", ".join(f"{v} {w:.3f}" for v, w in worst.items())
    )


def picture(path: str) -> str:
    """The picture a variant was made from: its name without the variant."""
    return os.path.basename(path).split(".")[0]


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--cleanvision", metavar="VENV", help="a virtual environment with cleanvision")
    args = parser.parse_args()
    items = labelled_set()
    pictures = len(items) // len(VARIANTS)
    print(
        f"{len(items)} images: {pictures} pictures x {len(VARIANTS)} kinds "
        f"(blur radii {', '.join(f'{r:g}' for r in BLUR_RADII)} px per 1000 px of the longer side)"
    )
    paths = [path for path, _, _ in items]
    table("kestrix quality (defaults):", items, kestrix_flags(paths))
    if args.cleanvision:
        table("cleanvision (defaults):", items, cleanvision_flags(args.cleanvision, paths))


if __name__ == "__main__":
    sys.exit(main())
