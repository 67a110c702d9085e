"""The shared runner helpers do what the end-to-end tests rely on: a private home with its defaults file,
separate streams, a terminal that is the controlling terminal with echo and end of input, and a time limit
that kills. A small stand-in program takes the place of the binary here."""

import json
import os
import plistlib
import stat
import subprocess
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


DEFAULTS = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>qv-api-base-url</key>'
            b'<string>https://machine.invalid/notary/v2/</string><key>qv-submission-basename</key><string>elsewhere'
            b'</string><key>qv-upload-chunk-size-mb</key><integer>7</integer></dict></plist>\n')


class MachineSettings(unittest.TestCase):
    """The variables a CI runner or a developer's session sets, a home with settings of its own and a
    missing terminal change no test's result: the test library and the unit tests' support remove them."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        for directory in ("config/vouchctl", "home/.config/vouchctl"):
            os.makedirs(os.path.join(cls.tmp.name, directory))
            with open(os.path.join(cls.tmp.name, directory, "defaults.plist"), "wb") as f:
                f.write(DEFAULTS)
        dead = "http://127.0.0.1:9"
        # Places that do not exist, inside this test's directory so that nothing can make them elsewhere.
        missing = os.path.join(cls.tmp.name, "missing")
        cls.machine = {
            "SSL_CERT_FILE": missing + "/ca.pem", "SSL_CERT_DIR": missing, "CURL_CA_BUNDLE": missing + "/ca",
            "AWS_CA_BUNDLE": missing + "/aws.pem", "REQUESTS_CA_BUNDLE": missing + "/ca", "http_proxy": dead,
            "https_proxy": dead, "HTTP_PROXY": dead, "HTTPS_PROXY": dead, "all_proxy": dead, "ALL_PROXY": dead,
            "AWS_PROFILE": "no-such-profile", "AWS_ENDPOINT_URL": dead, "AWS_ENDPOINT_URL_S3": dead,
            "AWS_REGION": "eu-north-1", "AWS_ACCESS_KEY_ID": "AKIAMACHINE", "AWS_SECRET_ACCESS_KEY": "machine-secret",
            "XDG_CONFIG_HOME": os.path.join(cls.tmp.name, "config"), "XDG_DATA_HOME": missing + "/data",
            "XDG_CACHE_HOME": missing + "/cache", "XDG_RUNTIME_DIR": missing + "/run",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + missing + "/bus", "VOUCHCTL_S3_ENDPOINT_URL": dead,
        }
        cls.env = {**os.environ, **cls.machine, "HOME": os.path.join(cls.tmp.name, "home")}
        cls.env.pop("NO_PROXY", None)
        cls.env.pop("no_proxy", None)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_without_terminal(self, command, timeout=600):
        return subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout, start_new_session=True)

    def test_the_test_library_removes_them(self):
        probe = textwrap.dedent("""\
            import json, os, boto3, vouchctl_testlib
            # A client as the services make one: a profile of the machine would stop it.
            boto3.client("s3", region_name="us-west-2", endpoint_url="http://127.0.0.1:1",
                         aws_access_key_id="k", aws_secret_access_key="s")
            print(json.dumps([dict(os.environ), vouchctl_testlib.make_env({"XDG_CONFIG_HOME": "/test/config"})]))
            """)
        proc = self.run_without_terminal([sys.executable, "-c", probe], timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        own, child = json.loads(proc.stdout)
        for name in self.machine:
            self.assertNotIn(name, own)
        self.assertEqual((own["AWS_CONFIG_FILE"], own["AWS_SHARED_CREDENTIALS_FILE"]), (os.devnull, os.devnull))
        self.assertEqual({name for name in child if name.startswith(("AWS_", "XDG_", "SSL_"))}, {"XDG_CONFIG_HOME"})
        self.assertEqual(child["XDG_CONFIG_HOME"], "/test/config")

    def test_unit_tests_pass_with_them_and_without_a_terminal(self):
        build = os.environ.get("VOUCHCTL_BUILD_DIR")
        if not build:
            self.skipTest("VOUCHCTL_BUILD_DIR is not set (run through ctest)")
        # The tests of the S3 client and the uploader need this run's gateway; the others run alone.
        proc = self.run_without_terminal([os.path.join(build, "tests", "vouchctl_unit_tests"),
                                          "--gtest_filter=-UploaderTest.*:S3ClientTest.*", "--gtest_brief=1"])
        self.assertEqual(proc.returncode, 0, proc.stdout[-4000:] + proc.stderr[-2000:])


if __name__ == "__main__":
    unittest.main()
