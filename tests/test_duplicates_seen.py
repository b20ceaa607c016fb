"""Duplicates as a person sees them: EXIF orientation, turned and mirrored
copies, recolourings kept apart, groups that do not chain, and the keeper."""

from __future__ import annotations

import hashlib
import json
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from PIL import Image, ImageEnhance, ImageOps

from commands import kestrix
from kestrix import _audit
from kestrix.audit import audit, duplicates
from kestrix.audit.checks.duplicates.grouping import find_groups, table_of

T = Image.Transpose
# What turns a picture into each named copy of it (a quarter turn is clockwise).
TURNED: dict[str, tuple[T, ...]] = {
    "rot90": (T.ROTATE_270,),
    "rot180": (T.ROTATE_180,),
    "rot270": (T.ROTATE_90,),
    "mirror": (T.FLIP_LEFT_RIGHT,),
    "mirror-rot90": (T.FLIP_LEFT_RIGHT, T.ROTATE_270),
    "mirror-rot180": (T.FLIP_LEFT_RIGHT, T.ROTATE_180),
    "mirror-rot270": (T.FLIP_LEFT_RIGHT, T.ROTATE_90),
}
# How a viewer shows stored pixels under each EXIF orientation.
SHOWN = {2: T.FLIP_LEFT_RIGHT, 3: T.ROTATE_180, 4: T.FLIP_TOP_BOTTOM, 5: T.TRANSPOSE, 6: T.ROTATE_270}
SHOWN |= {7: T.TRANSVERSE, 8: T.ROTATE_90}
UNDONE = {T.ROTATE_270: T.ROTATE_90, T.ROTATE_90: T.ROTATE_270}


def picture(seed: int, size: tuple[int, int] = (96, 64)) -> Image.Image:
    """Smooth colour noise: shapes at every scale the hash looks at, and no symmetry."""
    rng = np.random.default_rng(seed)
    coarse = Image.fromarray((rng.random((5, 7, 3)) * 255).astype(np.uint8))
    return coarse.resize(size, Image.Resampling.BICUBIC)


def turned(img: Image.Image, name: str) -> Image.Image:
    for step in TURNED[name]:
        img = img.transpose(step)
    return img


def save(path: Path, img: Image.Image, fmt: str = "PNG", **params: Any) -> str:
    img.save(path, fmt, **params)
    return str(path)


def with_orientation(img: Image.Image, orientation: int) -> dict[str, Any]:
    exif = Image.Exif()
    exif[0x0112] = orientation
    return {"exif": exif}


def groups_of(records: list[dict[str, Any]], **options: Any) -> list[dict[str, Any]]:
    return [dict(g) for g in duplicates(records, **options)]


def together(groups: list[dict[str, Any]], kind: str) -> list[set[str]]:
    return [{Path(s).name for s in g["sources"]} for g in groups if g["kind"] == kind]


def test_turned_hashes_are_those_of_the_turned_picture() -> None:
    img = picture(1)
    _, perceptual, colour, turns = _audit.picture_hashes(img, True)
    assert _audit.picture_hashes(img)[3] is None
    assert (perceptual,) == _audit.image_hashes(img)[1:]
    for name, expected in zip(TURNED, turns, strict=True):
        assert _audit.picture_hashes(turned(img, name))[1] == expected, name
    # Colour: mean luma and chroma of each quarter, from the same pass.
    quarters = bytes.fromhex(colour)
    ycc = np.asarray(img.convert("YCbCr"), dtype=float)
    top_left = ycc[:32, :48].reshape(-1, 3).mean(axis=0)
    assert np.abs(np.array(list(quarters[:3])) - top_left).max() <= 2
    assert bytes.fromhex(_audit.picture_hashes(img.convert("L"))[2])[1:3] == b"\x80\x80"


def test_every_orientation_is_grouped_with_the_upright_picture(tmp_path: Path) -> None:
    upright = picture(2)
    sources = [save(tmp_path / "upright.png", upright)]
    for orientation in range(1, 9):
        stored = upright
        if orientation in SHOWN:
            stored = upright.transpose(UNDONE.get(SHOWN[orientation], SHOWN[orientation]))
        sources.append(
            save(tmp_path / f"o{orientation}.png", stored, **with_orientation(stored, orientation))
        )
    # A phone's JPEG, stored on its side, and its upright re-save.
    sideways = upright.transpose(T.ROTATE_90)
    sources.append(
        save(tmp_path / "phone.jpg", sideways, "JPEG", quality=90, **with_orientation(sideways, 6))
    )
    sources.append(save(tmp_path / "resaved.jpg", upright, "JPEG", quality=80))
    records = list(audit(sources, checks=["duplicates"]))
    facts = {Path(r["source"]).name: r["orientation"] for r in records}
    assert facts == {"upright.png": None, "phone.jpg": 6, "resaved.jpg": None} | {
        f"o{o}.png": o for o in range(1, 9)
    }
    groups = groups_of(records)
    # As displayed, the PNGs are the same pixels; the JPEGs look alike.
    assert together(groups, "pixels") == [{"upright.png", *(f"o{o}.png" for o in range(1, 9))}]
    assert {"phone.jpg", "resaved.jpg", "upright.png"} <= together(groups, "near")[0]


def test_turned_copies_are_grouped_only_when_asked(tmp_path: Path) -> None:
    original = picture(3)
    sources = [save(tmp_path / "original.png", original), save(tmp_path / "other.png", picture(4))]
    # Slightly smaller, so that the original is the keeper the turns are named from.
    smaller = original.resize((86, 58), Image.Resampling.LANCZOS)
    sources += [save(tmp_path / f"{name}.png", turned(smaller, name)) for name in TURNED]
    records = list(
        audit(sources, checks=["duplicates"], params={"duplicates": {"transforms": "rotate,mirror"}})
    )
    assert groups_of(records) == []
    (group,) = groups_of(records, transforms="rotate,mirror")
    assert group["sources"][0].endswith("original.png")
    assert {Path(m["source"]).stem: m.get("transform") for m in group["members"]} == {
        "original": None,
        **{name: name for name in TURNED},
    }
    # The command's text, made without the dicts, is theirs.
    found = find_groups(table_of(records), transforms="rotate,mirror")
    assert list(found.lines()) == [json.dumps(g, ensure_ascii=False) for g in found]
    # Rotations only: the mirrored copies are rotations of each other, apart.
    assert sorted(map(sorted, together(groups_of(records, transforms="rotate"), "near"))) == [
        ["mirror-rot180.png", "mirror-rot270.png", "mirror-rot90.png", "mirror.png"],
        ["original.png", "rot180.png", "rot270.png", "rot90.png"],
    ]
    with pytest.raises(ValueError, match="unknown transform 'flip'"):
        duplicates(records, transforms="flip")
    # An audit made without the turned hashes cannot answer for them.
    plain = list(audit(sources[:3], checks=["duplicates"]))
    with pytest.raises(ValueError, match="transforms"):
        duplicates(plain, transforms="rotate")
    output = tmp_path / "audit.jsonl"
    output.write_text("".join(json.dumps(r) + "\n" for r in plain))
    done = kestrix("duplicates", output, "--transforms", "rotate")
    assert done.returncode == 2 and "no hashes of turned pictures" in done.stderr


def test_recolourings_stay_apart_and_tone_changes_group(tmp_path: Path) -> None:
    grey = picture(5).convert("L")
    cold = ImageOps.colorize(grey, (0, 10, 60), (170, 220, 255))
    warm = ImageOps.colorize(grey, (60, 10, 0), (255, 220, 170))
    a, b = (int(_audit.picture_hashes(x)[1], 16) for x in (cold, warm))
    assert (a ^ b).bit_count() <= 8  # the grey hash alone would join them
    sources = [save(tmp_path / "cold.png", cold), save(tmp_path / "warm.png", warm)]
    for name, tone in {
        "brighter": ImageEnhance.Brightness(cold).enhance(1.15),
        "darker": ImageEnhance.Brightness(cold).enhance(0.85),
        "saturated": ImageEnhance.Color(cold).enhance(1.2),
        "contrast": ImageEnhance.Contrast(cold).enhance(1.2),
    }.items():
        sources.append(save(tmp_path / f"cold-{name}.png", tone))
    sources.append(save(tmp_path / "cold.jpg", cold, "JPEG", quality=60))
    groups = together(groups_of(list(audit(sources, checks=["duplicates"]))), "near")
    assert groups == [
        {"cold.png", "cold.jpg", *(f"cold-{n}.png" for n in ("brighter", "darker", "saturated", "contrast"))}
    ]


def _record(name: str, perceptual: int, width: int = 10, height: int = 10, size: int = 100) -> dict[str, Any]:
    return {
        "source": name,
        "size": size,
        "format": "PNG",
        "width": width,
        "height": height,
        "results": {
            "duplicates": {
                "content": hashlib.sha256(name.encode()).hexdigest(),
                "pixels": hashlib.md5(name.encode()).hexdigest(),
                "perceptual": f"{perceptual:016x}",
                "colour": "80" * 12,
            }
        },
    }


BASE = 0x0F0F_0F0F_0F0F_0F0F  # 32 bits set, as every shaped hash has


def test_a_chain_does_not_become_one_group() -> None:
    # a - b 8 bits apart, b - c 8 bits apart, a - c 16 apart.
    b = BASE ^ 0xFF
    c = b ^ 0xFF00
    records = [_record("a", BASE, 20, 20), _record("b", b), _record("c", c)]
    groups = groups_of(records)
    assert [(g["sources"], g["distance"]) for g in groups] == [(["a", "b"], 8)]
    # The keeper decides: with c the largest, c takes b and a is left alone.
    records = [_record("a", BASE), _record("b", b), _record("c", c, 20, 20)]
    assert [g["sources"] for g in groups_of(records)] == [["c", "b"]]


def test_the_keeper_has_the_most_pixels_then_bytes_then_the_name() -> None:
    records = [
        _record("a-small", BASE, 10, 10, 900),
        _record("b-large", BASE ^ 3, 20, 10, 100),
        _record("c-large-heavier", BASE ^ 5, 10, 20, 300),
        _record("d-large-heavier", BASE ^ 6, 10, 20, 300),
    ]
    (group,) = groups_of(records)
    assert group["sources"] == ["c-large-heavier", "a-small", "b-large", "d-large-heavier"]
    assert group["freed"] == 900 + 100 + 300
    assert group["members"][0] == {
        "source": "c-large-heavier",
        "size": 300,
        "width": 10,
        "height": 20,
        "format": "PNG",
    }


def test_an_audit_made_before_the_transforms_option_resumes(tmp_path: Path) -> None:
    sources = [save(tmp_path / "a.png", picture(8)), save(tmp_path / "b.png", picture(9))]
    output = tmp_path / "audit.jsonl"
    assert kestrix("audit", sources[0], "-o", output, "-q", "--checks", "duplicates").returncode == 0
    # As an older kestrix wrote it: the check had no parameters.
    settings, *records = output.read_text().splitlines()
    header = json.loads(settings)
    assert header["kestrix"]["params"]["duplicates"] == {"transforms": ""}
    header["kestrix"]["params"]["duplicates"] = {}
    output.write_text("\n".join([json.dumps(header), *records]) + "\n")
    done = kestrix("audit", *sources, "-o", output, "--resume", "-q", "--checks", "duplicates")
    assert done.returncode == 0, done.stderr
    refused = kestrix(
        "audit", *sources, "-o", output, "--resume", "-q", "--checks", "duplicates", "--transforms", "rotate"
    )
    assert refused.returncode == 2 and "--transforms" in refused.stderr
