#!/usr/bin/env python3
"""Fails when a folder of src/core includes a folder above it.

A folder may include its own headers and those of the folders on lower lines; folders on
one line know nothing of each other.
"""
import pathlib
import re
import sys

# Lowest first.
LEVELS = [
    ["platform"],
    ["types"],
    ["i18n", "log", "reading", "metrics"],
    ["audio", "config"],
    ["online", "voices", "cache", "engine"],
    ["service", "clonepack", "library", "board"],
    ["announce"],
    ["templates"],
    ["http"],
    ["app"],
]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z0-9_]+)/')


def main(core: pathlib.Path) -> int:
    level = {folder: i for i, row in enumerate(LEVELS) for folder in row}
    faults = []
    for path in sorted(core.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == core:
            continue
        here = path.relative_to(core).parts[0]
        if here not in level:
            faults.append(f"{path}: folder {here} has no level in {__file__}")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            there = match.group(1)
            if there == here or there not in level:
                continue
            if level[there] >= level[here]:
                faults.append(f"{path}:{number}: {here} includes {there}, which is above it")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
