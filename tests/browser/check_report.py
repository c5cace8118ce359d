#!/usr/bin/python3
"""The report page as a browser shows it, checked against the program's own JSON outputs.

For each profile the test runs `vorn-profile report`, loads the page in headless Chromium,
takes the DOM after load (`--dump-dom`: what the browser built, not the file's text) and
checks that every section shows the figures that `vorn-profile query`, `advise` and
`exchanges` print as JSON for the same profile: the ranking of what to fix first, kind
shares that add up to 100 %, utilisation bands as tall as their cycles, the palette apart
under simulated colour-vision deficiencies, chart text of at least 11 px at 800 px, every
table within its card at 800 and 1400 px (measured by a page of the test's own that frames
the report), and a printed PDF (browser defaults, no background graphics) that still fills
the bars in the kinds' colours, draws the kind bar in its proportions and is printed at full
size, nothing shrunk to fit the paper or off its edge. It also writes screenshots at 1400 and 800 px next to the page and prints
how long the browser took. A profile with hostile names checks that the page shows them as
text and runs nothing.

Only Debian's python3 standard library is used.

Usage: check_report.py --program PATH --chromium PATH --work DIR CASE...
  CASE is example=PATH (a profile document) or generated=TILES,SUPERSTEPS,SEED (made with
  `vorn-profile generate` into DIR unless already there) or hostile (written here) or
  diff=BASE,NEW (the comparison page of two profiles, against `diff --format json`).
"""

import argparse
import base64
import html.parser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test
KINDS = ["compute", "exchange", "synchronization", "idle"]  # the page's order
DASH = "\u2013"
# Elements whose text the checks never read, kept off the stack of open elements.
VOID = {"meta", "br", "img", "rect", "line", "image", "link", "input", "hr", "path", "circle"}
# The width an SVG gets inside a section of the page in an 800 px window: the window less
# the page's padding (2 x 20), the section's padding (2 x 18) and its border (2 x 1).
NARROW_SVG_WIDTH = 800 - 40 - 36 - 2
SMALLEST_TEXT_PX = 11
failures = []
checks = [0]


def check(condition, message):
    checks[0] += 1
    if not condition:
        failures.append(message)
    return condition


def check_equal(shown, expected, where):
    return check(shown == expected, f"{where}: the page shows {shown!r}, expected {expected!r}")


def grouped(value):
    return f"{value:,}"


def milliseconds(value):
    if value == 0:
        return "0"
    return f"{value:.3f}" if value >= 1 else f"{value:.6f}"


def ratio(value):
    return DASH if value is None else f"{value:.3f}"


def percent(part, whole):
    return DASH if whole == 0 else f"{100.0 * part / whole:.1f}%"


class Dom(html.parser.HTMLParser):
    """The parts of the rendered page that the checks read."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.fields = {}  # data-field -> text
        self.tables = {}  # id -> {"head": [...], "rows": [[...], ...]}
        self.titles = {}  # id of the svg -> [title text of each <g>]
        self.tile_titles = {}  # data-tile -> title text
        self.images = []  # href of every <image>
        self.scripts = 0
        self.external = []  # src/href attributes that are not data: URIs
        self.section_order = []
        self.text_of_tag = {}  # "title", "h1"...
        self.kind_fills = {}  # kind -> fill of its segment in the kind bar
        self.kind_widths = {}  # kind -> width of that segment
        self.area_paths = {}  # kind -> "d" of its band in the utilisation chart
        self.svg_boxes = []  # (id, viewBox width) of every svg that holds text
        self.font_sizes = []  # font-size attributes of svg text
        self.style = ""
        self.duration_panels = 0
        self._stack = []  # (tag, attributes, collected text)
        self._table = None
        self._row = None
        self._svg = None

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if tag == "script":
            self.scripts += 1
        for name in ("src", "href"):
            value = attributes.get(name)
            if value is not None and not value.startswith("data:"):
                self.external.append(f"<{tag} {name}={value!r}>")
        if tag == "section":
            self.section_order.append(attributes.get("id"))
        if tag == "table":
            self._table = {"head": [], "rows": []}
            self.tables[attributes.get("id")] = self._table
        if tag == "tr" and self._table is not None:
            self._row = []
        if tag == "svg":
            self._svg = attributes.get("id")
            self.titles.setdefault(self._svg, [])
            box = attributes.get("viewbox") or attributes.get("viewBox")
            if box:
                self.svg_boxes.append([self._svg, float(box.split()[2]), False])
        if tag == "text" and self.svg_boxes:
            self.svg_boxes[-1][2] = True
            if "font-size" in attributes:
                self.font_sizes.append(attributes["font-size"])
        if tag == "rect" and self._svg == "kind-bar" and self._stack:
            parent_tag, parent_attributes, _ = self._stack[-1]
            if parent_tag == "g" and "data-kind" in parent_attributes:
                self.kind_fills[parent_attributes["data-kind"]] = attributes.get("fill")
                self.kind_widths[parent_attributes["data-kind"]] = float(attributes["width"])
        if tag == "g" and "data-group-index" in attributes:
            self.duration_panels += 1
        if tag == "path" and self._svg == "utilisation-chart" and "data-kind" in attributes:
            self.area_paths[attributes["data-kind"]] = attributes.get("d", "")
        if tag == "image":
            self.images.append(attributes.get("href", ""))
        if tag in ("img", "link", "iframe", "object", "embed"):
            self.external.append(f"<{tag}>")
        if tag not in VOID:
            self._stack.append((tag, attributes, []))

    def handle_endtag(self, tag):
        if tag in VOID or not any(entry[0] == tag for entry in self._stack):
            return
        while self._stack:
            open_tag, attributes, text = self._stack.pop()
            content = "".join(text)
            if self._stack:
                self._stack[-1][2].append(content)
            self._close(open_tag, attributes, content)
            if open_tag == tag:
                break

    def _close(self, tag, attributes, content):
        if "data-field" in attributes:
            self.fields[attributes["data-field"]] = content
        if tag in ("th", "td") and self._row is not None:
            self._row.append(content)
        if tag == "tr" and self._table is not None and self._row is not None:
            if any(entry[0] == "thead" for entry in self._stack):
                self._table["head"] = self._row
            else:
                self._table["rows"].append(self._row)
            self._row = None
        if tag == "table":
            self._table = None
        if tag == "title" and self._stack:
            parent_tag, parent_attributes, _ = self._stack[-1]
            if parent_tag == "g" and "data-tile" in parent_attributes:
                self.tile_titles[parent_attributes["data-tile"]] = content
            elif parent_tag == "g" and self._svg is not None:
                self.titles[self._svg].append(content)
            elif parent_tag == "head":
                self.text_of_tag["title"] = content
        if tag == "svg":
            self._svg = None
        if tag == "style":
            self.style += content

    def handle_data(self, data):
        if self._stack:
            self._stack[-1][2].append(data)


def run(arguments, **options):
    result = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(map(str, arguments))}\n"
                 f"{result.stderr.decode(errors='replace')}")
    return result.stdout


def program_json(program, *arguments):
    return json.loads(run([program, *arguments, "--format", "json"]))


def chromium(browser, *arguments, timeout=900):
    """Runs headless Chromium with a fresh profile folder; returns (stdout, seconds)."""
    with tempfile.TemporaryDirectory(prefix="vorn-chromium-") as profile_folder:
        command = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                   "--mute-audio", f"--user-data-dir={profile_folder}", *arguments]
        started = time.monotonic()
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=timeout)
        seconds = time.monotonic() - started
    if result.returncode != 0:
        sys.exit(f"chromium failed ({result.returncode}): {' '.join(command)}\n"
                 f"{result.stderr.decode(errors='replace')[-2000:]}")
    return result.stdout, seconds


def png_size(data_uri):
    prefix = "data:image/png;base64,"
    if not check(data_uri.startswith(prefix), "the overview is not a PNG data URI"):
        return None
    png = base64.b64decode(data_uri[len(prefix):])
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "the overview image is not a PNG")
    return struct.unpack(">II", png[16:24])


def check_groups(table, groups, tile_time, where):
    if not check(table is not None, f"{where}: no table"):
        return
    check_equal(table["head"][:7], ["group", "samples", "tiles", "work cycles", "of tile time",
                                    "phase cycles", "phase ms"], f"{where} header")
    check_equal(len(table["rows"]), len(groups), f"{where}: rows")
    for row, group in zip(table["rows"], groups):
        expected = [group["name"], grouped(group["sample_count"]), grouped(group["tile_count"]),
                    grouped(group["work_cycles"]), percent(group["work_cycles"], tile_time),
                    grouped(group["phase_cycles"]), milliseconds(group["phase_ms"]),
                    f"{group['average_active_tiles']:.2f}", f"{group['mean_cycles']:.1f}",
                    grouped(group["p50_cycles"]), grouped(group["p95_cycles"]),
                    grouped(group["maximum_cycles"]), ratio(group["useful_utilization"]),
                    ratio(group["work_lane_occupancy"]),
                    ratio(group["device_useful_utilization"])]
        check_equal(row, expected, f"{where}, group {group['name']!r}")


# Simulated colour-vision deficiencies at full severity (Machado, Oliveira and Fernandes 2009),
# applied to linear RGB.
DEFICIENCIES = {
    "protanopia": [[0.152286, 1.052583, -0.204868], [0.114503, 0.786281, 0.099216],
                   [-0.003882, -0.048116, 1.051998]],
    "deuteranopia": [[0.367322, 0.860646, -0.227968], [0.280085, 0.672501, 0.047413],
                     [-0.011820, 0.042940, 0.968881]],
    "tritanopia": [[1.255528, -0.076749, -0.178779], [-0.078411, 0.930809, 0.147602],
                   [0.004733, 0.691367, 0.303900]],
}
# CIELAB distance below which two colours of a chart read as one (about 2.3 is the least a
# viewer can tell apart side by side; thin bands need far more).
LEAST_COLOUR_DISTANCE = 20.0


def linear_rgb(colour):
    channels = [int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5)]
    return [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]


def lab(rgb):
    r, g, b = rgb
    x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883

    def f(t):
        return t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116
    return (116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z)))


def simulated(colour, matrix):
    rgb = linear_rgb(colour)
    if matrix is None:
        return rgb
    return [min(1.0, max(0.0, sum(matrix[row][k] * rgb[k] for k in range(3))))
            for row in range(3)]


def closest_pair(colours, matrix):
    """(distance, a, b) of the two kinds whose colours are closest as `matrix` sees them."""
    seen = {kind: lab(simulated(colour, matrix)) for kind, colour in colours.items()}
    pairs = [(sum((p - q) ** 2 for p, q in zip(seen[a], seen[b])) ** 0.5, a, b)
             for i, a in enumerate(seen) for b in list(seen)[i + 1:]]
    return min(pairs)


def check_palette(colours):
    if not check(sorted(colours) == sorted(KINDS), f"kind colours: {colours}"):
        return
    for name, matrix in [("normal vision", None), *DEFICIENCIES.items()]:
        distance, a, b = closest_pair(colours, matrix)
        check(distance >= LEAST_COLOUR_DISTANCE,
              f"{a} and {b} are {distance:.1f} apart under {name}, below "
              f"{LEAST_COLOUR_DISTANCE}")


def check_text_sizes(dom):
    """Chart text stays at least 11 px in an 800 px window, where an SVG is scaled down."""
    match = re.search(r"svg text \{ font: (\d+(?:\.\d+)?)px", dom.style)
    if not check(match is not None, "no font size for chart text"):
        return
    size = float(match.group(1))
    check_equal(dom.font_sizes, [], "font sizes set on single texts")
    for name, width, has_text in dom.svg_boxes:
        if has_text:
            shown = size * min(1.0, NARROW_SVG_WIDTH / width)
            check(shown >= SMALLEST_TEXT_PX,
                  f"svg {name!r} ({width:g} wide): text {shown:.1f} px at 800 px")


def path_points(d):
    numbers = [float(n) for n in re.findall(r"-?\d+(?:\.\d+)?", d)]
    return list(zip(numbers[0::2], numbers[1::2]))


def first_of_part(part, parts, count):
    return part * count // parts


def signed_ms(value):
    if value == 0:
        return "0"
    return f"{value:.3f}" if abs(value) >= 1 else f"{value:.6f}"


def check_advice(dom, advice):
    table = dom.tables.get("advice-table")
    if not check(table is not None, "no advice table"):
        return
    listed = advice["opportunities"][:10]
    check_equal(len(table["rows"]), len(listed), "advice rows")
    clock = advice["clock_hz"]
    span = advice["replayed_span_cycles"]
    words = f"{round((1 - advice['factor']) * 100, 1):g} % faster"

    def amount(cycles):
        if clock == 0:
            return f"{'−' if cycles < 0 else ''}{grouped(abs(cycles))} cycles"
        return signed_ms(cycles * 1000.0 / clock) + " ms"
    for rank, (row, opportunity) in enumerate(zip(table["rows"], listed), start=1):
        expected = [str(rank), f"{opportunity['name']} {words}", "",
                    amount(opportunity["saving_cycles"]),
                    f"{opportunity['saving_percent']:.2f}%",
                    amount(opportunity["naive_saving_cycles"]),
                    DASH if span == 0
                    else f"{100.0 * opportunity['naive_saving_cycles'] / span:.2f}%",
                    f"{opportunity['removed_saving_percent']:.2f}%"]
        check_equal(row, expected, f"advice rank {rank}")
    check_equal(dom.fields.get("balance_saving_percent"),
                f"{advice['balance_saving_percent']:.2f}%", "balance saving")
    check_equal(dom.fields.get("barrier_wait_cycles"), grouped(advice["barrier_wait_cycles"]),
                "barrier waiting")
    check_equal(dom.fields.get("barrier_wait_share"),
                f"{100.0 * advice['barrier_wait_share']:.1f}%", "barrier waiting share")


def check_kind_shares(dom, work):
    tile_time = sum(work.values())
    shown = []
    for kind in KINDS:
        text = dom.fields.get(f"share-{kind}", "")
        check_equal(text, percent(work.get(kind, 0), tile_time), f"share of {kind}")
        if text.endswith("%"):
            shown.append(float(text[:-1]))
    # Four shares rounded to a tenth each are at most 0.2 from their true sum.
    check(abs(sum(shown) - 100.0) <= 0.2 + 1e-9, f"the kind shares add up to {sum(shown)}")
    bar = sum(dom.kind_widths.values())
    check(abs(bar - 900.0) < 0.05, f"the kind bar is {bar} wide, not the whole 900")
    for kind in KINDS:
        drawn = dom.kind_widths.get(kind, 0.0) / 900.0
        check(abs(drawn - work.get(kind, 0) / max(tile_time, 1)) < 0.0001,
              f"the kind bar draws {kind} at {drawn:.4f}")
    check_palette(dom.kind_fills)


def check_utilisation(dom, work, span, tile_count):
    """Every column's cycles add up to the run's, and its bands are as tall as its cycles."""
    table = dom.tables.get("utilisation-table")
    if not check(table is not None and table["rows"], "no utilisation table"):
        return
    columns = [[int(cell.replace(",", "")) if cell.replace(",", "").isdigit() else cell
                for cell in row] for row in table["rows"]]
    # The kinds' cells are read in the page's order below: their headers must name them so.
    check_equal(table["head"][4:], KINDS, "the utilisation table's kind columns")
    check_equal(columns[0][1], 0, "the first column's start")
    check_equal(columns[-1][2], span, "the last column's end")
    for previous, column in zip(columns, columns[1:]):
        check_equal(column[1], previous[2], f"column {column[0]} starts where {previous[0]} ends")
    for place, kind in enumerate(KINDS):
        check_equal(sum(column[4 + place] for column in columns), work.get(kind, 0),
                    f"utilisation columns of {kind}")
    # Heights in pixels against shares of capacity: one scale for every band of every column.
    bands = {}
    for kind in KINDS:
        points = path_points(dom.area_paths.get(kind, ""))
        if not check(len(points) == 4 * len(columns),
                     f"utilisation band of {kind}: {len(points)} points for {len(columns)} "
                     "columns"):
            return
        top = points[:2 * len(columns)]
        bottom = points[2 * len(columns):][::-1]
        bands[kind] = [(top[2 * i][1], bottom[2 * i][1]) for i in range(len(columns))]
    for lower, upper in zip(KINDS, KINDS[1:]):
        check(all(abs(a[0] - b[1]) < 0.011 for a, b in zip(bands[lower], bands[upper])),
              f"the {upper} band does not sit on the {lower} band")
    shares = {}
    largest = (0.0, 0.0)
    for index, column in enumerate(columns):
        capacity = tile_count * (column[2] - column[1])
        for place, kind in enumerate(KINDS):
            share = column[4 + place] / capacity
            height = bands[kind][index][1] - bands[kind][index][0]
            shares[(index, kind)] = (share, height)
            largest = max(largest, (share, height))
    scale = largest[1] / largest[0]
    wrong = [(index, kind) for (index, kind), (share, height) in shares.items()
             if abs(height - share * scale) > 0.03]
    check_equal(wrong[:5], [], "columns whose bands are not as tall as their cycles")
    busiest = max(range(len(columns)),
                  key=lambda i: sum(shares[(i, kind)][0] for kind in KINDS))
    total_height = sum(shares[(busiest, kind)][1] for kind in KINDS)
    tile_time = sum(columns[busiest][4:8])
    check(abs(total_height - scale * tile_time / (tile_count * (columns[busiest][2] -
                                                                 columns[busiest][1]))) < 0.05,
          "the busiest column's stack is not its tile time over its capacity")


def check_supersteps(dom, profile):
    table = dom.tables.get("superstep-table")
    columns = dom.tables.get("utilisation-table", {"rows": []})["rows"]
    if table is None:
        return
    lengths = sorted((int(row[2].replace(",", "")) - int(row[1].replace(",", ""))
                      for row in columns), reverse=True)
    shown = [int(row[1].replace(",", "")) for row in table["rows"]]
    if "utilisation_columns" in dom.fields:
        # Columns are runs of supersteps: a superstep is no longer than its column, and
        # the list runs from the longest down.
        check_equal(shown, sorted(shown, reverse=True), "the longest supersteps' order")
        check(shown[0] <= lengths[0], f"the longest superstep, {shown[0]} cycles, is longer "
              f"than every column")
    else:
        check_equal(shown, lengths[:len(shown)], "the longest supersteps")
    for row in table["rows"]:
        # The stretch after the last barrier waited for no tile, so it names none.
        check(row[-1].startswith(f"vorn-profile trace {os.path.basename(profile)} --phases ")
              and (" --tiles " in row[-1]) == (row[5] != DASH),
              f"superstep {row[0]}: command {row[-1]!r}")


def exchange_title(index, boundary):
    scheduled = boundary["scheduled_event_cycles"]
    return (f"exchange {index + 1}: epoch {boundary['epoch']}, phase {boundary['phase']}; "
            f"arrival spread {grouped(boundary['arrival_spread_cycles'])} cycles, after the "
            f"last arrival {grouped(boundary['after_last_arrival_cycles'])} cycles, "
            f"scheduled {'unknown' if scheduled is None else grouped(scheduled) + ' cycles'}"
            f"; last to arrive: tile {boundary['last_arriving_tile']}")


def exchange_row(index, boundary):
    scheduled = boundary["scheduled_event_cycles"]
    return [str(index + 1), str(boundary["epoch"]), str(boundary["phase"]),
            grouped(boundary["first_entry"]), grouped(boundary["last_entry"]),
            grouped(boundary["last_exit"]), grouped(boundary["arrival_spread_cycles"]),
            grouped(boundary["after_last_arrival_cycles"]),
            DASH if scheduled is None else grouped(scheduled), str(boundary["last_arriving_tile"])]


def check_exchanges(dom, exchanges):
    boundaries = exchanges["boundaries"]
    if boundaries:
        check_equal(dom.fields.get("exchange_count"), grouped(len(boundaries)), "exchanges")
        bars = dom.titles.get("exchange-chart", [])
        drawn = min(len(boundaries), 300)
        check_equal(len(bars), drawn, "exchange bars")
        length = [b["arrival_spread_cycles"] + b["after_last_arrival_cycles"] for b in boundaries]
        for bar, title in enumerate(bars):
            first = first_of_part(bar, drawn, len(boundaries))
            end = first_of_part(bar + 1, drawn, len(boundaries))
            longest = max(range(first, end), key=lambda i: (length[i], -i))
            prefix = f"exchanges {first + 1} to {end}, the longest shown; " if end - first > 1 \
                else ""
            check_equal(title, prefix + exchange_title(longest, boundaries[longest]),
                        f"exchange bar {bar + 1}")
        table = dom.tables.get("exchange-table", {"rows": []})
        check_equal(len(table["rows"]), min(len(boundaries), 1000), "exchange rows")
        for index, (row, boundary) in enumerate(zip(table["rows"], boundaries)):
            check_equal(row, exchange_row(index, boundary), f"exchange {index + 1}")
        worst = sorted(range(len(boundaries)), key=lambda i: (-length[i], i))[:10]
        check_equal(dom.tables.get("worst-exchanges", {"rows": []})["rows"],
                    [exchange_row(i, boundaries[i]) for i in worst], "the longest exchanges")
    for field, value in exchanges["summary"].items():
        check_equal(dom.fields.get(field), grouped(value), f"exchange total {field}")


def check_tiles(dom, kinds, tiles, all_tiles):
    by_tile = {kind: {group["name"]: group for group in tiles[kind]["groups"]} for kind in KINDS}
    all_by_tile = {group["name"]: group for group in all_tiles["groups"]}
    names = sorted(set(all_by_tile) | set().union(*by_tile.values()),
                   key=lambda name: int(name.split()[1]))
    check_equal(dom.tables.get("tile-table", {"head": []})["head"][3:], KINDS,
                "the tile table's kind columns")
    table = dom.tables.get("tile-table", {"rows": []})["rows"]
    check_equal(len(table), min(kinds["tile_count"], 2000), "tiles in the table of every tile")
    rows = {"all kinds": {}}
    expected_rows = []
    for name in names:
        number = int(name.split()[1])
        cycles = {kind: by_tile[kind].get(name, {}).get("work_cycles", 0) for kind in KINDS}
        total = all_by_tile.get(name, {}).get("work_cycles", 0)
        samples = all_by_tile.get(name, {}).get("sample_count", 0)
        rows["all kinds"][number] = total
        for kind in KINDS:
            rows.setdefault(kind, {})[number] = cycles[kind]
        expected_rows.append([str(number), grouped(samples), grouped(total),
                              *(grouped(cycles[kind]) for kind in KINDS)])
    for row, expected in zip(table, expected_rows):
        check_equal(row, expected, f"tile {expected[0]}")
    extremes = dom.tables.get("tile-extremes", {"rows": []})["rows"]
    check_equal(len(extremes), 5, "rows of tile extremes")
    for row in extremes:
        values = rows.get(row[0])
        if check(values is not None and len(values) == kinds["tile_count"],
                 f"tile extremes: row {row[0]!r}"):
            least = min(values.values())
            most = max(values.values())
            check_equal(row[1:], [grouped(least), str(min(t for t, v in values.items()
                                                          if v == least)),
                                  grouped(most), str(min(t for t, v in values.items()
                                                         if v == most))],
                        f"tile extremes {row[0]}")
    outliers = dom.tables.get("tile-outliers", {"rows": []})["rows"]
    check_equal([row[0] for row in outliers], KINDS, "kinds of the outlier table")
    for row in outliers:
        values = sorted(rows.get(row[0], {}).values())
        if values:
            check_equal(row[1], grouped(values[len(values) // 2]), f"median of {row[0]}")


def check_page(dom, program, profile, grid_columns=900, overview_tiles=64):
    kinds = program_json(program, "query", profile, "--group-by", "kind")
    kernels = program_json(program, "query", profile, "--kind", "compute", "--group-by",
                           "kernel", "--limit", "12")
    exchanges = program_json(program, "exchanges", profile)
    tiles = {kind: program_json(program, "query", profile, "--group-by", "tile", "--kind", kind)
             for kind in KINDS}
    all_tiles = program_json(program, "query", profile, "--group-by", "tile")
    advice = program_json(program, "advise", profile)

    check_equal(dom.section_order,
                ["headline", "time", "utilisation", "exchanges", "tiles", "overview"], "sections")
    check_equal(dom.scripts, 0, "script elements")
    check_equal(dom.external, [], "references outside the page")
    check_text_sizes(dom)

    # Headline.
    check_equal(dom.fields.get("tile_count"), grouped(kinds["tile_count"]), "headline tiles")
    check_equal(dom.fields.get("sample_count"), grouped(kinds["sample_count"]),
                "headline samples")
    check_equal(dom.fields.get("profile_span_cycles"), grouped(kinds["profile_span_cycles"]),
                "headline span")
    check_equal(dom.fields.get("profile_span_ms"), milliseconds(kinds["profile_span_ms"]),
                "headline span ms")
    check_equal(dom.fields.get("clock_hz"), grouped(kinds["clock_hz"]), "headline clock")
    work = {group["name"]: group["work_cycles"] for group in kinds["groups"]}
    check_kind_shares(dom, work)
    check_advice(dom, advice)

    # Where the time went: one denominator, the tile time.
    tile_time = sum(work.values())
    check_groups(dom.tables.get("kind-table"), kinds["groups"], tile_time, "kinds")
    if kernels["groups"]:
        check_groups(dom.tables.get("kernel-table"), kernels["groups"], tile_time, "kernels")

    check_utilisation(dom, work, kinds["profile_span_cycles"], kinds["tile_count"])
    check_supersteps(dom, profile)
    check_exchanges(dom, exchanges)
    check_tiles(dom, kinds, tiles, all_tiles)

    # Overview: drawn for a few tiles only, one row a tile.
    if kinds["tile_count"] <= overview_tiles:
        for kind in KINDS:
            check_equal(dom.fields.get(f"overview-{kind}"), grouped(work.get(kind, 0)),
                        f"overview {kind}")
        check_equal(len(dom.images), 1, "images in the overview")
        if dom.images:
            expected_size = (min(grid_columns, kinds["profile_span_cycles"]),
                             kinds["tile_count"])
            check_equal(png_size(dom.images[0]), expected_size, "overview image size")
    else:
        check_equal(len(dom.images), 0, "images in the overview")
        check("overview_skipped" in dom.fields, "no word on the overview left out")


def check_comparison(dom, comparison):
    """The comparison page against `diff --format json` of the same two profiles."""
    check_equal(dom.section_order, ["headline", "groups", "durations", "totals"], "sections")
    check_equal(dom.scripts, 0, "script elements")
    check_equal(dom.external, [], "references outside the page")
    check_text_sizes(dom)
    for verdict in ("slower", "faster", "unchanged", "added", "removed"):
        field = f"{verdict}_group_count"
        check_equal(dom.fields.get(field), grouped(comparison[field]), field)
    groups = comparison["groups"]
    bars = dom.titles.get("change-chart", [])
    check_equal(len(bars), len(groups), "bars of the change chart")
    for bar, group in zip(bars, groups):
        check(bar.startswith(f"{group['name']}: {group['verdict']}, "),
              f"change bar {bar!r} for {group['name']} ({group['verdict']})")
    table = dom.tables.get("group-table", {"rows": []})["rows"]
    check_equal([row[:2] for row in table], [[g["name"], g["verdict"]] for g in groups],
                "verdicts of the group table")
    totals = dom.tables.get("totals-table", {"rows": []})["rows"]
    check_equal([row[:3] for row in totals],
                [[t["name"], grouped(t["change"]["base_value"]),
                  grouped(t["change"]["new_value"])] for t in comparison["totals"]],
                "whole-run figures")
    changed = [g for g in groups if g["verdict"] != "unchanged"]
    check_equal(dom.duration_panels, min(len(changed), 8), "panels of durations")


# The layout as a browser lays the page out at a given width, read by a page of the test's
# own: the report holds no script and forbids one, so this page loads it into a frame of
# that width (--allow-file-access-from-files makes the two files one origin) and writes
# what it measures into its own document, which --dump-dom then gives back.
LAYOUT_PAGE = """<!doctype html>
<html><body style="margin:0">
<iframe id="page" src="{page}" style="width:{width}px;height:2000px;border:0"></iframe>
<pre id="layout">not measured</pre>
<script>
window.addEventListener("load", () => {{
  const page = document.getElementById("page").contentDocument;
  const tables = [];
  // Every table, also those of the closed details, as a reader who opens them sees it.
  for (const details of page.querySelectorAll("details")) details.open = true;
  for (const table of page.querySelectorAll("table")) {{
    const card = table.closest("section");
    const style = getComputedStyle(card);
    const box = table.parentElement;
    tables.push({{id: table.id, width: table.getBoundingClientRect().width,
      card: card.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
      scrolling: box.classList.contains("scroll") ? box.scrollWidth - box.clientWidth : 0}});
  }}
  document.getElementById("layout").textContent = JSON.stringify(tables);
}});
</script>
</body></html>
"""


def check_layout(browser, page, width, table_ids, where):
    """At `width` px every table fits its card: none wider, none scrolling sideways."""
    folder, file_name = os.path.split(os.path.abspath(page))
    layout_page = os.path.join(folder, f"{os.path.splitext(file_name)[0]}-layout-{width}.html")
    with open(layout_page, "w", encoding="utf-8") as out:
        out.write(LAYOUT_PAGE.format(page=file_name, width=width))
    text, _ = chromium(browser, "--allow-file-access-from-files", "--dump-dom",
                       "file://" + layout_page)
    found = re.search(r'<pre id="layout">(.*?)</pre>', text.decode("utf-8"), re.DOTALL)
    measured = found.group(1) if found else ""
    if not check(measured.startswith("["), f"{where}: the layout was not measured: "
                 f"{measured[:200]!r}"):
        return
    tables = json.loads(html.unescape(measured))
    check_equal(sorted(table["id"] for table in tables), sorted(table_ids), f"{where}: tables")
    for table in tables:
        check(table["width"] <= table["card"] + 0.5,
              f"{where}: table {table['id']!r} is {table['width']:.1f} px wide in a card of "
              f"{table['card']:.1f} px")
        check(table["scrolling"] <= 0,
              f"{where}: table {table['id']!r} scrolls {table['scrolling']} px sideways")


# Operators of a PDF content stream and their operands.
PDF_TOKEN = re.compile(rb"<<|>>|\[|\]|<[0-9A-Fa-f\s]*>|\((?:\\.|[^\\)])*\)"
                       rb"|/[^\s/\[\]()<>{}%]+|[-+]?(?:\d+\.?\d*|\.\d+)|[A-Za-z'\"*]+")
PDF_NUMBER = re.compile(rb"[-+]?(?:\d+\.?\d*|\.\d+)$")
IDENTITY = (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)


def matrix_product(m, n):
    """m then n, as PDF's `cm` composes them."""
    return (m[0] * n[0] + m[1] * n[2], m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2], m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5])


def transformed(m, x, y):
    return (m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5])


def pdf_drawing(content):
    """What one page's content stream draws, in points on the page: its filled rectangles as
    (fill colour #rrggbb, left, bottom, right, top) and where each run of text starts as
    (x, y, points per CSS pixel)."""
    ctm, saved, fill = IDENTITY, [], None
    operands, pending, rects, texts = [], None, [], []
    line = text = IDENTITY
    for token in PDF_TOKEN.findall(content):
        if PDF_NUMBER.match(token):
            operands.append(float(token))
            continue
        if token[:1] in b"/<([]" or token == b">>":
            operands.append(None)
            continue
        numbers = [value for value in operands if value is not None]
        operator, operands = token, []
        if pending is not None and operator not in (b"W", b"W*"):
            if operator in (b"f", b"f*", b"B", b"B*"):
                rects.append((fill, *pending))
            pending = None  # a clipping path, not a drawing
        if operator == b"q":
            saved.append((ctm, fill))
        elif operator == b"Q" and saved:
            ctm, fill = saved.pop()
        elif operator == b"cm" and len(numbers) == 6:
            ctm = matrix_product(tuple(numbers), ctm)
        elif operator == b"rg" and len(numbers) == 3:
            fill = "#" + "".join(f"{round(value * 255):02x}" for value in numbers)
        elif operator == b"re" and len(numbers) == 4:
            x, y, width, height = numbers
            corners = [transformed(ctm, x, y), transformed(ctm, x + width, y + height)]
            xs, ys = sorted(p[0] for p in corners), sorted(p[1] for p in corners)
            pending = (xs[0], ys[0], xs[1], ys[1])
        elif operator == b"BT":
            line = text = IDENTITY
        elif operator == b"Tm" and len(numbers) == 6:
            line = text = tuple(numbers)
        elif operator in (b"Td", b"TD") and len(numbers) == 2:
            line = text = matrix_product((1.0, 0.0, 0.0, 1.0, *numbers), line)
        elif operator in (b"Tj", b"TJ"):
            m = matrix_product(text, ctm)
            texts.append((m[4], m[5], abs(m[0] * m[3] - m[1] * m[2]) ** 0.5))
    return rects, texts


def pdf_pages(path):
    """(media box, decompressed content stream) of each page of a PDF."""
    with open(path, "rb") as source:
        data = source.read()
    boxes = [tuple(map(float, box.split()))
             for box in re.findall(rb"/MediaBox\s*\[([^\]]*)\]", data)]
    contents = []
    for number in re.findall(rb"/Contents (\d+) 0 R", data):
        start = re.search(rb"(?:^|\s)" + number + rb" 0 obj", data)
        begin = re.compile(rb"stream\r?\n").search(data, start.end())
        contents.append(zlib.decompress(data[begin.end():data.find(b"endstream", begin.end())]))
    return list(zip(boxes, contents))


def check_print(browser, url, pdf, fills=None, work=None):
    """Printed with the browser's defaults (no background graphics), the page is printed at
    full size: a table too wide for the paper would make the browser shrink its page to fit,
    or run off the paper's edge. With the kinds' `fills` and `work`, it also keeps its bars,
    the kind bar in its proportions."""
    chromium(browser, f"--print-to-pdf={pdf}", "--no-pdf-header-footer", url)
    pages = pdf_pages(pdf)
    if not check(pages, f"{pdf}: no pages"):
        return
    tile_time = sum(work.values()) if work else 0
    kind_bars = 0
    printed = set()
    for number, (box, content) in enumerate(pages, start=1):
        rects, texts = pdf_drawing(content)
        printed.update(rect[0] for rect in rects)
        # Text outside charts is drawn at 0.75 points a CSS pixel (96 per inch); charts only
        # ever scale down.
        largest_scale = max((scale for _, _, scale in texts), default=0.75)
        check(abs(largest_scale - 0.75) < 1e-4,
              f"{pdf}, page {number}: printed at {largest_scale / 0.75:.3f} of full size")
        check_equal([(round(x), round(y)) for x, y, _ in texts
                     if not (box[0] <= x <= box[2] and box[1] <= y <= box[3])][:5], [],
                    f"{pdf}, page {number}: text off the paper")
        check_equal([rect for rect in rects if rect[3] > box[2] + 0.01][:5], [],
                    f"{pdf}, page {number}: drawings past the paper's right edge")
        if not fills:
            continue
        # The kind bar: a rectangle per kind on one line, as wide as the kind's share.
        rows = {}
        for fill, left, bottom, right, top in rects:
            rows.setdefault((round(bottom, 1), round(top, 1)), {})[fill] = right - left
        for widths in rows.values():
            shown = {kind: widths.get(colour, 0.0) for kind, colour in fills.items()}
            if all(shown[kind] > 0 for kind in KINDS if work.get(kind, 0) > 0):
                whole = sum(shown.values())
                kind_bars += all(abs(shown[kind] / whole - work.get(kind, 0) / tile_time) < 0.001
                                 for kind in KINDS)
    if fills:
        for kind, colour in sorted(fills.items()):
            check(colour in printed, f"the printed page has no {kind} bar ({colour})")
        check_equal(kind_bars, 1, f"{pdf}: printed kind bars in the kinds' proportions")


HOSTILE_NAMES = [
    "</script><script>document.title='owned'</script>",
    "\"quoted\" & 'single' <b>bold</b>",
    "ctrl\u0001\u001f\u007f\u0085end",
    "<!-- comment --> ]]> \u2028 line",
    "caf\u00e9 \u20ac \U0001F600",
    "gemm\u202etxt.exe \u2066isolate\u2069 \u200f\u061c",
]

# Bidirectional formatting characters: they would make one name read as another.
BIDIRECTIONAL_CONTROLS = {0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)}


def hostile_profile(path):
    steps = []
    samples = []
    for index, name in enumerate(HOSTILE_NAMES):
        steps.append({"phase": index, "kind": "compute", "kernel": name,
                      "operation": "<img src=x onerror=alert(1)>",
                      "metadata": [{"name": "<x>", "value": "\"v\""}]})
        samples.append({"step": index, "start_cycle": 100 * index, "end_cycle": 100 * index + 90})
    document = {"clock_hz": 1000000, "steps": steps,
                "tiles": [{"physical_tile": 0, "samples": samples}]}
    with open(path, "w", encoding="utf-8") as out:
        json.dump(document, out)


def shown_as(name):
    """A name as the page shows it: control and bidirectional formatting characters replaced."""
    return "".join(
        "\ufffd" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or ord(c) in BIDIRECTIONAL_CONTROLS
        else c
        for c in name
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--work", required=True)
    parser.add_argument("cases", nargs="+")
    options = parser.parse_args()

    browser = shutil.which(options.chromium)
    if browser is None:
        message = f"{options.chromium} not found: scripts/install-dependencies installs it"
        if os.environ.get("CI"):
            sys.exit(message)
        print(f"skipped: {message}")
        return SKIPPED
    os.makedirs(options.work, exist_ok=True)
    _, startup_seconds = chromium(browser, "--dump-dom", "about:blank")
    print(f"browser start and an empty page: {startup_seconds:.2f} s")

    for case in options.cases:
        kind, _, value = case.partition("=")
        if kind == "example":
            name = os.path.splitext(os.path.basename(value))[0]
            profile = os.path.abspath(value)
        elif kind == "generated":
            tiles, supersteps, seed = value.split(",")
            name = f"generated-{tiles}x{supersteps}"
            profile = os.path.join(options.work, name + ".json")
            started = time.monotonic()
            run([options.program, "generate", "--tiles", tiles, "--supersteps", supersteps,
                 "--seed", seed, "-o", profile])
            print(f"{name}: generated in {time.monotonic() - started:.1f} s, "
                  f"{os.path.getsize(profile) / 1e6:.1f} MB")
        elif kind == "hostile":
            name = "hostile"
            profile = os.path.join(options.work, "hostile.json")
            hostile_profile(profile)
        elif kind == "diff":
            base, changed = (os.path.abspath(path) for path in value.split(","))
            name = "diff-" + os.path.splitext(os.path.basename(changed))[0]
            profile = None
        else:
            sys.exit(f"unknown case {case!r}")

        page = os.path.join(options.work, name + ".html")
        started = time.monotonic()
        if kind == "diff":
            run([options.program, "diff", base, changed, "--format", "html", "-o", page])
        else:
            run([options.program, "report", profile, "-o", page])
        print(f"{name}: page written in {time.monotonic() - started:.1f} s, "
              f"{os.path.getsize(page) / 1e6:.2f} MB")
        check(os.path.getsize(page) < 10_000_000, f"{name}: the page is over 10 MB")
        url = "file://" + os.path.abspath(page)
        dom_text, dom_seconds = chromium(browser, "--dump-dom", url)
        print(f"{name}: browser loaded and laid out the page in {dom_seconds:.2f} s "
              f"({dom_seconds - startup_seconds:.2f} s over an empty page)")
        dom = Dom()
        dom.feed(dom_text.decode("utf-8"))
        dom.close()
        before = len(failures)
        checks_before = checks[0]
        if kind == "hostile":
            check_equal(dom.scripts, 0, "script elements")
            check_equal(dom.external, [], "references outside the page")
            check_equal(dom.text_of_tag.get("title"), "hostile.json \u00b7 profile report",
                        "document title")
            shown = [row[0] for row in dom.tables.get("kernel-table", {"rows": []})["rows"]]
            check_equal(sorted(shown), sorted(shown_as(n) for n in HOSTILE_NAMES),
                        "hostile kernel names")
        elif kind == "diff":
            check_comparison(dom, program_json(options.program, "diff", base, changed))
            # `report BASE NEW` is the same page.
            check_equal(run([options.program, "report", base, changed]).decode("utf-8"),
                        open(page, encoding="utf-8").read(), "report of two profiles")
            check_print(browser, url, os.path.join(options.work, name + ".pdf"))
        else:
            check_page(dom, options.program, profile)
            work = {group["name"]: group["work_cycles"] for group in
                    program_json(options.program, "query", profile, "--group-by", "kind")["groups"]}
            check_print(browser, url, os.path.join(options.work, name + ".pdf"), dom.kind_fills,
                        work)
        for width in (800, 1400):
            check_layout(browser, page, width, list(dom.tables), f"{name} at {width} px")
        for width, height in ((1400, 2600), (800, 3200)):
            screenshot = os.path.join(options.work, f"{name}-{width}.png")
            _, shot_seconds = chromium(browser, f"--screenshot={screenshot}",
                                       f"--window-size={width},{height}", url)
            print(f"{name}: screenshot {screenshot} in {shot_seconds:.2f} s")
        print(f"{name}: {checks[0] - checks_before} checks, "
              f"{'all passed' if len(failures) == before else 'some FAILED'}")
        if kind == "generated":
            # A few seconds make it again; kept, it would hold a quarter of a gigabyte of
            # the build folder for as long as the folder lives.
            os.remove(profile)

    for failure in failures[:50]:
        print("FAILED:", failure)
    if len(failures) > 50:
        print(f"... and {len(failures) - 50} more")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
