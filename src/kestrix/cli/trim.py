"""``kestrix trim``: cut transparent and white margins off one image."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from .common import (
    EXIT_FAILED,
    EXIT_OK,
    Formatter,
    add_limit_options,
    add_terminal_options,
    require_exists,
    say,
)


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "trim",
        help="cut transparent and white margins off one image",
        description="Cut transparent and pure-white margins off an image, keep a padding,"
        " and write it re-encoded.",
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
    parser.add_argument("-q", "--quiet", action="store_true", help="do not say what was written")
    add_limit_options(parser)
    add_terminal_options(parser)
    parser.set_defaults(run=run, parser=parser)


def _image_format(path: str) -> str:
    from PIL import Image

    extension = os.path.splitext(path)[1].lower()
    return Image.registered_extensions().get(extension, "PNG") if extension else "PNG"


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from kestrix.audit.sources import read_source
    from kestrix.image import ImageTool

    require_exists(args.input, parser)
    fmt = args.format or ("PNG" if args.output == "-" else _image_format(args.output))
    try:
        data = read_source(args.input, args.max_bytes, args.download_timeout)
        trimmed = ImageTool.trim_transparent_edges(data, args.padding, fmt)
    except Exception as exc:
        say(f"kestrix trim: {args.input}: {type(exc).__name__}: {exc}")
        return EXIT_FAILED
    if args.output == "-":
        sys.stdout.buffer.write(trimmed)
        sys.stdout.buffer.flush()
    else:
        with open(args.output, "wb") as f:
            f.write(trimmed)
    if not args.quiet:
        where = "standard output" if args.output == "-" else args.output
        say(f"wrote {where}: {len(trimmed)} bytes, {fmt.upper()}")
    return EXIT_OK
