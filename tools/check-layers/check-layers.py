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
name under it. Outside platform/ a system header must also belong to a library that the lower layers declare in
CMake (pkg_check_modules and find_package in any CMake file of the tree but platform/'s, with the include folders
the build's CMakeCache.txt gives them), to the compiler's own folders, or, where the package database knows the
file, to a package of such a library or of the C library the compiler reads first: a library reached only through
platform's declarations (the window toolkit's own, X11, Wayland, ...) belongs to platform/. A file the
preprocessor cannot read is a failure, never a pass.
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
# The words of a pkg_check_modules call that are not module names.
PKG_KEYWORDS = {"REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH"}
# CMake files of the tree that declare platform/'s libraries, not the lower layers'.
PLATFORM_CMAKE = CORE + "/platform"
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


def comparable(name):
    """A library's name as declarations and include folders spell it alike: no case, version or lib prefix."""
    name = re.sub(r"-[\d.]+$", "", name.lower())
    return name[3:] if name.startswith("lib") and len(name) > 3 else name


def cmake_calls(text, command):
    """The argument lists of every call of command in a CMake file's text (comments left out)."""
    text = re.sub(r"#[^\n]*", "", text)
    return [re.findall(r'"[^"]*"|[^\s()]+', arguments)
            for arguments in re.findall(rf"\b{command}\s*\(([^)]*)\)", text, re.IGNORECASE)]


class Declared:
    """The system libraries the lower layers declare in CMake: their names, the include folders the build gives them,
    and, where the package database answers, the packages that hold them and the C library."""

    def __init__(self, root, build):
        self.names = set()
        self.packages = set()
        self.owners = {}
        cache = {}
        cache_file = build / "CMakeCache.txt"
        if cache_file.is_file():
            for line in cache_file.read_text(encoding="utf-8", errors="replace").splitlines():
                key, _, value = line.partition("=")
                cache[key.split(":")[0]] = value
        modules = []
        for file in sorted(root.rglob("*")):
            if not (file.name == "CMakeLists.txt" or file.suffix == ".cmake") or not file.is_file():
                continue
            place = file.relative_to(root).as_posix()
            if (build == file.parent or build in file.parents or "_deps" in file.parts or "node_modules" in file.parts
                    or under(place, PLATFORM_CMAKE)):
                continue
            text = file.read_text(encoding="utf-8", errors="replace")
            for arguments in cmake_calls(text, "pkg_check_modules") + cmake_calls(text, "pkg_search_module"):
                if not arguments:
                    continue
                prefix, rest = arguments[0], [a.strip('"') for a in arguments[1:] if a.strip('"') not in PKG_KEYWORDS]
                modules += [re.split(r"[<>=]", m)[0] for m in rest]
                self.names |= {comparable(re.split(r"[<>=]", m)[0]) for m in rest}
                for folder in cache.get(f"{prefix}_INCLUDE_DIRS", "").split(";"):
                    if folder:
                        self.names.add(comparable(folder_library(os.path.realpath(folder))))
            for arguments in cmake_calls(text, "find_package"):
                if arguments:
                    self.names.add(comparable(arguments[0].strip('"')))
                    found = cache.get(f"{arguments[0].strip(chr(34))}_DIR", "")
                    if found and os.path.exists(found):
                        self.packages |= self.owners_of(found)
        for module in modules:
            try:
                run = subprocess.run(["pkg-config", "--path", module], capture_output=True, text=True)
            except OSError:
                break
            if run.returncode == 0 and run.stdout.strip():
                self.packages |= self.owners_of(run.stdout.strip())

    def owners_of(self, path):
        """The packages the package database says hold path; none where it has no answer."""
        path = os.path.realpath(path)
        if path not in self.owners:
            try:
                run = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
                lines = run.stdout.splitlines() if run.returncode == 0 else []
            except OSError:
                lines = []
            self.owners[path] = {p.strip().split(":")[0] for line in lines if line.endswith(": " + path)
                                 for p in line[:-len(path) - 2].split(",")}
        return self.owners[path]

    def runtime(self, search):
        """The packages of the C library: the holders of the header every unit reads first (stdc-predef.h)."""
        for folder in search:
            predefined = os.path.join(folder, "stdc-predef.h")
            if os.path.isfile(predefined):
                return self.owners_of(predefined)
        return set()

    def holds(self, header, library, search, given):
        """Whether a system header is the lower layers' to include."""
        if library is None or comparable(library) in self.names:
            return True
        if any(comparable(library).startswith(name + sep) or name.startswith(comparable(library) + sep)
               for name in self.names for sep in "_-"):
            return True
        folders = [f for f in search if header.startswith(f.rstrip("/") + "/")]
        holder = max(folders, key=len) if folders else None
        if holder is not None and holder not in given and not SHARED_FOLDER.search(holder):
            return True  # the compiler's own headers
        owners = self.owners_of(header)
        return bool(owners & (self.packages | self.runtime(search)))


def folder_library(folder):
    """The library a folder of one library names: past a trailing include/ or version folder (glib-2.0/include)."""
    parts = [p for p in folder.split("/") if p and p != "include" and not re.fullmatch(r"[\d.]+", p)]
    return parts[-1] if parts else folder


def judge(tree, place, reached, library, declared=None):
    """The reason place must not include the file reached (of the given system library), or None; declared: the
    lower layers' libraries (a Declared with the reading's search folders), None to skip that rule."""
    target = tree.place(reached)
    if under(place, CORE):
        layer = layer_of(place)
        if tree.in_build(reached):
            return None
        if target is None:
            if layer == "platform" or library not in DESKTOP_LIBRARIES:
                if layer == "platform" or declared is None or declared(reached, library):
                    return None
                return f"{layer}/ reads {reached} of {library}, which no lower layer declares: only platform/ includes it"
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
    lower = Declared(root, build)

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

            def declared(header, name, reading=reading):
                return lower.holds(header, name, reading.search, reading.command.folders)
            reason = judge(tree, place, included, library, declared)
            if reason:
                found.add(f"{place}: {reason}")
            if system and beside_platform and (library in DESKTOP_LIBRARIES or not declared(included, library)):
                # The trace shows a header once, under the first file that includes it: after a platform/ header
                # that includes it, the file may still name the desktop's header itself.
                suspects.add(file)
    for file in sorted(suspects):
        reading = readings[file]
        for included in own_includes(reading, file, alone=file not in units):
            if tree.place(included) is None:
                reason = judge(tree, tree.place(file), included,
                               library_of(included, reading.search, reading.command.folders),
                               lambda header, name: lower.holds(header, name, reading.search, reading.command.folders))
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
