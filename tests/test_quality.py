"""The quality check: each verdict on generated images against ordinary ones,
in the modes the decode can give, transparency shown on white, and through a
whole audit."""

from __future__ import annotations

import io

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFilter

from kestrix.audit import audit
from kestrix.audit.checks import NOT_MEASURED
from kestrix.audit.checks.quality import ANSWER, CHECK, DEFAULTS, VERDICT_SCORES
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


def scene() -> Image.Image:
    """A sharp picture: shapes of many tones and colours over a smooth
    gradient, like a photograph in focus (no pixel noise to lean on)."""
    x = np.broadcast_to(np.linspace(60, 200, W), (H, W))
    image = Image.fromarray(np.stack([x, x * 0.8 + 20, 230 - x], axis=-1).astype(np.uint8), "RGB")
    draw = ImageDraw.Draw(image)
    rng = np.random.default_rng(5)
    for _ in range(12):
        x0, y0 = int(rng.integers(0, W - 30)), int(rng.integers(0, H - 30))
        box = (x0, y0, x0 + int(rng.integers(8, 40)), y0 + int(rng.integers(8, 40)))
        draw.ellipse(box, fill=tuple(int(c) for c in rng.integers(0, 256, 3)))
    return image


def with_spots(image: Image.Image, colour: tuple[int, int, int]) -> Image.Image:
    """``image`` with a few small spots of ``colour`` (3 % of it): a lamp in
    a dark room, a shadow in a washed-out one."""
    image = image.copy()
    for x in (20, 90, 150):
        image.paste(colour, (x, 60, x + 12, 60 + 12))
    return image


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
    # (verdict, how the flagged image is made, modes it is tried in): the
    # kinds of the labelled benchmark set, on small generated pictures.
    ("dark", lambda: scaled(ordinary(), 0.15), COLOUR_MODES + GREY_MODES),
    ("dark", lambda: with_spots(scaled(scene(), 0.15), (255, 255, 240)), COLOUR_MODES),  # lamps lit
    ("bright", lambda: scaled(ordinary(), 0.1, 232), COLOUR_MODES + GREY_MODES),
    ("bright", lambda: with_spots(scaled(scene(), 0.12, 225), (0, 0, 0)), COLOUR_MODES),  # deep shadows
    ("blurry", lambda: ordinary().filter(ImageFilter.GaussianBlur(4)), COLOUR_MODES + GREY_MODES),
    # (Not as a palette: 256 colours would put steps back into the blur.)
    ("blurry", lambda: scene().filter(ImageFilter.GaussianBlur(2)), ("RGB", "RGBA", "L")),
    ("greyscale", lambda: ordinary().convert("L").convert("RGB"), COLOUR_MODES),
    ("greyscale", lambda: scaled(scene().convert("L").convert("RGB"), 0.4), COLOUR_MODES),  # and dim
    ("odd_size", lambda: ordinary().resize((24, 18)), COLOUR_MODES + GREY_MODES),
    ("odd_aspect", lambda: ordinary().resize((400, 20)), COLOUR_MODES + GREY_MODES),
]


@pytest.mark.parametrize(
    ("verdict", "make", "mode"),
    [(verdict, make, mode) for verdict, make, modes in CASES for mode in modes],
    ids=[f"{verdict}-{n}-{mode}" for n, (verdict, _, modes) in enumerate(CASES) for mode in modes],
)
def test_each_verdict_flags_its_image_and_not_an_ordinary_one(verdict, make, mode):
    flagged, plain = judged(in_mode(make(), mode)), judged(in_mode(ordinary(), mode))
    assert flagged[verdict] is True, flagged
    assert plain[verdict] is False, plain
    # Greyscale modes are greyscale, and nothing else is flagged on an ordinary image.
    assert plain == {**plain, **dict.fromkeys(VERDICT_SCORES, False), "greyscale": mode in GREY_MODES}
    score = VERDICT_SCORES[verdict]
    assert isinstance(flagged[score], int | float) and flagged[score] != plain[score]
    # Nothing else changes what the picture is: a dark one is not also blurry or grey.
    others = {v for v in VERDICT_SCORES if v != verdict and v != "greyscale"} - {"odd_size"}
    assert not any(flagged[v] for v in others), flagged


@pytest.mark.parametrize("picture", [ordinary, scene])
def test_a_sharp_picture_darkened_or_washed_out_stays_sharp_and_coloured(picture):
    sharp = judged(picture())["sharpness"]
    for changed in (scaled(picture(), 0.1), scaled(picture(), 0.12, 224), scaled(picture(), 0.5, 64)):
        answer = judged(changed)
        assert answer["blurry"] is False and answer["greyscale"] is False, answer
        assert answer["sharpness"] == pytest.approx(sharp, rel=0.25)


def test_thresholds_are_parameters():
    dark = scaled(ordinary(), 0.15)
    assert judged(dark)["dark"] is True
    assert judged(dark, dark_threshold=0.05)["dark"] is False
    assert judged(ordinary(), blur_threshold=1000.0)["blurry"] is True
    assert judged(ordinary().resize((300, 100)), max_aspect=2.0)["odd_aspect"] is True


def flattened(image: Image.Image) -> Image.Image:
    """``image`` composited onto white, as a viewer shows it."""
    rgba = image.convert("RGBA")
    return Image.alpha_composite(Image.new("RGBA", rgba.size, (255, 255, 255, 255)), rgba).convert("RGB")


def line_art() -> Image.Image:
    """Black strokes on a transparent background, as icons and diagrams are
    drawn; the hidden pixels are black too, as editors often leave them."""
    image = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.ellipse((40, 20, 150, 130), outline=(0, 0, 0, 255), width=4)
    draw.line((95, 75, 95, 35), fill=(0, 0, 0, 255), width=4)
    draw.line((95, 75, 125, 90), fill=(0, 0, 0, 180), width=3)  # antialiased, half opaque
    return image


def test_transparency_is_shown_on_white_as_the_perceptual_hash_flattens_it():
    drawing = judged(line_art())
    assert drawing["dark"] is False and drawing["blurry"] is False
    # A dark photograph with an alpha channel (opaque, or with a clear frame) stays dark.
    photo = scaled(scene(), 0.15).convert("RGBA")
    framed = photo.copy()
    framed.paste((255, 255, 255, 0), (0, 0, W, 6))
    assert judged(photo)["dark"] is True and judged(framed)["dark"] is True
    # Every score equals that of the picture flattened onto white: line art,
    # half-opaque colour, and a palette's transparent entry.
    half = Image.new("RGBA", (W, H), (20, 20, 20, 255))
    half.paste((200, 30, 30, 128), (0, 0, W // 2, H))
    palette = Image.new("P", (W, H), 1)
    palette.putpalette([10, 10, 10, 250, 250, 250] + [0] * 762)
    palette.paste(0, (0, 0, W, H // 2))
    palette.info["transparency"] = 0  # the dark half is hidden
    for image in (line_art(), half, palette, in_mode(line_art(), "LA")):
        # Flattening rounds each pixel to a level; the pass does not.
        assert judged(image) == pytest.approx(judged(flattened(image)), rel=0.01, abs=0.005), image.mode
    assert judged(palette)["bright"] is True

    hidden = judged(Image.new("RGBA", (W, H), (255, 0, 0, 0)))
    assert [hidden[v] for v in ("dark", "bright", "blurry", "greyscale")] == [False] * 4
    assert [hidden[VERDICT_SCORES[v]] for v in ("dark", "bright", "blurry", "greyscale")] == [None] * 4
    assert CHECK.verdicts_of(hidden) == (NOT_MEASURED,)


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
    assert list(answer) == list(ANSWER)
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
