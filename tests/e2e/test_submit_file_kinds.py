"""File-kind detection as `submit` runs it: real archives made by zip and bsdtar, disk images with their
512-byte trailer, text and empty files, a sparse file over 4 GiB for the unzip tool, through the
detection order, with and without --force. No service is needed: an accepted file goes on to credential
resolution, which stops for lack of credential options; a refused one ends with the file-kind error."""

import os
import subprocess
import unittest

from submission_fixtures import (FILE_KIND_TEXT, make_dmg, make_large_sparse_zip, make_xar, make_xar_of_elements,
                                 make_zip)
from vouchctl_testlib import TempHome, require_tool, run_vouchctl_peak, sanitized_binary, vouchctl_bin

vouchctl_bin()
require_tool("zip")
require_tool("bsdtar")
UNZIP = "/usr/bin/unzip"
# A sanitized build's resident set is the sanitizer's (shadow memory, quarantined frees), so its peak
# memory is not compared with the bound; what the check decides is.
SANITIZED = sanitized_binary()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class FileKinds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = TempHome()
        cls.dir = cls.home.path

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    def detect(self, path, *extra):
        status, out, err = self.home.run(["submit", "-v", *extra, path], timeout=60)
        self.assertEqual(status, 64, err)
        accepted = FILE_KIND_TEXT not in err
        preflight = [line.split("[PREFLIGHT] ", 1)[1] for line in err.splitlines() if "[PREFLIGHT] " in line]
        return accepted, preflight, out, err

    def assertAccepted(self, path, *extra):
        accepted, preflight, out, err = self.detect(path, *extra)
        self.assertTrue(accepted, err)
        return preflight

    def assertRefused(self, path):
        accepted, preflight, out, err = self.detect(path)
        self.assertFalse(accepted, err)
        name = os.path.basename(path)
        self.assertIn("Error: " + name + FILE_KIND_TEXT + "\nUsage: vouchctl <subcommand>", err)
        return preflight

    def test_accepted_kinds_and_the_test_that_found_them(self):
        zip_bytes = read_bytes(make_zip(self.dir, "plain.zip"))
        cases = [
            # (file name, content maker, the log line of the test that accepted it)
            ("app.zip", lambda p: make_zip(self.dir, p), "app.zip is a zip archive."),
            ("App.dmg", lambda p: self.home.file(p, zip_bytes), "App.dmg is a zip archive."),
            ("noextension", lambda p: make_zip(self.dir, p), "noextension is a zip archive."),
            ("CAPS.ZIP", lambda p: make_zip(self.dir, p), "CAPS.ZIP is a zip archive."),
            ("installer.pkg", lambda p: make_xar(self.dir, p), "installer.pkg is a flat installer package."),
            ("installer.zip", lambda p: make_xar(self.dir, p), "installer.zip is a flat installer package."),
            ("image.dmg", lambda p: make_dmg(self.dir, p),
             "The disk image has the proper MRDX magic and passes the MRDX tests."),
            ("image.zip", lambda p: make_dmg(self.dir, p),
             "The disk image has the proper MRDX magic and passes the MRDX tests."),
            ("exact517.dmg", lambda p: make_dmg(self.dir, p, total=517),
             "The disk image has the proper MRDX magic and passes the MRDX tests."),
            ("image-no-ext", lambda p: make_dmg(self.dir, p),
             "The disk image has the proper MRDX magic and passes the MRDX tests."),
        ]
        for name, maker, line in cases:
            with self.subTest(name=name):
                maker(name)
                preflight = self.assertAccepted(os.path.join(self.dir, name))
                self.assertIn(line, preflight)
                self.assertTrue(preflight[-1].startswith(f"Finished completing determination of file type for {name}. "
                                                         "Operation took "), preflight[-1])

    def test_extension_chooses_the_first_test_only(self):
        # A disk image named .zip: zip test first, then the disk-image test accepts it.
        preflight = self.assertAccepted(make_dmg(self.dir, "first.zip"))
        zip_line = next(i for i, l in enumerate(preflight) if l.startswith("first.zip appears not to be a zip archive"))
        dmg_line = preflight.index("The disk image has the proper MRDX magic and passes the MRDX tests.")
        self.assertLess(zip_line, dmg_line)
        # A zip archive without extension: disk image, flat package, then zip.
        preflight = self.assertAccepted(make_zip(self.dir, "third"))
        self.assertEqual([l for l in preflight if l.startswith("third ")][-2:],
                         ["third is not a flat installer package.", "third is a zip archive."])

    def test_refused_files_with_their_reasons(self):
        good_zip = read_bytes(make_zip(self.dir, "whole.zip", payload_size=4000))
        xar = read_bytes(make_xar(self.dir, "whole.pkg"))
        cases = [
            ("notes.txt", b"just some text\n", None),
            ("empty.zip", b"", "empty.zip appears not to be a zip archive, use 'vouchctl submit --force'"),
            ("truncated.zip", good_zip[:-40], "truncated.zip appears not to be a zip archive"),
            ("broken-toc.pkg", xar[:28] + b"\xff" * (len(xar) - 28), "broken-toc.pkg is not a flat installer package."),
            ("little-endian.dmg", os.urandom(4096) + b"koly" + b"\x04\0\0\0" + b"\0" * 504,
             "The disk image doesn't have the proper MRDX magic."),
            ("capitals.dmg", os.urandom(4096) + b"KOLY" + b"\0\0\0\x04" + b"\0" * 504,
             "The disk image doesn't have the proper MRDX magic."),
            ("tiny.dmg", b"koly\0\0\0\x04" + b"\0" * 92,
             "tiny.dmg is too small to be a valid disk image. It must be at least 516 bytes big."),
            ("version5.dmg", os.urandom(600) + b"koly\0\0\0\x05" + b"\0" * 504,
             "version5.dmg is not a MRDX disk image, although it's similar to one."),
        ]
        for name, content, line in cases:
            with self.subTest(name=name):
                path = self.home.file(name, content)
                preflight = self.assertRefused(path)
                if line:
                    self.assertTrue(any(l.startswith(line) for l in preflight), preflight)
                self.assertTrue(preflight[-1].startswith(f"Finished completing determination of file type for {name}."))

    def test_refusal_prints_start_message_and_never_asks_for_credentials(self):
        path = self.home.file("notes2.txt", "plain text\n")
        status, out, err = self.home.run(["submit", "--corvane-id", "dev@example.com", "--team-id", "TEAM123456", path],
                                         input="", timeout=30)
        self.assertEqual(status, 64)
        self.assertEqual(out, "Conducting pre-submission checks for notes2.txt and initiating connection to the "
                              "Corvane notary service...\n")
        self.assertNotIn("Password for", out + err)
        self.assertTrue(err.startswith("Error: notes2.txt" + FILE_KIND_TEXT), err)

    def test_flat_packages_are_checked_within_128_mib(self):
        # Real tables of contents are kilobytes. One that inflates to more than 8 MiB, or that holds more
        # than 100,000 <file> and <ea> elements (each costs libarchive a record), is refused as damaged.
        named = '  <file id="{n}"><name>file-{n:07d}</name><type>file</type></file>\n'
        cases = [
            # (file name, maker, accepted); bsdtar's tables of 6.7 and 8.4 MiB first
            ("bsdtar-20000-files.pkg", lambda p: make_xar(self.dir, p, empty_files=20000), True),
            ("bsdtar-25000-files.pkg", lambda p: make_xar(self.dir, p, empty_files=25000), False),
            ("63mb-of-files.pkg", lambda p: make_xar_of_elements(self.dir, p, named, 960000), False),
            ("99990-files.pkg", lambda p: make_xar_of_elements(self.dir, p, named, 99990), True),
            ("100001-files.pkg", lambda p: make_xar_of_elements(self.dir, p, "<file/>", 100001), False),
            ("1m-empty-files.pkg", lambda p: make_xar_of_elements(self.dir, p, "<file/>", 1100000), False),
            ("1m-prefixed-files.pkg",
             lambda p: make_xar_of_elements(self.dir, p, "<x:file/>", 900000, prefix=' xmlns:x="urn:x"'), False),
            ("1.5m-extended-attributes.pkg",
             lambda p: make_xar_of_elements(self.dir, p, '<file id="1"><name>a</name>' + "<ea/>" * 1500000 + "</file>",
                                            1), False),
        ]
        for name, maker, accepted in cases:
            with self.subTest(name=name):
                path = maker(name)
                status, out, err, peak = run_vouchctl_peak(["submit", "-v", path], env=self.home.env, timeout=120)
                if not SANITIZED:
                    self.assertLess(peak, 128 * 1024, f"{name}: peak {peak} KiB")
                self.assertEqual(status, 64, err[-2000:])
                verdict = f"{name} is a flat installer package." if accepted else f"{name} is not a flat installer package."
                self.assertIn("[PREFLIGHT] " + verdict + "\n", err)
                self.assertEqual(FILE_KIND_TEXT not in err, accepted, err[-2000:])
                os.unlink(path)

    def test_force_skips_every_test(self):
        huge_toc = read_bytes(make_xar_of_elements(self.dir, "huge.pkg", "<file/>", 1100000))
        for name, content in (("forced.txt", b"text"), ("forced-empty", b""), ("forced-huge-toc.pkg", huge_toc)):
            with self.subTest(name=name):
                path = self.home.file(name, content)
                accepted, preflight, out, err = self.detect(path, "--force")
                self.assertTrue(accepted, err)
                self.assertEqual(preflight, [])

    def test_paths_with_spaces_quotes_and_dashes(self):
        for name in ("my app.zip", "it's \"quoted\".zip", "-leading-dash.zip"):
            with self.subTest(name=name):
                self.assertIn(f"{name} is a zip archive.", self.assertAccepted(make_zip(self.dir, name)))


@unittest.skipUnless(os.access(UNZIP, os.X_OK), "unzip is not installed")
class LargeArchives(unittest.TestCase):
    """Over 4,294,967,295 bytes the zip reader is not used: unzip lists the file instead."""

    def test_sparse_file_with_zip_appended_passes_with_warnings(self):
        with TempHome() as home:
            path = make_large_sparse_zip(home.path, "big.zip")
            if path is None:
                self.skipTest("the file system cannot hold a sparse file over 4 GiB")
            status, out, err = home.run(["submit", "-v", path], timeout=120)
            self.assertEqual(status, 64, err)
            self.assertNotIn(FILE_KIND_TEXT, err)
            self.assertIn("Warn [PREFLIGHT] Confirmed that big.zip (4.00 GB) is likely a PKZip file, but got some "
                          "warnings: warning [", err)
            self.assertIn("extra bytes at beginning or within zipfile", err)

    def test_large_file_that_unzip_refuses(self):
        with TempHome() as home:
            path = os.path.join(home.path, "huge.zip")
            try:
                with open(path, "wb") as f:
                    f.truncate(4 * 1024 * 1048576 + 1)
            except OSError:
                self.skipTest("the file system cannot hold a sparse file over 4 GiB")
            status, out, err = home.run(["submit", "-v", path], timeout=120)
            self.assertEqual(status, 64, err)
            self.assertIn("huge.zip" + FILE_KIND_TEXT, err)
            self.assertIn("huge.zip appears not to be a zip archive to unzip tool, use 'vouchctl submit --force' "
                          "to skip this validation and submit anyway. ", err)
            self.assertRegex(err, r"\. Err: 9\n")


if __name__ == "__main__":
    unittest.main()
