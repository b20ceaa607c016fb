"""Audit image collections: every check on every image in one pass, one
record per image, on threads, processes or a cluster.

>>> from kestrix.audit import audit
>>> for record in audit("photos/", workers=2, params={"transparency": {"threshold": 10}}):
...     print(record["source"], record["results"], record["errors"])

The checks are the registry in :mod:`kestrix.audit.checks`; ``params`` maps a
check to its keyword parameters (an ImageTool operation's, for the checks
that run one). Names are imported on first use, so that the registry (and
``kestrix --help``) loads no native module.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kestrix._lazy import attributes

if TYPE_CHECKING:
    from .checks import REGISTRY as REGISTRY
    from .checks import Check as Check
    from .checks import default_checks as default_checks
    from .checks.duplicates import DEFAULT_DISTANCE as DEFAULT_DISTANCE
    from .checks.duplicates.grouping import Group as Group
    from .checks.duplicates.grouping import duplicates as duplicates
    from .collection import AuditRun as AuditRun
    from .collection import audit as audit
    from .engines import ENGINES as ENGINES
    from .engines import Engine as Engine
    from .engines import ProcessEngine as ProcessEngine
    from .engines import ThreadEngine as ThreadEngine
    from .engines import get_engine as get_engine
    from .examine import Job as Job
    from .output import FORMATS as FORMATS
    from .output import Settings as Settings
    from .output import SettingsMismatch as SettingsMismatch
    from .record import READ as READ
    from .record import SCHEMA as SCHEMA
    from .record import CheckError as CheckError
    from .record import Record as Record
    from .record import error_of as error_of
    from .sources import DEFAULT_EXTENSIONS as DEFAULT_EXTENSIONS
    from .sources import DOWNLOAD_TIMEOUT as DOWNLOAD_TIMEOUT
    from .sources import MAX_BYTES as MAX_BYTES
    from .sources import DownloadTimeoutError as DownloadTimeoutError
    from .sources import NotRegularFileError as NotRegularFileError
    from .sources import SourceTooLargeError as SourceTooLargeError
    from .sources import read_list as read_list
    from .sources import read_source as read_source
    from .sources import walk as walk

_WHERE = {
    **dict.fromkeys(("REGISTRY", "Check", "default_checks"), ".checks"),
    "DEFAULT_DISTANCE": ".checks.duplicates",
    **dict.fromkeys(("Group", "duplicates"), ".checks.duplicates.grouping"),
    **dict.fromkeys(("AuditRun", "audit"), ".collection"),
    **dict.fromkeys(("ENGINES", "Engine", "ProcessEngine", "ThreadEngine", "get_engine"), ".engines"),
    "Job": ".examine",
    **dict.fromkeys(("FORMATS", "Settings", "SettingsMismatch"), ".output"),
    **dict.fromkeys(("READ", "SCHEMA", "CheckError", "Record", "error_of"), ".record"),
    **dict.fromkeys(
        (
            "DEFAULT_EXTENSIONS",
            "DOWNLOAD_TIMEOUT",
            "MAX_BYTES",
            "DownloadTimeoutError",
            "NotRegularFileError",
            "SourceTooLargeError",
            "read_list",
            "read_source",
            "walk",
        ),
        ".sources",
    ),
}

__all__ = sorted(_WHERE)
__getattr__ = attributes(__name__, _WHERE)
