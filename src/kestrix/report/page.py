"""The report as one self-contained HTML page: inline CSS, inline SVG plots,
thumbnails as ``data:`` URIs, no script and no reference to another host.
Links go only to the audited files themselves. Every text from outside the
program goes through :func:`.text.text`, which clips and escapes it once."""

from __future__ import annotations

import datetime as dt
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from kestrix.audit.checks import at, get
from kestrix.audit.output import Settings
from kestrix.audit.record import READ

from .plots import DrawnPlot
from .summary import GalleryTiles, Summary
from .text import PATH, href, text
from .thumbnails import Thumbnail

_CSS = """
:root { color-scheme: light; --ink: #1d2430; --muted: #5b6472; --line: #d9dee5; --accent: #2f5d8a; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans",
       "Noto Sans CJK SC", "Noto Sans CJK JP", "Noto Sans CJK KR", "Source Han Sans SC", "Source Han Sans",
       "PingFang SC", "Hiragino Sans", "Microsoft YaHei", "Yu Gothic", "Malgun Gothic",
       "WenQuanYi Micro Hei", sans-serif;
       color: var(--ink); background: #f6f7f9; }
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
.name { display: block; font-weight: 600; margin-top: 6px; overflow-wrap: anywhere; color: var(--accent); }
.path { font-size: 11px; color: var(--muted); overflow-wrap: anywhere; user-select: all; }
dl.settings { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; margin: 8px 0; }
dl.settings dt { color: var(--muted); }
dl.settings dd { margin: 0; overflow-wrap: anywhere; }
.given { font-weight: 600; }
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

#: Measurements a tile names: the first plots' of its gallery's check.
_TILE_NUMBERS = 3


@dataclass(frozen=True)
class Context:
    """What the page says about how it was made."""

    title: str
    made: float
    max_tiles: int
    page_dir: str
    settings: Settings | None = None
    params: Mapping[str, Mapping[str, Any]] = field(default_factory=dict)  # every one, as drawn
    given: Mapping[str, Mapping[str, Any]] = field(default_factory=dict)  # given to the report itself
    audit_file: str | None = None
    plots_missing: str | None = None  # why the page has no plots, if it has none for want of a library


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


def _number(value: Any) -> str:
    return f"{value:g}" if isinstance(value, float) else str(value)


class Tiles:
    """Draws tiles; lent to the checks' sections as their :class:`Page`."""

    def __init__(self, summary: Summary, thumbnails: Mapping[str, Thumbnail], page_dir: str) -> None:
        self.summary = summary
        self.thumbnails = thumbnails
        self.page_dir = page_dir

    def text(self, value: Any, limit: int = 300) -> str:
        return text(value, limit)

    def _facts(self, record: Mapping[str, Any], thumbnail: Thumbnail | None) -> str:
        facts = [_size(record.get("size"))] if "size" in record else []
        width, height = record.get("width"), record.get("height")
        if width is None and thumbnail is not None:
            width, height = thumbnail.width, thumbnail.height
        if width is not None:
            facts.append(f"{width}×{height}")
        kind = " ".join(str(record[key]) for key in ("format", "mode") if record.get(key))
        if kind:
            facts.append(kind)
        frames = record.get("frames")
        if isinstance(frames, int) and frames > 1:
            facts.append(f"{frames} frames")
        return " · ".join(facts)

    def _numbers(self, record: Mapping[str, Any], check: str) -> str:
        answer = (record.get("results") or {}).get(check)
        if answer is None:
            return ""
        return ", ".join(
            f"{plot.label} {_number(value)}"
            for plot in get(check).plots[:_TILE_NUMBERS]
            if plot.counted(answer)
            and isinstance(value := at(answer, plot.key), int | float)
            and not isinstance(value, bool)
        )

    def tile(self, record: Mapping[str, Any], caption: str = "", check: str | None = None) -> str:
        """A tile of ``record``; ``check`` names the check whose first
        measurements it shows (the one whose gallery it is in)."""
        source = str(record["source"])
        name = os.path.basename(source.rstrip("/")) or source
        thumbnail = self.thumbnails.get(source)
        if thumbnail is not None and thumbnail.data_uri is not None:
            picture = f'<img src="{thumbnail.data_uri}" alt="{text(name)}" decoding="async">'
            thumb_class = "thumb"
        else:
            picture = text(_placeholder(record, thumbnail))
            thumb_class = "thumb placeholder"
        link = href(source, self.page_dir)
        shown_name = text(name, PATH)
        name_html = (
            f'<a class="name" href="{text(link, len(link))}">{shown_name}</a>'
            if link is not None
            else f'<span class="name">{shown_name}</span>'
        )
        badges = "".join(f"<span>{text(g.of.name)}</span>" for g in self.summary.galleries_of(record))
        numbers = "".join(
            f'<div class="numbers">{text(n)}</div>'
            for n in (self._facts(record, thumbnail), self._numbers(record, check) if check else "")
            if n
        )
        verdict = f'<div class="verdict">{text(caption)}</div>' if caption else ""
        return (
            f'<figure class="tile"><div class="{thumb_class}">{picture}</div>'
            f'<figcaption>{name_html}<div class="path">{text(source, PATH)}</div>'
            f'<div class="badges">{badges}</div>{verdict}{numbers}</figcaption></figure>'
        )


def _placeholder(record: Mapping[str, Any], thumbnail: Thumbnail | None) -> str:
    # The record's own error where it has one: reading the file again for
    # the preview fails in other words (OSError where the audit said
    # InvalidImageError), and one file should not show two causes.
    errors = record.get("errors") or {}
    error = errors.get(READ) or next(iter(errors.values()), None)
    if isinstance(error, Mapping):
        return f"{error.get('type')}: {error.get('message')}"
    return thumbnail.error if thumbnail is not None and thumbnail.error else "no preview"


def _card(label: str, value: str, key: str) -> str:
    return f'<div class="card" data-stat="{text(key)}"><b>{text(value)}</b>{text(label)}</div>'


def _sources_line(summary: Summary, context: Context) -> str:
    sources = summary.sources
    said = []
    if sources.files:
        where = f" under {sources.folder}" if sources.folder else ""
        said.append(f"{sources.files:,} file{'s' if sources.files != 1 else ''}{where}")
    if sources.urls:
        hosts = ", ".join(sources.hosts)
        more = ", ..." if sum(sources.hosts.values()) < sources.urls else ""
        said.append(f"{sources.urls:,} URL{'s' if sources.urls != 1 else ''} from {hosts}{more}")
    line = "Audited: " + ("; ".join(said) or "nothing")
    if context.audit_file is not None:
        line += f" (records in {context.audit_file})"
    return f'<p id="sources">{text(line, PATH * 2)}</p>'


def _settings_block(summary: Summary, context: Context) -> str:
    settings = context.settings
    rows: list[tuple[str, str]] = []
    if settings is not None:
        rows += [
            ("checks", ", ".join(settings.checks)),
            ("kestrix", settings.version),
            ("engine", settings.engine),
            ("created", _utc(settings.created) if settings.created else "unknown"),
        ]
    else:
        rows.append(("checks", ", ".join(summary.checks) + " (the output names no settings)"))
    html_rows = "".join(f"<dt>{text(k)}</dt><dd>{text(v)}</dd>" for k, v in rows)
    for check in summary.checks:
        values = context.params.get(check, {})
        if not values:
            continue
        given = context.given.get(check, {})
        shown = ", ".join(
            f'<span class="given" title="given to the report">{text(k)}={text(v)}</span>'
            if k in given
            else f"{text(k)}={text(v)}"
            for k, v in values.items()
        )
        html_rows += f'<dt>{text(check)}</dt><dd data-check="{text(check)}">{shown}</dd>'
    return f'<dl class="settings" id="settings">{html_rows}</dl>'


def _summary_section(summary: Summary) -> str:
    tally = summary.tally
    rate = summary.images_per_second
    first, last = summary.first_start, summary.last_end
    cards = [
        _card("images", f"{summary.images:,}", "images"),
        _card("audit time", _seconds(summary.busy), "audit-time"),
        _card("images/s", f"{rate:,.1f}" if rate is not None else "–", "images-per-second"),
        _card("bytes read", _size(summary.total_bytes), "bytes"),
    ]
    cards += [_card(g.of.heading.lower(), f"{g.total:,}", f"count-{g.of.name}") for g in summary.galleries]
    parts = ['<section id="summary"><h2>Summary</h2>', f'<div class="cards">{"".join(cards)}</div>']
    if first is not None and last is not None:
        parts.append(
            f'<p class="muted">Audited from {_utc(first)} to {_utc(last)}; '
            "the audit time counts only the periods in which some image was being checked, so the pause "
            f"between an interrupted run and its resumption is left out. Mean time per image: "
            f"{summary.total_elapsed / max(summary.images, 1) * 1000:.1f} ms.</p>"
        )
    # The verdicts are the command line's own tally: same names, same counts.
    verdict_rows = "".join(
        f'<tr data-check="{text(check)}" data-verdict="{text(verdict)}"><td>{text(check)}</td>'
        f"<td>{text(verdict)}</td><td class=n>{count:,}</td></tr>"
        for check in tally.checks
        for verdict, count in tally.verdict_counts(check)
    )
    tables = [
        '<div><h3>Verdicts</h3><table id="verdicts"><tr><th>check</th><th>verdict</th><th>images</th></tr>'
        + (verdict_rows or "<tr><td colspan=3>none</td></tr>")
        + "</table></div>"
    ]
    failure_rows = "".join(
        f'<tr data-check="{text(check)}" data-type="{text(kind)}"><td>{text(check)}</td>'
        f"<td>{text(kind)}</td><td class=n>{count:,}</td></tr>"
        for check, counter in summary.ordered_failures()
        for kind, count in sorted(counter.items(), key=lambda kv: -kv[1])
    )
    tables.append(
        '<div><h3>Failures per check</h3><table id="failures">'
        "<tr><th>check</th><th>error type</th><th>images</th></tr>"
        + (failure_rows or "<tr><td colspan=3>no check failed</td></tr>")
        + f'</table><p class="muted" data-stat="failed">{tally.failed:,} images with any failure</p></div>'
    )
    parts.append(f'<div class="tables">{"".join(tables)}</div></section>')
    return "".join(parts)


def _gallery(gallery: GalleryTiles, tiles: Tiles) -> str:
    name, total, shown = gallery.of.name, gallery.total, gallery.tiles()
    parts = [
        f'<section class="gallery" id="gallery-{text(name)}" data-category="{text(name)}"'
        f' data-count="{total}">',
        f'<h2>{text(gallery.of.heading)} <span class="count">{total:,}</span></h2>',
    ]
    if not total:
        parts.append('<p class="muted">None.</p></section>')
        return "".join(parts)
    parts.append('<div class="tiles">')
    check = gallery.check.name if gallery.check is not None else None
    parts += [tiles.tile(record, gallery.caption(record), check) for record in shown]
    parts.append("</div>")
    rest = total - len(shown)
    if rest:
        parts.append(
            f'<p class="more" data-rest="{rest}">… and {rest:,} more not shown here '
            "(the audit output lists every one).</p>"
        )
    parts.append("</section>")
    return "".join(parts)


def _plots_section(check: str, plots: Sequence[DrawnPlot]) -> str:
    figures = "".join(
        f'<figure class="plot" data-check="{text(p.check)}" data-metric="{text(p.label)}">{p.svg}'
        f'<figcaption class="muted">{text(p.label)}: {text(p.note)}</figcaption></figure>'
        for p in plots
    )
    return (
        f'<section id="plots-{text(check)}" class="plots-of">'
        f"<h2>{text(check)}: {text(get(check).summary)}</h2>"
        f'<div class="plots">{figures}</div></section>'
    )


def render(
    summary: Summary,
    thumbnails: Mapping[str, Thumbnail],
    plots: Mapping[str, Sequence[DrawnPlot]],
    context: Context,
) -> str:
    title = text(context.title)
    head = (
        '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>{title}</title><style>{_CSS}</style></head><body>"
    )
    nav = "".join(
        f'<a href="#gallery-{text(g.of.name)}">{text(g.of.heading)} ({g.total:,})</a>'
        for g in summary.galleries
    )
    nav += "".join(f'<a href="#section-{text(c)}">{text(s.heading)}</a>' for c, s in summary.sections.items())
    nav += "".join(f'<a href="#plots-{text(c)}">{text(c)} plots</a>' for c in plots)
    header = (
        f"<header><h1>{title}</h1>"
        + (_sources_line(summary, context) + _settings_block(summary, context) if summary.images else "")
        + f'<p class="muted">{summary.images:,} images · report made {_utc(context.made)} · '
        f"galleries show at most {context.max_tiles:,} tiles each</p>"
        f'<nav><a href="#summary">Summary</a>{nav}</nav></header><main>'
    )
    if not summary.images:
        body = (
            '<section id="summary"><h2>Summary</h2><p class="empty" id="no-records">'
            "No records: the audit holds no images, so there is nothing to show.</p></section>"
        )
        return head + header + body + "</main></body></html>\n"
    tiles = Tiles(summary, thumbnails, context.page_dir)
    sections = [_summary_section(summary)]
    sections += [_gallery(gallery, tiles) for gallery in summary.galleries]
    sections += [
        f'<section id="section-{text(check)}" class="check-section"><h2>{text(section.heading)}</h2>'
        f"{section.html(tiles)}</section>"
        for check, section in summary.sections.items()
    ]
    sections += [_plots_section(check, drawn) for check, drawn in plots.items()]
    if context.plots_missing is not None:
        sections.append(
            '<section id="no-plots"><h2>Plots</h2>'
            f'<p class="muted">Not drawn: {text(context.plots_missing)}.</p></section>'
        )
    return head + header + "".join(sections) + "</main></body></html>\n"
