"""Credential resolution of the commands that talk to the service, run through
`vouchctl history` against the notary double and a private gnome-keyring."""
import json
import os
import plistlib
import shutil
import subprocess
import tempfile
import unittest

import keyring_session
import vouchctl_testlib as testlib
from notary_double import NotaryDouble
from terminal_session import run_with_terminal, run_without_terminal

BINARY = testlib.vouchctl_bin()
ISSUER = "69A6DE7F-03EE-47E3-E053-5B8C7C11A4D1"
KEY_ID = "KEYRES1234"
TEAM = "TEAM123456"
ACCOUNT = "dev@example.com"
PASSWORD = "abcd-efgh-ijkl-mnop"

INCOMPLETE_PASSWORD = ("Must provide all app-specific password authentication arguments (--corvane-id, --password, "
                       "--team-id). You may leave '--password' unspecified on initial invocation to receive a "
                       "secure prompt.\n")
INCOMPLETE_KEY = "Must provide all Portello API arguments (--key, --key-id, --issuer).\n"
NO_CREDENTIALS = ("Error: Must provide credentials.\n\nSee the 'store-credentials' command, Portello API key options "
                  "(--key, --key-id, --issuer), or app-specific password options (--corvane-id, --password, "
                  "--team-id).\n")
EMPTY_PASSWORD = "Error: Must provide an app-specific password (--password) to authenticate with an Corvane ID.\n"


def profile_missing(name):
    return ("Error: No Keychain password item found for profile: " + name +
            "\n\nRun 'vouchctl store-credentials' to create another credential profile.\n")


def point_at(env, notary):
    path = os.path.join(env["XDG_CONFIG_HOME"], "vouchctl", "defaults.plist")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        plistlib.dump(notary.defaults(), out)


class CredentialResolution(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._notary = NotaryDouble()
        cls.notary = cls._notary.__enter__()
        pem = cls.notary.add_api_key(KEY_ID, ISSUER.lower(), team=TEAM)
        cls.notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
        cls._session = keyring_session.keyring_session()
        cls.env = testlib.make_env(cls._session.__enter__())
        point_at(cls.env, cls.notary)
        cls.tmp = tempfile.mkdtemp(prefix="vouchctl-resolution-")
        cls.key = os.path.join(cls.tmp, "AuthKey.p8")
        with open(cls.key, "wb") as out:
            out.write(pem)

    @classmethod
    def tearDownClass(cls):
        cls._session.__exit__(None, None, None)
        cls._notary.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def history(self, *args, env=None):
        return run_without_terminal([BINARY, "history", *args], env or self.env)

    def api_options(self):
        return ["--key", self.key, "--key-id", KEY_ID, "--issuer", ISSUER]

    def test_failure_table(self):
        rows = [
            ([], 64, NO_CREDENTIALS),
            (["--corvane-id", ACCOUNT], 64, INCOMPLETE_PASSWORD),
            (["--team-id", TEAM], 64, INCOMPLETE_PASSWORD),
            (["--key", self.key], 64, INCOMPLETE_KEY),
            (["--key", self.key, "--corvane-id", ACCOUNT], 64, INCOMPLETE_PASSWORD),
            (["-f", "json", "--key-id", KEY_ID], 64, INCOMPLETE_KEY),
            (["-p", "no-such-profile"] + self.api_options(), 69, profile_missing("no-such-profile")),
        ]
        before = len(self.notary.requests_of())
        for args, status, message in rows:
            with self.subTest(args=args):
                result = self.history(*args)
                self.assertEqual((result.returncode, result.stderr, result.stdout), (status, message, ""))
        self.assertEqual(len(self.notary.requests_of()), before)

    def test_complete_api_key_wins_over_app_specific_password(self):
        result = self.history(*self.api_options(), "--corvane-id", ACCOUNT, "--password", PASSWORD, "--team-id",
                              TEAM)
        self.assertEqual(result.returncode, 0, result.stderr)
        request = self.notary.requests_of("history")[-1]
        self.assertTrue(request.header("Authorization").startswith("Bearer ey"))
        self.assertIsNone(request.header("X-Developer-Team-ID"))

    def test_password_prompt_through_a_terminal(self):
        args = [BINARY, "history", "--corvane-id", ACCOUNT, "--team-id", TEAM, "--key-id", KEY_ID]
        result = run_with_terminal(args, self.env, answers=[("Password for " + ACCOUNT + ": ", PASSWORD)])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(PASSWORD, result.terminal + result.stdout + result.stderr)
        self.assertEqual(self.notary.requests_of("history")[-1].header("X-Developer-Team-ID"), TEAM)

        empty = run_with_terminal(args, self.env, answers=[("Password for " + ACCOUNT + ": ", "")])
        self.assertEqual(empty.returncode, 64)
        self.assertTrue(empty.stderr.startswith(EMPTY_PASSWORD), empty.stderr)
        self.assertIn("Usage:", empty.stderr)

    def test_profiles_from_the_keyring_and_from_a_keychain_file(self):
        stored = run_without_terminal([BINARY, "store-credentials", "api-res", *self.api_options(), "--no-validate"],
                                      self.env)
        self.assertEqual(stored.returncode, 0, stored.stderr)
        result = self.history("-p", "api-res", "--corvane-id", ACCOUNT, "-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('Found Keychain password item "api-res" with ID ' + KEY_ID + ".", result.stderr)

        keychain = os.path.join(self.tmp, "res.keychain")
        open(keychain, "w").close()
        stored = run_with_terminal([BINARY, "store-credentials", "asp-file", "--corvane-id", ACCOUNT, "--password",
                                    PASSWORD, "--team-id", TEAM, "--no-validate", "--keychain", keychain], self.env,
                                   stdin_tty=True, answers=[("New password", "file pass"), ("Retype", "file pass")])
        self.assertEqual(stored.returncode, 0, stored.stderr)
        result = run_with_terminal([BINARY, "history", "-p", "asp-file", "--keychain", keychain], self.env,
                                   stdin_tty=True, answers=[("Password for keychain res.keychain: ", "file pass")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.notary.requests_of("history")[-1].header("X-Developer-Team-ID"), TEAM)
        headless = run_without_terminal([BINARY, "history", "-p", "asp-file", "--keychain", keychain], self.env,
                                        stdin=b"file pass\n")
        self.assertEqual(headless.returncode, 0, headless.stderr)

        locked = self.history("-p", "asp-file", "--keychain", keychain)
        self.assertEqual(locked.returncode, 1)
        self.assertTrue(locked.stderr.startswith("Error: The res.keychain is locked."), locked.stderr)

    def test_parallel_saves_of_one_profile_leave_one_item_that_resolves(self):
        argv = [BINARY, "store-credentials", "parallel", "--corvane-id", ACCOUNT, "--password", PASSWORD,
                "--team-id", TEAM, "--no-validate"]
        runs = [subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for _ in range(8)]
        for run in runs:
            out, err = run.communicate(timeout=60)
            self.assertEqual(run.returncode, 0, err.decode())
        found = subprocess.run(["secret-tool", "search", "--all", "account", "com.corvane.vouchctl.saved-creds.parallel"],
                               env=self.env, capture_output=True, timeout=10)
        listing = (found.stdout + found.stderr).decode(errors="replace")  # the secrets are binary plists
        self.assertEqual(len([line for line in listing.splitlines() if line.startswith("[/")]), 1, listing)
        result = self.history("-p", "parallel")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.notary.requests_of("history")[-1].header("X-Developer-Team-ID"), TEAM)

    def keyring_items(self, profile):
        found = subprocess.run(["secret-tool", "search", "--all", "account",
                                "com.corvane.vouchctl.saved-creds." + profile], env=self.env, capture_output=True,
                               timeout=10)
        listing = (found.stdout + found.stderr).decode(errors="replace")  # the secrets are binary plists
        return [line for line in listing.splitlines() if line.startswith("attribute.service = ")]

    def test_saving_the_other_kind_under_a_profile_name_replaces_it(self):
        keychain = os.path.join(self.tmp, "switch.keychain")
        open(keychain, "w").close()

        def file_items(profile):
            with open(keychain) as f:
                items = json.load(f)["items"]
            return ["attribute.service = " + item["service"] for item in items
                    if item["account"] == "com.corvane.vouchctl.saved-creds." + profile]

        asp = ["--corvane-id", ACCOUNT, "--password", PASSWORD, "--team-id", TEAM]
        kinds = [("appSpecificPassword", asp, TEAM), ("portello", self.api_options(), None),
                 ("appSpecificPassword", asp, TEAM)]
        # A new keychain file takes its password from the first line; later runs unlock with it.
        for store, where, line, items in (("keyring", [], b"", self.keyring_items),
                                          ("keychain file", ["--keychain", keychain], b"file pass\n", file_items)):
            for service, options, team in kinds:
                with self.subTest(store=store, service=service):
                    saved = run_without_terminal([BINARY, "store-credentials", "switch", *options, "--no-validate",
                                                  *where], self.env, stdin=line)
                    self.assertEqual(saved.returncode, 0, saved.stderr)
                    self.assertEqual(items("switch"), ["attribute.service = " + service])
                    used = run_without_terminal([BINARY, "history", "-p", "switch", *where], self.env, stdin=line)
                    self.assertEqual(used.returncode, 0, used.stderr)
                    self.assertEqual(self.notary.requests_of("history")[-1].header("X-Developer-Team-ID"), team)

    def test_both_kinds_under_one_name_are_read_until_the_next_save_cleans_them(self):
        stored = run_without_terminal([BINARY, "store-credentials", "both-kinds", *self.api_options(), "--no-validate"],
                                      self.env)
        self.assertEqual(stored.returncode, 0, stored.stderr)
        # The item of the other kind that an earlier version left beside it.
        payload = plistlib.dumps({"corvaneId": ACCOUNT, "password": PASSWORD, "teamId": TEAM,
                                  "service": "appSpecificPassword"}, fmt=plistlib.FMT_BINARY)
        added = subprocess.run(["secret-tool", "store", "--label=com.corvane.vouchctl", "class", "genericPassword",
                                "label", "com.corvane.vouchctl", "account", "com.corvane.vouchctl.saved-creds.both-kinds",
                                "service", "appSpecificPassword"], input=payload, env=self.env, capture_output=True,
                               timeout=10)
        self.assertEqual(added.returncode, 0, added.stderr)
        self.assertEqual(len(self.keyring_items("both-kinds")), 2)
        self.assertEqual(self.history("-p", "both-kinds").returncode, 0)
        # A save of either kind cleans the name; here the kind already stored is updated.
        stored = run_without_terminal([BINARY, "store-credentials", "both-kinds", *self.api_options(), "--no-validate"],
                                      self.env)
        self.assertEqual(stored.returncode, 0, stored.stderr)
        self.assertEqual(self.keyring_items("both-kinds"), ["attribute.service = portello"])
        result = self.history("-p", "both-kinds")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.notary.requests_of("history")[-1].header("X-Developer-Team-ID"))

    def test_parallel_saves_of_both_kinds_leave_one_item(self):
        kinds = [["--corvane-id", ACCOUNT, "--password", PASSWORD, "--team-id", TEAM], self.api_options()]
        runs = [subprocess.Popen([BINARY, "store-credentials", "mixed", *kinds[i % 2], "--no-validate"], env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for i in range(8)]
        for run in runs:
            out, err = run.communicate(timeout=120)
            self.assertEqual(run.returncode, 0, err.decode())
        self.assertEqual(len(self.keyring_items("mixed")), 1)
        result = self.history("-p", "mixed")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_profile_that_does_not_decode_is_not_found(self):
        store = subprocess.run(["secret-tool", "store", "--label=com.corvane.vouchctl", "class", "genericPassword",
                                "label", "com.corvane.vouchctl", "account", "com.corvane.vouchctl.saved-creds.broken",
                                "service", "portello"], input=b"not a property list", env=self.env,
                               capture_output=True, timeout=10)
        self.assertEqual(store.returncode, 0, store.stderr)
        result = self.history("-p", "broken", "-v")
        self.assertEqual(result.returncode, 69)
        self.assertIn("Info [KEYCHAIN] No Keychain password item found for: broken", result.stderr)
        self.assertTrue(result.stderr.endswith(profile_missing("broken")))

    def test_bad_key_file_fails_when_signing(self):
        bad = os.path.join(self.tmp, "bad.p8")
        with open(bad, "w") as out:
            out.write("-----BEGIN PRIVATE KEY-----\nnot base64!\n-----END PRIVATE KEY-----\n")
        result = self.history("--key", bad, "--key-id", "OTHERKEY1", "--issuer", ISSUER)
        self.assertEqual((result.returncode, result.stderr), (1, "Error: invalidP8\n"))


if __name__ == "__main__":
    unittest.main()
