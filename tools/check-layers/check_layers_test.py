#!/usr/bin/env python3
"""Tests of check-layers.py: each case is a tiny tree holding a few files beside the headers the cases reach,
built by compile_commands.json (and, for edits after a build, by Ninja), and the checker, run on that tree, must
report a break exactly when an include runs against the layer order, at the file that holds it, and fail on a
file it cannot read. mutate.py beside it runs these tests against mutants of the check.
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

# The files of the tree the cases reach (empty unless given): headers, and a unit besides the case's file, so
# that a header alone still has flags to be read with.
TREE_FILES = {
    "apps/desktop/src/lib/start.h": "",
    "apps/desktop/src/transcription/session.h": "",
    "apps/desktop/src/care/backup.h": "",
    "apps/desktop/src/providers/catalog.h": "",
    "apps/desktop/src/projects/project.h": "",
    "apps/desktop/src/speech/chunks.h": "",
    "apps/desktop/src/ipc/runtime.h": "",
    "apps/desktop/src/infrastructure/store.h": "",
    "apps/desktop/src/records/answer.h": "",
    "apps/desktop/src/records/x.h": "",
    "apps/desktop/src/synthesis/queue.h": "",
    "apps/desktop/src/application/error.h": "",
    "apps/desktop/src/application/error.cpp": "",
    "apps/desktop/src/platform/audio.h": "#pragma once\n#include <glib.h>",
    "apps/desktop/src/platform/shell/serve/server.cpp": "",
    "apps/desktop/src/platform/shell/gtk/window.cpp": "",
    "apps/desktop/tests/support/fake.h": "",
    "tessarine/include/tessarine/pipeline.h": "",
    "tessarine-kernels/include/tessarine_kernels/gemm.h": "",
    "tessarine-kernels/src/cpu_cap.h": "",
    "third_party/json/json.h": "",
    # The lower layers' libraries and platform's, as the CMake files declare them.
    "apps/desktop/CMakeLists.txt": "\n".join([
        "pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)",
        "pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)  # known by its folder alone",
        "find_package(nlohmann_json 3.10 REQUIRED)",
        "find_package(OpenSSL REQUIRED)",
        "pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)  # its folder from the cache",
        "pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)",
        "pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)",
        "pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec)",
        "pkg_check_modules(LIBPULSE REQUIRED libpulse)\npkg_check_modules(SOXR soxr)\npkg_check_modules(ESPEAK espeak-ng)"]),
    "apps/desktop/src/platform/shell/embedded_assets.cmake": "\n".join([
        "pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)",
        "pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)"]),
}
# The include folders the build's cache gives the declared modules (placed under the system's folder).
CACHED_FOLDERS = {"GIO": ["glib-2.0"], "LIBSECRET": ["libsecret-1"], "OPUS": ["opus"], "ICU_UC": ["unicode-72"]}
# A header the build writes into its own folder (under the tree, as in a build inside the checkout).
GENERATED_HEADER = "generated/version.h"
# The system's headers, by the include folder the build takes them from: usr/include holds many libraries side
# by side, each other folder one library. The opus folder's gtk/ is opus's own, whatever its name.
SYSTEM_HEADERS = {
    "usr/include": ["pulse/pulseaudio.h", "soxr.h", "sqlite3.h", "espeak-ng/speak_lib.h", "nlohmann/json.hpp",
                    "X11/Xlib.h", "wayland-client.h", "xkbcommon/xkbcommon.h", "epoxy/gl.h", "fribidi/fribidi.h"],
    "usr/include/x86_64-linux-gnu": ["libavcodec/avcodec.h", "openssl/opensslconf.h"],
    "glib-2.0": ["glib.h", "gio/gio.h"],
    "libsecret-1": ["libsecret/secret.h"],
    "opus": ["opus.h", "gtk/opus_theme.h"],
    "unicode-72": ["unicode/ucnv.h"],
    "gtk-3.0": ["gtk/gtk.h"],
    "webkitgtk-4.1": ["webkit2/webkit2.h"],
}
# The folders every unit is given; the window module's units are given GTK's and WebKit's too.
COMMON_FOLDERS = ["usr/include/x86_64-linux-gnu", "usr/include", "glib-2.0", "libsecret-1", "opus", "unicode-72"]
WINDOW_FOLDERS = ["gtk-3.0", "webkitgtk-4.1"]
WINDOW_MODULE = "apps/desktop/src/platform/shell/gtk/"

PASS, BREAK, UNREADABLE = "passes", "breaks", "cannot be read"

CASES = [
    # infrastructure/ never includes ipc/, in any spelling.
    ("apps/desktop/src/infrastructure/x.cpp", '#include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '    #include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '\t#include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '# include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#  include"ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <ipc/runtime.h>", BREAK),
    ("apps/desktop/src/infrastructure/update/x.cpp", '#include "../../ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "../ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "infrastructure/../ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <records/../synthesis/queue.h>", BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#/**/include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '%:include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#inc\\\nlude "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#include \\\n"ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#import "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#define RUNTIME "ipc/runtime.h"\n#include RUNTIME', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#define RUNTIME <ipc/runtime.h>\n#include RUNTIME', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '\ufeff#include "ipc/runtime.h"', BREAK),
    # The order itself, at each folder's edges: what it may include and the nearest folders it may not.
    ("apps/desktop/src/lib/x.cpp", '#include "synthesis/queue.h"', PASS),
    ("apps/desktop/src/synthesis/x.cpp", '#include "lib/start.h"', BREAK),
    ("apps/desktop/src/synthesis/x.cpp", '#include "providers/catalog.h"', PASS),
    ("apps/desktop/src/synthesis/x.cpp", '#include "projects/project.h"', PASS),
    ("apps/desktop/src/synthesis/x.cpp", '#include "speech/chunks.h"', PASS),
    ("apps/desktop/src/transcription/x.cpp", '#include "synthesis/queue.h"', BREAK),
    ("apps/desktop/src/transcription/x.cpp", '#include "providers/catalog.h"', BREAK),
    ("apps/desktop/src/transcription/x.cpp", '#include "speech/chunks.h"', BREAK),
    ("apps/desktop/src/transcription/x.cpp", '#include "ipc/runtime.h"', PASS),
    ("apps/desktop/src/care/x.cpp", '#include "transcription/session.h"', BREAK),
    ("apps/desktop/src/care/x.cpp", '#include "projects/project.h"', BREAK),
    ("apps/desktop/src/care/x.cpp", '#include "ipc/runtime.h"', PASS),
    ("apps/desktop/src/providers/x.cpp", '#include "projects/project.h"', BREAK),
    ("apps/desktop/src/providers/x.cpp", '#include "speech/chunks.h"', PASS),
    ("apps/desktop/src/projects/x.cpp", '#include "providers/catalog.h"', BREAK),
    ("apps/desktop/src/projects/x.cpp", '#include "speech/chunks.h"', PASS),
    ("apps/desktop/src/speech/x.cpp", '#include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/speech/x.cpp", '#include "records/answer.h"', PASS),
    ("apps/desktop/src/ipc/x.cpp", '#include "speech/chunks.h"', BREAK),
    ("apps/desktop/src/platform/x.cpp", '#include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/platform/x.cpp", '#include "infrastructure/store.h"', PASS),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "platform/audio.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "infrastructure/store.h"', PASS),
    ("apps/desktop/src/records/x.cpp", '#include "infrastructure/store.h"', BREAK),
    ("apps/desktop/src/records/x.cpp", '#include "application/error.h"', PASS),
    ("apps/desktop/src/application/x.cpp", '#include "records/answer.h"', BREAK),
    # Headers and fragments of any name, whether a unit includes them or not.
    ("apps/desktop/src/infrastructure/x.h", '#include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.hpp", '#include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.inc", '#include "ipc/runtime.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.inc", '#include "../ipc/runtime.h"', BREAK),
    ("apps/desktop/src/lib/x.inc", '#include "ipc/runtime.h"', PASS),
    # lib/ sits above ipc/: the same spellings are allowed there.
    ("apps/desktop/src/lib/x.cpp", '#include "ipc/runtime.h"', PASS),
    ("apps/desktop/src/lib/x.cpp", '    #include "ipc/runtime.h"', PASS),
    ("apps/desktop/src/lib/x.cpp", '\t#include "ipc/runtime.h"', PASS),
    ("apps/desktop/src/lib/x.cpp", '# include "ipc/runtime.h"', PASS),
    ("apps/desktop/src/lib/x.cpp", '#  include"ipc/runtime.h"', PASS),
    ("apps/desktop/src/lib/x.cpp", "#include <ipc/runtime.h>", PASS),
    ("apps/desktop/src/lib/start/x.cpp", '#include "../../ipc/runtime.h"', PASS),
    ("apps/desktop/src/lib/x.cpp", '#include "../ipc/runtime.h"', PASS),
    # Not includes: comments and other directives.
    ("apps/desktop/src/infrastructure/x.cpp", '// #include "ipc/runtime.h"', PASS),
    ("apps/desktop/src/infrastructure/x.cpp", '#define RUNTIME "ipc/runtime.h"', PASS),
    ("apps/desktop/src/infrastructure/x.cpp", '/* #include "ipc/runtime.h" */', PASS),
    ("apps/desktop/src/infrastructure/x.cpp", '/*\n#include "ipc/runtime.h"\n*/', PASS),
    ("apps/desktop/src/infrastructure/x.cpp", '#if 0\n#include "ipc/runtime.h"\n#endif', PASS),
    ("apps/desktop/src/infrastructure/x.cpp", '#ifdef NOT_DEFINED_HERE\n#include "ipc/runtime.h"\n#endif', PASS),
    ("apps/desktop/src/infrastructure/x.cpp", 'const char* s = R"(\n#include "ipc/runtime.h"\n)";', PASS),
    ("apps/desktop/src/infrastructure/x.cpp", '// a comment that goes on \\\n#include "ipc/runtime.h"', PASS),
    # A folder's own headers by their bare names, and a relative path out of the core into a library below it.
    ("apps/desktop/src/records/x.cpp", '#include "x.h"', PASS),
    ("apps/desktop/src/infrastructure/stt/x.cpp", '#include "../../../../../tessarine-kernels/src/cpu_cap.h"', PASS),
    # The libraries below the core, and the headers the build writes.
    ("apps/desktop/src/infrastructure/x.cpp", "#include <tessarine/pipeline.h>", PASS),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "../../../../third_party/json/json.h"', PASS),
    ("apps/desktop/src/application/x.cpp", '#include "version.h"', PASS),
    # A relative path out of the core to anything else, here the tests.
    ("apps/desktop/src/infrastructure/stt/x.cpp", '#include "../../../tests/support/fake.h"', BREAK),
    # The desktop's system libraries belong to platform/ alone, whether the build gives their folder (GTK, glib,
    # libsecret) or they sit in the system's shared folder (PulseAudio, soxr, espeak-ng). GTK's and WebKit's
    # folders are given to the window module's units only: a header no unit reads is read with those flags.
    ("apps/desktop/src/infrastructure/x.h", "#include <gtk/gtk.h>", BREAK),
    ("apps/desktop/src/infrastructure/x.h", "#include <webkit2/webkit2.h>", BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", "  # include <pulse/pulseaudio.h>", BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "libsecret/secret.h"', BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <glib.h>", BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <gio/gio.h>", BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <soxr.h>", BREAK),
    ("apps/desktop/src/speech/x.cpp", "#include <espeak-ng/speak_lib.h>", BREAK),
    ("apps/desktop/src/ipc/x.cpp", "#include <glib.h>", BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <libavcodec/avcodec.h>", BREAK),
    ("apps/desktop/src/infrastructure/x.cpp", '#include "../../../../../system/usr/include/soxr.h"', BREAK),
    ("apps/desktop/src/platform/shell/gtk/x.cpp", "#include <gtk/gtk.h>", PASS),
    ("apps/desktop/src/platform/shell/serve/x.h", "#include <webkit2/webkit2.h>", PASS),
    ("apps/desktop/src/platform/x.cpp", "  # include <pulse/pulseaudio.h>", PASS),
    ("apps/desktop/src/platform/x.cpp", "#include <glib.h>", PASS),
    ("apps/desktop/src/platform/x.h", "#include <soxr.h>", PASS),
    ("apps/desktop/src/platform/x.cpp", "#include <libavcodec/avcodec.h>", PASS),
    ("apps/desktop/src/platform/native_speech/x.cpp", "#include <espeak-ng/speak_lib.h>", PASS),
    # Other system libraries are the lower layers' when a CMake file of theirs declares them (by the module's name,
    # a package name it begins, or the folder the cache gives it); a header is judged by its library's folder, not by
    # its own path.
    ("apps/desktop/src/infrastructure/x.cpp", "#include <sqlite3.h>", PASS),
    ("apps/desktop/src/records/x.cpp", "#include <nlohmann/json.hpp>", PASS),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <unicode/ucnv.h>", PASS),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <openssl/opensslconf.h>", PASS),
    # The compiler's own headers are everyone's.
    ("apps/desktop/src/records/x.cpp", "#include <vector>", PASS),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <opus.h>", PASS),
    ("apps/desktop/src/infrastructure/x.cpp", "#include <gtk/opus_theme.h>", PASS),
    # Libraries no lower layer declares, reached through the window toolkit's declarations or none, are platform's.
    *[(f"apps/desktop/src/{layer}/x.cpp", f"#include <{header}>", BREAK)
      for layer in ("infrastructure", "ipc", "records")
      for header in ("X11/Xlib.h", "wayland-client.h", "xkbcommon/xkbcommon.h", "epoxy/gl.h", "fribidi/fribidi.h")],
    *[("apps/desktop/src/platform/x.cpp", f"#include <{header}>", PASS)
      for header in ("X11/Xlib.h", "wayland-client.h", "xkbcommon/xkbcommon.h", "epoxy/gl.h", "fribidi/fribidi.h")],
    # Including a platform header that includes a desktop library is allowed; naming the library's header after
    # it is not, though the preprocessor skips it as already read.
    ("apps/desktop/src/ipc/x.cpp", '#include "platform/audio.h"', PASS),
    ("apps/desktop/src/ipc/x.cpp", '#include "platform/audio.h"\n#include "platform/audio.h"', PASS),
    ("apps/desktop/src/ipc/x.cpp", '#include "platform/audio.h"\n#include <glib.h>', BREAK),
    ("apps/desktop/src/ipc/x.h", '#include "platform/audio.h"\n#include "glib.h"', BREAK),
    ("apps/desktop/src/platform/x.cpp", '#include "platform/audio.h"\n#include <glib.h>', PASS),
    # What the preprocessor cannot read fails the check, unit, header or fragment alike.
    ("apps/desktop/src/records/x.cpp", '#include "records/missing.h"', UNREADABLE),
    ("apps/desktop/src/records/x.h", '#include "records/missing.h"', UNREADABLE),
    ("apps/desktop/src/lib/x.inc", "#include <no/such/header.h>", UNREADABLE),
    ("apps/desktop/src/application/x.h", "#error only through its unit", UNREADABLE),
    ("tessarine/src/x.cpp", '#include "missing.h"', UNREADABLE),
    # A folder that the layer order does not name.
    ("apps/desktop/src/extras/x.cpp", "#include <vector>", BREAK),
    # The libraries never include the application; the kernels never include tessarine.
    ("tessarine/src/x.cpp", '#include "ipc/runtime.h"', BREAK),
    ("tessarine/src/x.cpp", "  #  include <records/answer.h>", BREAK),
    ("tessarine/src/x.cpp", '#include "../../apps/desktop/src/ipc/runtime.h"', BREAK),
    ("tessarine/src/x.cpp", "#include <tessarine_kernels/gemm.h>", PASS),
    ("tessarine/src/x.cpp", "#include <tessarine/pipeline.h>", PASS),
    ("tessarine/src/x.cpp", "#include <glib.h>", PASS),
    ("tessarine/src/x.cpp", '#include "../../tessarine-kernels/src/cpu_cap.h"', PASS),
    ("tessarine-kernels/src/x.cpp", "#include <tessarine/pipeline.h>", BREAK),
    ("tessarine-kernels/src/x.cpp", '# include "tessarine/pipeline.h"', BREAK),
    ("tessarine-kernels/src/x.cpp", '#include "../../tessarine/include/tessarine/pipeline.h"', BREAK),
    ("tessarine-kernels/src/x.cpp", '#include "../../apps/desktop/src/application/error.h"', BREAK),
    ("tessarine-kernels/src/x.cpp", "#include <tessarine_kernels/gemm.h>", PASS),
    ("tessarine-kernels/src/x.cpp", '#include "../include/tessarine_kernels/gemm.h"', PASS),
]

# Trees of a few files (places under apps/desktop/src) and the exact breaks the checker reports for them.
ONCE = "#pragma once\n"
GUARD_A = "#ifndef A_H\n#define A_H\n{}\n#endif"
GUARD_B = "#ifndef B_H\n#define B_H\n{}\n#endif"
TREE_CASES = [
    # Two headers of an upper folder that include each other: a lower folder's include of either is found,
    # from a unit or from a header that no unit reads, with #pragma once or with guards.
    ({"synthesis/a.h": ONCE + '#include "synthesis/b.h"', "synthesis/b.h": ONCE + '#include "synthesis/a.h"',
      "infrastructure/x.cpp": '#include "synthesis/a.h"'},
     ["infrastructure/x.cpp: infrastructure/ reads apps/desktop/src/synthesis/a.h, which is above it"]),
    ({"synthesis/a.h": GUARD_A.format('#include "synthesis/b.h"'),
      "synthesis/b.h": GUARD_B.format('#include "synthesis/a.h"'),
      "infrastructure/x.h": '#include "synthesis/b.h"'},
     ["infrastructure/x.h: infrastructure/ reads apps/desktop/src/synthesis/b.h, which is above it"]),
    ({"synthesis/a.h": ONCE + '#include "synthesis/b.h"', "synthesis/b.h": ONCE + '#include "synthesis/a.h"',
      "synthesis/x.cpp": '#include "synthesis/b.h"', "lib/x.cpp": '#include "synthesis/a.h"'}, []),
    # A cycle across two folders is the lower one's fault alone, not that of its includers.
    ({"records/r.h": ONCE + '#include "synthesis/q.h"', "synthesis/q.h": ONCE + '#include "records/r.h"',
      "infrastructure/x.cpp": '#include "records/r.h"'},
     ["records/r.h: records/ reads apps/desktop/src/synthesis/q.h, which is above it"]),
    # A header is blamed, not the units that reach it.
    ({"records/bad.h": '#include "ipc/runtime.h"', "infrastructure/x.cpp": '#include "records/bad.h"',
      "records/y.cpp": '#include "records/bad.h"'},
     ["records/bad.h: records/ reads apps/desktop/src/ipc/runtime.h, which is above it"]),
    # An include that a header makes only in a unit's context (a macro the unit defines) is the header's.
    ({"records/ctx.h": '#ifdef WITH_RUNTIME\n#include "ipc/runtime.h"\n#endif',
      "records/y.cpp": '#define WITH_RUNTIME\n#include "records/ctx.h"'},
     ["records/ctx.h: records/ reads apps/desktop/src/ipc/runtime.h, which is above it"]),
    # A quoted name is looked up beside the file first: ipc/glib.h is ipc's own, though the system's glib.h was
    # read first.
    ({"ipc/glib.h": ONCE, "ipc/x.cpp": '#include "platform/audio.h"\n#include "glib.h"'}, []),
    # The preprocessor reads a quoted name beside the including file first: ipc/runtime.h beside a file of
    # infrastructure/ is infrastructure's own, not the ipc/ folder's.
    ({"infrastructure/ipc/runtime.h": ONCE, "infrastructure/x.cpp": '#include "ipc/runtime.h"'}, []),
    # A library becomes the lower layers' when one of their CMake files declares it; platform/'s declaring it does
    # not lend it to them.
    ({"infrastructure/keys.cmake": "pkg_check_modules(XKB REQUIRED xkbcommon>=1.0)",
      "infrastructure/x.cpp": "#include <xkbcommon/xkbcommon.h>"}, []),
    ({"platform/keys.cmake": "pkg_check_modules(XKB REQUIRED xkbcommon)",
      "infrastructure/x.cpp": "#include <xkbcommon/xkbcommon.h>"},
     ["infrastructure/x.cpp: infrastructure/ reads {system}/usr/include/xkbcommon/xkbcommon.h of xkbcommon, which "
      "no lower layer declares: only platform/ includes it"]),
]


def make_tree(root, files):
    """A tree of the given files (place: text) beside the cases' files, and its compile commands."""
    root = pathlib.Path(root)
    system = root.parent / "system"
    for folder, headers in SYSTEM_HEADERS.items():
        for header in headers:
            (system / folder / header).parent.mkdir(parents=True, exist_ok=True)
            (system / folder / header).write_text("#pragma once\n", encoding="utf-8")
    for place, text in {**TREE_FILES, **files}.items():
        (root / place).parent.mkdir(parents=True, exist_ok=True)
        (root / place).write_text(text + "\n", encoding="utf-8")
    build = root / "build"
    (build / GENERATED_HEADER).parent.mkdir(parents=True)
    (build / GENERATED_HEADER).write_text("#pragma once\n", encoding="utf-8")
    flags = [f"-I{(build / GENERATED_HEADER).parent}", f"-I{root / 'apps/desktop/src'}",
             f"-I{root / 'tessarine/include'}", f"-I{root / 'tessarine-kernels/include'}", "-std=c++23"]
    for folder in COMMON_FOLDERS:
        flags += ["-isystem", str(system / folder)]
    window = [a for folder in WINDOW_FOLDERS for a in ("-isystem", str(system / folder))]
    units = sorted(p for p in root.rglob("*.cpp") if build not in p.parents)
    commands = [{"directory": str(build), "file": str(unit),
                 "arguments": [COMPILER, *flags, *(window if WINDOW_MODULE in unit.as_posix() else []),
                               "-o", f"{unit.relative_to(root)}.o", "-c", str(unit)]}
                for unit in units]
    (build / "compile_commands.json").write_text(json.dumps(commands), encoding="utf-8")
    (build / "CMakeCache.txt").write_text("".join(
        f"{prefix}_INCLUDE_DIRS:INTERNAL={';'.join(str(system / f) for f in folders)}\n"
        for prefix, folders in CACHED_FOLDERS.items()), encoding="utf-8")
    return build, flags


def run_checker(root, build):
    return subprocess.run([sys.executable, str(CHECKER), str(root), "--build", str(build)], capture_output=True,
                          text=True)


def check_tree(files):
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder) / "tree"
        return run_checker(root, make_tree(root, files)[0])


def in_parallel(function, cases):
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        return list(pool.map(function, cases))


class CheckLayersTest(unittest.TestCase):
    def assert_breaks(self, result, expected):
        """The checker reported exactly the expected breaks (places under apps/desktop/src)."""
        self.assertEqual(result.stderr, "")
        lines = result.stdout.splitlines()
        if expected:
            self.assertEqual(result.returncode, 1, result.stdout)
            system = os.path.realpath(pathlib.Path(result.args[2]).parent / "system")
            self.assertEqual(lines[:-1], [f"apps/desktop/src/{line}".replace("{system}", system) for line in expected])
        else:
            self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_cases(self):
        # One tree holds every case, each in a file of its own name, and the checker names each file it blames.
        places = [str(pathlib.PurePosixPath(place).with_stem(f"case{i}")) for i, (place, _, _) in enumerate(CASES)]
        result = check_tree({place: line for place, (_, line, _) in zip(places, CASES)})
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.returncode, 1, result.stdout)
        blamed = {}
        for line in result.stdout.splitlines()[:-1]:
            place, _, reason = line.partition(": ")
            blamed.setdefault(place, []).append(reason)
        self.assertLessEqual(set(blamed), set(places), result.stdout)
        for place, (_, line, verdict) in zip(places, CASES):
            with self.subTest(place=place, line=line):
                reasons = blamed.get(place, [])
                if verdict == PASS:
                    self.assertEqual(reasons, [])
                elif verdict == UNREADABLE:
                    self.assertTrue(reasons and all(r.startswith("the preprocessor cannot read it") for r in reasons),
                                    reasons)
                else:
                    self.assertTrue(reasons and not any("cannot read" in r for r in reasons), reasons)

    def test_trees(self):
        results = in_parallel(lambda case: check_tree({f"apps/desktop/src/{p}": t for p, t in case[0].items()}),
                              TREE_CASES)
        for (files, expected), result in zip(TREE_CASES, results):
            with self.subTest(files=files):
                self.assert_breaks(result, expected)

    def test_what_the_build_lists_but_the_tree_cannot_give_fails(self):
        # A header that is a broken link, and a unit of compile_commands.json that is gone since.
        for name, gone in (("a broken link", "apps/desktop/src/records/link.h"),
                           ("a unit the build lists", "apps/desktop/src/records/y.cpp")):
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder) / "tree"
                build, _ = make_tree(root, {"apps/desktop/src/records/y.cpp": ""})
                if gone.endswith(".h"):
                    (root / gone).symlink_to(root / "nowhere.h")
                else:
                    (root / gone).unlink()
                result = run_checker(root, build)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{gone}: the preprocessor cannot read it", result.stdout)

    @unittest.skipUnless(shutil.which("ninja"), "no Ninja here")
    def test_files_edited_after_the_build_are_judged_as_they_are_now(self):
        # The build's dependency records still hold what the unit and the header read when they were built.
        rows = [
            # (unit at the build, header at the build, unit now, header now, the breaks now)
            ('#include "ipc/runtime.h"', "", '#include "records/r.h"', "", []),
            ('#include "records/r.h"', "", '#include "records/r.h"\n#include "ipc/runtime.h"', "",
             ["infrastructure/x.cpp: infrastructure/ reads apps/desktop/src/ipc/runtime.h, which is above it"]),
            ('#include "records/r.h"', "", '#include "records/r.h"', '#include "ipc/runtime.h"',
             ["records/r.h: records/ reads apps/desktop/src/ipc/runtime.h, which is above it"]),
        ]
        for unit_then, header_then, unit_now, header_now, expected in rows:
            with self.subTest(unit=unit_now, header=header_now), tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder) / "tree"
                unit = root / "apps/desktop/src/infrastructure/x.cpp"
                header = root / "apps/desktop/src/records/r.h"
                build, flags = make_tree(root, {unit.relative_to(root).as_posix(): unit_then,
                                                header.relative_to(root).as_posix(): header_then})
                rules = [f"rule cc\n  command = {COMPILER} {' '.join(flags)} -MD -MF $out.d -o $out -c $in\n"
                         "  deps = gcc\n  depfile = $out.d\n"]
                for entry in json.loads((build / "compile_commands.json").read_text(encoding="utf-8")):
                    rules.append(f"build {entry['arguments'][-3]}: cc {entry['file']}\n")
                (build / "build.ninja").write_text("".join(rules), encoding="utf-8")
                subprocess.run(["ninja", "-C", str(build)], check=True, capture_output=True)
                unit.write_text(unit_now + "\n", encoding="utf-8")
                header.write_text(header_now + "\n", encoding="utf-8")
                self.assert_breaks(run_checker(root, build), expected)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        COMPILER = sys.argv.pop(1)
    unittest.main()
