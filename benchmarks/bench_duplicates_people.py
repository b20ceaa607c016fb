"""How well near groups match what a person calls one picture, on a labelled
set with series siblings, turned copies and EXIF orientation.

Run: python benchmarks/bench_duplicates_people.py [--cache DIR] [--compare PYTHON]

Originals: every wallpaper design of Debian's mate-backgrounds,
gnome-backgrounds, plasma-workspace-wallpapers, sway-backgrounds and
desktop-base (one resolution each), scaled to at most 1024 px and flattened
onto white; pixel-identical and plain ones are left out. Series siblings are
kept as distinct pictures: recolourings of one design (Ubuntu-Mate Cold, Warm,
Radioactive, Dark; MATE-Stripes Light and Dark), light and dark versions
(gnome's -l and -d, plasma's images and images_dark) and a portrait layout.
Each original gets 19 variants: a byte copy, a PNG re-save, JPEG at quality
85 and 50, WebP, half size, a 256 px thumbnail, a crop of 3 % per side, a
crop of 6 % off two sides, brightness +15 % and -15 %, contrast +20 %, a gamma
curve, saturation +20 %, an EXIF-oriented JPEG (stored turned, orientation 6
shows it upright), and the picture turned a quarter, a half and three
quarters clockwise and mirrored. An original with its variants is one
family; pairs within a family are duplicates, every other pair is not.

Pairwise precision and recall of kestrix's groups (a pair counts as found
when both sources share an exact, pixels or near group) at each distance,
with and without turned copies (``transforms``), on all pairs and on the
pairs that do not involve a turned copy; with --compare, imagededup's PHash
at each max_distance_threshold, run by that interpreter (an environment of
its own, never a kestrix dependency).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

from bench_duplicates_quality import IMAGEDEDUP, pairs_of, scores
from debian_images import CACHE, unpack
from PIL import Image, ImageEnhance, ImageStat

PACKAGES = [
    "mate-backgrounds",
    "desktop-base",
    "gnome-backgrounds",
    "plasma-workspace-wallpapers",
    "sway-backgrounds",
]
SET_NAME = "people-v1"
SIDE = 1024
TURNED = ("rot90", "rot180", "rot270", "mirror")


def designs(share: Path) -> list[tuple[str, Path]]:
    """(name, file) of one resolution of every design."""
    found: dict[str, Path] = {}
    for path in sorted((share / "backgrounds/mate").rglob("*")):
        # Elephants_WxH are resolutions of Elephants.
        if path.suffix in (".jpg", ".png") and "Elephants_" not in path.name:
            found.setdefault(f"mate-{path.stem}", path)
    for path in sorted((share / "backgrounds/gnome").glob("*.webp")):
        found.setdefault(f"gnome-{path.stem}", path)
    for path in sorted((share / "wallpapers").glob("*/contents/*/*")):
        if path.suffix in (".jpg", ".png"):
            found.setdefault(f"plasma-{path.parts[-4]}-{path.parts[-2]}", path)
    for path in sorted((share / "backgrounds/sway").glob("*.png")):
        found.setdefault("sway-" + ("portrait" if "Portrait" in path.name else "landscape"), path)
    for path in sorted((share / "desktop-base").glob("*-theme/wallpaper/contents/images/*")):
        if path.suffix in (".jpg", ".png"):
            found.setdefault(f"debian-{path.parts[-5]}", path)
    return sorted(found.items())


def turned(img: Image.Image, name: str) -> Image.Image:
    t = Image.Transpose
    ops = {"rot90": t.ROTATE_270, "rot180": t.ROTATE_180, "rot270": t.ROTATE_90, "mirror": t.FLIP_LEFT_RIGHT}
    return img.transpose(ops[name])


def gamma(img: Image.Image) -> Image.Image:
    table = [round(255 * (i / 255) ** 0.8) for i in range(256)]
    return img.point(table * 3)


Variant = tuple[Callable[[Image.Image], Image.Image], str, dict[str, object]]

VARIANTS: dict[str, Variant] = {
    "png-level1": (lambda i: i, "PNG", {"compress_level": 1}),
    "jpeg85": (lambda i: i, "JPEG", {"quality": 85}),
    "jpeg50": (lambda i: i, "JPEG", {"quality": 50}),
    "webp": (lambda i: i, "WEBP", {"quality": 80}),
    "half": (lambda i: i.resize((i.width // 2, i.height // 2), Image.Resampling.LANCZOS), "PNG", {}),
    "thumb": (lambda i: i.resize(_fit(i.size, 256), Image.Resampling.LANCZOS), "JPEG", {"quality": 85}),
    "crop3": (lambda i: i.crop(_inset(i.size, 3, 3, 3, 3)), "PNG", {}),
    "crop6": (lambda i: i.crop(_inset(i.size, 6, 6, 0, 0)), "PNG", {}),
    "brighter": (lambda i: ImageEnhance.Brightness(i).enhance(1.15), "PNG", {}),
    "darker": (lambda i: ImageEnhance.Brightness(i).enhance(0.85), "PNG", {}),
    "contrast": (lambda i: ImageEnhance.Contrast(i).enhance(1.2), "PNG", {}),
    "gamma": (gamma, "PNG", {}),
    "saturated": (lambda i: ImageEnhance.Color(i).enhance(1.2), "PNG", {}),
    # Stored a quarter turn anticlockwise; orientation 6 shows it upright.
    "exif6": (lambda i: i.transpose(Image.Transpose.ROTATE_90), "JPEG", {"quality": 90, "orientation": 6}),
    **{name: (lambda i, n=name: turned(i, n), "PNG", {}) for name in TURNED},  # type: ignore[misc]
}


def _fit(size: tuple[int, int], side: int) -> tuple[int, int]:
    scale = side / max(size)
    return max(1, round(size[0] * scale)), max(1, round(size[1] * scale))


def _inset(size: tuple[int, int], left: int, top: int, right: int, bottom: int) -> tuple[int, int, int, int]:
    w, h = size
    return w * left // 100, h * top // 100, w - w * right // 100, h - h * bottom // 100


def make_set(cache: Path) -> tuple[Path, dict[str, int]]:
    out = cache / SET_NAME
    labels_file = out / "labels.json"
    if labels_file.exists():
        return out, json.loads(labels_file.read_text())
    share = unpack(PACKAGES, cache) / "usr/share"
    out.mkdir(parents=True, exist_ok=True)
    labels: dict[str, int] = {}
    seen: set[bytes] = set()
    for name, path in designs(share):
        with Image.open(path) as src:
            src.draft("RGB", (SIDE, SIDE))
            img = src.convert("RGBA")
        img = Image.alpha_composite(Image.new("RGBA", img.size, "white"), img).convert("RGB")
        img = img.resize(_fit(img.size, min(SIDE, max(img.size))), Image.Resampling.LANCZOS)
        key = hashlib.sha256(img.tobytes()).digest()
        if key in seen or ImageStat.Stat(img.convert("L")).stddev[0] < 4:
            continue
        seen.add(key)
        family = len(set(labels.values()))
        img.save(out / f"{name}.png")
        (out / f"{name}.copy.png").write_bytes((out / f"{name}.png").read_bytes())
        labels[f"{name}.png"] = labels[f"{name}.copy.png"] = family
        for variant, (make, fmt, params) in VARIANTS.items():
            extension = {"JPEG": "jpg", "PNG": "png", "WEBP": "webp"}[fmt]
            file = f"{name}.{variant}.{extension}"
            params = dict(params)
            if "orientation" in params:
                exif = Image.Exif()
                exif[0x0112] = params.pop("orientation")
                params["exif"] = exif
            make(img).save(out / file, fmt, **params)  # type: ignore[arg-type]
            labels[file] = family
    labels_file.write_text(json.dumps(labels))
    return out, labels


def is_turned(name: str) -> bool:
    return any(f".{t}." in name for t in TURNED)


def upright(labels: dict[str, int]) -> dict[str, int]:
    """The labels without the turned copies: scores on them leave out every
    pair with a turned copy."""
    return {name: family for name, family in labels.items() if not is_turned(name)}


COMPARE = IMAGEDEDUP + "print(json.dumps(out))\n"


def table(title: str, rows: list[tuple[str, tuple[float, float, int, int]]]) -> None:
    print(title)
    print("  setting                     precision  recall  found pairs  wrong pairs")
    for name, (p, r, n, wrong) in rows:
        print(f"  {name:26s}  {p:9.4f}  {r:6.4f}  {n:11d}  {wrong:11d}")


def grouping_cost(n: int) -> None:
    """Grouping time for n synthetic records (random hashes, a tenth of them
    near copies of others within 1-6 bits, with their turned hashes and
    colours), with and without the transforms."""
    import numpy as np

    from kestrix.audit.checks.duplicates.grouping import HashTable, group_table

    rng = np.random.default_rng(0)
    words = [rng.integers(0, 2**63, n, dtype=np.int64).astype(np.uint64) for _ in range(14)]
    copies = rng.choice(n, n // 10, replace=False)
    words[4][copies] = words[4][copies - 1] ^ (
        np.uint64(1) << rng.integers(0, 64, len(copies)).astype(np.uint64)
    )
    table = HashTable()
    names = b"".join(b"%09d" % i for i in range(n))
    side = rng.integers(100, 4000, n).astype(np.int32)
    columns = {
        "content": np.stack(words[0:2], axis=1),
        "pixels": np.stack(words[2:4], axis=1),
        "perceptual": words[4],
        "colour": np.full((n, 12), 0x80, dtype=np.uint8),
        "turned": np.stack(words[7:14], axis=1),
        "size": rng.integers(1000, 10**6, n),
        "width": side,
        "height": side,
        "format": np.zeros(n, dtype=np.int16),
    }
    table.add_columns(names, np.full(n, 9, np.int64), columns, ["JPEG"])
    for transforms in (None, "rotate,mirror"):
        for distance in (None,):
            start = time.process_time()
            from kestrix.audit.checks.duplicates import DEFAULT_DISTANCE

            chosen = DEFAULT_DISTANCE if distance is None else distance
            groups = group_table(table, chosen, transforms)
            print(
                f"grouping {n} records at distance {chosen}, transforms {transforms}:"
                f" {time.process_time() - start:.1f} CPU-s, {len(groups)} groups"
            )


def main() -> None:
    from kestrix.audit import audit, duplicates
    from kestrix.audit.checks.duplicates import DEFAULT_DISTANCE

    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", type=Path, default=CACHE)
    parser.add_argument("--compare", help="python of an environment with imagededup")
    parser.add_argument("--grouping", type=int, metavar="N", help="only time grouping N synthetic records")
    args = parser.parse_args()
    if args.grouping:
        grouping_cost(args.grouping)
        return

    folder, labels = make_set(args.cache)
    families = len(set(labels.values()))
    print(f"{len(labels)} images in {families} families; default distance {DEFAULT_DISTANCE}")
    start = time.perf_counter()
    records = list(
        audit(
            sorted(str(folder / name) for name in labels),
            checks=["duplicates"],
            params={"duplicates": {"transforms": "rotate,mirror"}},
            workers=1,
        )
    )
    print(f"kestrix hashes: {time.perf_counter() - start:.1f} s")
    for record in records:
        record["source"] = Path(record["source"]).name
    for transforms, title in ((None, "default"), ("rotate,mirror", "--transforms rotate,mirror")):
        rows_all, rows_upright = [], []
        for distance in range(0, 13, 2):
            groups = duplicates(records, distance, transforms=transforms)
            pairs = pairs_of([g["sources"] for g in groups])
            rows_all.append((f"distance {distance}", scores(pairs, labels)))
            rows_upright.append((f"distance {distance}", scores(pairs, upright(labels))))
        table(f"kestrix, {title}, all pairs:", rows_all)
        table(f"kestrix, {title}, pairs without a turned copy:", rows_upright)
    if args.compare:
        done = subprocess.run([args.compare, "-c", COMPARE, str(folder)], capture_output=True, text=True)
        if done.returncode:
            print(done.stderr[-2000:], file=sys.stderr)
            return
        other = json.loads(done.stdout.strip().splitlines()[-1])
        found = {k: {tuple(x) for x in other[f"imagededup_{k}"]} for k in range(17)}
        table(
            f"imagededup PHash (encoding {other['imagededup_encode_s']:.1f} s; default threshold 10),"
            " all pairs:",
            [(f"threshold {k}", scores(found[k], labels)) for k in range(17)],  # type: ignore[arg-type]
        )
        table(
            "imagededup PHash, pairs without a turned copy:",
            [(f"threshold {k}", scores(found[k], upright(labels))) for k in range(17)],  # type: ignore[arg-type]
        )


if __name__ == "__main__":
    main()
