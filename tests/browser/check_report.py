#!/usr/bin/python3
"""The report page as a browser shows it, checked against the program's own JSON outputs.

For each profile the test runs `vorn-profile report`, loads the page in headless Chromium,
takes the DOM after load (`--dump-dom`: what the browser built, not the file's text) and
checks that every section shows the figures that `vorn-profile query` and `exchanges` print
as JSON for the same profile. It also writes a screenshot next to the page and prints how
long the browser took. A profile with hostile names checks that the page shows them as
text and runs nothing.

Only Debian's python3 standard library is used.

Usage: check_report.py --program PATH --chromium PATH --work DIR CASE...
  CASE is example=PATH (a profile document) or generated=TILES,SUPERSTEPS,SEED (made with
  `vorn-profile generate` into DIR unless already there) or hostile (written here).
"""

import argparse
import base64
import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test
KINDS = ["compute", "exchange", "synchronization", "idle"]  # the page's order
DASH = "\u2013"
# Elements whose text the checks never read, kept off the stack of open elements.
VOID = {"meta", "br", "img", "rect", "line", "image", "link", "input", "hr", "path", "circle"}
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


def check_groups(table, groups, span, where):
    if not check(table is not None, f"{where}: no table"):
        return
    check_equal(table["head"][:6], ["group", "samples", "tiles", "phase cycles", "phase ms",
                                    "share of span"], f"{where} header")
    check_equal(len(table["rows"]), len(groups), f"{where}: rows")
    for row, group in zip(table["rows"], groups):
        expected = [group["name"], grouped(group["sample_count"]), grouped(group["tile_count"]),
                    grouped(group["phase_cycles"]), milliseconds(group["phase_ms"]),
                    percent(group["phase_cycles"], span), grouped(group["work_cycles"]),
                    f"{group['average_active_tiles']:.2f}", f"{group['mean_cycles']:.1f}",
                    grouped(group["p50_cycles"]), grouped(group["p95_cycles"]),
                    grouped(group["maximum_cycles"]), ratio(group["useful_utilization"]),
                    ratio(group["work_lane_occupancy"]),
                    ratio(group["device_useful_utilization"])]
        check_equal(row, expected, f"{where}, group {group['name']!r}")


def check_page(dom, program, profile, grid_columns=1100, grid_rows=800):
    kinds = program_json(program, "query", profile, "--group-by", "kind")
    kernels = program_json(program, "query", profile, "--kind", "compute", "--group-by",
                           "kernel", "--limit", "12")
    exchanges = program_json(program, "exchanges", profile)
    tiles = {kind: program_json(program, "query", profile, "--group-by", "tile", "--kind", kind)
             for kind in KINDS}
    all_tiles = program_json(program, "query", profile, "--group-by", "tile")

    check_equal(dom.section_order, ["headline", "time", "exchanges", "tiles", "overview"],
                "sections")
    check_equal(dom.scripts, 0, "script elements")
    check_equal(dom.external, [], "references outside the page")

    # Headline.
    check_equal(dom.fields.get("tile_count"), grouped(kinds["tile_count"]), "headline tiles")
    check_equal(dom.fields.get("sample_count"), grouped(kinds["sample_count"]),
                "headline samples")
    check_equal(dom.fields.get("profile_span_cycles"), grouped(kinds["profile_span_cycles"]),
                "headline span")
    check_equal(dom.fields.get("profile_span_ms"), milliseconds(kinds["profile_span_ms"]),
                "headline span ms")
    check_equal(dom.fields.get("clock_hz"), grouped(kinds["clock_hz"]), "headline clock")

    # Where the time went.
    span = kinds["profile_span_cycles"]
    check_groups(dom.tables.get("kind-table"), kinds["groups"], span, "kinds")
    if kernels["groups"]:
        check_groups(dom.tables.get("kernel-table"), kernels["groups"], span, "kernels")

    # Exchanges: the count, every bar, every row of the list, the totals.
    boundaries = exchanges["boundaries"]
    if boundaries:
        check_equal(dom.fields.get("exchange_count"), grouped(len(boundaries)), "exchanges")
        bars = dom.titles.get("exchange-chart", [])
        check_equal(len(bars), len(boundaries), "exchange bars")
        table = dom.tables.get("exchange-table", {"rows": []})
        check_equal(len(table["rows"]), len(boundaries), "exchange rows")
        for index, (bar, row, boundary) in enumerate(zip(bars, table["rows"], boundaries)):
            scheduled = boundary["scheduled_event_cycles"]
            check_equal(row, [str(index + 1), str(boundary["epoch"]), str(boundary["phase"]),
                              grouped(boundary["first_entry"]), grouped(boundary["last_entry"]),
                              grouped(boundary["last_exit"]),
                              grouped(boundary["arrival_spread_cycles"]),
                              grouped(boundary["after_last_arrival_cycles"]),
                              DASH if scheduled is None else grouped(scheduled),
                              str(boundary["last_arriving_tile"])], f"exchange {index + 1}")
            expected_bar = (
                f"exchange {index + 1}: epoch {boundary['epoch']}, phase {boundary['phase']}; "
                f"arrival spread {grouped(boundary['arrival_spread_cycles'])} cycles, after the "
                f"last arrival {grouped(boundary['after_last_arrival_cycles'])} cycles, "
                f"scheduled {'unknown' if scheduled is None else grouped(scheduled) + ' cycles'}"
                f"; last to arrive: tile {boundary['last_arriving_tile']}")
            check_equal(bar, expected_bar, f"exchange bar {index + 1}")
    for field, value in exchanges["summary"].items():
        check_equal(dom.fields.get(field), grouped(value), f"exchange total {field}")

    # Tiles: every tile's figures, and the extremes of every row.
    by_tile = {kind: {group["name"]: group for group in tiles[kind]["groups"]} for kind in KINDS}
    all_by_tile = {group["name"]: group for group in all_tiles["groups"]}
    names = sorted(set(all_by_tile) | set().union(*by_tile.values()),
                   key=lambda name: int(name.split()[1]))
    check_equal(len(dom.tile_titles), kinds["tile_count"], "tiles in the heat strip")
    rows = {"all kinds": {}}
    for name in names:
        number = name.split()[1]
        cycles = {kind: by_tile[kind].get(name, {}).get("work_cycles", 0) for kind in KINDS}
        total = all_by_tile.get(name, {}).get("work_cycles", 0)
        samples = all_by_tile.get(name, {}).get("sample_count", 0)
        rows["all kinds"][int(number)] = total
        for kind in KINDS:
            rows.setdefault(kind, {})[int(number)] = cycles[kind]
        expected = f"{name}: {grouped(samples)} samples; all kinds {grouped(total)}" + "".join(
            f"; {kind} {grouped(cycles[kind])}" for kind in KINDS) + " cycles"
        check_equal(dom.tile_titles.get(number), expected, f"heat strip {name}")
    extremes = dom.tables.get("tile-extremes", {"rows": []})["rows"]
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

    # Overview: its totals are every kind's work cycles, its image the grid's size.
    work = {group["name"]: group["work_cycles"] for group in kinds["groups"]}
    for kind in KINDS:
        check_equal(dom.fields.get(f"overview-{kind}"), grouped(work.get(kind, 0)),
                    f"overview {kind}")
    check_equal(len(dom.images), 1, "images in the overview")
    if dom.images:
        tile_count = kinds["tile_count"]
        tiles_per_row = -(-tile_count // grid_rows)
        expected_size = (min(grid_columns, span), -(-tile_count // tiles_per_row))
        check_equal(png_size(dom.images[0]), expected_size, "overview image size")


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
            if not os.path.exists(profile):
                started = time.monotonic()
                run([options.program, "generate", "--tiles", tiles, "--supersteps", supersteps,
                     "--seed", seed, "-o", profile])
                print(f"{name}: generated in {time.monotonic() - started:.1f} s, "
                      f"{os.path.getsize(profile) / 1e6:.1f} MB")
        elif kind == "hostile":
            name = "hostile"
            profile = os.path.join(options.work, "hostile.json")
            hostile_profile(profile)
        else:
            sys.exit(f"unknown case {case!r}")

        page = os.path.join(options.work, name + ".html")
        started = time.monotonic()
        run([options.program, "report", profile, "-o", page])
        print(f"{name}: report written in {time.monotonic() - started:.1f} s, "
              f"{os.path.getsize(page) / 1e6:.2f} MB")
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
        else:
            check_page(dom, options.program, profile)
        screenshot = os.path.join(options.work, name + ".png")
        _, shot_seconds = chromium(browser, f"--screenshot={screenshot}",
                                   "--window-size=1280,2400", url)
        print(f"{name}: screenshot {screenshot} in {shot_seconds:.2f} s")
        print(f"{name}: {checks[0] - checks_before} checks, "
              f"{'all passed' if len(failures) == before else 'some FAILED'}")

    for failure in failures[:50]:
        print("FAILED:", failure)
    if len(failures) > 50:
        print(f"... and {len(failures) - 50} more")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
