"""The files the program reads as input (the archive of `submit`, with or without --force, the `--key`
file and the `--keychain` file) must be regular files: a FIFO without a writer, a directory, a socket or
a device is refused at once with a message naming it, never waited on. A key file far larger than any
key is refused before it is read. Archives of 4 GiB or more whose names hold unzip's pattern characters
are listed like any other name."""

import os
import socket
import unittest

from notary_double import NotaryDouble
from submission_fixtures import CREDENTIAL_ARGS, FILE_KIND_TEXT, make_large_sparse_zip
from vouchctl_testlib import TempHome, require_tool, vouchctl_bin

vouchctl_bin()
ISSUER = "69a6de7f-03ee-47e3-e053-5b8c7c11a4d1"
KEY_ID = "ABCDE12345"


class NotRegularFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = TempHome()
        cls.notary = NotaryDouble().start()
        cls.notary.attach(cls.home)
        directory = cls.home.path
        cls.fifo = os.path.join(directory, "pipe.zip")
        os.mkfifo(cls.fifo)
        cls.folder = os.path.join(directory, "folder.zip")
        os.mkdir(cls.folder)
        cls.socket_path = os.path.join(directory, "socket.zip")
        cls.listener = socket.socket(socket.AF_UNIX)
        cls.listener.bind(cls.socket_path)
        cls.kinds = [(cls.fifo, "a named pipe (FIFO)"), (cls.folder, "a directory"),
                     (cls.socket_path, "a socket"), ("/dev/zero", "a character device")]

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        cls.notary.stop()
        cls.home.cleanup()

    def setUp(self):
        self.notary.clear_requests()

    def assertRefused(self, args, path, kind):
        status, out, err = self.home.run(args, timeout=20)
        self.assertEqual(status, 64, err)
        self.assertIn(f"{path} is not a regular file but {kind}.", err)
        self.assertEqual(self.notary.requests_of(), [])

    def test_submit_refuses_at_once_with_and_without_force(self):
        for path, kind in self.kinds:
            for force in ((), ("--force",)):
                with self.subTest(path=path, force=force):
                    self.assertRefused(["submit", *CREDENTIAL_ARGS, *force, path], path, kind)
                    self.assertEqual(self.home.tmp_entries(), [])

    def test_key_and_keychain_files_are_refused_at_once(self):
        for path, kind in self.kinds:
            with self.subTest(path=path):
                self.assertRefused(["history", "--key", path, "--key-id", KEY_ID, "--issuer", ISSUER], path, kind)
                self.assertRefused(["history", "--keychain-profile", "prof", "--keychain", path], path, kind)

    def test_a_symbolic_link_to_a_fifo_is_refused_too(self):
        link = os.path.join(self.home.path, "link.zip")
        os.symlink(self.fifo, link)
        self.addCleanup(os.unlink, link)
        self.assertRefused(["submit", *CREDENTIAL_ARGS, "--force", link], link, "a named pipe (FIFO)")

    def test_a_key_file_larger_than_any_key_is_refused_before_it_is_read(self):
        big = self.home.file("AuthKey_BIG.p8", b"-----BEGIN PRIVATE KEY-----\n" + b"A" * 65536 + b"\n")
        status, out, err = self.home.run(["history", "--key", big, "--key-id", KEY_ID, "--issuer", ISSUER],
                                         timeout=20)
        self.assertEqual(status, 1, err)
        self.assertIn('Error: The file "AuthKey_BIG.p8" couldn\'t be opened: it is larger than 16384 bytes, too '
                      'large for a private key.', err)
        self.assertEqual(self.notary.requests_of(), [])


@unittest.skipUnless(os.access("/usr/bin/unzip", os.X_OK), "unzip is not installed")
class LargeArchiveNames(unittest.TestCase):
    def test_pattern_characters_in_the_name_of_a_large_archive(self):
        require_tool("zip")
        with TempHome() as home:
            for name in ("big[1].zip", "big*.zip", "big?.zip"):
                with self.subTest(name=name):
                    path = make_large_sparse_zip(home.path, name)
                    if path is None:
                        self.skipTest("the file system cannot hold a sparse file over 4 GiB")
                    # A name the pattern would match instead, which is no archive.
                    decoy = home.file("big1.zip", "not an archive")
                    status, out, err = home.run(["submit", "-v", path], timeout=120)
                    os.unlink(path)
                    os.unlink(decoy)
                    self.assertEqual(status, 64, err)
                    self.assertNotIn(FILE_KIND_TEXT, err)
                    self.assertIn(f"Warn [PREFLIGHT] Confirmed that {name} (4.00 GB) is likely a PKZip file, but "
                                  f"got some warnings: ", err)


if __name__ == "__main__":
    unittest.main()
