#!/usr/bin/env python3
"""A mutation run of the layer check: each mutant below changes one verdict-bearing piece of check-layers.py, and
check_layers_test.py, run against the mutant, must fail. Every mutant here changes what the check reports for
some tree; forms that change only the wording of a report are not mutants of it.
Usage: tools/check-layers/mutate.py [--compiler C++] [--jobs N] [--only TEXT]
prints each mutant as killed or survived and exits 1 when one survives or no longer applies.
"""
import argparse
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
CHECKER = HERE / "check-layers.py"
TESTS = HERE / "check_layers_test.py"

# (what the mutant does, the text of check-layers.py it replaces, its replacement): the text occurs once.
MUTANTS = [
    # The layer order, one step off at a folder's edge.
    ("synthesis may not include providers/",
     '"synthesis": ["providers", ', '"synthesis": ['),
    ("transcription/ may include speech/",
     '"transcription": ["ipc", ', '"transcription": ["speech", "ipc", '),
    ("speech/ may include ipc/",
     '"speech": ["records", ', '"speech": ["ipc", "records", '),
    ("platform/ may not include infrastructure/",
     '"platform": ["infrastructure", ', '"platform": ['),
    ("infrastructure/ may include platform/",
     '"infrastructure": ["records", ', '"infrastructure": ["platform", "records", '),
    ("records/ may not include application/",
     '"records": ["application"]', '"records": []'),
    ("application/ may include records/",
     '"application": []', '"application": ["records"]'),
    ("a folder may not include itself",
     "other in BELOW and other != layer and other not in BELOW[layer]", "other in BELOW and other not in BELOW[layer]"),
    ("a folder outside the order is not reported",
     "if under(place, CORE) and layer_of(place) not in BELOW:\n            breaks.append",
     "if False:\n            breaks.append"),
    # Cycles and blame.
    ("an include back into a file that reaches the includer is not followed",
     "            if not tree.checked(includer):\n                continue\n",
     "            if not tree.checked(includer) or (readings.get(included) and includer in readings[included].files):\n"
     "                continue\n"),
    ("an include is skipped when another file the includer reaches reaches it too",
     "            reason = judge(tree, place, included, library, declared)\n            if reason:\n",
     "            reason = judge(tree, place, included, library, declared)\n"
     "            if reason and not any(included in readings[s].files for s in reading.files\n"
     "                                  if s != included and readings.get(s)):\n"),
    ("every include is blamed on the file run, not the file that holds it",
     "includes.append((stack[-1], path))", "includes.append((stack[0], path))"),
    ("the units' own runs are not judged, only the files alone",
     "        if reading is None:\n            continue\n",
     "        if reading is None or file in units:\n            continue\n"),
    ("only the file run's own includes are judged",
     "            if not tree.checked(includer):\n", "            if includer != file:\n"),
    # What the preprocessor cannot read.
    ("a file the preprocessor cannot read passes",
     'breaks.append(f"{tree.place(file)}: the preprocessor cannot read it: {complaint}")', "pass"),
    ("a failed run counts as read",
     "if run.returncode != 0:", "if run.returncode > 1:"),
    ("a broken link is not read",
     "if p.suffix in SOURCE_SUFFIXES and not p.is_dir()", "if p.suffix in SOURCE_SUFFIXES and p.is_file()"),
    ("a broken link is judged as the file it points at",
     "return os.path.realpath(path) if os.path.exists(path) else os.path.abspath(path)",
     "return os.path.realpath(path)"),
    ("a unit the build lists but the tree no longer holds is skipped",
     "        if tree.checked(command.file):\n",
     "        if tree.checked(command.file) and os.path.exists(command.file):\n"),
    ("a fragment of an unusual name is not read",
     '".inc", ', ""),
    ("a header no unit reads is read with the nearest unit's flags only",
     "else nearest_commands(units.values(), file)", "else nearest_commands(units.values(), file)[:1]"),
    ("a desktop header named after a platform/ header that included it passes",
     "for file in sorted(suspects):", "for file in sorted(suspects)[:0]:"),
    ("a quoted name is not looked up beside its file first",
     "[os.path.dirname(file)] + reading.quoted", "reading.quoted"),
    ("the preprocessor's include trace is not asked for",
     '["-M", "-H", "-v", "-w", file]', '["-M", "-v", "-w", file]'),
    # System headers.
    ("a system header is judged by a hand-kept list of its path",
     "if layer == \"platform\" or library not in DESKTOP_LIBRARIES:",
     "if layer == \"platform\" or not re.search(r\"/(gtk|gdk|gio|webkit|libsoup|pulse|espeak|libsecret|libav|"
     "libswresample)[^/]*/\", reached):"),
    ("glib is anyone's", '"libsoup", "glib", ', '"libsoup", '),
    ("soxr is anyone's", '"pulse", "soxr", ', '"pulse", '),
    ("ipc/ may include the desktop's libraries",
     'if layer == "platform" or library not in', 'if layer in ("platform", "ipc") or library not in'),
    ("a library the lower layers declare is not theirs",
     "if library is None or comparable(library) in self.names:", "if library is None:"),
    ("platform/'s CMake files declare the lower layers' libraries",
     "or under(place, PLATFORM_CMAKE)):", "):"),
    ("a library no lower layer declares is anyone's",
     "if layer == \"platform\" or declared is None or declared(reached, library):", "if True:"),
    ("a package name that a module's name begins is not taken",
     "if any(comparable(library).startswith(name + sep)", "if False and any(comparable(library).startswith(name + sep)"),
    ("the include folders the cache gives a module are not read",
     'for folder in cache.get(f"{prefix}_INCLUDE_DIRS", "").split(";"):', "for folder in []:"),
    ("the compiler's own headers are not the lower layers'",
     "return True  # the compiler's own headers", "return False"),
    ("a system header's library is never known",
     "library_of(included, reading.search, reading.command.folders) if system else None", "None"),
    ("the folders of <> includes are taken for those of quoted ones alone",
     "searching = quoted if line.startswith('#include \"') else search",
     "searching = search if line.startswith('#include \"') else quoted"),
    ("a folder of many libraries is taken as one",
     "if folder not in given or SHARED_FOLDER.search(folder):", "if folder not in given:"),
    ("the widest folder holding a header names its library",
     "folder = max(folders, key=len)", "folder = min(folders, key=len)"),
    ("a library folder is named by its first part",
     "name = parts[-1] if parts else folder", "name = parts[0] if parts else folder"),
    ("a library's version stays in its name",
     'return re.sub(r"-[\\d.]+$", "", name)', "return name"),
    ("the include folders given as their own argument are not the build's",
     'FOLDER_OPTIONS = ("-isystem", ', "FOLDER_OPTIONS = ("),
    # What lies outside the core.
    ("the build's own headers are outside the core's libraries",
     "        if tree.in_build(reached):\n            return None\n", ""),
    ("third_party/ is not below the core",
     'BELOW_CORE = (TESSARINE, KERNELS, "third_party")', "BELOW_CORE = (TESSARINE, KERNELS)"),
    ("the core may reach anything in the repository",
     'return f"{layer}/ reads {target}, outside the core and its libraries"', "return None"),
    ("tessarine may not include itself",
     'forbidden = ["apps"] if under(place, TESSARINE)', 'forbidden = ["apps", TESSARINE] if under(place, TESSARINE)'),
    ("the kernels may include tessarine",
     'else ["apps", TESSARINE]', 'else ["apps"]'),
]


def mutate(source, old, new):
    if source.count(old) != 1:
        return None
    return source.replace(old, new)


def run_tests(checker_text, tests_text, compiler):
    """Whether the tests pass against a checker of the given text (killed when they do not)."""
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        (folder / CHECKER.name).write_text(checker_text, encoding="utf-8")
        (folder / TESTS.name).write_text(tests_text, encoding="utf-8")
        run = subprocess.run([sys.executable, str(folder / TESTS.name), compiler, "--failfast"],
                             capture_output=True, text=True)
        return run.returncode == 0


def main():
    parser = argparse.ArgumentParser(description="Mutation run of the layer check's tests.")
    parser.add_argument("--compiler", default="c++")
    parser.add_argument("--jobs", type=int, default=1, help="mutants tested at once (each test run uses 4)")
    parser.add_argument("--only", default="", help="only the mutants whose description holds this text")
    options = parser.parse_args()
    source = CHECKER.read_text(encoding="utf-8")
    tests = TESTS.read_text(encoding="utf-8")
    if not run_tests(source, tests, options.compiler):
        print("the tests fail against the unmutated check")
        return 1
    chosen = [m for m in MUTANTS if options.only in m[0]]
    failed = 0

    def one(mutant):
        name, old, new = mutant
        text = mutate(source, old, new)
        if text is None:
            return name, "no longer applies"
        return name, "survived" if run_tests(text, tests, options.compiler) else "killed"

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(options.jobs, 1)) as pool:
        for name, outcome in pool.map(one, chosen):
            print(f"{outcome:>17}: {name}", flush=True)
            failed += outcome != "killed"
    print(f"{len(chosen) - failed} of {len(chosen)} mutants killed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
