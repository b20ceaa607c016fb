"""Decompression bombs: is_plain_gray applies Pillow's pixel limit before
OpenCV decodes, as the operations that decode with Pillow do, and does not
let OpenCV allocate what a corrupt PNG chunk claims."""

from __future__ import annotations

import contextlib
import io
import logging
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from PIL import Image

from kestrix.image import ImageTool

FALLBACK = {"std": 0, "edge_ratio": 100, "saturation": 0}


def chunk(kind: bytes, data: bytes, length: int | None = None) -> bytes:
    size = len(data) if length is None else length
    return struct.pack(">I", size) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width: int, height: int, body: bytes | None = None) -> bytes:
    """A gray PNG declaring width x height, with one empty row of pixel data
    unless `body` replaces it."""
    header = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    return header + (chunk(b"IDAT", zlib.compress(b"\x00")) + chunk(b"IEND", b"") if body is None else body)


def small_png(width: int = 30, height: int = 20) -> bytes:
    buf = io.BytesIO()
    Image.new("L", (width, height), 128).save(buf, "PNG")
    return buf.getvalue()


# Formats OpenCV reads and Pillow does not identify, written by hand;
# without pixels, only the header is there.
def pam(width: int, height: int, pixels: bool = True) -> bytes:
    header = f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n".encode()
    return header + (np.full(width * height * 3, 128, np.uint8).tobytes() if pixels else b"")


def pfm(width: int, height: int, pixels: bool = True) -> bytes:
    header = f"PF\n{width} {height}\n-1.0\n".encode()
    return header + (np.full(width * height * 3, 0.5, "<f4").tobytes() if pixels else b"")


def radiance(width: int, height: int, pixels: bool = True) -> bytes:
    header = f"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y {height} +X {width}\n".encode()
    # Flat RGBE scanlines of a mid gray (mantissa 128, exponent 128).
    return header + (np.full(width * height * 4, 128, np.uint8).tobytes() if pixels else b"")


def bomb_text(pixels: int, limit: int) -> str:
    return (
        f"Image size ({pixels} pixels) exceeds limit of {2 * limit} pixels, "
        "could be decompression bomb DOS attack."
    )


def test_huge_header_is_refused_with_pillows_own_error(caplog):
    data = png(40000, 40000)
    with pytest.raises(Image.DecompressionBombError) as pillow:
        Image.open(io.BytesIO(data))
    logger = logging.getLogger("bombs")
    with caplog.at_level(logging.ERROR, "bombs"):
        assert ImageTool.is_plain_gray(data, logger=logger) == (False, FALLBACK, str(pillow.value))
    assert caplog.messages == [f"图片检测错误: {pillow.value}"]


def test_other_operations_refuse_the_same_image():
    data = png(40000, 40000)
    for operation in (
        ImageTool.is_valid_image,
        ImageTool.has_multiple_transparency,
        ImageTool.has_colored_lines,
        ImageTool.trim_transparent_edges,
    ):
        with pytest.raises(Image.DecompressionBombError):
            operation(data)


@pytest.mark.parametrize("make", [small_png, pam, pfm, radiance], ids=["png", "pam", "pfm", "hdr"])
def test_limit_is_read_at_call_time(make, monkeypatch):
    data = make(30, 20)
    is_gray, metrics, reason = ImageTool.is_plain_gray(data)
    assert len(metrics) == 7, reason  # measured: the file is a real image

    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 299)  # refused above 598
    assert ImageTool.is_plain_gray(data) == (False, FALLBACK, bomb_text(600, 299))

    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 300)  # 600 is not above 600
    # Pillow warns between the limit and twice it; the other formats are left alone there.
    with pytest.warns(Image.DecompressionBombWarning) if make is small_png else contextlib.nullcontext():
        assert len(ImageTool.is_plain_gray(data)[1]) == 7


@pytest.mark.parametrize("make", [pam, pfm, radiance], ids=["pam", "pfm", "hdr"])
def test_headers_pillow_cannot_read_are_checked_too(make):
    # Only the header: the size it declares decides, not the bytes present.
    refused = (False, FALLBACK, bomb_text(40000 * 40000, Image.MAX_IMAGE_PIXELS))
    assert ImageTool.is_plain_gray(make(40000, 40000, pixels=False)) == refused


def test_no_limit_turns_the_guard_off(monkeypatch):
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)
    # OpenCV's own, larger limit still holds, or the missing pixels fail it.
    is_gray, metrics, reason = ImageTool.is_plain_gray(png(40000, 40000))
    assert (is_gray, metrics) == (False, FALLBACK) and "exceeds limit" not in reason
    assert len(ImageTool.is_plain_gray(small_png(), logger=None)[1]) == 7


@pytest.mark.parametrize(
    "claimed",
    [0xFD000030, 0x7FFFFFFF, 1000],
    ids=["beyond-any-png", "largest-png-chunk", "just-past-the-end"],
)
def test_chunk_longer_than_the_data_is_not_decoded(claimed):
    # A palette chunk that claims more bytes than the file holds: OpenCV would
    # allocate (and clear) the claimed length before failing to read it.
    data = png(30, 20, chunk(b"PLTE", b"\x00" * 48, length=claimed))
    assert ImageTool.is_plain_gray(data) == (False, FALLBACK, "图片为空")


def test_chunk_claiming_gigabytes_allocates_nothing_like_it():
    data = png(30, 20, chunk(b"PLTE", b"\x00" * 48, length=0xFD000030))
    script = (
        "import resource, sys; from kestrix.image import ImageTool;"
        "ImageTool.is_plain_gray(sys.stdin.buffer.read());"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"
    )
    peak_kib = int(
        subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, check=True).stdout
    )
    assert peak_kib < 1024 * 1024
