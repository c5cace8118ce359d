"""The report's sections against the program's JSON outputs: the groups, the advice, the kind
shares, the utilisation bands, the supersteps, the exchanges, the tiles and the comparison."""

import os
import re

from look_checks import check_palette, check_text_sizes
from report_helpers import (
    check, check_equal, DASH, grouped, KINDS, milliseconds, percent, png_size, program_json, ratio,
)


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
