"""(a) How well the duplicates groups find real variants, on a labelled set.

Run: python benchmarks/bench_duplicates_quality.py [--cache DIR] [--compare PYTHON]

Originals: at least 200 distinct real pictures, from Debian's mate-backgrounds
and desktop-base (one wallpaper per design, each cut into four quadrants, the
quadrants being distinct pictures) and oxygen-icon-theme (one 256 px icon per
name stem, RGBA), leaving out pictures that are pixel-identical to an earlier
one or plain. Each original gets these variants: a copy, a PNG re-save at
another compression level, a JPEG re-encode (flattened onto white, as JPEG
has no alpha), a half-size resize, a crop of 3 % per side, a brightness
change of +15 %, and for transparent originals their flattening onto white
as PNG. An original with its variants is one family; pairs within a family
are duplicates, every other pair is not.

Pairwise precision and recall of kestrix's groups (a pair counts as found
when both sources share an exact, pixels or near group) for each distance,
so the default can be calibrated; with --compare, the same figures for
imagededup's PHash (its max_distance_threshold 0..16) and cleanvision's
near-duplicate issue, run by that interpreter (a separate environment, never
a kestrix dependency).
"""

from __future__ import annotations

import argparse
import hashlib
import itertools
import json
import subprocess
import sys
import time
from collections import defaultdict
from pathlib import Path

from debian_images import unpack
from PIL import Image, ImageEnhance, ImageStat

from kestrix.audit import audit
from kestrix.audit.checks.duplicates.grouping import group_table, table_of

PACKAGES = ["mate-backgrounds", "desktop-base", "oxygen-icon-theme"]
SET_NAME = "duplicates-v3"
# Recolourings and resolutions of one design are one picture: the first of
# each design is kept.
SKIP = ("Elephants_", "Ubuntu-Mate-Cold", "Ubuntu-Mate-Dark", "Ubuntu-Mate-Warm", "MATE-Stripes", "nologo")


def wallpapers(share: Path) -> list[Path]:
    found = sorted((share / "backgrounds/mate").rglob("*.jpg")) + sorted(
        (share / "backgrounds/mate").rglob("*.png")
    )
    themes: dict[str, Path] = {}
    for path in sorted((share / "desktop-base").rglob("*")):
        if path.suffix in (".png", ".jpg") and path.stat().st_size > 100_000:
            themes.setdefault(path.relative_to(share / "desktop-base").parts[0], path)
    found += list(themes.values())
    return [p for p in found if not any(s in p.name for s in SKIP) and p.stat().st_size > 100_000]


def icons(share: Path) -> list[Path]:
    stems: dict[str, Path] = {}
    for path in sorted((share / "icons/oxygen/base/256x256").rglob("*.png")):
        stems.setdefault(path.stem.split("-")[0], path)
    return list(stems.values())


def flattened(img: Image.Image) -> Image.Image:
    if img.mode != "RGBA":
        return img.convert("RGB")
    return Image.alpha_composite(Image.new("RGBA", img.size, (255, 255, 255, 255)), img).convert("RGB")


def variants(img: Image.Image) -> dict[str, tuple[Image.Image, str, dict[str, object]]]:
    w, h = img.size
    out: dict[str, tuple[Image.Image, str, dict[str, object]]] = {
        "png-level1": (img, "PNG", {"compress_level": 1}),
        # JPEG has no alpha: an exporter flattens onto white first.
        "jpeg": (flattened(img), "JPEG", {"quality": 80}),
        "half": (img.resize((w // 2, h // 2), Image.Resampling.LANCZOS), "PNG", {}),
        "crop": (img.crop((w * 3 // 100, h * 3 // 100, w - w * 3 // 100, h - h * 3 // 100)), "PNG", {}),
        "brighter": (ImageEnhance.Brightness(img).enhance(1.15), "PNG", {}),
    }
    if img.mode == "RGBA":
        out["flattened"] = (flattened(img), "PNG", {})
    return out


def make_set(cache: Path) -> tuple[Path, dict[str, int]]:
    out = cache / SET_NAME
    labels_file = out / "labels.json"
    if labels_file.exists():
        return out, json.loads(labels_file.read_text())
    share = unpack(PACKAGES, cache) / "usr/share"
    out.mkdir(parents=True, exist_ok=True)
    originals: list[tuple[str, Image.Image]] = []
    for path in wallpapers(share):
        with Image.open(path) as src:
            img = src.convert("RGB")
        img.thumbnail((1280, 1280), Image.Resampling.LANCZOS)
        w, h = img.size
        for q, (x, y) in enumerate(itertools.product((0, w // 2), (0, h // 2))):
            originals.append((f"{path.stem}-q{q}", img.crop((x, y, x + w // 2, y + h // 2))))
    for path in icons(share):
        with Image.open(path) as src:
            originals.append((f"icon-{path.stem}", src.convert("RGBA")))
    # Packages ship the same picture under several names, and some
    # wallpapers are plain in places: such originals would be duplicates of
    # each other, or have no picture to compare.
    kept, seen = [], set()
    for name, img in originals:
        key = (img.size, img.mode, hashlib.sha256(img.tobytes()).digest())
        grey = flattened(img).convert("L")
        if key in seen or ImageStat.Stat(grey).stddev[0] < 4:
            continue
        seen.add(key)
        kept.append((name, img))
    labels: dict[str, int] = {}
    for family, (name, img) in enumerate(kept):
        img.save(out / f"{name}.png", "PNG")
        labels[f"{name}.png"] = family
        copy = out / f"{name}.copy.png"
        copy.write_bytes((out / f"{name}.png").read_bytes())
        labels[copy.name] = family
        for variant, (image, fmt, params) in variants(img).items():
            file = f"{name}.{variant}.{'jpg' if fmt == 'JPEG' else 'png'}"
            image.save(out / file, fmt, **params)  # type: ignore[arg-type]
            labels[file] = family
    labels_file.write_text(json.dumps(labels))
    return out, labels


def scores(pairs: set[tuple[str, str]], labels: dict[str, int]) -> tuple[float, float, int, int]:
    families: dict[int, list[str]] = defaultdict(list)
    for name, family in labels.items():
        families[family].append(name)
    truth = {tuple(sorted(p)) for members in families.values() for p in itertools.combinations(members, 2)}
    found = {p for p in pairs if p[0] in labels and p[1] in labels}
    hits = len(found & truth)
    precision = hits / len(found) if found else 1.0
    return precision, hits / len(truth), len(found), len(found) - hits


def pairs_of(groups: list[list[str]]) -> set[tuple[str, str]]:
    return {tuple(sorted(p)) for g in groups for p in itertools.combinations(g, 2)}  # type: ignore[misc]


# imagededup's PHash at each threshold on the folder argv[1], into `out`.
IMAGEDEDUP = r"""
import itertools, json, sys, time, os
folder = sys.argv[1]
out = {}
t = time.perf_counter()
from imagededup.methods import PHash
phash = PHash(verbose=False)
encodings = phash.encode_images(image_dir=folder, recursive=False)
out["imagededup_encode_s"] = time.perf_counter() - t
for k in range(0, 17):
    found = phash.find_duplicates(encoding_map=encodings, max_distance_threshold=k)
    out[f"imagededup_{k}"] = sorted({tuple(sorted((a, b))) for a, dups in found.items() for b in dups})
"""
COMPARE = (
    IMAGEDEDUP
    + r"""
t = time.perf_counter()
from cleanvision import Imagelab
lab = Imagelab(data_path=folder)
lab.find_issues({"near_duplicates": {}, "exact_duplicates": {}})
sets = list(lab.info["near_duplicates"]["sets"]) + list(lab.info["exact_duplicates"]["sets"])
out["cleanvision_s"] = time.perf_counter() - t
names = [[os.path.basename(a) for a in s] for s in sets]
out["cleanvision"] = sorted({tuple(sorted(p)) for s in names for p in itertools.combinations(s, 2)})
print(json.dumps(out))
"""
)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", type=Path, default=Path.home() / ".cache/kestrix-bench")
    parser.add_argument("--compare", help="python of an environment with imagededup and cleanvision")
    args = parser.parse_args()

    folder, labels = make_set(args.cache)
    families = len(set(labels.values()))
    print(f"{len(labels)} images in {families} families (originals and their variants)")
    start = time.perf_counter()
    records = list(audit(sorted(str(folder / name) for name in labels), checks=["duplicates"], workers=1))
    print(f"kestrix hashes: {time.perf_counter() - start:.1f} s")
    for record in records:
        record["source"] = Path(record["source"]).name
    table = table_of(records)
    print("kestrix (exact + pixels + near groups):")
    print("  distance  precision  recall  found pairs  wrong pairs")
    for distance in range(0, 16):
        groups = group_table(table, distance)
        p, r, n, wrong = scores(pairs_of([g["sources"] for g in groups]), labels)
        print(f"  {distance:8d}  {p:9.4f}  {r:6.4f}  {n:11d}  {wrong:11d}")
    if args.compare:
        done = subprocess.run([args.compare, "-c", COMPARE, str(folder)], capture_output=True, text=True)
        if done.returncode:
            print(done.stderr[-2000:], file=sys.stderr)
            return
        other = json.loads(done.stdout.strip().splitlines()[-1])
        print(f"imagededup PHash (encoding {other['imagededup_encode_s']:.1f} s):")
        print("  max_distance_threshold  precision  recall  found pairs  wrong pairs")
        for k in range(0, 17):
            p, r, n, wrong = scores({tuple(x) for x in other[f"imagededup_{k}"]}, labels)  # type: ignore[misc]
            print(f"  {k:22d}  {p:9.4f}  {r:6.4f}  {n:11d}  {wrong:11d}")
        p, r, n, wrong = scores({tuple(x) for x in other["cleanvision"]}, labels)  # type: ignore[misc]
        print(
            f"cleanvision near+exact duplicates ({other['cleanvision_s']:.1f} s):"
            f" precision {p:.4f} recall {r:.4f}"
            f" found pairs {n} wrong pairs {wrong}"
        )


if __name__ == "__main__":
    main()
