"""The report as one self-contained HTML page: inline CSS, inline SVG plots,
thumbnails as ``data:`` URIs, no script and no reference to another host."""

from __future__ import annotations

import datetime as dt
import os
from collections.abc import Mapping, Sequence
from html import escape
from typing import Any

from kestrix.audit.record import Record

from .plots import Plot
from .summary import CATEGORIES, Gallery, Summary, categories_of
from .thumbnails import Thumbnail

_CSS = """
:root { color-scheme: light; --ink: #1d2430; --muted: #5b6472; --line: #d9dee5; --accent: #2f5d8a; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--ink);
       background: #f6f7f9; }
header, main { max-width: 1280px; margin: 0 auto; padding: 0 20px; }
header { padding-top: 20px; }
h1 { font-size: 24px; margin: 0 0 4px; }
h2 { font-size: 19px; margin: 28px 0 10px; border-bottom: 1px solid var(--line); padding-bottom: 4px; }
h3 { font-size: 15px; margin: 14px 0 6px; }
.muted, .more { color: var(--muted); }
nav a { margin-right: 14px; color: var(--accent); text-decoration: none; }
.cards { display: flex; flex-wrap: wrap; gap: 10px; margin: 12px 0; }
.card { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 8px 14px;
        min-width: 130px; }
.card b { display: block; font-size: 20px; }
table { border-collapse: collapse; background: #fff; margin: 6px 0 12px; }
th, td { border: 1px solid var(--line); padding: 3px 10px; text-align: left; vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.tables { display: flex; flex-wrap: wrap; gap: 24px; }
.tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(190px, 1fr)); gap: 10px; }
.tile { margin: 0; background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 8px;
        overflow: hidden; }
.thumb { height: 160px; display: flex; align-items: center; justify-content: center; border-radius: 4px;
         background-color: #fff;
         background-image: linear-gradient(45deg, #e3e6ea 25%, transparent 25%, transparent 75%, #e3e6ea 75%),
                           linear-gradient(45deg, #e3e6ea 25%, transparent 25%, transparent 75%, #e3e6ea 75%);
         background-size: 16px 16px; background-position: 0 0, 8px 8px; }
.thumb img { max-width: 100%; max-height: 160px; }
.placeholder { background: #fbeaea; color: #8a1f1f; font-size: 12px; padding: 8px; overflow-wrap: anywhere;
               text-align: center; }
.name { font-weight: 600; margin-top: 6px; overflow-wrap: anywhere; }
.badges span { display: inline-block; font-size: 11px; border-radius: 3px; padding: 0 5px;
               margin: 2px 3px 0 0; background: #e8eef6; color: var(--accent); }
.verdict { margin-top: 3px; overflow-wrap: anywhere; }
.numbers { font-size: 12px; color: var(--muted); font-variant-numeric: tabular-nums;
           overflow-wrap: anywhere; }
.plots { display: grid; grid-template-columns: repeat(auto-fill, minmax(420px, 1fr)); gap: 12px; }
.plot { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 8px; }
.plot svg { width: 100%; height: auto; }
.empty { background: #fff; border: 1px dashed var(--line); padding: 16px; border-radius: 6px; }
"""

_MESSAGE_CHARS = 160


def _clip(text: str, limit: int = _MESSAGE_CHARS) -> str:
    return text if len(text) <= limit else text[: limit - 1] + "…"


def _seconds(value: float) -> str:
    if value < 120:
        return f"{value:.2f} s"
    minutes, seconds = divmod(int(round(value)), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min {seconds:02d} s" if hours else f"{minutes} min {seconds:02d} s"


def _utc(timestamp: float) -> str:
    return dt.datetime.fromtimestamp(timestamp, dt.UTC).strftime("%Y-%m-%d %H:%M:%S UTC")


def _size(size: int | None) -> str:
    if size is None:
        return "size unknown"
    if size < 1024:
        return f"{size} B"
    if size < 1024 * 1024:
        return f"{size / 1024:.1f} KiB"
    return f"{size / 1024 / 1024:.1f} MiB"


def _card(label: str, value: str, key: str) -> str:
    return f'<div class="card" data-stat="{key}"><b>{escape(value)}</b>{escape(label)}</div>'


def _summary_section(summary: Summary) -> str:
    rate = summary.images_per_second
    first, last = summary.first_start, summary.last_end
    cards = [
        _card("images", f"{summary.images:,}", "images"),
        _card("audit time", _seconds(summary.busy), "audit-time"),
        _card("images/s", f"{rate:,.1f}" if rate is not None else "–", "images-per-second"),
        _card("bytes read", _size(summary.total_bytes), "bytes"),
    ]
    cards += [
        _card(heading.lower(), f"{summary.galleries[name].total:,}", f"count-{name}")
        for name, heading in CATEGORIES.items()
    ]
    parts = ['<section id="summary"><h2>Summary</h2>', f'<div class="cards">{"".join(cards)}</div>']
    if first is not None and last is not None:
        parts.append(
            f'<p class="muted">Audited from {_utc(first)} to {_utc(last)}; '
            "the audit time counts only the periods in which some image was being checked, so the pause "
            f"between an interrupted run and its resumption is left out. Mean time per image: "
            f"{summary.total_elapsed / max(summary.images, 1) * 1000:.1f} ms.</p>"
        )
    tables = []
    verdict_rows = "".join(
        f"<tr><td>{escape(check)}</td><td>{escape(verdict)}</td><td class=n>{count:,}</td></tr>"
        for check, counter in summary.ordered(summary.verdicts)
        for verdict, count in sorted(counter.items(), key=lambda kv: -kv[1])
    )
    tables.append(
        '<div><h3>Verdicts</h3><table id="verdicts"><tr><th>check</th><th>verdict</th><th>images</th></tr>'
        + (verdict_rows or "<tr><td colspan=3>none</td></tr>")
        + "</table></div>"
    )
    failure_rows = "".join(
        f'<tr data-check="{escape(check)}" data-type="{escape(kind)}"><td>{escape(check)}</td>'
        f"<td>{escape(kind)}</td><td class=n>{count:,}</td></tr>"
        for check, counter in summary.ordered(summary.failures)
        for kind, count in sorted(counter.items(), key=lambda kv: -kv[1])
    )
    tables.append(
        '<div><h3>Failures per check</h3><table id="failures">'
        "<tr><th>check</th><th>error type</th><th>images</th></tr>"
        + (failure_rows or "<tr><td colspan=3>no check failed</td></tr>")
        + "</table></div>"
    )
    parts.append(f'<div class="tables">{"".join(tables)}</div></section>')
    return "".join(parts)


def _key_numbers(record: Record) -> list[str]:
    results = record["results"]
    numbers = []
    plain = results.get("plain")
    if isinstance(plain, dict) and isinstance(plain.get("metrics"), dict):
        metrics = plain["metrics"]
        numbers.append(
            ", ".join(f"{k} {metrics[k]:g}" for k in ("std", "edge_ratio", "saturation") if k in metrics)
        )
    lines = results.get("lines")
    if isinstance(lines, dict):
        numbers.append(
            "green {:g}, red {:g}, non-bg {:g}".format(
                lines.get("green_ratio", 0), lines.get("red_ratio", 0), lines.get("total_non_bg_ratio", 0)
            )
        )
    return numbers


def _verdict(category: str, record: Record) -> str:
    results, errors = record["results"], record["errors"]
    if category == "invalid":
        error = errors["valid"]
        return f"{error['type']}: {error['message']}"
    if category == "plain":
        return str(results["plain"].get("reason", "plain"))
    if category == "transparent":
        return "has transparent regions"
    if category == "lines":
        lines = results["lines"]
        colours = [c for c in ("green", "red") if lines.get(f"has_{c}")]
        return "coloured lines: " + (" and ".join(colours) or "faint")
    return "; ".join(f"{check}: {e['type']}: {e['message']}" for check, e in errors.items())


def _tile(category: str, record: Record, thumbnail: Thumbnail) -> str:
    source = record["source"]
    name = os.path.basename(source.rstrip("/")) or source
    if thumbnail.data_uri is not None:
        picture = f'<img src="{thumbnail.data_uri}" alt="{escape(name)}" decoding="async">'
        thumb_class = "thumb"
    else:
        picture = escape(_clip(thumbnail.error or "no preview"))
        thumb_class = "thumb placeholder"
    details = [_size(record["size"])]
    if thumbnail.width is not None:
        details.append(f"{thumbnail.width}×{thumbnail.height}")
    badges = "".join(f"<span>{escape(c)}</span>" for c in categories_of(record))
    numbers = "".join(
        f'<div class="numbers">{escape(n)}</div>' for n in [" · ".join(details), *_key_numbers(record)]
    )
    verdict = _verdict(category, record)
    return (
        f'<figure class="tile" title="{escape(source)}"><div class="{thumb_class}">{picture}</div>'
        f'<figcaption><div class="name">{escape(name)}</div><div class="badges">{badges}</div>'
        f'<div class="verdict" title="{escape(verdict)}">{escape(_clip(verdict))}</div>{numbers}'
        "</figcaption></figure>"
    )


def _gallery(name: str, heading: str, gallery: Gallery, thumbnails: Mapping[str, Thumbnail]) -> str:
    total, shown = gallery.total, gallery.tiles()
    parts = [
        f'<section class="gallery" id="gallery-{name}" data-category="{name}" data-count="{total}">',
        f'<h2>{escape(heading)} <span class="count">{total:,}</span></h2>',
    ]
    if not total:
        parts.append('<p class="muted">None.</p></section>')
        return "".join(parts)
    parts.append('<div class="tiles">')
    parts += [_tile(name, record, thumbnails[record["source"]]) for record in shown]
    parts.append("</div>")
    rest = total - len(shown)
    if rest:
        parts.append(
            f'<p class="more" data-rest="{rest}">… and {rest:,} more not shown here '
            "(the audit output lists every one).</p>"
        )
    parts.append("</section>")
    return "".join(parts)


def _plots_section(section_id: str, heading: str, plots: Sequence[Plot], empty: str) -> str:
    start = f'<section id="{section_id}"><h2>{escape(heading)}</h2>'
    if not plots:
        return f'{start}<p class="muted">{escape(empty)}</p></section>'
    figures = "".join(
        f'<figure class="plot" data-metric="{escape(p.key)}">{p.svg}'
        f'<figcaption class="muted">{escape(p.key)}: {escape(p.note)}</figcaption></figure>'
        for p in plots
    )
    return (
        f'<section id="{section_id}"><h2>{escape(heading)}</h2><div class="plots">{figures}</div></section>'
    )


def render(
    summary: Summary,
    thumbnails: Mapping[str, Thumbnail],
    plain: Sequence[Plot],
    lines: Sequence[Plot],
    title: str,
    notes: Mapping[str, Any],
    duplicates: str = "",
) -> str:
    head = (
        '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>{escape(title)}</title><style>{_CSS}</style></head><body>"
    )
    nav = "".join(
        f'<a href="#gallery-{name}">{escape(heading)} ({summary.galleries[name].total:,})</a>'
        for name, heading in CATEGORIES.items()
    )
    header = (
        f"<header><h1>{escape(title)}</h1>"
        f'<p class="muted">{summary.images:,} images · report made {_utc(notes["made"])} · '
        f"galleries show at most {notes['max_tiles']:,} tiles each</p>"
        f'<nav><a href="#summary">Summary</a>{nav}<a href="#plain-metrics">Plain metrics</a>'
        '<a href="#lines-ratios">Lines ratios</a>'
        + ('<a href="#duplicates">Duplicates</a>' if duplicates else "")
        + "</nav></header><main>"
    )
    if not summary.images:
        body = (
            '<section id="summary"><h2>Summary</h2><p class="empty" id="no-records">'
            "No records: the audit holds no images, so there is nothing to show.</p></section>"
        )
        return head + header + body + "</main></body></html>\n"
    sections = [_summary_section(summary)]
    sections += [
        _gallery(name, heading, summary.galleries[name], thumbnails) for name, heading in CATEGORIES.items()
    ]
    sections.append(
        _plots_section(
            "plain-metrics",
            "Plain metrics",
            plain,
            "No plain measurements in these records (the plain check was not run, or no image decoded).",
        )
    )
    sections.append(_plots_section("lines-ratios", "Lines ratios", lines, "The lines check was not run."))
    sections.append(duplicates)
    return head + header + "".join(sections) + "</main></body></html>\n"
