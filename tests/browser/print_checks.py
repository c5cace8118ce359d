"""The page printed to PDF: the bars still filled in the kinds' colours, the kind bar in its
proportions, and nothing shrunk to fit the paper or off its edge."""

import re
import zlib

from report_helpers import check, check_equal, chromium, KINDS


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
