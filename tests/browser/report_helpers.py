"""What the page checks share: the tally of checks and failures, the figures as the page
writes them, the DOM the browser built, and running the program and Chromium."""

import base64
import html.parser
import json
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
