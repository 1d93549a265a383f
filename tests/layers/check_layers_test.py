#!/usr/bin/env python3
"""The layer checker on small fixture trees: a clean tree passes, upward and sideways includes fail
naming the file, the line and the rule; the same holds between the areas of app/."""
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
            ("app_areas", 0, []),
            ("app_crossed", 1, [
                "app/api/mcp.cpp:2: includes app/start/run.h: app/api/ may include only app/api/, app/database/, "
                "app/editor/, app/import/, app/library/, app/notes/, app/player/, app/runtime/, app/state.*, "
                "app/telemetry/, app/tools/",
                "app/library/songs.h:3: includes app/commands/dispatcher.h: app/library/ may include only "
                "app/library/, app/database/, app/editor/, app/notes/, app/runtime/",
                "app/notes/document.h:2: includes app/library/songs.h: app/notes/ may include only app/notes/, "
                "app/database/, app/runtime/",
                "app/player/load.cpp:2: includes app/tests/support/stored_song.h: only tests may include app/tests/",
                "app/scratch/probe.cpp:1: includes app/notes/document.h: app/scratch/ is no area of app/'s table",
                "app/state.cpp:3: includes app/player/player_state.h: app/state.* may include only app/state.*, "
                "app/database/, app/editor/, app/library/, app/notes/, app/runtime/",
            ]),
        ]
        for tree, code, lines in cases:
            with self.subTest(tree=tree):
                result = run(tree)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                if lines:
                    self.assertEqual(result.stdout.splitlines(), lines)


if __name__ == "__main__":
    unittest.main()
