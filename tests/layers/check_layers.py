#!/usr/bin/env python3
"""Holds the program's layers against the #include lines of every source and header.

Each top folder may include its own headers and those of the folders below it; nothing includes
upwards or sideways. Folders not listed (bench/, tests/, resources/) are outside the layers.
Prints one line per violation (file:line: rule) and exits 1 when there is any.
"""
import re
import sys
from pathlib import Path

# What each layer may include, besides itself.
MAY_USE = {
    "base": set(),
    "platform": {"base"},
    "transcribe": {"base"},
    "stretch": {"base"},
    "core": {"base", "platform", "stretch"},
    "web": {"base", "platform"},
    "app": {"base", "platform", "transcribe", "stretch", "core", "web"},
}
SOURCE_SUFFIXES = {".h", ".cpp", ".hpp", ".cc", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
SKIPPED_FOLDERS = {"node_modules", "build"}


def rule_text(layer):
    allowed = sorted(MAY_USE[layer])
    return f"{layer}/ may include only {', '.join(f'{a}/' for a in [layer] + allowed)}"


def violations(root):
    root = Path(root)
    found = []
    for layer in sorted(MAY_USE):
        folder = root / layer
        if not folder.is_dir():
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            if SKIPPED_FOLDERS & set(path.relative_to(root).parts):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1).split("/")[0]
                if "/" not in match.group(1) or target not in MAY_USE:
                    continue  # a system or library header
                if target != layer and target not in MAY_USE[layer]:
                    found.append(f"{path.relative_to(root)}:{number}: includes {match.group(1)}: {rule_text(layer)}")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) break the layers", file=sys.stderr)
        return 1
    print("layers: every include keeps to its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
