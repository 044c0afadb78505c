#!/usr/bin/env python3
"""Checks the core's layering from its include lines: no file includes a folder above its own.

The order is the README's Layout section, top to bottom. A folder may include itself and the folders listed
under it. Also checked: only platform/ includes the desktop's own system headers (window, sound, speech,
secrets, media), and neither inference library includes the application or, for the kernels, tessarine.
Every spelling of an include is read: white space before or after the '#', quoted and angle forms, and paths
relative to the including file's folder, which are resolved before they are judged.
Usage: tools/check-layers/check-layers.py [repository root]; prints each break and exits 1 when there is one.
"""
import os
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
CORE = "apps/desktop/src"
KERNELS = "tessarine-kernels"
TESSARINE = "tessarine"
# Where a relative include of the core may lead once it leaves the core's sources: the libraries below it.
BELOW_CORE = (TESSARINE, KERNELS, "third_party")
# System headers of the desktop's own services: their layers live in platform/.
PLATFORM_HEADERS = re.compile(r"(gtk/|gdk/|webkit|libsoup|pulse/|espeak|libsecret/|libav|libswresample|gio/)")
# Any spelling the preprocessor accepts on one line: "# include", leading white space, "x" or <x>.
INCLUDE = re.compile(r'\s*#\s*include(?:_next)?\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCES = ("*.cpp", "*.h", "*.cc", "*.c")


def sources(folder):
    for pattern in SOURCES:
        yield from sorted(folder.rglob(pattern))


def includes(path):
    """Yields (line number, spelled path, whether it is quoted) for each include line of path."""
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        found = INCLUDE.match(line)
        if found:
            quoted = found.group(1) is not None
            yield number, found.group(1) if quoted else found.group(2), quoted


def is_relative(spelled):
    return spelled.split("/")[0] in (".", "..")


def resolve(root, path, spelled, quoted):
    """The included file's place relative to root, when it is found through the including file's folder.

    A path starting with '.' or '..' is always taken from the including file's folder; a quoted path is when a
    file of that name sits there, as the preprocessor looks there first. None when the include path serves it.
    """
    candidate = pathlib.Path(os.path.normpath(path.parent / spelled))
    if not (is_relative(spelled) or (quoted and candidate.is_file())):
        return None
    try:
        return candidate.relative_to(root).as_posix()
    except ValueError:
        return candidate.as_posix()  # outside the repository: absolute, so under none of its folders


def under(place, folder):
    return place == folder or place.startswith(folder + "/")


def check_core(root, breaks):
    src = root / CORE
    for path in sources(src):
        relative = path.relative_to(src)
        layer = relative.parts[0]
        if layer not in BELOW:
            breaks.append(f"{relative}: the folder '{layer}' has no place in the layer order")
            continue
        allowed = {layer, *BELOW[layer]}
        for number, spelled, quoted in includes(path):
            place = resolve(root, path, spelled, quoted)
            if place is None:
                target = spelled.split("/")[0]
            elif under(place, CORE):
                target = place[len(CORE) + 1:].split("/")[0]
            elif any(under(place, folder) for folder in BELOW_CORE):
                continue
            else:
                breaks.append(f"{relative}:{number}: {layer}/ includes {spelled}, outside the core and its libraries")
                continue
            if target in BELOW and target not in allowed:
                breaks.append(f"{relative}:{number}: {layer}/ includes {spelled}, which is above it")
            elif layer != "platform" and place is None and PLATFORM_HEADERS.match(spelled):
                breaks.append(f"{relative}:{number}: a platform header outside platform/: {spelled}")


def check_library(root, name, forbidden_folders, forbidden_places, breaks):
    """forbidden_folders: first parts of an include path that name a forbidden tree; forbidden_places: the
    repository folders that a relative include must not reach."""
    for path in sources(root / name):
        for number, spelled, quoted in includes(path):
            place = resolve(root, path, spelled, quoted)
            if place is None:
                wrong = spelled.split("/")[0] in forbidden_folders
            else:
                wrong = any(under(place, folder) for folder in forbidden_places)
            if wrong:
                breaks.append(f"{path.relative_to(root)}:{number}: {name} includes {spelled}")


def main():
    given = sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
    root = pathlib.Path(os.path.normpath(pathlib.Path(given).absolute()))
    breaks = []
    check_core(root, breaks)
    app_folders = set(BELOW)
    check_library(root, TESSARINE, app_folders, ["apps"], breaks)
    check_library(root, KERNELS, app_folders | {TESSARINE}, ["apps", TESSARINE], breaks)
    for line in breaks:
        print(line)
    if breaks:
        print(f"{len(breaks)} include(s) against the layer order in README.md (Layout)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
