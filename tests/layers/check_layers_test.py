#!/usr/bin/env python3
"""The layer checker on small fixture trees: a clean tree passes, upward and sideways includes fail
naming the file, the line and the rule."""
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECKER = HERE / "check_layers.py"


def run(tree):
    return subprocess.run([sys.executable, str(CHECKER), str(HERE / "fixtures" / tree)],
                          capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("clean", 0, []),
            ("upward", 1, ["base/log.cpp:3: includes app/state.h: base/ may include only base/"]),
            ("sideways", 1, ["stretch/engine.cpp:2: includes core/player.h: stretch/ may include only stretch/, base/"]),
        ]
        for tree, code, lines in cases:
            with self.subTest(tree=tree):
                result = run(tree)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                if lines:
                    self.assertEqual(result.stdout.splitlines(), lines)


if __name__ == "__main__":
    unittest.main()
