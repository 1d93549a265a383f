#!/usr/bin/env python3
"""`cmake --install` into a scratch prefix lays out a program that runs from wherever it is moved.

Usage: install_test.py BUILD_DIR APP_ID VERSION
"""
import configparser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else None
APP_ID = sys.argv[2] if len(sys.argv) > 2 else None
VERSION = sys.argv[3] if len(sys.argv) > 3 else None


def png_size(path):
    data = path.read_bytes()[:24]
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"{path} is no PNG")
    return struct.unpack(">II", data[16:24])


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="vorneth-install-"))
        cls.prefix = cls.scratch / "first"
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix)], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_program_and_what_it_loads_are_in_place(self):
        program = self.prefix / "bin/vorneth"
        self.assertTrue(os.access(program, os.X_OK), program)
        resources = self.prefix / "share/vorneth/resources"
        for rel in ["library/manifest.json", "models/transkun_core.onnx", "models/hands.onnx",
                    "soundfonts/salamander/manifest.json"]:
            with self.subTest(resource=rel):
                self.assertTrue((resources / rel).is_file())
        self.assertTrue((self.prefix / "lib/vorneth/libonnxruntime.so.1").is_file())
        self.assertTrue(os.access(self.prefix / "bin/yt-dlp", os.X_OK), "link imports find yt-dlp beside the program")
        self.assertTrue((self.prefix / "share/doc/vorneth/copyright").is_file())

    def test_the_icon_is_installed_at_every_theme_size(self):
        theme = self.prefix / "share/icons/hicolor"
        for size in [48, 64, 128, 256, 512]:
            with self.subTest(size=size):
                self.assertEqual(png_size(theme / f"{size}x{size}/apps/vorneth.png"), (size, size))
        self.assertTrue(ET.parse(theme / "scalable/apps/vorneth.svg").getroot().tag.endswith("svg"))

    def test_desktop_entry_and_metadata_are_valid_and_name_each_other(self):
        entry_file = self.prefix / "share/applications/vorneth.desktop"
        metainfo = self.prefix / f"share/metainfo/{APP_ID}.metainfo.xml"
        for command in (["desktop-file-validate", str(entry_file)], ["appstreamcli", "validate", "--no-net", str(metainfo)]):
            with self.subTest(validator=command[0]):
                run = subprocess.run(command, capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertNotIn("warning", (run.stdout + run.stderr).lower())
        entry = desktop_entry(entry_file)
        self.assertEqual(entry["Exec"].split()[0], "vorneth")
        self.assertEqual(entry["Icon"], "vorneth")
        self.assertEqual(entry["StartupWMClass"], "vorneth")
        component = ET.parse(metainfo).getroot()
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("launchable"), entry_file.name)
        self.assertGreaterEqual(len(component.findall("screenshots/screenshot/image")), 1)
        self.assertEqual(component.find("releases/release").get("version"), VERSION)

    def test_a_moved_install_finds_its_own_onnx_runtime(self):
        moved = self.scratch / "elsewhere/deeper"
        moved.parent.mkdir(parents=True)
        shutil.copytree(self.prefix, moved, symlinks=True)
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        linked = subprocess.run(["ldd", str(moved / "bin/vorneth")], capture_output=True, text=True, env=env, check=True)
        self.assertNotIn("not found", linked.stdout)
        runtime = next(line for line in linked.stdout.splitlines() if "libonnxruntime" in line)
        found = runtime.split("=>")[1].split("(")[0].strip()
        self.assertEqual(os.path.normpath(found), str(moved / "lib/vorneth/libonnxruntime.so.1"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
