"""``kestrix trim``: cut transparent and white margins off one image."""

from __future__ import annotations

import argparse
import os
from typing import Any

from .common import (
    EXIT_ABORTED,
    EXIT_FAILED,
    EXIT_OK,
    EXIT_USAGE,
    Formatter,
    add_limit_options,
    add_terminal_options,
    refused_output,
    require_exists,
    say,
)


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "trim",
        help="cut transparent and pure-white margins off one image",
        description="Cut the margins off an image, keep a padding, and write it re-encoded as RGBA.\n"
        "A margin is every row and column at the edges whose pixels are all fully\n"
        "transparent or pure white (255, 255, 255): white margins are cut as well as\n"
        "transparent ones. The format must hold transparency (PNG, WEBP, TIFF, GIF...;\n"
        "not JPEG). An existing OUTPUT is replaced only with --overwrite, and never when\n"
        "it is INPUT.",
        epilog="examples:\n  kestrix trim logo.png logo-trimmed.png --padding 4\n"
        "  kestrix trim logo.png - --format WEBP > logo.webp",
        formatter_class=Formatter,
    )
    parser.add_argument("input", metavar="INPUT", help="image file or URL")
    parser.add_argument("output", metavar="OUTPUT", help="file to write ('-': stdout)")
    parser.add_argument("--padding", type=int, default=10, help="pixels of margin to keep (default: 10)")
    parser.add_argument(
        "--format", help="Pillow format name such as PNG or WEBP (default: from OUTPUT's extension, else PNG)"
    )
    parser.add_argument("--overwrite", action="store_true", help="replace OUTPUT if it exists")
    parser.add_argument("-q", "--quiet", action="store_true", help="do not say what was written")
    add_limit_options(parser)
    add_terminal_options(parser)
    parser.set_defaults(run=run, parser=parser)


def _image_format(path: str) -> str:
    from PIL import Image

    extension = os.path.splitext(path)[1].lower()
    return Image.registered_extensions().get(extension, "PNG") if extension else "PNG"


def _format_problem(fmt: str) -> str | None:
    """Why ``fmt`` cannot take the trimmed image, or None. The trimmed image
    is always RGBA, so a pixel of it tells before anything is read."""
    import io

    from PIL import Image

    try:
        Image.new("RGBA", (1, 1)).save(io.BytesIO(), format=fmt)
    except KeyError:
        return f"unknown format {fmt!r}"
    except Exception as exc:
        return f"{fmt.upper()} cannot hold the trimmed image, which is RGBA ({exc}); write PNG or WEBP"
    return None


def _output_problem(args: argparse.Namespace) -> str | None:
    from kestrix.audit.output import written_through

    # Standard output and the null device hold nothing to replace.
    if args.output == "-" or not os.path.lexists(args.output) or written_through(args.output):
        return None
    if "://" not in args.input and os.path.exists(args.output) and os.path.samefile(args.input, args.output):
        return f"{args.output} is the input; write the trimmed image to another file"
    if not args.overwrite:
        return f"{args.output} exists; add --overwrite to replace it"
    return None


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from kestrix.audit.sources import read_source
    from kestrix.image import ImageTool

    require_exists(args.input, parser)
    fmt = args.format or ("PNG" if args.output == "-" else _image_format(args.output))
    refused = refused_output("trim", {"the output": args.output}, {})
    if refused is not None:
        return refused
    problem = _output_problem(args) or _format_problem(fmt)
    if problem is not None:
        say(f"kestrix trim: {problem}")
        return EXIT_USAGE
    try:
        data = read_source(args.input, args.max_bytes, args.download_timeout)
        trimmed = ImageTool.trim_transparent_edges(data, args.padding, fmt)
    except Exception as exc:
        say(f"kestrix trim: {args.input}: {type(exc).__name__}: {exc}")
        return EXIT_FAILED
    from kestrix.audit.output import replacing

    try:
        with replacing(args.output) as f:
            f.write(trimmed)
    except OSError as exc:
        say(f"kestrix trim: cannot write {args.output}: {exc.strerror or exc}")
        return EXIT_ABORTED
    if not args.quiet:
        where = "standard output" if args.output == "-" else args.output
        say(f"wrote {where}: {len(trimmed)} bytes, {fmt.upper()}")
    return EXIT_OK
