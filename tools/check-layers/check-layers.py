#!/usr/bin/env python3
"""Checks the core's layering from what the compiler read: no file includes a folder above its own.

The order is the README's Layout section, top to bottom. A folder may include itself and the folders listed
under it. Also checked: only platform/ includes the headers of the desktop's own system libraries (window, sound,
speech, secrets, media), and neither inference library includes the application or, for the kernels, tessarine.
The edges are never read from the sources: the preprocessor runs now, over every translation unit of
compile_commands.json with its own flags and over every other file of the checked folders on its own (with the
flags of a unit that reads it, or else of the nearest unit whose flags can read it), and its include trace gives
each file it opened and the file that included it (a file that names a desktop library's header after a
platform/ header already read it is also read for its own include lines). Every such include is judged at the
file holding it, so a cycle of headers or a header no unit reads yet is judged like any other; the build's
own dependency records are never taken, since they describe the sources as they were at the last build. A
system header belongs to the library whose include folder the compiler found it in: the folder the build gives
for it, or, in a folder of the system's prefix where many libraries sit side by side (/usr/include), the first
name under it. A file the preprocessor cannot read is a failure, never a pass.
Usage: tools/check-layers/check-layers.py [repository root] --build DIR [--jobs N];
prints each break and exits 1 when there is one.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import subprocess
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
# What the core may reach inside the repository besides itself: the libraries below it.
BELOW_CORE = (TESSARINE, KERNELS, "third_party")
# The folders whose files are judged.
CHECKED = (CORE, TESSARINE, KERNELS)
# The desktop's own system libraries, by the name of their include folder without its version: the window and
# its page (and the toolkit libraries under it), sound, speech, secrets and media. Only platform/ includes them.
DESKTOP_LIBRARIES = {
    "gtk", "gdk-pixbuf", "pango", "cairo", "atk", "harfbuzz", "webkitgtk", "webkit2gtk", "javascriptcoregtk",
    "libsoup", "glib", "gio-unix", "pulse", "soxr", "espeak-ng", "espeak", "libsecret", "libavcodec",
    "libavformat", "libavutil", "libswresample", "libswscale", "libavfilter", "libavdevice",
}
# Include folders that hold many libraries side by side: a header's library is the first name under them.
SHARED_FOLDER = re.compile(r"/usr(/local)?/include(/[^/]+-linux-[^/]+)?$")
# Files of the checked folders that the preprocessor reads; anything else there (notes, scripts, models) is not.
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".inl", ".ipp", ".tcc"}
# Arguments of a compile command that name its outputs, and the ones without a value that ask for them.
OUTPUT_OPTIONS = {"-o", "-MF", "-MT", "-MQ"}
OUTPUT_FLAGS = {"-c", "-MD", "-MMD", "-MP", "-M", "-MM", "-MG"}
# Options naming an include folder, as the folder's own argument or joined to it.
FOLDER_OPTIONS = ("-isystem", "-iquote", "-idirafter", "-I")


def under(place, folder):
    return place == folder or place.startswith(folder + "/")


def real_or_link(path):
    """The real path of a file, or the path itself for a link to nothing (which then fails to be read)."""
    return os.path.realpath(path) if os.path.exists(path) else os.path.abspath(path)


def layer_of(place):
    return place[len(CORE) + 1:].split("/")[0]


class Command:
    """One entry of compile_commands.json: its unit, its folder and its arguments."""

    def __init__(self, entry):
        self.directory = entry["directory"]
        self.file = os.path.realpath(os.path.join(self.directory, entry["file"]))
        self.arguments = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        self.flags = self.compile_flags()
        self.folders = self.include_folders()

    def compile_flags(self):
        """The compiler and the flags that steer what it reads: outputs and the unit itself left out."""
        arguments = list(self.arguments)
        if os.path.basename(arguments[0]) in ("ccache", "sccache"):
            arguments = arguments[1:]
        kept = [arguments[0]]
        skip = False
        for argument in arguments[1:]:
            if skip:
                skip = False
            elif argument in OUTPUT_OPTIONS:
                skip = True
            elif argument in OUTPUT_FLAGS or any(argument.startswith(o) and len(argument) > 2 for o in OUTPUT_OPTIONS):
                pass
            elif os.path.realpath(os.path.join(self.directory, argument)) == self.file:
                pass
            else:
                kept.append(argument)
        return kept

    def include_folders(self):
        """The include folders the build gives this unit, as real paths."""
        folders = set()
        for i, argument in enumerate(self.flags):
            for option in FOLDER_OPTIONS:
                if argument == option and i + 1 < len(self.flags):
                    folders.add(os.path.realpath(os.path.join(self.directory, self.flags[i + 1])))
                elif argument.startswith(option) and len(argument) > len(option):
                    folders.add(os.path.realpath(os.path.join(self.directory, argument[len(option):])))
        return folders

    def preprocessor_arguments(self, file, alone):
        """The unit's compiler and flags run over file: the files it opens, who opened each, the search folders."""
        kept = list(self.flags)
        if alone:  # a header or a fragment is read as a source of the unit's language
            kept += ["-x", "c" if kept[0].endswith(("cc", "gcc", "clang")) else "c++"]
        return kept + ["-M", "-H", "-v", "-w", file]


def parse_make_rule(text):
    """The prerequisites of a Make rule as the preprocessor writes them (escaped spaces kept)."""
    text = text.replace("\\\n", " ")
    _, _, prerequisites = text.partition(": ")
    return [p.replace("\\ ", " ") for p in re.findall(r"(?:\\ |[^\s])+", prerequisites)]


class Reading:
    """What the preprocessor opened for one file: every file, each include (includer, included) and the
    include folders it searched."""

    def __init__(self, command, files, includes, search, quoted):
        self.command = command
        self.files = files
        self.includes = includes
        self.search = search
        self.quoted = quoted


def parse_trace(stderr, directory, file):
    """The includes of the preprocessor's trace (-H: one line per opened file, dots for its depth) and its
    search folders (-v): those of <> includes, and those that only quoted includes search first."""
    includes = []
    search = []
    quoted = []
    stack = [file]
    searching = None
    for line in stderr.splitlines():
        if line.startswith("#include ") and line.endswith("search starts here:"):
            searching = quoted if line.startswith('#include "') else search
        elif line.startswith("End of search list."):
            searching = None
        elif searching is not None:
            if line.startswith(" "):
                folder = line.strip().removesuffix(" (framework directory)")
                searching.append(os.path.realpath(os.path.join(directory, folder)))
        else:
            depth = len(line) - len(line.lstrip("."))
            if depth and line[depth:depth + 1] == " ":
                path = os.path.realpath(os.path.join(directory, line[depth + 1:]))
                del stack[depth:]
                includes.append((stack[-1], path))
                stack.append(path)
    return includes, search, quoted


def read_file(command, file, alone):
    """A Reading of file with the unit's flags, or the preprocessor's complaint."""
    try:
        run = subprocess.run(command.preprocessor_arguments(file, alone), cwd=command.directory,
                             capture_output=True, text=True, errors="surrogateescape")
    except OSError as error:
        return None, str(error)
    if run.returncode != 0:
        complaint = next((line for line in run.stderr.splitlines() if re.search(r"\berror:", line)), None)
        return None, complaint or f"the preprocessor ended with {run.returncode}"
    files = {os.path.realpath(os.path.join(command.directory, p)) for p in parse_make_rule(run.stdout)}
    includes, search, quoted = parse_trace(run.stderr, command.directory, file)
    return Reading(command, files - {file}, includes, search, quoted), None


def own_includes(reading, file, alone):
    """Every file that file's own include directives name, those the preprocessor skips as already included
    too, each resolved as the preprocessor does: beside file first for a quoted name, then its search folders."""
    arguments = reading.command.preprocessor_arguments(file, alone)[:-5] + ["-E", "-dI", "-w", file]
    run = subprocess.run(arguments, cwd=reading.command.directory, capture_output=True, text=True,
                         errors="surrogateescape")
    named = []
    current = None
    places = {}
    for line in run.stdout.splitlines():
        marker = re.match(r'# \d+ "((?:[^"\\]|\\.)*)"', line)
        if marker:
            spelled = marker.group(1)
            if spelled not in places:
                places[spelled] = os.path.realpath(os.path.join(reading.command.directory,
                                                                re.sub(r"\\(.)", r"\1", spelled)))
            current = places[spelled]
            continue
        directive = re.match(r'#(include|include_next|import) ([<"])(.*)[>"]$', line)
        if current == file and directive:
            name = directive.group(3)
            folders = ([os.path.dirname(file)] + reading.quoted if directive.group(2) == '"' else []) + reading.search
            found = next((os.path.join(f, name) for f in ([""] if os.path.isabs(name) else folders)
                          if os.path.isfile(os.path.join(f, name))), None)
            if found:
                named.append(os.path.realpath(found))
    return named


class Tree:
    def __init__(self, root, build):
        self.root = root
        self.build = build

    def place(self, path):
        """path relative to the repository root, or None when it lies outside it (the system's headers)."""
        real = real_or_link(path)
        try:
            return pathlib.Path(real).relative_to(self.root).as_posix()
        except ValueError:
            return None

    def checked(self, path):
        place = self.place(path)
        return place is not None and any(under(place, folder) for folder in CHECKED)

    def in_build(self, path):
        real = pathlib.Path(os.path.realpath(path))
        return real == self.build or self.build in real.parents


def library_of(header, search, given):
    """The library a system header belongs to: named by the include folder the compiler found it in, or by the
    first name under a folder of many libraries; None for a header outside every folder searched."""
    folders = [f for f in search if header.startswith(f.rstrip("/") + "/")]
    if not folders:
        return None
    folder = max(folders, key=len)
    if folder not in given or SHARED_FOLDER.search(folder):
        name = header[len(folder.rstrip("/")) + 1:].split("/")[0]
        name = re.sub(r"\.(h|hh|hpp|hxx)$", "", name)
    else:
        # A folder of one library: its name, past a trailing include/ or version folder (glib-2.0/include).
        parts = [p for p in folder.split("/") if p and p != "include" and not re.fullmatch(r"[\d.]+", p)]
        name = parts[-1] if parts else folder
    return re.sub(r"-[\d.]+$", "", name)


def judge(tree, place, reached, library):
    """The reason place must not include the file reached (of the given system library), or None."""
    target = tree.place(reached)
    if under(place, CORE):
        layer = layer_of(place)
        if tree.in_build(reached):
            return None
        if target is None:
            if layer == "platform" or library not in DESKTOP_LIBRARIES:
                return None
            return f"{layer}/ reads {reached} of {library}, a desktop library that only platform/ includes"
        if under(target, CORE):
            other = layer_of(target)
            if other in BELOW and other != layer and other not in BELOW[layer]:
                return f"{layer}/ reads {target}, which is above it"
            return None
        if any(under(target, folder) for folder in BELOW_CORE):
            return None
        return f"{layer}/ reads {target}, outside the core and its libraries"
    if target is None:
        return None
    forbidden = ["apps"] if under(place, TESSARINE) else ["apps", TESSARINE]
    if any(under(target, folder) for folder in forbidden):
        return f"{place.split('/')[0]} reads {target}"
    return None


def nearest_commands(commands, file):
    """The units by how long a path they share with file, nearest first, one for each set of flags."""
    def shared(command):
        return len(os.path.commonpath([command.file, file]))
    seen = set()
    ordered = []
    for command in sorted(commands, key=lambda c: (-shared(c), c.file)):
        key = tuple(command.flags)
        if key not in seen:
            seen.add(key)
            ordered.append(command)
    return ordered


def main():
    parser = argparse.ArgumentParser(description="Checks the core's include layering.")
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).resolve().parents[2])
    parser.add_argument("--build", required=True, help="the build folder holding compile_commands.json")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    options = parser.parse_args()
    root = pathlib.Path(os.path.realpath(options.root))
    build = pathlib.Path(os.path.realpath(options.build))
    tree = Tree(root, build)
    breaks = []

    with open(build / "compile_commands.json", encoding="utf-8") as listing:
        commands = [Command(entry) for entry in json.load(listing)]
    units = {}
    for command in commands:
        if tree.checked(command.file):
            units.setdefault(command.file, command)
    if not units:
        print(f"{build / 'compile_commands.json'} holds no unit of {', '.join(CHECKED)}")
        return 1

    readings = {}
    # A file that units read is read alone with the flags of the first of them; any other with the nearest
    # unit's flags that can read it (a window header that no unit reads yet needs the window module's).
    readers = {}

    def run(file):
        if file in units:
            return file, read_file(units[file], file, alone=False)
        candidates = [readers[file]] if file in readers else nearest_commands(units.values(), file)
        first_complaint = None
        for command in candidates:
            reading, complaint = read_file(command, file, alone=True)
            if reading is not None:
                return file, (reading, None)
            first_complaint = first_complaint or complaint
        return file, (None, first_complaint)

    def read_all(files):
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(options.jobs, 1)) as pool:
            for file, (reading, complaint) in pool.map(run, sorted(files)):
                if reading is None:
                    breaks.append(f"{tree.place(file)}: the preprocessor cannot read it: {complaint}")
                readings[file] = reading

    read_all(set(units))
    for unit in sorted(units):
        if readings[unit] is not None:
            for file in sorted(readings[unit].files):
                readers.setdefault(file, units[unit])
    # Every other file of the checked folders (a broken link too), and any file there a unit reads whatever
    # its name.
    others = {real_or_link(p) for folder in CHECKED for p in (root / folder).rglob("*")
              if p.suffix in SOURCE_SUFFIXES and not p.is_dir()}
    for reading in list(readings.values()):
        if reading is not None:
            others |= {f for f in reading.files if tree.checked(f)}
    read_all(others - set(readings))

    for file in sorted(readings):
        place = tree.place(file)
        if under(place, CORE) and layer_of(place) not in BELOW:
            breaks.append(f"{place}: the folder '{layer_of(place)}' has no place in the layer order")
    found = set()
    suspects = set()
    for file, reading in readings.items():
        if reading is None:
            continue
        beside_platform = under(tree.place(file), CORE) and layer_of(tree.place(file)) != "platform"
        for includer, included in reading.includes:
            if not tree.checked(includer):
                continue
            place = tree.place(includer)
            if under(place, CORE) and layer_of(place) not in BELOW:
                continue
            system = tree.place(included) is None
            library = library_of(included, reading.search, reading.command.folders) if system else None
            reason = judge(tree, place, included, library)
            if reason:
                found.add(f"{place}: {reason}")
            if library in DESKTOP_LIBRARIES and beside_platform:
                # The trace shows a header once, under the first file that includes it: after a platform/ header
                # that includes it, the file may still name the desktop's header itself.
                suspects.add(file)
    for file in sorted(suspects):
        reading = readings[file]
        for included in own_includes(reading, file, alone=file not in units):
            if tree.place(included) is None:
                reason = judge(tree, tree.place(file), included,
                               library_of(included, reading.search, reading.command.folders))
                if reason:
                    found.add(f"{tree.place(file)}: {reason}")
    breaks += sorted(found)

    for line in breaks:
        print(line)
    if breaks:
        print(f"{len(breaks)} include(s) against the layer order in README.md (Layout)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
