#!/usr/bin/env python3
"""Every npm package the tests and benchmarks install runs on the Node.js that Debian 12 ships
(scripts/deps.sh installs Debian's nodejs where none is present): each package's declared
"engines" range in the lock files admits that version.
usage: check_node_engines.py LOCKFILE..."""
import json
import re
import sys

DEBIAN_12_NODE = (18, 19, 0)  # bookworm's nodejs, the oldest point release still served


def version(text):
    parts = [int(p) if p.isdigit() else 0 for p in re.split(r"\.", text.strip().lstrip("v=")) if p not in ("x", "X", "*")]
    return tuple((parts + [0, 0, 0])[:3])


def admits(comparator, v):
    comparator = comparator.strip()
    if comparator in ("", "*", "x"):
        return True
    m = re.match(r"^(>=|<=|>|<|=|\^|~)?\s*(.+)$", comparator)
    op, bound = m.group(1) or "=", m.group(2)
    given = len([p for p in bound.split(".") if p not in ("x", "X", "*")])
    b = version(bound)
    if op == ">=": return v >= b
    if op == ">": return v > b
    if op == "<=": return v <= b
    if op == "<": return v < b
    if op == "^": return v >= b and v[0] == b[0]
    if op == "~": return v >= b and v[:2] == b[:2]
    return v[:given] == b[:given]  # "=", or an x-range such as 8.* or 18


def range_admits(text, v):
    for alternative in text.split("||"):
        alternative = re.sub(r"(>=|<=|>|<|=|\^|~)\s+", r"\1", alternative)
        if all(admits(c, v) for c in alternative.split()):
            return True
    return False


def main(paths):
    refused = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            lock = json.load(f)
        for name, entry in lock.get("packages", {}).items():
            engines = entry.get("engines")
            wanted = engines.get("node") if isinstance(engines, dict) else None
            if wanted and not range_admits(wanted, DEBIAN_12_NODE):
                refused.append(f"{path}: {name or '(root)'} {entry.get('version', '')} wants node {wanted}")
    if refused:
        print("not for the Node.js of Debian 12 (%d.%d.%d):" % DEBIAN_12_NODE)
        print("\n".join(refused))
        return 1
    print(f"{len(paths)} lock files: every package runs on node %d.%d.%d" % DEBIAN_12_NODE)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
