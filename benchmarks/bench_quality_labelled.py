"""How well each quality verdict names what it says, on labelled variants of
real photographs (see quality_variants.py for the set and how it is made).

Run: python benchmarks/bench_quality_labelled.py [--full-size] [--cleanvision VENV]

For each verdict: its recall on the variants labelled with it, and how often
it fires on the unchanged originals and on each other kind of variant (false
flags), as the variants are made and with the few strips whose label is
plainly wrong counted under what they show (quality_variants.RELABELLED).
Then the thresholds of dark, bright and blurry as tuning on one half of the
photographs would choose them, with their figures on the other half, and
what catching 0.90 of each blur would cost. With --full-size, blur scored
on the whole pictures as well as on the audit's reduced copy. With
--cleanvision, the same table for cleanvision's matching issue types (dark,
light, blurry, grayscale, odd_size, odd_aspect_ratio) with its defaults, run
by that virtual environment's interpreter (never a kestrix dependency).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from collections import defaultdict
from collections.abc import Callable, Mapping
from hashlib import sha256
from typing import Any

import numpy as np
from PIL import Image
from quality_variants import BLUR_RADII, RELABELLED, VARIANTS, labelled_set, relabelled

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


#: Verdicts decided by a threshold on a score: (score, flagged at or below
#: the threshold?, the parameter).
TUNED = {
    "dark": ("brightness", True, "dark_threshold"),
    "bright": ("brightness", False, "bright_threshold"),
    "blurry": ("sharpness", True, "blur_threshold"),
}
LIMIT = 0.05
#: The kinds labelled blurry: every radius, grainy or not.
BLURRY = [kind for kind, (_, verdict) in VARIANTS.items() if verdict == "blurry"]


def kestrix_answers(paths: list[str]) -> dict[str, dict[str, Any]]:
    return {
        record["source"]: record["results"]["quality"] or {} for record in audit(paths, checks=("quality",))
    }


def flags_of(answers: Mapping[str, Mapping[str, Any]]) -> dict[str, set[str]]:
    return {
        path: {verdict for verdict in VERDICTS if answer.get(verdict) is True}
        for path, answer in answers.items()
    }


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
    for path, variant, _ in items:
        if relabelled(path) in flags.get(path, ()):
            fired[relabelled(path), variant] -= 1
    worst = {
        verdict: max(fired[verdict, kind] / counts[kind] for kind in kinds if VARIANTS[kind][1] != verdict)
        for verdict in VERDICTS
    }
    print(
        f"  the same with the {len(RELABELLED)} relabelled strips counted under what they show: "
        + ", ".join(f"{v} {w:.3f}" for v, w in worst.items())
    )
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


def photograph(path: str) -> str:
    """The photograph a picture is a quadrant of."""
    return picture(path).rsplit("-q", 1)[0]


def fires(verdict: str, threshold: float) -> Callable[[Mapping[str, Any]], bool]:
    score, at_or_below, _ = TUNED[verdict]

    def test(answer: Mapping[str, Any]) -> bool:
        value = answer.get(score)
        return value is not None and (value <= threshold if at_or_below else value >= threshold)

    return test


Items = list[tuple[str, str, str]]
Answers = Mapping[str, Mapping[str, Any]]


def rates(verdict: str, threshold: float, items: Items, answers: Answers) -> tuple[dict[str, float], float]:
    """Recall on each of the verdict's own kinds, and the worst false-flag
    rate on the other kinds (relabelled strips counted under what they show)."""
    test = fires(verdict, threshold)
    hits: dict[str, list[bool]] = defaultdict(list)
    for path, variant, expected in items:
        # A relabelled strip that shows what the verdict names is no false flag.
        hits[variant].append(test(answers[path]) and (expected == verdict or relabelled(path) != verdict))
    recall = {kind: sum(h) / len(h) for kind, h in hits.items() if VARIANTS[kind][1] == verdict}
    worst = max(sum(h) / len(h) for kind, h in hits.items() if VARIANTS[kind][1] != verdict)
    return recall, worst


def tuned(verdict: str, items: Items, answers: Answers) -> float:
    """The most lenient threshold whose false flags stay within the limit on
    every other kind."""
    score, at_or_below, _ = TUNED[verdict]
    values = sorted({answers[path][score] for path, _, _ in items if answers[path].get(score) is not None})
    best = values[0] if at_or_below else values[-1]
    for value in values if at_or_below else reversed(values):
        if rates(verdict, value, items, answers)[1] > LIMIT:
            break
        best = value
    return best


def held_out(items: Items, answers: Answers) -> None:
    """Thresholds tuned on one half of the photographs (all quadrants of a
    photograph on one side), judged on the other half."""
    half = {path: sha256(photograph(path).encode()).digest()[0] % 2 for path, _, _ in items}
    print(f"thresholds tuned on one half of the photographs (false flags <= {LIMIT}), judged on the other:")
    for verdict, (_, _, parameter) in TUNED.items():
        for side in (0, 1):
            tune = [item for item in items if half[item[0]] == side]
            judge = [item for item in items if half[item[0]] != side]
            threshold = tuned(verdict, tune, answers)
            recall, worst = rates(verdict, threshold, judge, answers)
            print(
                f"  {parameter} {threshold:.4f} from half {side} ({len(tune)} images); on the other half: "
                + ", ".join(f"{kind} {share:.2f}" for kind, share in recall.items())
                + f", worst false flags {worst:.3f}"
            )


def blur_cost(items: Items, answers: Answers) -> None:
    """The blur threshold that would catch 0.90 of each blurry kind, and the share
    of unchanged originals it would then call blurry."""
    originals = [answers[path]["sharpness"] for path, variant, _ in items if variant == "original"]
    for kind in BLURRY:
        values = sorted(answers[path]["sharpness"] for path, variant, _ in items if variant == kind)
        threshold = values[min(len(values) - 1, int(0.9 * len(values)))]
        share = sum(value <= threshold for value in originals) / len(originals)
        print(
            f"  to catch 0.90 of {kind}: blur_threshold {threshold:.4f}, "
            f"which calls {share:.2f} of the unchanged originals blurry"
        )


def full_size_sharpness(path: str) -> float:
    """The audit's sharpness score worked out on the whole picture rather
    than on the audit's copy of at most 1024 pixels a side (NumPy)."""
    with Image.open(path) as img:
        rgb = np.asarray(img.convert("RGB"), dtype=np.float64)
    luma = rgb @ np.array([0.299, 0.587, 0.114])
    laplacian = np.abs(
        4 * luma[1:-1, 1:-1] - luma[:-2, 1:-1] - luma[2:, 1:-1] - luma[1:-1, :-2] - luma[1:-1, 2:]
    )
    low, high = np.percentile(luma, [0.1, 99.9])
    return float(np.percentile(laplacian, 99.9) / max(high - low, 1.0))


def full_size(items: Items, answers: Answers) -> None:
    """Whether the copy the audit measures hides mild blur: the score on the
    whole picture and on the copy, each at the most lenient threshold that
    calls at most LIMIT of the unchanged originals blurry."""
    kinds = ["original", *BLURRY]
    print(f"blurry at {LIMIT} false flags on the originals, on the audit's copy and on the whole picture:")
    for label, score in (
        ("the audit's copy", lambda path: answers[path]["sharpness"]),
        ("the whole picture", full_size_sharpness),
    ):
        values: dict[str, list[float]] = defaultdict(list)
        for path, variant, _ in items:
            if variant in kinds:
                values[variant].append(score(path))
        originals = sorted(values["original"])
        threshold = originals[int(LIMIT * len(originals))]
        print(
            f"  {label} (threshold {threshold:.4f}): "
            + ", ".join(f"{kind} {np.mean(np.array(values[kind]) < threshold):.2f}" for kind in BLURRY)
        )


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--cleanvision", metavar="VENV", help="a virtual environment with cleanvision")
    parser.add_argument(
        "--full-size", action="store_true", help="also score blur on the whole pictures (slow, NumPy)"
    )
    args = parser.parse_args()
    items = labelled_set()
    pictures = len(items) // len(VARIANTS)
    print(
        f"{len(items)} images: {pictures} pictures x {len(VARIANTS)} kinds "
        f"(blur radii {', '.join(f'{r:g}' for r in BLUR_RADII)} px per 1000 px of the longer side)"
    )
    paths = [path for path, _, _ in items]
    answers = kestrix_answers(paths)
    table("kestrix quality (defaults):", items, flags_of(answers))
    held_out(items, answers)
    blur_cost(items, answers)
    if args.full_size:
        full_size(items, answers)
    if args.cleanvision:
        table("cleanvision (defaults):", items, cleanvision_flags(args.cleanvision, paths))


if __name__ == "__main__":
    sys.exit(main())
