"""The shared runner helpers do what the end-to-end tests rely on: a private home with its defaults file,
separate streams, a terminal that is the controlling terminal with echo and end of input, and a time limit
that kills. A small stand-in program takes the place of the binary here."""

import os
import plistlib
import stat
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

import vouchctl_testlib as lib

STAND_IN = textwrap.dedent("""\
    import io, os, sys, termios, time
    mode = sys.argv[1]
    if mode == "env":
        print(os.environ["HOME"], os.environ.get("XDG_CONFIG_HOME", "-"), os.environ.get("SSL_CERT_FILE", "-"),
              os.environ.get("AWS_ENDPOINT_URL", "-"), os.environ.get("VOUCHCTL_S3_ENDPOINT_URL", "-"), os.getcwd())
        sys.stderr.write("on stderr\\n")
        sys.exit(int(sys.argv[2]))
    if mode == "echo-input":
        sys.stdout.write(sys.stdin.read().upper())
    if mode == "sleep":
        time.sleep(60)
    if mode == "prompt":
        tty = io.TextIOWrapper(open("/dev/tty", "r+b", buffering=0), write_through=True)
        tty.write("Account: ")
        account = tty.readline()
        attrs = termios.tcgetattr(tty.fileno())
        quiet = list(attrs)
        quiet[3] &= ~termios.ECHO
        termios.tcsetattr(tty.fileno(), termios.TCSANOW, quiet)
        tty.write("Password: ")
        password = tty.readline()
        termios.tcsetattr(tty.fileno(), termios.TCSANOW, attrs)
        tty.write("\\n")
        sys.stderr.write("E" * 200000 + "\\n")
        print("account=%r password-length=%d" % (account.strip(), len(password.strip())))
        print("more=%r" % sys.stdin.readline())
        sys.exit(3)
""")


class RunnerHelpers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        path = os.path.join(cls.tmp.name, "stand-in")
        with open(path, "w") as f:
            f.write(f"#!{sys.executable}\n" + STAND_IN)
        os.chmod(path, stat.S_IRWXU)
        cls.patch = mock.patch.dict(os.environ, {"VOUCHCTL_BIN": path, "AWS_ENDPOINT_URL": "http://elsewhere",
                                                 "VOUCHCTL_S3_ENDPOINT_URL": "http://127.0.0.1:1",
                                                 "SSL_CERT_FILE": "/machine/ca.pem"})
        cls.patch.start()

    @classmethod
    def tearDownClass(cls):
        cls.patch.stop()
        cls.tmp.cleanup()

    def test_home_defaults_and_streams(self):
        with lib.TempHome() as home:
            path = home.write_defaults({"qv-api-base-url": "http://127.0.0.1:1/notary/v2/", "qv-poll": 3})
            self.assertEqual(path, os.path.join(home.path, ".config", "vouchctl", "defaults.plist"))
            with open(path, "rb") as f:
                self.assertEqual(plistlib.load(f), {"qv-api-base-url": "http://127.0.0.1:1/notary/v2/", "qv-poll": 3})
            status, out, err = home.run(["env", "5"])
            # The machine's AWS endpoint and CA file do not leak in; the private home does.
            self.assertEqual((status, out.split(), err),
                             (5, [home.path, home.config_home, "-", "-", "-", home.path], "on stderr\n"))
            home.set_env(SSL_CERT_FILE="/test/ca.pem")
            self.assertEqual(home.run(["env", "0"])[1].split()[2], "/test/ca.pem")
            root = home.path
        self.assertFalse(os.path.exists(root))

    def test_input_and_time_limit(self):
        self.assertEqual(lib.run_vouchctl(["echo-input"], input="abc"), (0, "ABC", ""))
        with self.assertRaises(AssertionError):
            lib.run_vouchctl(["sleep"], timeout=0.5)

    def test_terminal_prompts_echo_and_end_of_input(self):
        with lib.TempHome() as home, home.pty(["prompt"]) as session:
            session.expect("Account: ")
            session.sendline("dev@example.com")
            session.expect("Password: ")
            self.assertFalse(session.echo_enabled())
            session.sendline("s3cret-pw")
            session.expect("password-length=9")
            session.send_eof()  # the program reads one more line and gets end of input
            status, terminal, err = session.wait()
        self.assertEqual(status, 3)
        self.assertIn("account='dev@example.com' password-length=9\nmore=''\n", terminal)
        self.assertNotIn("s3cret-pw", terminal)
        self.assertEqual(len(err), 200001)

    def test_run_with_answers_sends_end_of_input(self):
        status, terminal, _ = lib.run_vouchctl_pty(["prompt"], [("Account: ", "a"), ("Password: ", "p"),
                                                               ("password-length=1", None)])
        self.assertEqual(status, 3)
        self.assertTrue(terminal.endswith("more=''\n"), terminal)

    def test_expect_reports_what_it_saw(self):
        with lib.PtySession(["env", "0"]) as session:
            with self.assertRaises(AssertionError) as caught:
                session.expect("never printed", timeout=5)
        self.assertIn("on stderr", str(caught.exception))

    def test_secret_scan_names_no_secret(self):
        with self.assertRaises(AssertionError) as caught:
            lib.assert_no_secrets("token abc123 in a log", ["zzz", "abc123"])
        self.assertNotIn("abc123", str(caught.exception))
        lib.assert_no_secrets(b"clean", ["abc123", ""])


if __name__ == "__main__":
    unittest.main()
