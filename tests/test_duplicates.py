"""The duplicates check and its grouping: generated pictures and their
variants against distinct pictures, damaged files, every Pillow mode, and
stable groups across runs, orders and engines."""

from __future__ import annotations

import io
import itertools
import json
import os
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from PIL import Image, ImageEnhance

from commands import kestrix
from kestrix import _audit
from kestrix.audit import DEFAULT_DISTANCE, audit, duplicates
from kestrix.audit.checks.duplicates.grouping import group_table, joined_components, table_of


def picture(seed: int, size: tuple[int, int] = (320, 240), mode: str = "RGB") -> Image.Image:
    """A smooth random picture: coarse noise scaled up, so it has shapes at
    every scale the perceptual hash looks at."""
    rng = np.random.default_rng(seed)
    coarse = Image.fromarray((rng.random((6, 8, 3)) * 255).astype(np.uint8))
    fine = Image.fromarray((rng.random((24, 32, 3)) * 60).astype(np.uint8))
    img = Image.blend(
        coarse.resize(size, Image.Resampling.BICUBIC), fine.resize(size, Image.Resampling.BICUBIC), 0.3
    )
    return img.convert(mode)


def transparent_picture(seed: int) -> Image.Image:
    """A shape on a transparent background."""
    img = picture(seed).convert("RGBA")
    alpha = Image.new("L", img.size, 0)
    alpha.paste(255, (60, 40, 260, 200))
    img.putalpha(alpha)
    return img


def encoded(img: Image.Image, fmt: str, **params: Any) -> bytes:
    buffer = io.BytesIO()
    img.save(buffer, fmt, **params)
    return buffer.getvalue()


def onto_white(img: Image.Image) -> Image.Image:
    return Image.alpha_composite(Image.new("RGBA", img.size, (255, 255, 255, 255)), img).convert("RGB")


ORIGINALS = 6  # distinct pictures; the last one transparent
JPEG = b"\xff\xd8"


def variants_of(img: Image.Image, png: bytes) -> dict[str, tuple[bytes, str]]:
    """variant -> (bytes, the kind of group it must share with the original)."""
    w, h = img.size
    out = {
        "copy": (png, "exact"),
        "png-level1": (encoded(img, "PNG", compress_level=1), "pixels"),
        "jpeg": (encoded(onto_white(img) if img.mode == "RGBA" else img, "JPEG", quality=85), "near"),
        "resized": (encoded(img.resize((w * 2 // 3, h * 2 // 3), Image.Resampling.LANCZOS), "PNG"), "near"),
        "cropped": (
            encoded(img.crop((w * 2 // 100, h * 2 // 100, w - w * 2 // 100, h - h * 2 // 100)), "PNG"),
            "near",
        ),
        "brighter": (encoded(ImageEnhance.Brightness(img).enhance(1.1), "PNG"), "near"),
    }
    if img.mode == "RGBA":
        out["flattened"] = (encoded(onto_white(img), "JPEG", quality=90), "near")
    return out


@pytest.fixture(scope="module")
def collection(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, dict[str, tuple[int, str]]]:
    """Originals, their variants and damaged files in one folder, with each
    file's family and the kind of group it must join its original in."""
    folder = tmp_path_factory.mktemp("collection")
    expected: dict[str, tuple[int, str]] = {}
    for family in range(ORIGINALS):
        img = transparent_picture(family) if family == ORIGINALS - 1 else picture(family)
        png = encoded(img, "PNG", compress_level=9)
        (folder / f"{family}.png").write_bytes(png)
        expected[f"{family}.png"] = (family, "original")
        for variant, (data, kind) in variants_of(img, png).items():
            extension = "jpg" if data.startswith(JPEG) else "png"
            name = f"{family}-{variant}.{extension}"
            (folder / name).write_bytes(data)
            expected[name] = (family, kind)
    truncated = (folder / "0.png").read_bytes()
    (folder / "truncated.png").write_bytes(truncated[: len(truncated) // 2])
    (folder / "truncated-copy.png").write_bytes(truncated[: len(truncated) // 2])
    (folder / "noise.jpg").write_bytes(bytes(range(256)) * 8)
    return folder, expected


def audit_of(folder: Path, engine: str = "threads") -> list[dict[str, Any]]:
    return [dict(r) for r in audit(folder, checks=["valid", "duplicates"], workers=2, engine=engine)]


@pytest.fixture(scope="module")
def records(collection: tuple[Path, dict[str, tuple[int, str]]]) -> list[dict[str, Any]]:
    return audit_of(collection[0])


def named(groups: list[Any]) -> list[tuple[str, list[str]]]:
    return [(g["kind"], [Path(s).name for s in g["sources"]]) for g in groups]


def test_each_variant_joins_its_original_in_its_kind_and_distinct_pictures_stay_apart(collection, records):
    _, expected = collection
    groups = named(duplicates(records))
    for kind, sources in groups:
        if not any(s in expected for s in sources):
            continue  # the damaged files, below
        families = {expected[s][0] for s in sources if s in expected}
        assert len(families) == 1 and all(s in expected for s in sources), (kind, sources)
    together = {(kind, a, b) for kind, sources in groups for a, b in itertools.combinations(sources, 2)}
    for name, (family, kind) in expected.items():
        if kind == "original":
            continue
        original = f"{family}.png"
        pair = tuple(sorted((original, name)))
        # A stricter kind holds the pair too where the looser one is listed:
        # a near group holds every file of the picture.
        looser = {"exact": ("exact",), "pixels": ("pixels", "near"), "near": ("near",)}[kind]
        assert any((k, *pair) in together for k in looser), (name, kind, groups)


def test_damaged_files_get_the_byte_hash_only_and_only_exact_groups(records):
    by_name = {Path(r["source"]).name: r for r in records}
    for name in ("truncated.png", "truncated-copy.png", "noise.jpg"):
        answer = by_name[name]["results"]["duplicates"]
        assert len(answer["content"]) == 64 and answer["pixels"] is None and answer["perceptual"] is None
    damaged = [
        (k, s) for k, s in named(duplicates(records)) if any("truncated" in n or "noise" in n for n in s)
    ]
    assert damaged == [("exact", ["truncated-copy.png", "truncated.png"])]


def test_groups_are_sorted_and_each_source_is_in_one_group_per_kind(records):
    groups = duplicates(records)
    assert [g["sources"][0] for g in groups] == sorted(g["sources"][0] for g in groups)
    for kind in ("exact", "pixels", "near"):
        members = [s for g in groups if g["kind"] == kind for s in g["sources"]]
        assert len(members) == len(set(members))
    for group in groups:
        # The keeper first, the rest by name.
        assert group["sources"][1:] == sorted(group["sources"][1:])
        sizes = {r["source"]: r["size"] for r in records}
        assert group["freed"] == sum(sizes[s] for s in group["sources"][1:])
        assert ("distance" in group) == (group["kind"] == "near")
        if group["kind"] == "near":
            assert 0 <= group["distance"] <= 2 * DEFAULT_DISTANCE


def test_groups_are_the_same_across_runs_orders_and_engines(collection, records):
    first = duplicates(records)
    assert duplicates(list(reversed(records))) == first
    assert duplicates(audit_of(collection[0], engine="processes")) == first


@pytest.mark.parametrize("distance", [0, 2, 8, 15])
def test_near_groups_match_a_comparison_of_all_pairs(distance):
    """The block index finds exactly the components all pairs would give."""
    rng = np.random.default_rng(distance)
    base = rng.integers(1, 2**63, size=40, dtype=np.int64).astype(np.uint64)
    hashes = [
        int(base[i % 40])
        ^ int(sum(1 << int(b) for b in rng.choice(64, size=rng.integers(0, 9), replace=False)))
        for i in range(200)
    ]
    records = [
        {
            "source": f"{i:03d}",
            "size": 1,
            "results": {
                "duplicates": {"content": f"{i:064x}", "pixels": f"{i + 1:032x}", "perceptual": f"{h:016x}"}
            },
        }
        for i, h in enumerate(hashes)
    ]
    parent = list(range(len(hashes)))

    def root(i: int) -> int:
        while parent[i] != i:
            i = parent[i]
        return i

    for i, j in itertools.combinations(range(len(hashes)), 2):
        if bin(hashes[i] ^ hashes[j]).count("1") <= distance:
            parent[max(root(i), root(j))] = min(root(i), root(j))
    components: dict[int, list[str]] = {}
    for i in range(len(hashes)):
        components.setdefault(root(i), []).append(f"{i:03d}")
    want = sorted(c for c in components.values() if len(c) > 1)
    # The join itself; near groups then split its components by their keepers.
    labels = joined_components(np.array(hashes, dtype=np.uint64), distance, None, len(hashes))
    joined: dict[int, list[str]] = {}
    for i, label in enumerate(labels):
        joined.setdefault(int(label), []).append(f"{i:03d}")
    assert sorted(c for c in joined.values() if len(c) > 1) == want
    for group in duplicates(records, distance=distance):
        if group["kind"] == "near":
            keeper = hashes[int(group["sources"][0])]
            assert all(bin(hashes[int(s)] ^ keeper).count("1") <= distance for s in group["sources"])


MODES = [
    "1",
    "L",
    "LA",
    "La",
    "P",
    "PA",
    "RGB",
    "RGBA",
    "RGBa",
    "RGBX",
    "CMYK",
    "YCbCr",
    "LAB",
    "HSV",
    "I",
    "I;16",
    "I;16B",
    "I;16L",
    "F",
]


@pytest.mark.parametrize("mode", MODES)
def test_every_mode_hashes_and_keeps_the_picture(mode):
    img = picture(3, (97, 61))
    converted = (
        img.convert(mode) if mode not in ("I;16", "I;16B", "I;16L") else img.convert("L").convert(mode)
    )
    pixels, perceptual = _audit.image_hashes(converted)
    assert len(pixels) == 32 and len(perceptual) == 16
    assert _audit.image_hashes(converted.copy()) == (pixels, perceptual)
    if mode not in ("1", "HSV", "LAB", "YCbCr", "La", "RGBa"):  # their grey is not the picture's luma
        reference = int(_audit.image_hashes(img)[1], 16)
        assert bin(int(perceptual, 16) ^ reference).count("1") <= DEFAULT_DISTANCE, mode


def test_the_pixel_hash_sees_every_pixel_the_palette_the_size_and_the_mode():
    img = picture(4, (50, 40))
    base = _audit.image_hashes(img)[0]
    changed = img.copy()
    changed.putpixel((49, 39), (0, 0, 0) if img.getpixel((49, 39)) != (0, 0, 0) else (1, 1, 1))
    assert _audit.image_hashes(changed)[0] != base
    grey = img.convert("L")
    as_palette = grey.convert("P")
    as_palette.putpalette([v for i in range(256) for v in (i, i, i)])
    other_palette = as_palette.copy()
    other_palette.putpalette([v for i in range(256) for v in (255 - i, i, i)])
    hashes = {_audit.image_hashes(x)[0] for x in (grey, as_palette, other_palette, img.resize((40, 50)))}
    assert len(hashes) == 4 and base not in hashes
    # Tiny and empty images hash too; a plain picture has no shape: 0.
    assert _audit.image_hashes(Image.new("RGB", (1, 1), (9, 9, 9)))[1] == "0" * 16
    assert _audit.image_hashes(Image.new("RGB", (0, 0)))[1] == "0" * 16


def test_what_is_not_an_image_is_an_error():
    with pytest.raises(AttributeError):
        _audit.image_hashes(b"not an image")


def test_the_command_writes_the_groups_of_an_audit_output(collection, tmp_path):
    folder, _ = collection
    output = tmp_path / "audit.jsonl"
    assert kestrix("audit", folder, "-o", output, "-q", "--checks", "valid,duplicates").returncode == 1
    done = kestrix("duplicates", output)
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert lines == duplicates(r for r in map(json.loads, output.read_text().splitlines()) if "source" in r)
    assert "groups (exact" in done.stderr
    written = tmp_path / "groups.jsonl"
    assert kestrix("duplicates", output, "-o", written, "--distance", "0", "-q").returncode == 0
    records = [r for r in map(json.loads, output.read_text().splitlines()) if "source" in r]
    assert list(map(json.loads, written.read_text().splitlines())) == duplicates(records, distance=0)


def test_the_command_writes_a_name_that_is_not_utf8_as_the_records_hold_it(tmp_path):
    folder = tmp_path / "names"
    folder.mkdir()
    data = encoded(picture(3, (64, 48)), "PNG")
    odd = os.fsencode(folder) + b"/caf\xe9-\xff.png"
    with open(odd, "wb") as f:
        f.write(data)
    (folder / "plain.png").write_bytes(data)
    output = tmp_path / "audit.jsonl"
    assert kestrix("audit", folder, "-o", output, "-q", "--checks", "valid,duplicates").returncode == 0
    written = tmp_path / "groups.jsonl"
    to_file = kestrix("duplicates", output, "-o", written)
    to_stdout = kestrix("duplicates", output)
    assert (to_file.returncode, to_stdout.returncode) == (0, 0), to_file.stderr + to_stdout.stderr
    for raw in (written.read_bytes(), to_stdout.stdout.encode("utf-8", "surrogateescape")):
        (group,) = map(json.loads, raw.decode("utf-8").splitlines())  # strict: valid UTF-8
        assert sorted(map(os.fsencode, group["sources"])) == sorted([odd, os.fsencode(folder / "plain.png")])


def test_the_command_refuses_an_audit_without_hashes_and_bad_distances(collection, tmp_path):
    folder, _ = collection
    output = tmp_path / "audit.jsonl"
    kestrix("audit", folder, "-o", output, "-q", "--checks", "valid")
    done = kestrix("duplicates", output)
    assert done.returncode == 2 and "no duplicates hashes" in done.stderr
    assert kestrix("duplicates", output, "--distance", "16").returncode == 2
    assert kestrix("duplicates", tmp_path / "missing.jsonl").returncode == 2


def test_reading_the_output_file_gives_what_the_records_give(collection, records, tmp_path):
    """The fast reader of the writer's lines and the JSON parse agree,
    including sources that need escaping."""
    from kestrix.audit.checks.duplicates.grouping import read_table

    odd = [dict(r, source=r["source"] + ' "quoted"\\ é\u2028') for r in records]
    path = tmp_path / "audit.jsonl"
    path.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in odd), encoding="utf-8")
    assert group_table(read_table(path)) == group_table(table_of(odd))


def _hand_record(source: Any, size: Any = 1234, seed: int = 1, **answer: Any) -> dict[str, Any]:
    rng = np.random.default_rng(seed)
    hashes = {
        "content": rng.bytes(32).hex(),
        "pixels": rng.bytes(16).hex(),
        "perceptual": rng.bytes(8).hex(),
    }
    return {
        "source": source,
        "size": size,
        "format": "PNG",
        "results": {"valid": True, "plain": {"metrics": {"std": 1.5}}, "duplicates": {**hashes, **answer}},
        "errors": {},
    }


def _answered(seed: int) -> dict[str, Any]:
    return {"results": {"duplicates": _hand_record("", seed=seed)["results"]["duplicates"]}, "errors": {}}


def _written(record: dict[str, Any]) -> str:
    from kestrix.audit.output import json_text

    return json_text(record)


# Lines as the writer makes them and as a hand or another program might; the
# reader must take from each exactly what json.loads takes.
TRICKY_LINES = [
    _written(_hand_record("plain/a.png")),
    _written(_hand_record('q"uo\\te", "size": 9, "duplicates": {"content": "', seed=2)),
    _written(_hand_record("non-ascii/été/写真.png", seed=3)),
    _written(_hand_record("undecodable/\udcff\udcfe.png", seed=4)),  # surrogate-escaped bytes
    _written(_hand_record("cr/a\rb\n\tc\u2028.png", seed=5)),
    _written(_hand_record("nulls.png", size=None, seed=6, pixels=None, perceptual=None)),
    _written(_hand_record("float-size.png", size=12.0, seed=7)),
    # keys reordered by hand
    '{"results": {"duplicates": {"perceptual": "00000000000000ff", "content": "' + "ab" * 32 + '",'
    ' "pixels": "' + "cd" * 16 + '"}}, "size": 77, "source": "reordered.png"}',
    '{"size": 5, "source": "size-first.png", "results": {"duplicates": {"content": "' + "12" * 32 + '",'
    ' "pixels": null, "perceptual": "1234567890abcdef"}}}',
    # a key twice: JSON keeps the last one
    _written(_hand_record("first.png", seed=8)).replace(
        '"size": 1234,', '"size": 1234, "source": "last.png",'
    ),
    _written(_hand_record("two-sizes.png", seed=9)).replace('"format"', '"size": 55, "format"'),
    # a duplicates key nested elsewhere is not the answer
    '{"source": "nested.png", "size": 3, "results": {"duplicates": null, "other": {"duplicates": {"content":'
    ' "' + "ef" * 32 + '", "pixels": null, "perceptual": null}}}, "errors": {}}',
    '{"source": "no-hashes.png", "size": 3, "results": {"duplicates": null}, "errors": {"duplicates": "x"}}',
    # in the writer's own layout: an answer under results, and one forged under errors
    _written(
        {"source": "laid-out.png", "size": 3, "format": "PNG", "width": 1, "height": 1, **_answered(14)}
    ),
    _written(
        {
            "source": "forged.png",
            "size": 3,
            "format": "PNG",
            "width": 1,
            "height": 1,
            "results": {"valid": True},
            "errors": _answered(14)["results"],
        }
    ),
    "",
    _written(_hand_record("after-blank.png", seed=10)),
    " " + _written(_hand_record("leading-space.png", seed=11)),
    _written(_hand_record("dup/" + "x" * 300 + ".png", seed=12)).replace(", ", ",  "),
]


@pytest.mark.parametrize("chunk", [1 << 27, 97])
def test_the_fast_reader_takes_what_json_takes_from_every_line(tmp_path, monkeypatch, chunk):
    from kestrix.audit.checks.duplicates import grouping

    monkeypatch.setattr(grouping, "_CHUNK", chunk)  # lines across chunk boundaries
    settings = '{"kestrix": {"schema": 2, "checks": ["valid", "duplicates"]}}'
    lines = [settings, *TRICKY_LINES * 3]
    path = tmp_path / "audit.jsonl"
    path.write_bytes(("\n".join(lines) + "\n").encode("utf-8", "surrogatepass"))
    expected = table_of(json.loads(line) for line in lines[1:] if line)
    table = grouping.read_table(path)
    assert [table.source(i) for i in range(len(table))] == [expected.source(i) for i in range(len(expected))]
    assert "last.png" in table.source(9) and "\udcff" in table.source(3)
    assert np.array_equal(table.sizes(), expected.sizes())
    for got, want in zip(table.arrays(), expected.arrays(), strict=True):
        assert np.array_equal(got, want)
    assert group_table(table) == group_table(expected)


@pytest.mark.parametrize(
    ("tail", "error"),
    [
        ('{"source": "ok.png", "size": 1, "results": {}}', None),  # complete, no newline: read
        ('{"source": "torn.png", "size": 1, "results": {"duplicates": {"con', None),  # torn: skipped
        ('{"source": "torn.png", "size": 1, "results": {"duplicates": {"con\n', "not JSON"),
        (
            '{"source": "tab\t.png", "size": 1, "results": {"duplicates": {"content": "' + "0" * 64 + '",'
            ' "pixels": null, "perceptual": null}}}\n',
            "not JSON",
        ),  # a raw control character
    ],
)
def test_the_reader_refuses_what_json_refuses(tmp_path, tail, error):
    from kestrix.audit.checks.duplicates.grouping import read_table

    path = tmp_path / "audit.jsonl"
    path.write_text(_written(_hand_record("a.png")) + "\n" + tail, encoding="utf-8")
    if error is None:
        assert len(read_table(path)) == 1
    else:
        with pytest.raises(ValueError, match=error):
            read_table(path)
    path.write_bytes(_written(_hand_record("a.png")).encode().replace(b"a.png", b"\xff.png") + b"\n")
    with pytest.raises(ValueError, match="not JSON"):
        read_table(path)


def test_the_report_shows_the_largest_groups_with_their_kind_and_bytes(records, tmp_path):
    pytest.importorskip("matplotlib")
    from kestrix.report import write_report

    page = write_report(records, tmp_path / "report.html", workers=1).read_text(encoding="utf-8")
    section = page[page.index('id="section-duplicates"') :]
    groups = duplicates(records)
    kinds = [kind for kind in section.split('data-kind="')[1:]]
    assert len(kinds) == len(groups) and kinds[0].startswith("near")  # a picture's near group is the largest
    assert "distance " in section and "freed" in section and section.count("<img ") >= 2 * len(groups)
    assert '<a href="#section-duplicates">' in page
