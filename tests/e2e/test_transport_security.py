"""What may leave the machine, checked from the binary: credentials never follow a redirect to another
origin (between two real HTTPS servers on loopback), only real loopback names count as loopback, and the
process cannot be dumped or traced by others while it holds secrets."""

import contextlib
import json
import os
import shutil
import subprocess
import time
import unittest

from notary_double import NotaryDouble, Reply
from vouchctl_testlib import TempHome, directory_for_user, make_env, vouchctl_bin

vouchctl_bin()

ACCOUNT = "dev@example.com"
PASSWORD = "abcd-efgh-ijkl-mnop"
TEAM = "TEAM123456"
BASIC = ["--corvane-id", ACCOUNT, "--password", PASSWORD, "--team-id", TEAM]
KEY_ID = "ABCDE12345"
ISSUER = "69a6de7f-03ee-47e3-e053-5b8c7c11a4d1"
CROSS_ORIGIN = "redirected the request to another origin"


class Redirects(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.notary = NotaryDouble(tls=True).__enter__()
        cls.other = NotaryDouble(tls=True).__enter__()
        for double in (cls.notary, cls.other):
            double.add_account(ACCOUNT, PASSWORD, team=TEAM)
        cls.home = TempHome()
        pem = cls.notary.add_api_key(KEY_ID, ISSUER, team=TEAM)
        cls.key = cls.home.file(f"AuthKey_{KEY_ID}.p8", pem, mode=0o600)
        cls.notary.attach(cls.home)
        bundle = os.path.join(cls.home.path, "both-cas.pem")
        with open(bundle, "wb") as out:
            for double in (cls.notary, cls.other):
                with open(double.ca_file, "rb") as f:
                    out.write(f.read())
        cls.home.set_env(SSL_CERT_FILE=bundle)

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()
        cls.other.__exit__(None, None, None)
        cls.notary.__exit__(None, None, None)

    def setUp(self):
        for double in (self.notary, self.other):
            double.clear_scripts()
            double.clear_requests()

    def api_key_args(self):
        return ["--key", self.key, "--key-id", KEY_ID, "--issuer", ISSUER]

    def test_a_redirect_to_another_origin_carries_no_credential(self):
        port = self.notary.port
        cases = [
            # (endpoint kind, credentials, where the redirect points, expected text)
            ("asp", BASIC, self.other.base_url + "asp", CROSS_ORIGIN),
            ("asp", BASIC, f"https://localhost:{port}/notary/v2/asp", CROSS_ORIGIN),
            ("history", self.api_key_args(), self.other.base_url + "submissions", CROSS_ORIGIN),
            ("history", BASIC, self.other.base_url + "submissions", CROSS_ORIGIN),
            ("asp", BASIC, f"http://127.0.0.1:{port}/notary/v2/asp", "redirects are followed only to https://"),
        ]
        for kind, credentials, location, expected in cases:
            with self.subTest(kind=kind, location=location, credentials=credentials[0]):
                self.setUp()
                for status in (307, 302):
                    self.notary.script(kind, Reply.json(status, {}, headers={"Location": location}))
                    code, out, err = self.home.run(["history", *credentials])
                    self.assertEqual(code, 1, err)
                    self.assertIn(expected, err)
                    self.assertEqual(self.other.requests_of(), [])
                    self.assertEqual(len(self.notary.requests_of(kind)), 1 if status == 307 else 2)

    def test_a_redirect_within_the_origin_keeps_the_credentials(self):
        for location in ("/notary/v2/asp", self.notary.base_url + "asp"):
            with self.subTest(location=location):
                self.setUp()
                self.notary.script("asp", Reply.json(307, {}, headers={"Location": location}))
                code, out, err = self.home.run(["history", *BASIC])
                self.assertEqual(code, 0, err)
                asp = self.notary.requests_of("asp")
                self.assertEqual(len(asp), 2)
                self.assertTrue(asp[1].header("X-Developer-Authorization", "").startswith("Basic "))
                self.assertIsNone(asp[1].auth_error)
                self.assertEqual(self.other.requests_of(), [])


    def test_the_log_download_carries_no_credential_and_may_move_to_another_origin(self):
        log = {"jobId": "redirected-log", "issues": []}
        sub = self.notary.add_submission(team=TEAM, log=log)
        self.other.add_submission(team=TEAM, id=sub, log=log)
        self.notary.script("download", Reply.json(307, {}, headers={"Location": self.other.log_url(sub)}))
        code, out, err = self.home.run(["log", sub, *self.api_key_args()])
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out), log)
        downloads = self.other.requests_of("download")
        self.assertEqual(len(downloads), 1)
        self.assertIsNone(downloads[0].header("Authorization"))


class LoopbackNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.notary = NotaryDouble().__enter__()
        cls.notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
        cls.home = TempHome()

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()
        cls.notary.__exit__(None, None, None)

    def base(self, host):
        return f"http://{host}:{self.notary.port}/notary/v2/"

    def test_only_literal_loopback_addresses_and_localhost_may_use_plain_http(self):
        for host, allowed in (("localhost", True), ("LocalHost", True), ("127.0.0.1", True), ("localhost.", False),
                              ("LOCALHOST.", False), ("localhost.localdomain", False), ("a.localhost", False)):
            with self.subTest(host=host):
                self.notary.clear_requests()
                self.home.write_defaults({"qv-api-base-url": self.base(host)})
                code, out, err = self.home.run(["history", *BASIC])
                if allowed:
                    self.assertEqual(code, 0, err)
                else:
                    self.assertEqual(code, 1, err)
                    self.assertIn("uses plain HTTP, which is allowed only for loopback hosts", err)
                    self.assertEqual(self.notary.requests_of(), [])


class NotDumpable(unittest.TestCase):
    """A process that is not dumpable has the files under /proc/<pid> owned by root whatever user runs it,
    which is what keeps other users' debuggers and core files away. Run as root, the binary runs as
    nobody here so that the difference shows: a copy of it, and its home, in a directory that nobody can
    reach wherever the build tree lies."""

    def test_the_process_is_not_dumpable_while_it_waits_for_the_service(self):
        as_root = os.geteuid() == 0
        run_as = 65534 if as_root else os.geteuid()

        def drop():
            if as_root:
                os.setgroups([])
                os.setgid(run_as)
                os.setuid(run_as)

        with contextlib.ExitStack() as stack:
            binary, place = vouchctl_bin(), None
            if as_root:
                place = stack.enter_context(directory_for_user(run_as, run_as))
                binary = shutil.copy(binary, os.path.join(place, "vouchctl"))
                os.chmod(binary, 0o755)
            notary = stack.enter_context(NotaryDouble())
            home = stack.enter_context(TempHome(directory=place))
            notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
            notary.attach(home)
            if as_root:
                for root, dirs, files in os.walk(home.path):
                    for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
                        os.chown(name, run_as, run_as)
            notary.script("asp", Reply.slow(20))
            control = subprocess.Popen(["sleep", "60"], preexec_fn=drop)
            proc = subprocess.Popen([binary, "history", *BASIC], env=make_env(home.env), cwd=home.path,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    preexec_fn=drop)
            try:
                deadline = time.monotonic() + 30
                while not notary.requests_of("asp"):
                    if proc.poll() is not None:
                        self.fail(f"vouchctl ended before its request arrived: {proc.communicate()[1].decode()}")
                    self.assertLess(time.monotonic(), deadline, "the request never arrived")
                    time.sleep(0.05)
                # The check itself: an ordinary process of that user shows the user as owner.
                self.assertEqual(os.stat(f"/proc/{control.pid}/status").st_uid, run_as)
                self.assertEqual(os.stat(f"/proc/{proc.pid}/status").st_uid, 0)
            finally:
                for p in (proc, control):
                    p.kill()
                    p.communicate()


if __name__ == "__main__":
    unittest.main()
