#!/usr/bin/env python3
"""The README's commands on the program as `scripts/run` starts it, in a scratch home with the XDG
folders unset, so the README's paths are the program's own: the window opens, the tool list
answers the README's curl line, and after the program ends the backup and restore lines keep and
bring back the library. Runs under Xvfb.

Usage: readme_run_test.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from readme_commands import command_like

SOURCE = Path(sys.argv[1]) if len(sys.argv) > 1 else None
BUILD = Path(sys.argv[2]) if len(sys.argv) > 2 else None
README = SOURCE / "README.md" if SOURCE else None
APP = "app.vorneth.desktop"


def wait_for(what, check, timeout=180):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = check()
        if found:
            return found
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


class ReadmeOnTheRunningProgram(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="vorneth-readme-"))
        self.home = self.scratch / "home"
        self.home.mkdir()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "VORNETH_RESOURCES_DIR")}
        # The caches of ONNX Runtime and the piano samples stay where the build found them.
        self.env["XDG_CACHE_HOME"] = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
        self.env["HOME"] = str(self.home)
        self.env["VORNETH_PRESET"] = BUILD.name
        self.logs = self.home / ".local/state" / APP / "logs"

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def log_text(self):
        if not self.logs.is_dir():
            return ""
        return "".join(path.read_text(errors="replace") for path in sorted(self.logs.iterdir()))

    def shell(self, command, **kwargs):
        return subprocess.run(["bash", "-c", command], cwd=self.scratch, env=self.env, capture_output=True, text=True,
                              **kwargs)

    def test_run_then_ask_the_tools_then_back_up_and_restore(self):
        self.assertEqual(BUILD.parent, SOURCE / "build", "scripts/run builds a preset's folder under build/")
        output = self.scratch / "run.out"
        with output.open("w") as sink:
            program = subprocess.Popen([str(SOURCE / "scripts/run")], cwd=SOURCE, env=self.env, stdout=sink,
                                       stderr=subprocess.STDOUT)
        try:
            wait_for("the window", lambda: "main window shown" in self.log_text() or program.poll() is not None)
            self.assertIsNone(program.poll(), output.read_text()[-4000:])
            port = re.search(r"local api on 127\.0\.0\.1:(\d+)", self.log_text()).group(1)
            # Another program may hold the usual port; the README's line is then asked of the one in use.
            curl = command_like(README, r"curl .*").replace("47129", port)
            answer = self.shell(curl, timeout=30)
            self.assertEqual(answer.returncode, 0, answer.stderr)
            tools = json.loads(answer.stdout)
            self.assertIn("import_file", json.dumps(tools))
        finally:
            program.send_signal(signal.SIGTERM)
            code = program.wait(timeout=60)
        self.assertEqual(code, 0)

        library = self.home / ".local/share" / APP / "vorneth.sqlite"
        kept = library.read_bytes()
        backup = self.shell(command_like(README, r"tar -czf .*"))
        self.assertEqual(backup.returncode, 0, backup.stderr)
        shutil.rmtree(self.home / ".local/share" / APP)
        restore = self.shell(command_like(README, r"tar -xzf .*"))
        self.assertEqual(restore.returncode, 0, restore.stderr)
        self.assertEqual(library.read_bytes(), kept)
        self.assertTrue((self.home / ".local/share" / APP / "media").is_dir())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
