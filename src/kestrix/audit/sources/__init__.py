"""What an audit reads: directories walked, lists of sources, files and URLs
read within the byte and time bounds, and the optional image formats.

Names are imported on first use, so that the command line's ``--help`` can
name the bounds without loading the readers.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kestrix._lazy import attributes

if TYPE_CHECKING:
    from ._bounds import DOWNLOAD_TIMEOUT as DOWNLOAD_TIMEOUT
    from ._bounds import MAX_BYTES as MAX_BYTES
    from ._bounds import DownloadTimeoutError as DownloadTimeoutError
    from ._bounds import NotRegularFileError as NotRegularFileError
    from ._bounds import SourceTooLargeError as SourceTooLargeError
    from ._bounds import checked_download_timeout as checked_download_timeout
    from ._bounds import checked_max_bytes as checked_max_bytes
    from ._bounds import file_kind as file_kind
    from ._bounds import open_regular as open_regular
    from ._counting import SourceCount as SourceCount
    from ._formats import FormatNotSupportedError as FormatNotSupportedError
    from ._formats import enable_optional_formats as enable_optional_formats
    from ._formats import opencv_reads as opencv_reads
    from ._formats import optional_extensions as optional_extensions
    from ._formats import require_opencv_reads as require_opencv_reads
    from ._identity import SeenKeys as SeenKeys
    from ._identity import once_each as once_each
    from ._identity import resolved as resolved
    from ._identity import spellings as spellings
    from ._listing import DEFAULT_EXTENSIONS as DEFAULT_EXTENSIONS
    from ._listing import Sources as Sources
    from ._listing import has_scheme as has_scheme
    from ._listing import is_fsspec_url as is_fsspec_url
    from ._listing import iter_sources as iter_sources
    from ._listing import normalised_extensions as normalised_extensions
    from ._listing import read_file as read_file
    from ._listing import read_list as read_list
    from ._listing import read_source as read_source
    from ._listing import read_stdin_list as read_stdin_list
    from ._listing import url_is_directory as url_is_directory
    from ._listing import walk as walk
    from ._listing import walk_url as walk_url

_WHERE = {
    **dict.fromkeys(
        (
            "DOWNLOAD_TIMEOUT",
            "MAX_BYTES",
            "DownloadTimeoutError",
            "NotRegularFileError",
            "SourceTooLargeError",
            "checked_download_timeout",
            "checked_max_bytes",
            "file_kind",
            "open_regular",
        ),
        "._bounds",
    ),
    "SourceCount": "._counting",
    **dict.fromkeys(("SeenKeys", "once_each", "resolved", "spellings"), "._identity"),
    **dict.fromkeys(
        (
            "FormatNotSupportedError",
            "enable_optional_formats",
            "opencv_reads",
            "optional_extensions",
            "require_opencv_reads",
        ),
        "._formats",
    ),
    **dict.fromkeys(
        (
            "DEFAULT_EXTENSIONS",
            "Sources",
            "has_scheme",
            "is_fsspec_url",
            "iter_sources",
            "normalised_extensions",
            "read_file",
            "read_list",
            "read_source",
            "read_stdin_list",
            "url_is_directory",
            "walk",
            "walk_url",
        ),
        "._listing",
    ),
}

__all__ = sorted(_WHERE)
__getattr__ = attributes(__name__, _WHERE)
