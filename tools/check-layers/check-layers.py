#!/usr/bin/env python3
"""Checks the core's layering from its include lines: no file includes a folder above its own.

The order is the README's Layout section, top to bottom. A folder may include itself and the folders listed
under it. Also checked: only platform/ includes the desktop's own system headers (window, sound, speech,
secrets, media), and neither inference library includes the application or, for the kernels, tessarine.
Usage: tools/check-layers/check-layers.py [repository root]; prints each break and exits 1 when there is one.
"""
import pathlib
import re
import sys

# Each folder of apps/desktop/src and the folders it may include besides itself.
BELOW = {
    "lib": ["synthesis", "transcription", "care", "providers", "projects", "speech", "ipc", "platform",
            "infrastructure", "records", "application"],
    "synthesis": ["providers", "projects", "speech", "ipc", "platform", "infrastructure", "records", "application"],
    "transcription": ["ipc", "platform", "infrastructure", "records", "application"],
    "care": ["ipc", "platform", "infrastructure", "records", "application"],
    "providers": ["speech", "ipc", "platform", "infrastructure", "records", "application"],
    "projects": ["speech", "ipc", "platform", "infrastructure", "records", "application"],
    "speech": ["records", "application"],
    "ipc": ["platform", "infrastructure", "records", "application"],
    "platform": ["infrastructure", "records", "application"],
    "infrastructure": ["records", "application"],
    "records": ["application"],
    "application": [],
}
# System headers of the desktop's own services: their layers live in platform/.
PLATFORM_HEADERS = re.compile(r"#include <(gtk/|gdk/|webkit|libsoup|pulse/|espeak|libsecret/|libav|libswresample|gio/)")
QUOTED = re.compile(r'#include "([^"]+)"')
SOURCES = ("*.cpp", "*.h", "*.cc", "*.c")


def sources(folder):
    for pattern in SOURCES:
        yield from sorted(folder.rglob(pattern))


def check_core(root, breaks):
    src = root / "apps/desktop/src"
    for path in sources(src):
        relative = path.relative_to(src)
        layer = relative.parts[0]
        if layer not in BELOW:
            breaks.append(f"{relative}: the folder '{layer}' has no place in the layer order")
            continue
        allowed = {layer, *BELOW[layer]}
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            quoted = QUOTED.match(line)
            if quoted:
                target = quoted.group(1).split("/")[0]
                if target in BELOW and target not in allowed:
                    breaks.append(f"{relative}:{number}: {layer}/ includes {quoted.group(1)}, which is above it")
            elif layer != "platform" and PLATFORM_HEADERS.match(line):
                breaks.append(f"{relative}:{number}: a platform header outside platform/: {line.strip()}")


def check_library(root, name, forbidden, breaks):
    for path in sources(root / name):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            quoted = QUOTED.match(line)
            if quoted and quoted.group(1).split("/")[0] in forbidden:
                breaks.append(f"{path.relative_to(root)}:{number}: {name} includes {quoted.group(1)}")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    breaks = []
    check_core(root, breaks)
    app_folders = set(BELOW)
    check_library(root, "tessarine", app_folders, breaks)
    check_library(root, "tessarine-kernels", app_folders | {"tessarine"}, breaks)
    for line in breaks:
        print(line)
    if breaks:
        print(f"{len(breaks)} include(s) against the layer order in README.md (Layout)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
