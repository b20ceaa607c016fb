"""Where an audit's records go: JSON Lines or CSV writers that start with
the run's settings, Parquet datasets that keep them, what an earlier run
already recorded (for resuming), reading an output back whatever its format,
the output guards and lock, and the escaping of text from sources for
JSON, CSV and the terminal.

Names are imported on first use, so that the command line's ``--help`` can
name the formats and escape its messages without loading the writers.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kestrix._lazy import attributes

if TYPE_CHECKING:
    from ._escape import EscapingFormatter as EscapingFormatter
    from ._escape import csv_cell as csv_cell
    from ._escape import escape_log_to_stderr as escape_log_to_stderr
    from ._escape import json_text as json_text
    from ._escape import safe_json_text as safe_json_text
    from ._escape import terminal_text as terminal_text
    from ._format import FORMATS as FORMATS
    from ._format import SETTINGS_FILE as SETTINGS_FILE
    from ._format import Format as Format
    from ._format import format_of as format_of
    from ._format import is_dataset as is_dataset
    from ._guards import OutputLocked as OutputLocked
    from ._guards import RefusedOutput as RefusedOutput
    from ._guards import open_locked as open_locked
    from ._guards import refuse_clashes as refuse_clashes
    from ._guards import refuse_locked as refuse_locked
    from ._guards import refuse_recorded as refuse_recorded
    from ._guards import refuse_replacing as refuse_replacing
    from ._guards import refuse_sources as refuse_sources
    from ._guards import refuse_walked as refuse_walked
    from ._guards import replacing as replacing
    from ._guards import standard_stream as standard_stream
    from ._guards import written_through as written_through
    from ._reading import MAX_LINE as MAX_LINE
    from ._reading import iter_records as iter_records
    from ._reading import open_output_file as open_output_file
    from ._reading import output_lines as output_lines
    from ._reading import read_settings as read_settings
    from ._recorded import RecordedSources as RecordedSources
    from ._settings import CSV_PREFIX as CSV_PREFIX
    from ._settings import KEY as KEY
    from ._settings import Settings as Settings
    from ._settings import SettingsMismatch as SettingsMismatch
    from ._writers import OnRecord as OnRecord
    from ._writers import Writer as Writer
    from ._writers import csv_columns as csv_columns
    from ._writers import csv_row as csv_row
    from ._writers import make_writer as make_writer
    from ._writers import open_output as open_output
    from ._writers import record_of_row as record_of_row
    from ._writers import recorded_sources as recorded_sources

_WHERE = {
    **dict.fromkeys(
        (
            "EscapingFormatter",
            "csv_cell",
            "escape_log_to_stderr",
            "json_text",
            "safe_json_text",
            "terminal_text",
        ),
        "._escape",
    ),
    **dict.fromkeys(("FORMATS", "Format", "SETTINGS_FILE", "format_of", "is_dataset"), "._format"),
    **dict.fromkeys(
        (
            "OutputLocked",
            "RefusedOutput",
            "open_locked",
            "refuse_clashes",
            "refuse_locked",
            "refuse_recorded",
            "refuse_replacing",
            "refuse_sources",
            "refuse_walked",
            "replacing",
            "standard_stream",
            "written_through",
        ),
        "._guards",
    ),
    **dict.fromkeys(
        ("MAX_LINE", "iter_records", "open_output_file", "output_lines", "read_settings"), "._reading"
    ),
    "RecordedSources": "._recorded",
    **dict.fromkeys(("CSV_PREFIX", "KEY", "Settings", "SettingsMismatch"), "._settings"),
    **dict.fromkeys(
        (
            "OnRecord",
            "Writer",
            "csv_columns",
            "csv_row",
            "make_writer",
            "open_output",
            "record_of_row",
            "recorded_sources",
        ),
        "._writers",
    ),
}

__all__ = sorted(_WHERE)
__getattr__ = attributes(__name__, _WHERE)
