#!/usr/bin/env python3
"""Tests of check-layers.py: each case is a tiny tree holding one file with one include line beside the few headers
the cases reach, built by compile_commands.json (and, once, by Ninja), and the checker, run on that tree, must
report a break exactly when the include runs against the layer order.
Usage: check_layers_test.py [C++ compiler]
"""
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parent / "check-layers.py"
COMPILER = "c++"

# The headers the cases reach, empty: in the tree, and the system's own in a folder outside it.
TREE_HEADERS = [
    "apps/desktop/src/ipc/runtime.h",
    "apps/desktop/src/records/answer.h",
    "apps/desktop/src/records/x.h",
    "apps/desktop/src/synthesis/queue.h",
    "apps/desktop/src/application/error.h",
    "apps/desktop/tests/support/fake.h",
    "tessarine/include/tessarine/pipeline.h",
    "tessarine-kernels/include/tessarine_kernels/gemm.h",
    "tessarine-kernels/src/cpu_cap.h",
]
SYSTEM_HEADERS = ["gtk/gtk.h", "pulse/pulseaudio.h", "libsecret/secret.h", "sqlite3.h"]
# A unit of the tree besides the case's file, so that a header alone still has flags to be read with.
TREE_UNIT = "apps/desktop/src/application/error.cpp"

CASES = [
    # infrastructure/ never includes ipc/, in any spelling.
    ("apps/desktop/src/infrastructure/x.cpp", '#include "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '    #include "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '\t#include "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '# include "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '#  include"ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <ipc/runtime.h>", True),
    ("apps/desktop/src/infrastructure/update/x.cpp", '#include "../../ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "../ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "infrastructure/../ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <records/../synthesis/queue.h>", True),
    ("apps/desktop/src/infrastructure/x.cpp", '#/**/include "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '%:include "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '#inc\\\nlude "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '#include \\\n"ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '#import "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.cpp", '#define RUNTIME "ipc/runtime.h"\n#include RUNTIME', True),
    ("apps/desktop/src/infrastructure/x.cpp", '#define RUNTIME <ipc/runtime.h>\n#include RUNTIME', True),
    ("apps/desktop/src/infrastructure/x.cpp", '\ufeff#include "ipc/runtime.h"', True),
    # Headers and fragments of any name, whether a unit includes them or not.
    ("apps/desktop/src/infrastructure/x.h", '#include "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.hpp", '#include "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.inc", '#include "ipc/runtime.h"', True),
    ("apps/desktop/src/infrastructure/x.inc", '#include "../ipc/runtime.h"', True),
    ("apps/desktop/src/lib/x.inc", '#include "ipc/runtime.h"', False),
    # lib/ sits above ipc/: the same spellings are allowed there.
    ("apps/desktop/src/lib/x.cpp", '#include "ipc/runtime.h"', False),
    ("apps/desktop/src/lib/x.cpp", '    #include "ipc/runtime.h"', False),
    ("apps/desktop/src/lib/x.cpp", '\t#include "ipc/runtime.h"', False),
    ("apps/desktop/src/lib/x.cpp", '# include "ipc/runtime.h"', False),
    ("apps/desktop/src/lib/x.cpp", '#  include"ipc/runtime.h"', False),
    ("apps/desktop/src/lib/x.cpp", "#include <ipc/runtime.h>", False),
    ("apps/desktop/src/lib/start/x.cpp", '#include "../../ipc/runtime.h"', False),
    ("apps/desktop/src/lib/x.cpp", '#include "../ipc/runtime.h"', False),
    # Not includes: comments and other directives.
    ("apps/desktop/src/infrastructure/x.cpp", '// #include "ipc/runtime.h"', False),
    ("apps/desktop/src/infrastructure/x.cpp", '#define RUNTIME "ipc/runtime.h"', False),
    ("apps/desktop/src/infrastructure/x.cpp", '/* #include "ipc/runtime.h" */', False),
    ("apps/desktop/src/infrastructure/x.cpp", '/*\n#include "ipc/runtime.h"\n*/', False),
    ("apps/desktop/src/infrastructure/x.cpp", '#if 0\n#include "ipc/runtime.h"\n#endif', False),
    ("apps/desktop/src/infrastructure/x.cpp", '#ifdef NOT_DEFINED_HERE\n#include "ipc/runtime.h"\n#endif', False),
    ("apps/desktop/src/infrastructure/x.cpp", 'const char* s = R"(\n#include "ipc/runtime.h"\n)";', False),
    ("apps/desktop/src/infrastructure/x.cpp", '// a comment that goes on \\\n#include "ipc/runtime.h"', False),
    # A folder's own headers by their bare names, and a relative path out of the core into a library below it.
    ("apps/desktop/src/records/x.cpp", '#include "x.h"', False),
    ("apps/desktop/src/infrastructure/stt/x.cpp", '#include "../../../../../tessarine-kernels/src/cpu_cap.h"', False),
    # A relative path out of the core to anything else, here the tests.
    ("apps/desktop/src/infrastructure/stt/x.cpp", '#include "../../../tests/support/fake.h"', True),
    # The desktop's system headers belong to platform/ alone.
    ("apps/desktop/src/infrastructure/x.cpp", "#include <gtk/gtk.h>", True),
    ("apps/desktop/src/infrastructure/x.cpp", "  # include <pulse/pulseaudio.h>", True),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "libsecret/secret.h"', True),
    ("apps/desktop/src/platform/shell/x.cpp", "#include <gtk/gtk.h>", False),
    ("apps/desktop/src/platform/x.cpp", "  # include <pulse/pulseaudio.h>", False),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <sqlite3.h>", False),
    # A folder that the layer order does not name.
    ("apps/desktop/src/extras/x.cpp", "#include <vector>", True),
    # The libraries never include the application; the kernels never include tessarine.
    ("tessarine/src/x.cpp", '#include "ipc/runtime.h"', True),
    ("tessarine/src/x.cpp", "  #  include <records/answer.h>", True),
    ("tessarine/src/x.cpp", '#include "../../apps/desktop/src/ipc/runtime.h"', True),
    ("tessarine/src/x.cpp", "#include <tessarine_kernels/gemm.h>", False),
    ("tessarine/src/x.cpp", '#include "../../tessarine-kernels/src/cpu_cap.h"', False),
    ("tessarine-kernels/src/x.cpp", "#include <tessarine/pipeline.h>", True),
    ("tessarine-kernels/src/x.cpp", '# include "tessarine/pipeline.h"', True),
    ("tessarine-kernels/src/x.cpp", '#include "../../tessarine/include/tessarine/pipeline.h"', True),
    ("tessarine-kernels/src/x.cpp", '#include "../../apps/desktop/src/application/error.h"', True),
    ("tessarine-kernels/src/x.cpp", "#include <tessarine_kernels/gemm.h>", False),
    ("tessarine-kernels/src/x.cpp", '#include "../include/tessarine_kernels/gemm.h"', False),
]


def make_tree(root, files):
    """A tree of the given files (place: text) beside the cases' headers, and its compile commands."""
    root = pathlib.Path(root)
    system = root.parent / "system"
    for header in SYSTEM_HEADERS:
        (system / header).parent.mkdir(parents=True, exist_ok=True)
        (system / header).write_text("", encoding="utf-8")
    for place, text in {**{h: "" for h in TREE_HEADERS}, TREE_UNIT: "", **files}.items():
        (root / place).parent.mkdir(parents=True, exist_ok=True)
        (root / place).write_text(text + "\n", encoding="utf-8")
    build = root / "build"
    build.mkdir()
    flags = [f"-I{root / 'apps/desktop/src'}", f"-I{root / 'tessarine/include'}",
             f"-I{root / 'tessarine-kernels/include'}", "-isystem", str(system), "-std=c++23"]
    units = sorted(p for p in root.rglob("*.cpp") if build not in p.parents)
    commands = [{"directory": str(build), "file": str(unit),
                 "arguments": [COMPILER, *flags, "-o", f"{unit.relative_to(root)}.o", "-c", str(unit)]}
                for unit in units]
    (build / "compile_commands.json").write_text(json.dumps(commands), encoding="utf-8")
    return build, flags


def run_checker(root, build):
    return subprocess.run([sys.executable, str(CHECKER), str(root), "--build", str(build)], capture_output=True,
                          text=True)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        def check(case):
            place, line, _ = case
            with tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder) / "tree"
                return run_checker(root, make_tree(root, {place: line})[0])

        with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
            results = list(pool.map(check, CASES))
        for (place, line, breaks), result in zip(CASES, results):
            with self.subTest(place=place, line=line):
                self.assertEqual(result.stderr, "")
                if breaks:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(pathlib.Path(place).name, result.stdout)
                    self.assertNotIn("cannot read", result.stdout)
                else:
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertEqual(result.stdout, "")

    def test_a_bare_name_is_the_folder_own_header_when_it_sits_there(self):
        # The preprocessor reads a quoted name beside the including file first: ipc/runtime.h beside a file of
        # infrastructure/ is infrastructure's own, not the ipc/ folder's.
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder) / "tree"
            build, _ = make_tree(root, {"apps/desktop/src/infrastructure/ipc/runtime.h": "#pragma once",
                                        "apps/desktop/src/infrastructure/x.cpp": '#include "ipc/runtime.h"'})
            result = run_checker(root, build)
            self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_a_header_is_blamed_not_the_units_that_reach_it(self):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder) / "tree"
            build, _ = make_tree(root, {"apps/desktop/src/records/bad.h": '#include "ipc/runtime.h"',
                                        "apps/desktop/src/infrastructure/x.cpp": '#include "records/bad.h"',
                                        "apps/desktop/src/records/y.cpp": '#include "records/bad.h"'})
            result = run_checker(root, build)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout.splitlines()[:-1],
                             ["apps/desktop/src/records/bad.h: records/ reads apps/desktop/src/ipc/runtime.h, which "
                              "is above it"])

    @unittest.skipUnless(shutil.which("ninja"), "no Ninja here")
    def test_the_build_records_are_the_edges_when_ninja_built_the_tree(self):
        # The include is taken out after the build: the checker still sees it, so it read Ninja's records
        # rather than the source, as it does for a build that is up to date.
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder) / "tree"
            unit = root / "apps/desktop/src/infrastructure/x.cpp"
            build, flags = make_tree(root, {unit.relative_to(root).as_posix(): '#include "ipc/runtime.h"'})
            rules = [f"rule cc\n  command = {COMPILER} {' '.join(flags)} -MD -MF $out.d -o $out -c $in\n"
                     "  deps = gcc\n  depfile = $out.d\n"]
            for entry in json.loads((build / "compile_commands.json").read_text(encoding="utf-8")):
                rules.append(f"build {entry['arguments'][-3]}: cc {entry['file']}\n")
            (build / "build.ninja").write_text("".join(rules), encoding="utf-8")
            subprocess.run(["ninja", "-C", str(build)], check=True, capture_output=True)
            unit.write_text("\n", encoding="utf-8")
            result = run_checker(root, build)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("infrastructure/x.cpp: infrastructure/ reads apps/desktop/src/ipc/runtime.h", result.stdout)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        COMPILER = sys.argv.pop(1)
    unittest.main()
