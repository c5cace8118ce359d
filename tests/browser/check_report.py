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

Only Debian's python3 standard library is used. The checks stand beside this script, one
module per concern: report_helpers (the tally, the figures as the page writes them, the DOM,
running the program and Chromium), section_checks (the sections against the JSON outputs),
look_checks (palette, text sizes, layout) and print_checks (the printed PDF).

Usage: check_report.py --program PATH --chromium PATH --work DIR CASE...
  CASE is example=PATH (a profile document) or generated=TILES,SUPERSTEPS,SEED (made with
  `vorn-profile generate` into DIR unless already there) or hostile (written here) or
  diff=BASE,NEW (the comparison page of two profiles, against `diff --format json`).
"""


import argparse
import json
import os
import shutil
import sys
import time

from look_checks import check_layout
from print_checks import check_print
from report_helpers import (
    check, check_equal, checks, chromium, Dom, failures, program_json, run, SKIPPED,
)
from section_checks import check_comparison, check_page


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
