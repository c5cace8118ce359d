#!/usr/bin/python3
"""Fails when a quoted include runs from a room of the library into one it does not stand on.

Each #include "..." line of the scanned folders is resolved the way the build resolves it
(beside the including file, then include/, then src/, then the front end's own folder), and
the room of the included file is looked up in the table of rooms. A lower room reaching
up, two rooms that stand side by side reaching across, and a public header reaching into
src/ all end the run with the file, the line and both rooms named. The standard library's
and other projects' headers come in with angle brackets and are not looked at.

    check_include_rooms.py --root SOURCE_DIR --rooms tests/include_rooms/rooms.txt
"""

import argparse
import pathlib
import re
import sys

SCANNED_FOLDERS = ("include", "src", "app", "python/src")
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".ipp"}
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_rooms(rooms_path):
    """The rooms' folders and, for each room, every room it stands on, directly or not."""
    folders_of_room = {}
    stands_on_directly = {}
    problems = []
    for line_number, line in enumerate(rooms_path.read_text().splitlines(), start=1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if ":" not in line:
            problems.append(f"{rooms_path}:{line_number}: a room's line needs ':' before the rooms it stands on")
            continue
        left, right = line.split(":", 1)
        words = left.split()
        if len(words) < 2:
            problems.append(f"{rooms_path}:{line_number}: a room needs a name and at least one folder")
            continue
        room, folders = words[0], words[1:]
        if room in folders_of_room:
            problems.append(f"{rooms_path}:{line_number}: room {room} is listed twice")
        folders_of_room[room] = folders
        stands_on_directly[room] = right.split()
    for room, lower_rooms in stands_on_directly.items():
        for lower in lower_rooms:
            if lower not in folders_of_room:
                problems.append(f"{rooms_path}: room {room} stands on {lower}, which is not a room")
    if problems:
        return None, None, problems

    stands_on = {}

    def below(room, path):
        if room in stands_on:
            return stands_on[room]
        if room in path:
            cycle = " -> ".join(path[path.index(room):] + [room])
            problems.append(f"{rooms_path}: the rooms stand on one another in a circle: {cycle}")
            return set()
        rooms = set()
        for lower in stands_on_directly[room]:
            rooms.add(lower)
            rooms |= below(lower, path + [room])
        stands_on[room] = rooms
        return rooms

    for room in folders_of_room:
        below(room, [])
    return folders_of_room, stands_on, problems


def room_of(relative_path, folders_of_room):
    """The room whose folder holds the file most closely (python/src before src)."""
    best_room, best_length = None, -1
    text = relative_path.as_posix()
    for room, folders in folders_of_room.items():
        for folder in folders:
            if (text == folder or text.startswith(folder + "/")) and len(folder) > best_length:
                best_room, best_length = room, len(folder)
    return best_room


def resolve(root, including_file, name):
    """The file an include names, searched for in the order the build's include paths give."""
    relative = including_file.relative_to(root)
    candidates = [including_file.parent / name, root / "include" / name, root / "src" / name]
    if relative.parts[0] == "app":
        candidates.append(root / "app" / name)
    if relative.parts[:2] == ("python", "src"):
        candidates.append(root / "python" / "src" / name)
    for candidate in candidates:
        if candidate.is_file():
            return candidate.resolve().relative_to(root)
    return None


def check(root, folders_of_room, stands_on):
    problems = []
    includes_seen = 0
    for folder in SCANNED_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root)
            room = room_of(relative, folders_of_room)
            if room is None:
                problems.append(f"{relative}: in no room; give its folder a room in the table of rooms")
                continue
            public_header = relative.parts[0] == "include"
            for line_number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
                match = INCLUDE_LINE.match(line)
                if not match:
                    continue
                includes_seen += 1
                name = match.group(1)
                where = f"{relative}:{line_number}"
                target = resolve(root, path, name)
                if target is None:
                    problems.append(f'{where}: "{name}" is not a file of this tree')
                    continue
                target_room = room_of(target, folders_of_room)
                if target_room is None:
                    problems.append(f'{where}: "{name}" ({target}) is in no room')
                    continue
                if public_header and target.parts[0] != "include":
                    problems.append(
                        f'{where}: public header of room {room} includes "{name}", '
                        f"an internal file of room {target_room} ({target})")
                    continue
                if target_room == room or target_room in stands_on[room]:
                    continue
                if room in stands_on[target_room]:
                    how = "from a lower room into a higher one"
                else:
                    how = "into a room it does not stand on"
                problems.append(f'{where}: room {room} includes "{name}" of room {target_room}: {how}')
    if includes_seen == 0:
        problems.append(f"{root}: no quoted include found under {', '.join(SCANNED_FOLDERS)}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, type=pathlib.Path, help="the source tree")
    parser.add_argument("--rooms", required=True, type=pathlib.Path, help="the table of rooms")
    arguments = parser.parse_args()
    root = arguments.root.resolve()
    folders_of_room, stands_on, problems = read_rooms(arguments.rooms)
    if not problems:
        problems = check(root, folders_of_room, stands_on)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
