"""Text as it goes into the page: the one place that clips and escapes it.

Everything the page shows that came from outside (file names, messages,
reasons, settings) passes through :func:`text` exactly once, so a message of
20 MB costs a line, and markup in a file name stays text.
"""

from __future__ import annotations

import os
from html import escape
from typing import Any
from urllib.parse import quote

#: Longest texts kept, in characters: a message or reason on a tile, and a
#: path (long enough for any real one, so that what is shown can be used).
MESSAGE = 300
PATH = 4096


def text(value: Any, limit: int = MESSAGE) -> str:
    """``value`` as HTML text or attribute value: at most ``limit``
    characters (an ellipsis marks a cut), escaped, and encodable (a lone
    surrogate from an undecodable file name is shown as its escape)."""
    plain = str(value)
    if len(plain) > limit:
        plain = plain[: limit - 1] + "…"
    plain = plain.encode("utf-8", "backslashreplace").decode("utf-8")
    return escape(plain, quote=True)


def is_http_url(source: str) -> bool:
    return source.startswith(("http://", "https://"))


def href(source: str, page_dir: str) -> str | None:
    """Where a tile's link points: the URL of a remote source, or the file
    relative to the page's folder (so the page and its images can move
    together); None for a name too long to be a real path."""
    if len(source) > PATH:
        return None
    if is_http_url(source):
        return source
    target = os.path.relpath(os.path.abspath(source), page_dir)
    try:
        raw = os.fsencode(target)
    except UnicodeEncodeError:
        raw = target.encode("utf-8", "backslashreplace")
    # ":" is quoted too, so that "a:b.png" cannot read as a scheme.
    return quote(raw, safe="/")
