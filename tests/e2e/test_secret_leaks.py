"""The secret-leak check of the shared test helpers: every run of the binary through them fails the test
when a secret handed out to it shows on standard output, standard error or the terminal."""
import unittest

import vouchctl_testlib as testlib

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


if __name__ == "__main__":
    unittest.main()
