"""store-credentials' validation step against the notary service double, the profile saved in a
private gnome-keyring and then used by `info -p`."""
import unittest

import keyring_session
import portal_key
from notary_double import NotaryDouble
from terminal_session import run_with_terminal, run_without_terminal
from vouchctl_testlib import TempHome, assert_no_secrets, vouchctl_bin

BINARY = vouchctl_bin()
KEY_ID = "STOREKEY01"
ISSUER = "00000000-0000-0000-0000-000000000003"
TEAM = "TEAM123456"
ACCOUNT = "store@example.com"
PASSWORD = "wxyz-wxyz-wxyz-wxyz"


class ValidationAgainstTheService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._keyring = keyring_session.keyring_session()
        cls.env = cls._keyring.__enter__()
        cls.notary = NotaryDouble().__enter__()
        cls.home = TempHome()
        cls.key_path = cls.home.file("AuthKey.p8", cls.notary.add_api_key(KEY_ID, ISSUER, team=TEAM))
        cls.notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
        # The keyring session has a home of its own; the defaults file goes there.
        defaults_home = TempHome()
        cls.defaults_home = defaults_home
        cls.notary.attach(defaults_home)
        cls.env = dict(cls.env, XDG_CONFIG_HOME=defaults_home.config_home,
                       NO_PROXY="127.0.0.1,localhost,::1", no_proxy="127.0.0.1,localhost,::1")

    @classmethod
    def tearDownClass(cls):
        cls.notary.__exit__(None, None, None)
        cls._keyring.__exit__(None, None, None)
        cls.home.cleanup()
        cls.defaults_home.cleanup()

    def store(self, *args, terminal=False, answers=()):
        argv = [BINARY, "store-credentials", *args]
        if terminal:
            return run_with_terminal(argv, self.env, answers=answers, stdin_tty=True)
        return run_without_terminal(argv, self.env)

    def test_api_key_validated_saved_and_used_by_info(self):
        result = self.store("key-profile", "--key", self.key_path, "--key-id", KEY_ID, "--issuer", ISSUER)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Validating your credentials...\nSuccess. Credentials validated.\nCredentials saved to Keychain.\n",
                      result.stdout)
        self.assertEqual(self.notary.requests_of("test")[-1].path, "/notary/v2/test")
        sub = self.notary.add_submission(team=TEAM, status="Accepted")
        run = run_without_terminal([BINARY, "info", sub, "-p", "key-profile"], self.env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"id: {sub}", run.stdout)

    def test_app_specific_password_from_the_prompt_is_exchanged_and_validated(self):
        before = len(self.notary.requests_of("asp"))
        result = self.store("asp-profile", "--corvane-id", ACCOUNT, "--team-id", TEAM, "-v", "-v", "-v",
                            terminal=True, answers=[("App-specific password for " + ACCOUNT + ": ", PASSWORD)])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Success. Credentials validated.", result.stdout)
        self.assertEqual(len(self.notary.requests_of("asp")), before + 1)
        assert_no_secrets(result.stdout + result.stderr, self.notary.secrets() + [PASSWORD], "store-credentials")
        run = run_without_terminal([BINARY, "history", "-p", "asp-profile"], self.env)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_rejected_credentials_are_not_saved(self):
        # A key the service does not know: the test request itself is answered 401.
        unknown_key = self.home.file("AuthKey_UNKNOWN.p8", portal_key.portal_pem(portal_key.new_key()))
        result = self.store("bad-profile", "--key", unknown_key, "--key-id", "UNKNOWN001", "--issuer", ISSUER)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.count("Validating your credentials...\n"), 1)
        self.assertNotIn("Success", result.stdout)
        self.assertEqual(result.stderr, "Credential validation failed. Please verify your inputs.\n")
        run = run_without_terminal([BINARY, "history", "-p", "bad-profile"], self.env)
        self.assertEqual(run.returncode, 69)

        # A wrong app-specific password fails the token exchange, which ends the command with its error.
        result = self.store("bad-password", "--corvane-id", ACCOUNT, "--password", "not-the-password",
                            "--team-id", TEAM)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: HTTP status code: 401. Unauthenticated. "
                                        "Ensure that all authentication arguments are correct.\n")
        run = run_without_terminal([BINARY, "history", "-p", "bad-password"], self.env)
        self.assertEqual(run.returncode, 69)

    def test_no_validate_sends_nothing(self):
        before = len(self.notary.requests_of())
        result = self.store("unchecked", "--key", self.key_path, "--key-id", KEY_ID, "--issuer", ISSUER,
                            "--no-validate")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Skipping credential validation\n", result.stdout)
        self.assertEqual(len(self.notary.requests_of()), before)


if __name__ == "__main__":
    unittest.main()
