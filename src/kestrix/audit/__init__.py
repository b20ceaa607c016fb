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

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .bounds import DOWNLOAD_TIMEOUT as DOWNLOAD_TIMEOUT
    from .bounds import MAX_BYTES as MAX_BYTES
    from .bounds import DownloadTimeoutError as DownloadTimeoutError
    from .bounds import NotRegularFileError as NotRegularFileError
    from .bounds import SourceTooLargeError as SourceTooLargeError
    from .checks import REGISTRY as REGISTRY
    from .checks import Check as Check
    from .checks import default_checks as default_checks
    from .engines import ENGINES as ENGINES
    from .engines import Engine as Engine
    from .engines import ProcessEngine as ProcessEngine
    from .engines import ThreadEngine as ThreadEngine
    from .engines import get_engine as get_engine
    from .grouping import DEFAULT_DISTANCE as DEFAULT_DISTANCE
    from .grouping import Group as Group
    from .grouping import duplicates as duplicates
    from .job import Job as Job
    from .output import FORMATS as FORMATS
    from .pipeline import audit as audit
    from .record import READ as READ
    from .record import SCHEMA as SCHEMA
    from .record import CheckError as CheckError
    from .record import Record as Record
    from .record import error_of as error_of
    from .settings import Settings as Settings
    from .settings import SettingsMismatch as SettingsMismatch
    from .sources import DEFAULT_EXTENSIONS as DEFAULT_EXTENSIONS
    from .sources import read_list as read_list
    from .sources import read_source as read_source
    from .sources import walk as walk

_WHERE = {
    "REGISTRY": "checks",
    "Check": "checks",
    "default_checks": "checks",
    "ENGINES": "engines",
    "Engine": "engines",
    "ProcessEngine": "engines",
    "ThreadEngine": "engines",
    "get_engine": "engines",
    "DEFAULT_DISTANCE": "grouping",
    "Group": "grouping",
    "duplicates": "grouping",
    "Job": "job",
    "DOWNLOAD_TIMEOUT": "bounds",
    "MAX_BYTES": "bounds",
    "DownloadTimeoutError": "bounds",
    "NotRegularFileError": "bounds",
    "SourceTooLargeError": "bounds",
    "FORMATS": "output",
    "audit": "pipeline",
    "READ": "record",
    "SCHEMA": "record",
    "CheckError": "record",
    "Record": "record",
    "error_of": "record",
    "Settings": "settings",
    "SettingsMismatch": "settings",
    "DEFAULT_EXTENSIONS": "sources",
    "read_list": "sources",
    "read_source": "sources",
    "walk": "sources",
}

__all__ = sorted(_WHERE)


def __getattr__(name: str) -> Any:
    module = _WHERE.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value
