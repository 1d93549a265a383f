#!/usr/bin/env python3
"""The Debian package: built from the install with CPack, its dependencies declared, the licences
of what it carries in its copyright file and in CREDITS. Leaves the package unpacked in ROOT for
the end-to-end run of the installed program.

Usage: package_test.py BUILD_DIR SOURCE_DIR VERSION ROOT
"""
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

BUILD, SOURCE, VERSION, ROOT = (sys.argv[1:5] + [None] * 4)[:4]

# What the package carries from others, as the copyright file and CREDITS name it.
CARRIED = [
    ("Salamander Grand Piano", "Alexander Holm", "CC-BY-3.0", "CC BY 3.0"),
    ("ONNX Runtime", "Microsoft Corporation", "Expat", "MIT"),
    ("Inter", "The Inter Project Authors", "OFL-1.1", "SIL Open Font License 1.1"),
    ("React", "Meta Platforms", "Expat", "MIT"),
    ("TanStack Query", "Tanner Linsley", "Expat", "MIT"),
    ("Zustand", "Paul Henschel", "Expat", "MIT"),
    ("Lucide", "Lucide Icons and Contributors", "ISC", "ISC"),
    ("Tailwind CSS", "Tailwind Labs", "Expat", "MIT"),
    ("JSON for Modern C++", "Niels Lohmann", "Expat", "MIT"),
    ("Boost", "Boost", "BSL-1.0", "Boost Software License 1.0"),
]


def field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", str(deb), name], capture_output=True, text=True, check=True).stdout.strip()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for old in Path(BUILD).glob("vorneth_*.deb"):
            old.unlink()
        subprocess.run(["cmake", "--build", BUILD, "--target", "package"], check=True, stdout=subprocess.DEVNULL)
        cls.deb = Path(BUILD) / f"vorneth_{VERSION}_amd64.deb"
        shutil.rmtree(ROOT, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), ROOT], check=True)
        cls.root = Path(ROOT)

    def test_control_names_the_program_and_what_it_needs(self):
        self.assertEqual(field(self.deb, "Package"), "vorneth")
        self.assertEqual(field(self.deb, "Version"), VERSION)
        self.assertEqual(field(self.deb, "Architecture"), "amd64")
        depends = [re.split(r"[ (]", d.strip())[0] for d in field(self.deb, "Depends").split(",")]
        for library in ["libc6", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libsqlite3-0", "libavcodec59", "libsoxr0", "librtmidi6"]:
            with self.subTest(library=library):
                self.assertIn(library, depends)
        self.assertFalse([d for d in depends if "onnxruntime" in d], "ONNX Runtime travels inside the package")
        self.assertIn("yt-dlp", field(self.deb, "Recommends"))

    def test_dependencies_resolve_on_this_system(self):
        # The README's install command, simulated.
        run = subprocess.run(["apt-get", "install", "--simulate", "-q", f"./{self.deb.name}"], cwd=self.deb.parent,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_the_installed_tree_is_under_usr(self):
        usr = self.root / "usr"
        for rel in ["bin/vorneth", "lib/vorneth/libonnxruntime.so.1", "share/vorneth/resources/library/manifest.json",
                    "share/applications/vorneth.desktop", "share/metainfo/app.vorneth.desktop.metainfo.xml",
                    "share/icons/hicolor/512x512/apps/vorneth.png", "share/doc/vorneth/copyright"]:
            with self.subTest(file=rel):
                self.assertTrue((usr / rel).is_file())
        self.assertFalse((usr / "bin/yt-dlp").exists(), "the system's yt-dlp is at /usr/bin already")
        symbols = subprocess.run(["file", str(usr / "bin/vorneth")], capture_output=True, text=True, check=True).stdout
        self.assertIn("stripped", symbols)
        self.assertNotIn("not stripped", symbols)

    def test_copyright_and_credits_name_what_the_package_carries(self):
        copyright_text = (self.root / "usr/share/doc/vorneth/copyright").read_text()
        self.assertTrue(copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))
        credits = (Path(SOURCE) / "CREDITS").read_text()
        for work, holder, spdx, credits_licence in CARRIED:
            with self.subTest(work=work):
                self.assertIn(holder, copyright_text)
                self.assertRegex(copyright_text, rf"\nLicense: {re.escape(spdx)}\n")
                self.assertIn(work, credits)
                self.assertIn(credits_licence, credits)


if __name__ == "__main__":
    os.environ.pop("VORNETH_RESOURCES_DIR", None)
    unittest.main(argv=sys.argv[:1], verbosity=2)
