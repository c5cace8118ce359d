"""How the page looks: a palette apart under simulated colour-vision deficiencies, chart text
large enough at 800 px, and every table within its card."""

import html.parser
import json
import os
import re

from report_helpers import check, check_equal, chromium, KINDS, NARROW_SVG_WIDTH, SMALLEST_TEXT_PX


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
