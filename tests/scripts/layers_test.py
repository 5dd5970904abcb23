#!/usr/bin/env python3
"""scripts/layers on small trees of its own: an include a layer may make
passes, one it may not fails naming the file, and a stale drawing fails."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "layers")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def layers(root, mode):
    return subprocess.run([sys.executable, SCRIPT, mode, "--root", root], capture_output=True, text=True)


class Layers(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp(prefix="zarvik-layers-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        write(root, "sim/CMakeLists.txt", "target_include_directories(zarvik_sim PUBLIC include)\n")
        write(root, "sim/include/sim/board.h", "#pragma once\n")
        write(root, "support/CMakeLists.txt", "target_include_directories(zarvik_support PUBLIC include)\n")
        write(root, "support/include/support/write_file.h", "#pragma once\n")
        write(root, "src/CMakeLists.txt", "target_include_directories(zarvik_firmware PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})\n")
        write(root, "src/wake.h", "#pragma once\n")
        for path, text in files.items():
            write(root, path, text)
        self.assertEqual(layers(root, "draw").returncode, 0)
        return root

    def test_allowed_includes_pass(self):
        root = self.tree({
            "netserver/src/state.cpp": '#include "support/write_file.h"\n#include <string>\n',
            "sim/src/board.cpp": '#include "sim/board.h"\n#include "support/write_file.h"\n',
            "tests/src/wake_test.cpp": '#include "wake.h"\n#include "sim/board.h"\n',
        })
        r = layers(root, "check")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_lower_layer_including_a_higher_one_fails(self):
        cases = [
            ("netserver/src/store.cpp", '#include "sim/board.h"\n', "(netserver) includes sim/include/sim/board.h (sim)"),
            ("sim/src/gpio.cpp", '#include "wake.h"\n', "(sim) includes src/wake.h (firmware)"),
            ("src/uart.cpp", '#  include <sim/board.h>\n', "(firmware) includes sim/include/sim/board.h (sim)"),
        ]
        for path, text, said in cases:
            with self.subTest(path=path):
                root = self.tree({path: text})
                r = layers(root, "check")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"scripts/layers: {path} {said}", r.stderr)

    def test_a_stale_drawing_fails(self):
        root = self.tree({"world/src/world.cpp": '#include "sim/board.h"\n'})
        write(root, "world/src/more.cpp", '#include "support/write_file.h"\n')
        r = layers(root, "check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("docs/layers.md is not the tree's drawing", r.stderr)


if __name__ == "__main__":
    unittest.main()
