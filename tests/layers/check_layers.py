#!/usr/bin/env python3
"""Holds the program's layers against the #include lines of every source and header.

Each top folder may include its own headers and those of the folders below it; nothing includes
upwards or sideways. Inside app/, each area (one folder, or app/'s own state.h and state.cpp) may
include only the areas its row of APP_MAY_USE names. Folders not listed (bench/, tests/,
resources/, app/tests/) are outside the layers.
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

# What each area of app/ may include, besides itself; app/README.md shows the same table.
# "state" is app/'s own files: state.h and state.cpp.
_BELOW_STATE = {"state", "library", "editor", "notes", "database", "runtime"}
APP_MAY_USE = {
    "runtime": set(),
    "database": {"runtime"},
    "telemetry": {"runtime"},
    "updater": {"runtime"},
    "notes": {"database", "runtime"},
    "editor": {"notes", "database", "runtime"},
    "library": {"editor", "notes", "database", "runtime"},
    "state": _BELOW_STATE - {"state"},
    "player": _BELOW_STATE | {"telemetry"},
    "import": _BELOW_STATE | {"telemetry"},
    "input": _BELOW_STATE | {"telemetry"},
    "tools": _BELOW_STATE | {"telemetry", "player", "import"},
    "api": _BELOW_STATE | {"telemetry", "player", "import", "tools"},
    "commands": _BELOW_STATE | {"telemetry", "updater", "player", "import", "input", "tools", "api"},
    "start": _BELOW_STATE | {"telemetry", "updater", "player", "import", "input", "tools", "api", "commands"},
}
# The application's shared test support: outside the areas, like the top tests/ folder, and
# included by tests only.
APP_OUTSIDE = {"tests"}

SOURCE_SUFFIXES = {".h", ".cpp", ".hpp", ".cc", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
SKIPPED_FOLDERS = {"node_modules", "build"}


def rule_text(layer):
    allowed = sorted(MAY_USE[layer])
    return f"{layer}/ may include only {', '.join(f'{a}/' for a in [layer] + allowed)}"


def area_of(parts):
    """The app/ area of a path's parts below app/: its folder, "state" for app/'s own files."""
    return parts[0] if len(parts) > 1 else "state"


def area_name(area):
    return "app/state.*" if area == "state" else f"app/{area}/"


def area_rule_text(area):
    if area not in APP_MAY_USE:
        return f"{area_name(area)} is no area of app/'s table"
    allowed = [area] + sorted(APP_MAY_USE[area])
    return f"{area_name(area)} may include only {', '.join(area_name(a) for a in allowed)}"


def area_violation(source_parts, include):
    """The rule an include of app/ by a file of app/ breaks, or None."""
    area = area_of(source_parts)
    if area in APP_OUTSIDE:
        return None
    target = area_of(include.split("/")[1:])
    if target in APP_OUTSIDE:
        return None if "tests" in source_parts else f"only tests may include app/{target}/"
    if area not in APP_MAY_USE or (target != area and target not in APP_MAY_USE[area]):
        return area_rule_text(area)
    return None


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
            parts = path.relative_to(root).parts
            if SKIPPED_FOLDERS & set(parts):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                include = match.group(1)
                target = include.split("/")[0]
                if "/" not in include or target not in MAY_USE:
                    continue  # a system or library header
                where = f"{path.relative_to(root)}:{number}: includes {include}"
                if target != layer and target not in MAY_USE[layer]:
                    found.append(f"{where}: {rule_text(layer)}")
                elif layer == "app" and target == "app":
                    rule = area_violation(parts[1:], include)
                    if rule:
                        found.append(f"{where}: {rule}")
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
