"""The quality check: each verdict on generated images against ordinary ones,
in the modes the decode can give, and through a whole audit."""

from __future__ import annotations

import io

import numpy as np
import pytest
from PIL import Image, ImageFilter

from kestrix.audit import audit
from kestrix.audit.checks import NOT_MEASURED
from kestrix.audit.checks.quality import CHECK, DEFAULTS, VERDICT_SCORES
from kestrix.audit.checks.quality.measure import quality

W, H = 192, 144


def ordinary() -> Image.Image:
    """A colour gradient with fine blue texture: mid-toned, sharp, colourful.
    Blurred, it has fewer than 256 colours, so a palette holds it exactly."""
    rng = np.random.default_rng(3)
    x = np.broadcast_to(np.arange(W), (H, W))
    pixels = np.stack([40 + x * 170 // W, 210 - x * 170 // W, rng.integers(30, 220, (H, W))], axis=-1)
    pixels = pixels.astype(np.uint8)
    return Image.fromarray(pixels, "RGB")


def scaled(image: Image.Image, scale: float, offset: float = 0) -> Image.Image:
    values = np.asarray(image, dtype=np.float64) * scale + offset
    return Image.fromarray(np.clip(values, 0, 255).astype(np.uint8), image.mode)


def in_mode(image: Image.Image, mode: str) -> Image.Image:
    """``image`` as the decoder would give it in ``mode``."""
    if mode == "I;16":
        # The full 16-bit range, as a 16-bit PNG holds it.
        grey = np.asarray(image.convert("L"), dtype=np.uint16) * 257
        return Image.fromarray(grey)
    if mode == "P":
        # Undithered: dithering would add texture of its own.
        return image.convert("P", palette=Image.Palette.ADAPTIVE, colors=256, dither=Image.Dither.NONE)
    return image.convert(mode)


def judged(image: Image.Image, **params: float) -> dict:
    # Through an encode and decode, as the audit sees it.
    out = io.BytesIO()
    image.save(out, "PNG")
    opened = Image.open(io.BytesIO(out.getvalue()))
    opened.load()
    return quality(opened, {**DEFAULTS, **params})


COLOUR_MODES = ("RGB", "RGBA", "P")
GREY_MODES = ("L", "LA", "I;16")

CASES = [
    # (verdict, how the flagged image is made, modes it is tried in)
    ("dark", lambda: scaled(ordinary(), 0.15), COLOUR_MODES + GREY_MODES),
    ("bright", lambda: scaled(ordinary(), 0.1, 232), COLOUR_MODES + GREY_MODES),
    ("blurry", lambda: ordinary().filter(ImageFilter.GaussianBlur(4)), COLOUR_MODES + GREY_MODES),
    ("greyscale", lambda: ordinary().convert("L").convert("RGB"), COLOUR_MODES),
    ("odd_size", lambda: ordinary().resize((24, 18)), COLOUR_MODES + GREY_MODES),
    ("odd_aspect", lambda: ordinary().resize((400, 20)), COLOUR_MODES + GREY_MODES),
]


@pytest.mark.parametrize(
    ("verdict", "make", "mode"),
    [(verdict, make, mode) for verdict, make, modes in CASES for mode in modes],
    ids=[f"{verdict}-{mode}" for verdict, _, modes in CASES for mode in modes],
)
def test_each_verdict_flags_its_image_and_not_an_ordinary_one(verdict, make, mode):
    flagged, plain = judged(in_mode(make(), mode)), judged(in_mode(ordinary(), mode))
    assert flagged[verdict] is True, flagged
    assert plain[verdict] is False, plain
    # Greyscale modes are greyscale, and nothing else is flagged on an ordinary image.
    assert plain == {**plain, **dict.fromkeys(VERDICT_SCORES, False), "greyscale": mode in GREY_MODES}
    score = VERDICT_SCORES[verdict]
    assert isinstance(flagged[score], int | float) and flagged[score] != plain[score]


def test_thresholds_are_parameters():
    dark = scaled(ordinary(), 0.15)
    assert judged(dark)["dark"] is True
    assert judged(dark, dark_threshold=0.05)["dark"] is False
    assert judged(ordinary(), blur_threshold=1000.0)["blurry"] is True
    assert judged(ordinary().resize((300, 100)), max_aspect=2.0)["odd_aspect"] is True


def test_alpha_weights_pixels_by_opacity_and_ignores_hidden_colour():
    # Visible part dark; the hidden part white in colour but fully transparent.
    pixels = np.zeros((H, W, 4), np.uint8)
    pixels[:, : W // 2] = (20, 20, 20, 255)
    pixels[:, W // 2 :] = (255, 255, 255, 0)
    answer = judged(Image.fromarray(pixels, "RGBA"))
    assert answer["dark"] is True and answer["highlights"] < 0.1
    # Half-transparent white over opaque black pixels: half the image is white.
    pixels[:, W // 2 :] = (255, 255, 255, 128)
    assert judged(Image.fromarray(pixels, "RGBA"))["highlights"] == 1.0

    hidden = judged(Image.new("RGBA", (W, H), (255, 0, 0, 0)))
    assert [hidden[v] for v in ("dark", "bright", "blurry", "greyscale")] == [False] * 4
    assert [hidden[VERDICT_SCORES[v]] for v in ("dark", "bright", "blurry", "greyscale")] == [None] * 4
    assert CHECK.verdict_of(hidden) == NOT_MEASURED


def test_palette_transparency_counts_as_alpha():
    image = Image.new("P", (W, H), 0)
    image.putpalette([250, 250, 250, 10, 10, 10] + [0] * 762)
    image.paste(1, (0, 0, W, H // 2))
    image.info["transparency"] = 0  # the bright half is hidden
    assert judged(image)["dark"] is True


def test_a_large_image_is_judged_on_its_reduced_copy():
    # 3000 pixels wide: reduced by 3, a one-pixel checkerboard averages to
    # grey there, yet the blocks of 24 pixels stay sharp.
    big = np.kron(np.indices((125, 167)).sum(axis=0) % 2, np.ones((24, 18), np.uint8)) * 255
    answer = judged(Image.fromarray(big.astype(np.uint8)[:2400, :3000], "L"))
    assert answer["blurry"] is False and answer["greyscale"] is True
    assert answer["highlights"] == 1.0 and answer["shadows"] == 0.0


def test_audit_records_quality_by_default_with_verdicts_beside_scores(tmp_path):
    for name, image in {"ok.png": ordinary(), "dark.jpg": scaled(ordinary(), 0.1)}.items():
        image.save(tmp_path / name)
    (tmp_path / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n broken")
    records = {r["source"].rsplit("/", 1)[1]: r for r in audit(tmp_path, workers=1)}
    assert records["dark.jpg"]["results"]["quality"]["dark"] is True
    answer = records["ok.png"]["results"]["quality"]
    assert list(answer) == [name for pair in VERDICT_SCORES.items() for name in pair]
    assert not any(answer[verdict] for verdict in VERDICT_SCORES)
    assert records["broken.png"]["results"]["quality"] is None
    assert records["broken.png"]["errors"]["quality"]["type"] == "UnidentifiedImageError"


def test_threads_get_the_answers_of_one_thread():
    from concurrent.futures import ThreadPoolExecutor

    images = [
        in_mode(scaled(ordinary(), s / 4), mode) for s in range(1, 5) for mode in ("RGB", "RGBA", "P", "L")
    ]
    for image in images:
        image.load()
    alone = [quality(image, DEFAULTS) for image in images]
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(lambda image: quality(image, DEFAULTS), images * 3)) == alone * 3
