#!/usr/bin/env python3
"""Tests of check-layers.py: each case is a tiny tree holding one source file with one include line, and the
checker, run on that tree, must report a break exactly when the include runs against the layer order.
"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parent / "check-layers.py"

# (the source file's place in the tree, its include line, whether the checker must report a break)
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


def run_checker(place, line):
    with tempfile.TemporaryDirectory() as root:
        source = pathlib.Path(root) / place
        source.parent.mkdir(parents=True)
        source.write_text(line + "\n", encoding="utf-8")
        return subprocess.run([sys.executable, str(CHECKER), root], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for place, line, breaks in CASES:
            with self.subTest(place=place, line=line):
                result = run_checker(place, line)
                self.assertEqual(result.stderr, "")
                if breaks:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn("x.cpp", result.stdout)
                else:
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertEqual(result.stdout, "")

    def test_a_bare_name_is_the_folder_own_header_when_it_sits_there(self):
        # The preprocessor reads a quoted name beside the including file first: ipc/runtime.h beside a file of
        # infrastructure/ is infrastructure's own, not the ipc/ folder's.
        with tempfile.TemporaryDirectory() as root:
            folder = pathlib.Path(root) / "apps/desktop/src/infrastructure"
            (folder / "ipc").mkdir(parents=True)
            (folder / "ipc/runtime.h").write_text("#pragma once\n", encoding="utf-8")
            (folder / "x.cpp").write_text('#include "ipc/runtime.h"\n', encoding="utf-8")
            result = subprocess.run([sys.executable, str(CHECKER), root], capture_output=True, text=True)
            self.assertEqual((result.returncode, result.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
