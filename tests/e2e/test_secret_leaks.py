"""The secret-leak check of the shared test helpers: every run of the binary through them fails the test
when a secret handed out to it shows on standard output, standard error or the terminal."""
import signal
import time
import unittest

import vouchctl_testlib as testlib
from notary_double import NotaryDouble, Reply

PEM = ("-----BEGIN PRIVATE KEY-----\n"
       "MIGTAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBHkwdwIBAQQgVGhpcyBpcyBub3Qg\n"
       "YSByZWFsIGtleSwganVzdCBieXRlcy4uLqAKBggqhkjOPQMBB6FEA0IABAAAAAAA\n"
       "-----END PRIVATE KEY-----\n")


class SecretLeakCheck(unittest.TestCase):
    def tearDown(self):
        testlib.clear_watched_secrets()

    def assert_caught(self, args, **kwargs):
        with self.assertRaises(AssertionError) as caught:
            testlib.run_vouchctl(args, timeout=30, **kwargs)
        self.assertIn("appears in the standard error", str(caught.exception))
        return str(caught.exception)

    def test_registered_secret_echoed_by_the_program_fails_the_run(self):
        # The parser quotes a bad submission id back, which makes a reliable stand-in for a leak.
        secret = "leaked-secret-value-1234"
        testlib.register_secrets(secret)
        message = self.assert_caught(["info", secret])
        self.assertNotIn(secret, message, "the failure names the secret by length, never by value")

    def test_secret_from_a_source_counts_as_it_is_at_the_time_of_the_run(self):
        minted = []
        testlib.register_secret_source(lambda: minted)
        testlib.run_vouchctl(["info", "token-minted-later"], timeout=30)
        minted.append("token-minted-later")
        self.assert_caught(["info", "token-minted-later"])

    def test_one_line_of_a_private_key_counts(self):
        testlib.register_secrets(PEM)
        self.assert_caught(["info", PEM.splitlines()[2]])

    def test_terminal_output_is_checked(self):
        secret = "typed-on-the-terminal-42"
        testlib.register_secrets(secret)
        session = testlib.PtySession(["info", secret], stderr_tty=True)
        with session, self.assertRaises(AssertionError) as caught:
            session.wait(timeout=30)
        self.assertIn("appears in the terminal", str(caught.exception))

    def test_short_values_and_clean_runs_pass(self):
        testlib.register_secrets("abc", "", b"")
        status, out, _ = testlib.run_vouchctl(["info", "abc"], timeout=30)
        self.assertEqual(status, 64)
        testlib.register_secrets("never-printed-secret")
        status, out, err = testlib.run_vouchctl(["--version"], timeout=30)
        self.assertEqual(status, 0)


ISSUER = "69a6de7f-03ee-47e3-e053-5b8c7c11a4d1"
PASSWORD = "abcd-efgh-ijkl-mnop"
VERBOSITIES = ([], ["-v"], ["-v", "-v"])


class NoSecretAtAnyVerbosity(unittest.TestCase):
    """Every query command, with each kind of credential, succeeding and failing, at every verbosity.
    The check itself is the one every run makes; these runs make sure it meets every path that handles
    the secrets: the token signer, the password exchange and its cached service token, the Basic and
    Bearer headers, and error replies that come back for them."""

    @classmethod
    def setUpClass(cls):
        cls.notary = NotaryDouble(polls_until_verdict=0).start()
        cls.home = testlib.TempHome(prefix="vouchctl-leaks-")
        pem = cls.notary.add_api_key("LEAKKEY123", ISSUER)
        cls.key = cls.home.file("AuthKey_LEAKKEY123.p8", pem, mode=0o600)
        cls.notary.add_account("dev@example.com", PASSWORD)
        cls.notary.attach(cls.home)
        cls.sid = cls.notary.add_submission(status="Accepted", name="app.zip")
        cls.credentials = {
            "api key": ["--key", cls.key, "--key-id", "LEAKKEY123", "--issuer", ISSUER],
            "password": ["--corvane-id", "dev@example.com", "--password", PASSWORD, "--team-id", "TEAM123456"],
        }

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()
        cls.notary.stop()

    def commands(self):
        return [["info", self.sid], ["history"], ["log", self.sid], ["wait", self.sid], ["info", self.sid, "-f", "json"]]

    def test_successful_runs(self):
        for kind, credentials in self.credentials.items():
            for verbosity in VERBOSITIES:
                for command in self.commands():
                    status, out, err = self.home.run(command + credentials + verbosity, timeout=60)
                    self.assertEqual(status, 0, (kind, command, verbosity, err[-2000:]))
                    if verbosity:
                        self.assertIn("[", err, "verbose runs log")
        self.assertTrue(self.notary.issued_service_tokens(), "the password was exchanged for a service token")
        secrets = self.notary.secrets()
        self.assertTrue(any(s.count(".") == 2 for s in secrets), "a signed token was sent and is watched")

    def test_failing_runs(self):
        replies = [("submission", Reply.status(401)), ("submission", Reply.status(403)),
                   ("asp", Reply.text(401, "Unauthenticated\n\nRequest ID: X")),
                   ("submission", [Reply.drop(), Reply.drop()])]
        for kind, credentials in self.credentials.items():
            for verbosity in VERBOSITIES:
                for endpoint, reply in replies:
                    if endpoint == "asp" and kind != "password":
                        continue
                    self.notary.clear_scripts()
                    self.notary.script(endpoint, *(reply if isinstance(reply, list) else [reply]))
                    # A fresh token exchange each time, so that its failure is met too.
                    self.notary.expire_service_tokens()
                    status, out, err = self.home.run(["info", self.sid] + credentials + verbosity, timeout=60)
                    self.assertEqual(status, 1, (kind, endpoint, verbosity, err[-2000:]))
        self.notary.clear_scripts()

    def test_wrong_password_is_not_echoed(self):
        wrong = "wrong-password-value-42"
        testlib.register_secrets(wrong)
        self.addCleanup(testlib.clear_watched_secrets)
        for verbosity in VERBOSITIES:
            status, out, err = self.home.run(["history", "--corvane-id", "dev@example.com", "--password", wrong,
                                              "--team-id", "TEAM123456"] + verbosity, timeout=60)
            self.assertEqual(status, 1, err)


class SubmitAtEveryVerbosity(unittest.TestCase):
    """submit --wait hands the program temporary AWS keys too: none of them, nor the password or the
    service token, shows at any verbosity, also when S3 refuses the upload."""

    def test_submit(self):
        import shutil
        from submission_fixtures import MIB, SubmitWorld, make_zip
        if not shutil.which("zip"):
            self.skipTest("zip is not installed")
        with SubmitWorld() as world:
            small = make_zip(world.home.path, "small.zip", payload_size=1000)
            large = make_zip(world.home.path, "large.zip", payload_size=6 * MIB)
            for verbosity in VERBOSITIES:
                for path in (small, large):
                    status, out, err = world.submit(path, "--wait", *verbosity)
                    self.assertEqual(status, 0, err[-2000:])
                world.s3.fail("PutObject", status=403, code="SignatureDoesNotMatch", message="Signature mismatch")
                status, out, err = world.submit(small, "--wait", *verbosity)
                self.assertEqual(status, 1)
            secrets = world.notary.secrets()
            self.assertGreaterEqual(len(secrets), 2 * 7, "AWS secret keys and session tokens are watched")


# Mappings larger than this are the sanitizers' shadow memory, reserved address space that holds no data
# of the program.
LARGEST_SCANNED_MAPPING = 1 << 30


def process_memory(pid):
    """The bytes of every readable mapping of a running process, one bytes object per mapping. Raises
    PermissionError when /proc/PID/mem cannot be read (the program makes itself non-dumpable, so this
    takes root or CAP_SYS_PTRACE)."""
    chunks = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(address, 16) for address in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if not fields[1].startswith("r") or name in ("[vvar]", "[vsyscall]"):
                continue
            if end - start > LARGEST_SCANNED_MAPPING:
                continue
            try:
                mem.seek(start)
                chunks.append(mem.read(end - start))
            except OSError:
                continue  # a mapping that went away or cannot be read (device memory)
    return chunks


class SecretsLeaveMemory(unittest.TestCase):
    """Once the upload has ended, the temporary AWS keys are in no byte of the process's memory, its
    libraries' included, and the password and the service token only where the polling needs them: the
    credential record and the token cache. The password is typed at the prompt, so that the argument
    vector (which the program does not own) holds no copy."""

    def polling_process_memory(self, world, archive):
        from submission_fixtures import ACCOUNT, PASSWORD, TEAM
        args = ["submit", "--corvane-id", ACCOUNT, "--team-id", TEAM, "--wait", "--no-progress", archive]
        with world.home.pty(args, stdout_tty=False) as session:
            session.expect(f"Password for {ACCOUNT}: ")
            session.sendline(PASSWORD)
            # The first status fetch comes after the upload; the next one only 5 seconds later, so a second
            # from now the program sleeps between two polls, with no request in flight.
            world.notary.wait_for_requests(1, "submission", timeout=60)
            time.sleep(1)
            session.send_signal(signal.SIGSTOP)
            try:
                polls = len(world.notary.requests_of("submission"))
                self.assertEqual(polls, 1, "the program was stopped between two polls")
                try:
                    memory = process_memory(session.proc.pid)
                except PermissionError as error:
                    self.skipTest(f"the memory of the process cannot be read here: {error}")
            finally:
                session.send_signal(signal.SIGKILL)
                session.send_signal(signal.SIGCONT)
                session.wait(timeout=30)
        return memory

    def test_after_the_upload_only_the_credential_record_and_the_token_cache_hold_secrets(self):
        import shutil
        from submission_fixtures import MIB, PASSWORD, TEAM, SubmitWorld, make_zip
        if not shutil.which("zip"):
            self.skipTest("zip is not installed")
        with SubmitWorld(polls=1000) as world:
            for name, size in (("single PUT", 1000), ("multipart", 6 * MIB)):
                with self.subTest(name):
                    world.notary.clear_requests()
                    earlier_tokens = set(world.notary.issued_service_tokens())
                    archive = make_zip(world.home.path, name.replace(" ", "-") + ".zip", payload_size=size)
                    memory = self.polling_process_memory(world, archive)
                    aws = world.notary.submissions_of(TEAM)[-1].aws
                    tokens = [t for t in world.notary.issued_service_tokens() if t not in earlier_tokens]
                    basic = [r.header("X-Developer-Authorization")[len("Basic "):]
                             for r in world.notary.requests_of("asp")]
                    self.assertEqual(len(tokens), 1, "one service token was issued")
                    self.assertEqual(len(basic), 1, "one password exchange")

                    def count(secret):
                        needle = secret.encode()
                        return sum(chunk.count(needle) for chunk in memory)

                    found = {"password": count(PASSWORD), "service token": count(tokens[0]),
                             "Basic credentials": count(basic[0]),
                             "S3 secret key": count(aws["awsSecretAccessKey"]),
                             "S3 session token": count(aws["awsSessionToken"])}
                    # The password in the credential record and the token in the cache: one copy each, which
                    # also shows that the scan sees the heap. Anything more is a leak.
                    self.assertEqual(found, {"password": 1, "service token": 1, "Basic credentials": 0,
                                             "S3 secret key": 0, "S3 session token": 0})


if __name__ == "__main__":
    unittest.main()
