#!/usr/bin/env python3
"""Every command of the README is run by a test or by CI, and what it shows and links exists.

Usage: readme_test.py SOURCE_DIR
"""
import json
import re
import sys
import unittest
from pathlib import Path

from readme_commands import RUNNERS, blocks, commands, runner_of

SOURCE = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
README = SOURCE / "README.md"


class Readme(unittest.TestCase):
    def test_every_command_has_one_runner(self):
        found = commands(README)
        self.assertTrue(found)
        for command in found:
            with self.subTest(command=command):
                self.assertIsNotNone(runner_of(command), "add it to RUNNERS with the test that runs it")

    def test_runners_elsewhere_still_run_what_the_readme_says(self):
        for runner in RUNNERS:
            if not runner.where:
                continue
            with self.subTest(runner=runner.pattern):
                self.assertIn(runner.holds, (SOURCE / runner.where).read_text())

    def test_every_runner_still_matches_a_command(self):
        found = commands(README)
        for runner in RUNNERS:
            with self.subTest(runner=runner.pattern):
                self.assertTrue(any(re.fullmatch(runner.pattern, command) for command in found))

    def test_pictures_and_files_it_names_exist(self):
        text = README.read_text()
        linked = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", text)
        self.assertGreaterEqual(len(linked), 2)
        named = re.findall(r"`((?:resources|docs|scripts|build)/[^`\s]*|LICENSE|CREDITS)`", text)
        for rel in linked + [n for n in named if not n.startswith("build/")]:
            with self.subTest(file=rel):
                self.assertTrue((SOURCE / rel).exists())

    def test_the_client_configuration_is_json_naming_the_mcp_address(self):
        (config,) = blocks(README, "json")
        server = json.loads(config)["mcpServers"]["vorneth"]
        self.assertRegex(server["url"], r"^http://127\.0\.0\.1:\d+/mcp$")
        self.assertTrue(server["headers"]["Authorization"].startswith("Bearer "))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
