"""Strict validity (every frame, data after the end, disguised files, decoder
warnings), the run's own pixel limit, and the optional AVIF/HEIC formats."""

from __future__ import annotations

import csv
import io
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageFile, features

from commands import kestrix
from kestrix import _audit
from kestrix.audit import audit
from kestrix.audit.checks import default_checks, names

HTML = b"<html><script>alert(1)</script></html>\n"


def encode(image: Image.Image, fmt: str, **options) -> bytes:
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


def photo(size=(60, 40), seed=1) -> Image.Image:
    rng = np.random.default_rng(seed)
    return Image.fromarray(rng.integers(0, 256, (size[1], size[0], 3), dtype=np.uint8), "RGB")


def animated_gif(frames: int = 10) -> bytes:
    pictures = [photo(seed=i).convert("P") for i in range(frames)]
    return encode(pictures[0], "GIF", save_all=True, append_images=pictures[1:], duration=40)


def audited(tmp_path: Path, files: dict[str, bytes], **options) -> dict[str, dict]:
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    records = audit([str(tmp_path / name) for name in files], workers=1, **options)
    return {Path(r["source"]).name: r for r in records}


def strict_of(tmp_path: Path, files: dict[str, bytes]) -> dict[str, dict]:
    records = audited(tmp_path, files, checks=["valid", "strict"])
    return {name: r["results"]["strict"] for name, r in records.items()}


def test_strict_is_off_by_default_and_walks_every_frame(tmp_path):
    assert "strict" in names() and "strict" not in default_checks()
    gif = animated_gif()
    # Cut inside the last frame, or garbage in its data: the first frame is fine.
    garbled = bytearray(gif)
    garbled[-1500:-1400] = b"\xff" * 100
    files = {"clean.gif": gif, "cut.gif": gif[:-1000], "garbled.gif": bytes(garbled)}
    records = audited(tmp_path, files, checks=["valid", "strict"])
    assert all(r["results"]["valid"] is True for r in records.values())
    answers = {name: r["results"]["strict"] for name, r in records.items()}
    assert answers["clean.gif"] == {"ok": True, "frames": 10, "codes": [], "findings": []}
    for name in ("cut.gif", "garbled.gif"):
        assert answers[name]["ok"] is False and answers[name]["frames"] == 9
        finding = answers[name]["findings"][0]
        assert finding["code"] == "frame_error" and (finding["frame"], finding["frames"]) == (9, 10)
        assert finding["message"]
    assert answers["cut.gif"]["codes"] == ["frame_error", "missing_end"]


def _without_png_chunk(png: bytes, chunk: bytes) -> bytes:
    at = png.index(chunk) - 4
    return png[:at] + png[at + 12 + int.from_bytes(png[at : at + 4], "big") :]


@pytest.mark.parametrize(
    ("fmt", "incomplete"),
    [
        ("PNG", lambda png: png[:-12]),  # no IEND
        ("PNG", lambda png: png[:-2]),  # IEND's CRC cut
        ("PNG", lambda png: _without_png_chunk(png, b"IEND") + b"\0" * 3),
        ("GIF", lambda gif: gif[:-1]),  # no trailer
        ("JPEG", lambda jpeg: jpeg[:-2]),  # no EOI
        ("WEBP", lambda webp: webp[:-4]),  # shorter than its RIFF size
    ],
)
def test_an_incomplete_file_is_a_finding_even_where_its_pixels_decode(tmp_path, fmt, incomplete):
    whole = encode(photo(), fmt)
    name = f"image.{fmt.lower()}"
    answer = strict_of(tmp_path, {name: incomplete(whole)})[name]
    assert answer["ok"] is False and "missing_end" in answer["codes"], answer
    assert {"code": "missing_end", "format": fmt} in [
        {k: v for k, v in f.items() if k != "message"} for f in answer["findings"]
    ]


def gif_bomb(frames: int, side: int = 4000) -> bytes:
    """A canvas of side x side pixels and one-pixel frames: a few KiB that
    a walk of every frame draws at the canvas's full size each time."""
    pictures = [Image.new("P", (side, side), 0)] + [
        Image.new("P", (1, 1), 1 + i % 2) for i in range(1, frames)
    ]
    return encode(pictures[0], "GIF", save_all=True, append_images=pictures[1:], disposal=1, optimize=False)


def test_an_animation_bomb_is_a_finding_without_drawing_its_frames(tmp_path):
    bomb = gif_bomb(40)
    # The flags of a late frame's descriptor damaged: counting the frames
    # fails, so only the frames drawn tell the size.
    descriptors = [at for at in range(len(bomb)) if bomb[at] == 0x2C]
    damaged = bytearray(bomb)
    damaged[descriptors[-6] + 9] = 0xFF
    answers = strict_of(
        tmp_path, {"bomb.gif": bomb, "uncounted.gif": bytes(damaged), "ok.gif": gif_bomb(3, 400)}
    )
    declared = answers["bomb.gif"]["findings"][0]
    assert answers["bomb.gif"]["frames"] == 1 and declared["code"] == "oversized_animation"
    assert (declared["frames"], declared["pixels"]) == (40, 40 * 4000 * 4000)
    drawn = answers["uncounted.gif"]["findings"][0]
    assert drawn["code"] == "oversized_animation" and drawn["frames"] is None
    assert drawn["pixels"] > drawn["limit"] >= (answers["uncounted.gif"]["frames"]) * 4000 * 4000
    assert answers["ok.gif"] == {"ok": True, "frames": 3, "codes": [], "findings": []}


def test_trailing_data_after_the_formats_end(tmp_path):
    png, jpeg = encode(photo(), "PNG"), encode(photo(), "JPEG")
    files = {
        "page.png": png + HTML,
        "page.jpg": jpeg + HTML,
        "clean.png": png,
        "clean.jpg": jpeg,
    }
    answers = strict_of(tmp_path, files)
    for name, fmt, clean in (("page.png", "PNG", png), ("page.jpg", "JPEG", jpeg)):
        assert answers[name]["findings"] == [
            {"code": "trailing_data", "format": fmt, "end": len(clean), "bytes": len(HTML)}
        ]
    assert answers["clean.png"]["ok"] is True and answers["clean.jpg"]["ok"] is True


@pytest.mark.parametrize(
    ("fmt", "options"),
    [
        ("JPEG", {}),
        ("JPEG", {"progressive": True, "exif": Image.Exif()}),
        ("JPEG", {"quality": 50, "subsampling": 0, "restart_marker_blocks": 1}),
        ("PNG", {}),
        ("GIF", {}),
        ("WEBP", {}),
        ("WEBP", {"lossless": True}),
    ],
)
def test_the_end_scanner_finds_the_end_of_each_format(fmt, options):
    try:
        data = encode(photo((70, 50)), fmt, **options)
    except (TypeError, ValueError, OSError) as exc:  # an option this Pillow lacks
        pytest.skip(str(exc))
    assert _audit.encoded_end(data) == (fmt, len(data))
    assert _audit.encoded_end(data + HTML) == (fmt, len(data))
    assert _audit.encoded_end(data[: len(data) // 2]) == (fmt, None)


def test_findings_are_a_list_and_json_in_a_csv_cell(tmp_path):
    (tmp_path / "page.jpg").write_bytes(encode(photo(), "PNG") + HTML)
    records, table = tmp_path / "audit.jsonl", tmp_path / "audit.csv"
    for out in (records, table):
        done = kestrix("audit", tmp_path / "page.jpg", "--checks", "valid,strict", "-o", out, "-q")
        assert done.returncode == 0, done.stderr
    answer = json.loads(records.read_text(encoding="utf-8").splitlines()[1])["results"]["strict"]
    assert answer["codes"] == ["trailing_data", "disguised"]
    (row,) = csv.DictReader(table.read_text(encoding="utf-8").splitlines()[1:])
    assert json.loads(row["strict.codes"]) == answer["codes"]
    assert json.loads(row["strict.findings"]) == answer["findings"]


def test_a_file_whose_content_is_not_what_its_extension_says(tmp_path):
    png = encode(photo(), "PNG")
    answers = strict_of(tmp_path, {"photo.jpg": png, "photo.png": png, "noext": png})
    assert answers["photo.jpg"]["findings"] == [{"code": "disguised", "extension": ".jpg", "format": "PNG"}]
    assert answers["photo.png"]["ok"] is True and answers["noext"]["ok"] is True


def test_decoder_warnings_without_touching_the_global_setting(tmp_path):
    jpeg = encode(photo((200, 150)), "JPEG")
    answers = strict_of(tmp_path, {"cut.jpg": jpeg[:-2000], "text.png": b"not an image"})
    warning, cut = answers["cut.jpg"]["findings"]
    assert cut["code"] == "missing_end"
    assert warning["code"] == "decoder_warning" and "LOAD_TRUNCATED_IMAGES" in warning["message"]
    assert "truncated" in warning["message"]
    assert ImageFile.LOAD_TRUNCATED_IMAGES is False
    # What cannot load at all is an error, named after the file rather than a stream.
    (error,) = answers["text.png"]["findings"]
    assert (
        error["code"] == "decode_error"
        and "text.png" in error["message"]
        and "BytesIO" not in error["message"]
    )


def huge_header_png(width: int, height: int) -> bytes:
    """A PNG header declaring width x height pixels, followed by garbage
    instead of pixel data: any decode of it fails."""
    header = encode(Image.new("L", (width, height)), "PNG")
    idat = header.index(b"IDAT") - 4
    return header[:idat] + b"\x00\x00\x00\x10IDAT" + b"\x17" * 20 + header[-12:]


def test_max_pixels_refuses_before_any_decode_and_leaves_the_global_limit(tmp_path):
    limit = Image.MAX_IMAGE_PIXELS
    files = {"huge.png": huge_header_png(3000, 2000), "small.png": encode(photo(), "PNG")}
    records = audited(tmp_path, files, checks=names(), max_pixels=1_000_000)
    huge = records["huge.png"]
    # Every check, OpenCV's plain included, records the refusal, not a decode failure.
    assert set(huge["errors"]) == set(names())
    for error in huge["errors"].values():
        assert error["type"] == "DecompressionBombError" and "max_pixels" in error["message"]
    assert (huge["width"], huge["height"]) == (3000, 2000) and huge["results"]["valid"] is False
    assert records["small.png"]["errors"] == {}
    assert Image.MAX_IMAGE_PIXELS == limit
    # Without the limit the same header reaches the decoders, which fail.
    unlimited = audited(tmp_path, {"huge.png": files["huge.png"]}, checks=["valid"])
    assert unlimited["huge.png"]["errors"]["valid"]["type"] == "InvalidImageError"
    with pytest.raises(ValueError, match="max_pixels"):
        audit([], max_pixels=0)


def test_max_pixels_on_the_command_line_is_kept_with_the_settings(tmp_path):
    (tmp_path / "huge.png").write_bytes(huge_header_png(3000, 2000))
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "kestrix",
            "audit",
            str(tmp_path),
            "--checks",
            "valid,plain",
            "--max-pixels",
            "1000",
        ],
        capture_output=True,
        text=True,
    )
    settings, record = (json.loads(line) for line in done.stdout.splitlines())
    assert settings["kestrix"]["max_pixels"] == 1000
    assert record["errors"]["plain"]["type"] == "DecompressionBombError"


def optional_format_files(fmt: str) -> bytes:
    if fmt == "AVIF":
        if not features.check("avif"):
            pytest.skip("this Pillow does not read AVIF")
    else:
        pytest.importorskip("pillow_heif").register_heif_opener()
    return encode(photo((64, 48)), fmt)


@pytest.mark.parametrize(("fmt", "extension"), [("AVIF", ".avif"), ("HEIF", ".heic")])
def test_avif_and_heic_round_trip_through_the_audit(tmp_path, fmt, extension):
    from kestrix.audit.sources import DEFAULT_EXTENSIONS, opencv_reads

    data = optional_format_files(fmt)
    (tmp_path / f"photo{extension}").write_bytes(data)
    assert extension in DEFAULT_EXTENSIONS
    (record,) = audit(tmp_path, checks=names(), workers=1)  # found by the default walk
    assert record["format"] == fmt and (record["width"], record["height"]) == (64, 48)
    results, errors = record["results"], record["errors"]
    assert results["valid"] is True and results["strict"]["ok"] is True
    assert results["quality"]["greyscale"] is False
    if opencv_reads(fmt):
        assert "plain" not in errors
    else:
        assert errors["plain"] == {
            "type": "FormatNotSupportedError",
            "message": f"{fmt}: format not supported by this check (it decodes with OpenCV)",
        }
