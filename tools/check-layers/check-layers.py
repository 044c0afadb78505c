#!/usr/bin/env python3
"""Checks the core's layering from what the compiler read: no file reaches a folder above its own.

The order is the README's Layout section, top to bottom. A folder may include itself and the folders listed
under it. Also checked: only platform/ includes the desktop's own system headers (window, sound, speech,
secrets, media), and neither inference library includes the application or, for the kernels, tessarine.
The edges are never read from the sources: every spelling the preprocessor accepts counts and nothing it skips
does. Each translation unit's files come from the build's own dependency records (Ninja's, when the build has
them) or from the preprocessor run with the unit's flags from compile_commands.json; every other file of the
checked folders (headers, fragments, sources this build leaves out) is run through the preprocessor on its own,
with the flags of a unit that reads it or else of its nearest unit, so an include that no unit reaches is judged
too. Since a folder may include
whatever its lower folders may, a file that reaches anything above it has an include against the order somewhere
on the way; it is reported at the last file on the way that the check reads.
Usage: tools/check-layers/check-layers.py [repository root] --build DIR [--ninja PROGRAM] [--jobs N];
prints each break and exits 1 when there is one.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import shutil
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
# System headers of the desktop's own services, by a folder on their path: their layers live in platform/.
PLATFORM_HEADERS = re.compile(r"/(gtk|gdk|gio|webkit|libsoup|pulse|espeak|libsecret|libav|libswresample)[^/]*/")
# Files of the checked folders that the preprocessor reads; anything else there (notes, scripts, models) is not.
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".inl", ".ipp", ".tcc"}
# Arguments of a compile command that name its outputs, and the ones without a value that ask for them.
OUTPUT_OPTIONS = {"-o", "-MF", "-MT", "-MQ"}
OUTPUT_FLAGS = {"-c", "-MD", "-MMD", "-MP", "-M", "-MM", "-MG"}


def under(place, folder):
    return place == folder or place.startswith(folder + "/")


class Command:
    """One entry of compile_commands.json: its unit, its folder and its arguments."""

    def __init__(self, entry):
        self.directory = entry["directory"]
        self.file = os.path.realpath(os.path.join(self.directory, entry["file"]))
        self.arguments = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        self.output = None
        for i, argument in enumerate(self.arguments[:-1]):
            if argument == "-o":
                self.output = self.arguments[i + 1]

    def preprocessor_arguments(self, file, alone):
        """The unit's compiler and flags run over file, listing every file it reads instead of compiling."""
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
        if alone:  # a header or a fragment is read as a source of the unit's language
            kept += ["-x", "c" if kept[0].endswith(("cc", "gcc", "clang")) else "c++"]
        return kept + ["-M", "-w", file]


def parse_make_rule(text):
    """The prerequisites of a Make rule as the preprocessor writes them (escaped spaces kept)."""
    text = text.replace("\\\n", " ")
    _, _, prerequisites = text.partition(": ")
    return [p.replace("\\ ", " ") for p in re.findall(r"(?:\\ |[^\s])+", prerequisites)]


def ninja_deps(ninja, build):
    """Each output's files as the build recorded them, for records Ninja still holds valid."""
    if ninja is None or not (pathlib.Path(build) / ".ninja_deps").is_file():
        return {}
    listed = subprocess.run([ninja, "-C", str(build), "-t", "deps"], capture_output=True, text=True)
    if listed.returncode != 0:
        return {}
    deps = {}
    current = None
    for line in listed.stdout.splitlines():
        if not line.strip():
            current = None
        elif not line[0].isspace():
            output, _, state = line.partition(": #deps")
            current = [] if state.rstrip().endswith("(VALID)") else None
            if current is not None:
                deps[output] = current
        elif current is not None:
            current.append(line.strip())
    return deps


class Tree:
    def __init__(self, root, build):
        self.root = root
        self.build = build

    def place(self, path):
        """path relative to the repository root, or None when it lies outside it (the system's headers)."""
        real = os.path.realpath(path)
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


def read_files(command, file, alone):
    """Every file the preprocessor opens for file with the unit's flags, or its complaint."""
    run = subprocess.run(command.preprocessor_arguments(file, alone), cwd=command.directory, capture_output=True,
                         text=True)
    if run.returncode != 0:
        complaint = next((line for line in run.stderr.splitlines() if "error" in line), run.stderr.strip())
        return None, complaint
    return [os.path.realpath(os.path.join(command.directory, p)) for p in parse_make_rule(run.stdout)], None


def nearest_command(commands, file):
    """The unit whose folder shares the longest path with file: its flags are the ones file is built with."""
    def shared(command):
        return len(os.path.commonpath([command.file, file]))
    return max(commands, key=shared)


def judge(tree, place, reached):
    """The reason place must not reach the file reached, or None."""
    target = tree.place(reached)
    if under(place, CORE):
        layer = place[len(CORE) + 1:].split("/")[0]
        if target is None:
            if tree.in_build(reached) or layer == "platform" or not PLATFORM_HEADERS.search(reached):
                return None
            return f"a platform header outside platform/: {reached}"
        if under(target, CORE):
            other = target[len(CORE) + 1:].split("/")[0]
            if other in BELOW and other != layer and other not in BELOW[layer]:
                return f"{layer}/ reads {target}, which is above it"
            return None
        if tree.in_build(reached) or any(under(target, folder) for folder in BELOW_CORE):
            return None
        return f"{layer}/ reads {target}, outside the core and its libraries"
    if target is None:
        return None
    forbidden = ["apps"] if under(place, TESSARINE) else ["apps", TESSARINE]
    if any(under(target, folder) for folder in forbidden):
        return f"{place.split('/')[0]} reads {target}"
    return None


def main():
    parser = argparse.ArgumentParser(description="Checks the core's include layering.")
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).resolve().parents[2])
    parser.add_argument("--build", required=True, help="the build folder holding compile_commands.json")
    parser.add_argument("--ninja", default=shutil.which("ninja"), help="the build's Ninja, for its records")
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
            units[command.file] = command
    if not units:
        print(f"{build / 'compile_commands.json'} holds no unit of {', '.join(CHECKED)}")
        return 1

    # Each checked file and the files it reaches, itself left out.
    reached = {}
    recorded = ninja_deps(options.ninja, build)
    for file, command in units.items():
        files = recorded.get(command.output) if command.output else None
        if files:
            reached[file] = {os.path.realpath(os.path.join(build, p)) for p in files} - {file}

    # A file that units read is read alone with the flags of the first of them; any other with its nearest unit's.
    readers = {}

    def run_alone(file):
        command = units.get(file) or readers.get(file) or nearest_command(units.values(), file)
        return file, read_files(command, file, alone=file not in units)

    def read_all(files):
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(options.jobs, 1)) as pool:
            for file, (files_read, complaint) in pool.map(run_alone, sorted(files)):
                if complaint is not None:
                    breaks.append(f"{tree.place(file)}: the preprocessor cannot read it: {complaint}")
                    reached[file] = set()
                else:
                    reached[file] = set(files_read) - {file}

    read_all(set(units) - set(reached))
    for unit in sorted(units):
        for file in reached[unit]:
            readers.setdefault(file, units[unit])
    # Every other file of the checked folders, and any file there a unit reads whatever its name.
    others = {os.path.realpath(p) for folder in CHECKED for p in (root / folder).rglob("*")
              if p.suffix in SOURCE_SUFFIXES and p.is_file()}
    for files in list(reached.values()):
        others |= {f for f in files if tree.checked(f)}
    read_all(others - set(reached))

    for file in sorted(reached):
        place = tree.place(file)
        if under(place, CORE):
            layer = place[len(CORE) + 1:].split("/")[0]
            if layer not in BELOW:
                breaks.append(f"{place}: the folder '{layer}' has no place in the layer order")
                continue
        for target in sorted(reached[file]):
            reason = judge(tree, place, target)
            # Reached through another checked file: that file, or one on its way, is the one that includes it.
            if reason and not any(target in reached.get(step, ()) for step in reached[file] if step in reached):
                breaks.append(f"{place}: {reason}")

    for line in breaks:
        print(line)
    if breaks:
        print(f"{len(breaks)} include(s) against the layer order in README.md (Layout)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
