"""store-credentials run as a user runs it: prompts, profiles in a private
gnome-keyring, keychain files, and its failures."""
import fcntl
import os
import plistlib
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import keyring_session
import portal_key
from terminal_session import run_with_terminal, run_without_terminal
from vouchctl_testlib import register_secrets

BINARY = os.environ.get("VOUCHCTL_BIN", "")
IDENTIFIER = "com.corvane.vouchctl"
INTRO = ("\nThis process stores your credentials securely in the Keychain. You reference these credentials later "
         "using a profile name.\n\n")
RECOMMENDATION = ("We recommend using Portello API keys for authentication. If you'd like to authenticate with an "
                  "Corvane ID and app-specific password instead, leave this unspecified.\n\n"
                  "Path to Portello API private key:")
MAX_ATTEMPTS = "Maximum number of input attempts exceeded. Please run the command again.\n"
ISSUER = "69A6DE7F-03EE-47E3-E053-5B8C7C11A4D1"

# The passwords typed at prompts: no run may show them.
register_secrets("s3cret pw", "kc pass")
ARGUMENT_PASSWORD = "argv-pass-5521"


def store(*args):
    return [BINARY, "store-credentials", *args]


def stored_attributes(env, profile):
    """The attributes secret-tool shows for the profile's item."""
    out = subprocess.run(["secret-tool", "search", "--all", "account", IDENTIFIER + ".saved-creds." + profile],
                         env=env, capture_output=True, timeout=10)
    attributes = {}
    for line in out.stderr.decode(errors="replace").splitlines() + out.stdout.decode(errors="replace").splitlines():
        if line.startswith("attribute."):
            key, _, value = line[len("attribute."):].partition(" = ")
            attributes[key] = value
    return attributes


def item_count(env, profile):
    """How many items the keyring holds for the profile (their secrets are binary plists)."""
    found = subprocess.run(["secret-tool", "search", "--all", "account", IDENTIFIER + ".saved-creds." + profile],
                           env=env, capture_output=True, timeout=10)
    listing = (found.stdout + found.stderr).decode(errors="replace")
    return len([line for line in listing.splitlines() if line.startswith("[/")])


def read_until(stream, text, timeout=15):
    """What the pipe gave until `text` appeared in it, or until `timeout` passed or it closed."""
    seen = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.1)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen.decode(errors="replace")


def stored_payload(env, profile, service):
    secret = subprocess.run(["secret-tool", "lookup", "account", IDENTIFIER + ".saved-creds." + profile, "service",
                             service], env=env, capture_output=True, timeout=10).stdout
    return plistlib.loads(secret)


class StoreCredentialsInKeyring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BINARY:
            raise unittest.SkipTest("VOUCHCTL_BIN is not set")
        cls._session = keyring_session.keyring_session()
        cls.env = cls._session.__enter__()
        cls.tmp = tempfile.mkdtemp(prefix="vouchctl-store-")
        cls.key = os.path.join(cls.tmp, "AuthKey_TEST.p8")
        with open(cls.key, "wb") as out:
            pem = portal_key.portal_pem(portal_key.new_key())
            register_secrets(pem)
            out.write(pem)

    @classmethod
    def tearDownClass(cls):
        cls._session.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_all_prompts_switch_to_app_specific_password(self):
        # Typed ahead on the terminal up to the password prompt; the team ID is typed with the password.
        result = run_with_terminal(store("--no-validate"), self.env, stdin_tty=True,
                                   answers=[("", "interactive\n\ndev@example.com"),
                                            ("App-specific password for dev@example.com: ", "s3cret pw\nTEAM123")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, INTRO + "Profile name:\n" + RECOMMENDATION + "\n"
                         "Switching prompts to app-specific password credentials.\n"
                         "Developer Corvane ID:\nDeveloper Team ID:\nSkipping credential validation\n"
                         "Credentials saved to Keychain.\n"
                         'To use them, specify `--keychain-profile "interactive"`\n')
        self.assertNotIn("s3cret", result.terminal)
        self.assertEqual(stored_attributes(self.env, "interactive"), {
            "class": "genericPassword", "label": IDENTIFIER, "service": "appSpecificPassword",
            "account": IDENTIFIER + ".saved-creds.interactive"})
        self.assertEqual(stored_payload(self.env, "interactive", "appSpecificPassword"), {
            "corvaneId": "dev@example.com", "password": "s3cret pw", "teamId": "TEAM123",
            "service": "appSpecificPassword"})

    def test_api_key_from_options_and_update_keeps_sync(self):
        args = ["api-profile", "--key", self.key, "--key-id", "KEY123", "--issuer", ISSUER, "--no-validate"]
        first = run_without_terminal(store(*args, "--sync"), self.env)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(stored_attributes(self.env, "api-profile")["synchronizable"], "true")
        second = run_without_terminal(store(*args[:-3], "--issuer", ISSUER, "--key-id", "KEY456", "--no-validate"),
                                      self.env)
        self.assertEqual(second.returncode, 0, second.stderr)
        payload = stored_payload(self.env, "api-profile", "portello")
        self.assertEqual(payload["keyId"], "KEY456")
        self.assertEqual(payload["issuerId"], ISSUER.lower())
        with open(self.key, "rb") as key_file:
            self.assertEqual(payload["privateKey"], key_file.read())
        # The update left the item's synchronizable attribute as the first save set it.
        self.assertEqual(stored_attributes(self.env, "api-profile")["synchronizable"], "true")

    def test_issuer_typed_at_the_prompt_is_kept_as_typed(self):
        result = run_with_terminal(store("typed-issuer", "--key", self.key, "--no-validate"), self.env,
                                   stdin_tty=True, answers=[("", "KEY789\nnot-a-uuid\n" + ISSUER)])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Portello API Key ID:\nPortello API Issuer ID:\n"
                      "Issuer ID should be a valid UUID. Please check and try again.\n", result.stdout)
        self.assertEqual(stored_payload(self.env, "typed-issuer", "portello")["issuerId"], ISSUER)

    def test_only_team_id_asks_account_and_password(self):
        result = run_with_terminal(store("team-only", "--team-id", "TEAM999", "--no-validate"), self.env,
                                   stdin_tty=True, answers=[("", "who@example.com"),
                                                            ("App-specific password for who@example.com: ", "")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Developer Corvane ID:\nSkipping credential validation\n", result.stdout)
        self.assertEqual(stored_payload(self.env, "team-only", "appSpecificPassword")["password"], "")

    def test_bad_profile_argument_then_prompt_counts_its_readings(self):
        five_bad = "x\ny\na\u200bb\nno/slash\n\n"
        ok = run_with_terminal(store("ab", "--corvane-id", "me@example.com", "--password", "pw", "--team-id", "TEAM",
                                     "--no-validate"), self.env, stdin_tty=True, answers=[("", five_bad + "good-name")])
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertTrue(ok.stdout.startswith(INTRO + "Profile name must be at least 3 characters\nNew Profile name:\n"
                                             "Profile name must be at least 3 characters\n"), ok.stdout)
        self.assertIn("Profile name contains invalid characters: ", ok.stdout)
        self.assertEqual(ok.stdout.count("New Profile name:"), 1)
        self.assertIn('specify `--keychain-profile "good-name"`', ok.stdout)

        six_bad = run_with_terminal(store("--corvane-id", "me@example.com", "--password", "pw", "--team-id",
                                          "TEAM", "--no-validate"), self.env, stdin_tty=True,
                                    answers=[("", five_bad + "zz")])
        self.assertEqual(six_bad.returncode, 1)
        self.assertEqual(six_bad.stderr, MAX_ATTEMPTS)
        self.assertEqual(six_bad.stdout.count("Profile name must be at least 3 characters"), 4)
        self.assertEqual(six_bad.stdout.count("Profile name contains invalid characters: "), 2)

    def test_closed_input_ends_at_the_first_check(self):
        started = time.monotonic()
        result = run_without_terminal(store("--no-validate"), self.env, stdin=b"")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: Profile name must be at least 3 characters\n")
        self.assertLess(time.monotonic() - started, 10)
        # At the recommendation prompt, end of input gets the key-path check, never the switch.
        result = run_without_terminal(store("eof-profile", "--no-validate"), self.env, stdin=b"")
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("Switching prompts", result.stdout)

    def test_lines_of_standard_input_are_read_in_the_order_of_the_prompts(self):
        # A terminal is there, but standard input is not one: the password is the line after the Corvane ID.
        result = run_with_terminal(store("--no-validate"), self.env, timeout=20,
                                   stdin=b"lines-profile\n\ndev@example.com\ns3cret pw\nTEAM123\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, INTRO + "Profile name:\n" + RECOMMENDATION + "\n"
                         "Switching prompts to app-specific password credentials.\n"
                         "Developer Corvane ID:\nDeveloper Team ID:\nSkipping credential validation\n"
                         "Credentials saved to Keychain.\n"
                         'To use them, specify `--keychain-profile "lines-profile"`\n')
        self.assertEqual((result.terminal, result.stderr), ("", ""))
        self.assertEqual(stored_payload(self.env, "lines-profile", "appSpecificPassword"), {
            "corvaneId": "dev@example.com", "password": "s3cret pw", "teamId": "TEAM123",
            "service": "appSpecificPassword"})

    def test_a_value_that_fails_its_check_on_standard_input_ends_the_command(self):
        keychain = os.path.join(self.tmp, "refused.keychain")
        open(keychain, "w").close()
        asp = ["--corvane-id", "me@example.com", "--team-id", "TEAM123", "--no-validate"]
        short = "Profile name must be at least 3 characters"
        rows = [
            # The line meant for the keychain's password is never taken as the profile name.
            (["ci", *asp, "--password", "pw", "--keychain", keychain], b"kc pass\nkc pass\n", short),
            # Nor the line meant for the app-specific password.
            (["ci", *asp], b"s3cret pw\n", short),
            ([*asp, "--password", "pw"], b"ab\ngood-name\n", short),
            (["good-name", "--key", self.key, "--no-validate"], ("KEY789\nnot-a-uuid\n" + ISSUER + "\n").encode(),
             "Issuer ID should be a valid UUID. Please check and try again."),
            (["good-name", "--no-validate"], b"/nonexistent/AuthKey.p8\n" + self.key.encode() + b"\n",
             "The file couldn\u2019t be opened because there is no such file."),
        ]
        for args, lines, message in rows:
            with self.subTest(args=args):
                result = run_without_terminal(store(*args), self.env, stdin=lines)
                self.assertEqual((result.returncode, result.stderr), (1, "Error: " + message + "\n"))
                self.assertNotIn(message, result.stdout)
                self.assertNotIn("Credentials saved", result.stdout)
        self.assertEqual(os.path.getsize(keychain), 0)
        for profile in ("ci", "good-name", "kc pass", "s3cret pw"):
            self.assertEqual(item_count(self.env, profile), 0, profile)

    def test_password_argument_is_concealed_while_the_command_runs(self):
        for name, form in (("own word", ["--password", ARGUMENT_PASSWORD]),
                           ("joined", ["--password=" + ARGUMENT_PASSWORD])):
            with self.subTest(form=name):
                # Without --team-id the command waits at its prompt, with the password parsed.
                process = subprocess.Popen(store("argv-profile", "--corvane-id", "me@example.com", *form,
                                                 "--no-validate"), env=self.env, stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.assertIn("Developer Team ID:", read_until(process.stdout, "Developer Team ID:"))
                    with open(f"/proc/{process.pid}/cmdline", "rb") as cmdline:
                        words = cmdline.read().split(b"\0")
                    process.stdin.write(b"TEAM123\n")
                    process.stdin.close()
                    process.wait(timeout=30)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    process.stdout.close()
                    process.stderr.close()
                self.assertNotIn(ARGUMENT_PASSWORD.encode(), b"\0".join(words))
                self.assertIn(b"argv-profile", words)
                self.assertIn(b"me@example.com", words)
                self.assertEqual(process.returncode, 0)
                self.assertEqual(stored_payload(self.env, "argv-profile", "appSpecificPassword")["password"],
                                 ARGUMENT_PASSWORD)

    def lock_save(self, profile, env):
        return run_without_terminal(store(profile, "--corvane-id", "me@example.com", "--password", "pw-lock",
                                          "--team-id", "TEAM", "--no-validate"), env)

    def runtime_dir(self):
        """A runtime directory of its own, with the directory where the writers' lock file goes."""
        runtime = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(runtime, "vouchctl"))
        return runtime, os.path.join(runtime, "vouchctl", "secret-service.lock")

    def test_a_held_writer_lock_is_waited_for_and_named(self):
        runtime, lock_path = self.runtime_dir()
        argv = store("waited-for", "--corvane-id", "me@example.com", "--password", "pw-lock", "--team-id", "TEAM",
                     "--no-validate")
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            process = subprocess.Popen(argv, env=dict(self.env, XDG_RUNTIME_DIR=runtime), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                waiting = read_until(process.stderr, "\n", timeout=10)
                waited = process.poll() is None
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
            out, err = process.communicate(timeout=30)
        self.assertEqual(waiting, "Waiting for the lock file " + lock_path + ": another process is saving to the "
                         "Secret Service (at most 30 seconds).\n")
        self.assertTrue(waited)
        self.assertEqual((process.returncode, err), (0, b""))
        self.assertEqual(item_count(self.env, "waited-for"), 1)

    def test_an_unusable_lock_file_is_an_error_and_nothing_is_saved(self):
        prefix = "Error: An error occurred while accessing the keychain. An I/O error occurred: "
        rows = [
            # A link planted at the lock path would let writers save without taking turns.
            ("symbolic link", lambda path: os.symlink(os.path.join(self.tmp, "elsewhere.lock"), path),
             "the lock file {} is a symbolic link"),
            ("FIFO", os.mkfifo, "the lock file {} is a named pipe (FIFO), not a regular file"),
            ("directory", os.mkdir, "cannot open the lock file {} (Is a directory)"),
        ]
        for name, plant, detail in rows:
            with self.subTest(lock=name):
                runtime, lock_path = self.runtime_dir()
                plant(lock_path)
                result = self.lock_save("unlocked", dict(self.env, XDG_RUNTIME_DIR=runtime))
                self.assertEqual((result.returncode, result.stderr), (1, prefix + detail.format(lock_path) + ".\n"))
        self.assertEqual(item_count(self.env, "unlocked"), 0)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "elsewhere.lock")))

    def test_the_lock_file_goes_to_the_first_usable_place(self):
        plain = os.path.join(self.tmp, "plain-file")
        open(plain, "w").close()
        cache = tempfile.mkdtemp(dir=self.tmp)
        unset = {"XDG_RUNTIME_DIR": None, "XDG_CACHE_HOME": None, "HOME": None}
        nowhere = ("Error: An error occurred while accessing the keychain. An I/O error occurred: nowhere to put the "
                   "lock file that makes saves to the Secret Service take turns: $XDG_RUNTIME_DIR/vouchctl {} and "
                   "${{XDG_CACHE_HOME:-$HOME/.cache}}/vouchctl {}.\n")
        not_a_directory = "(cannot create " + plain + "/vouchctl: Not a directory)"
        rows = [
            (unset, nowhere.format("(XDG_RUNTIME_DIR is not set)", "(neither XDG_CACHE_HOME nor HOME is set)")),
            ({"XDG_RUNTIME_DIR": plain, "XDG_CACHE_HOME": plain}, nowhere.format(not_a_directory, not_a_directory)),
            ({"XDG_RUNTIME_DIR": plain, "XDG_CACHE_HOME": cache}, None),
        ]
        for variables, message in rows:
            with self.subTest(variables=variables):
                env = {k: v for k, v in {**self.env, **variables}.items() if v is not None}
                result = self.lock_save("placed-lock", env)
                if message:
                    self.assertEqual((result.returncode, result.stderr), (1, message))
                    self.assertEqual(item_count(self.env, "placed-lock"), 0)
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(os.path.isfile(os.path.join(cache, "vouchctl", "secret-service.lock")))
                    self.assertEqual(item_count(self.env, "placed-lock"), 1)

    def test_locked_default_keychain_is_reported_after_validation_step(self):
        with keyring_session.keyring_session() as env:
            keyring_session.lock_default_collection(env)
            argv = store("locked-one", "--corvane-id", "me@example.com", "--password", "pw", "--team-id", "TEAM",
                         "--no-validate")
            result = run_without_terminal(argv, env)
            self.assertEqual(result.returncode, 1)
            self.assertTrue(result.stdout.endswith("Skipping credential validation\n"))
            self.assertEqual(result.stderr, 'Error: keychainLocked(keychainName: "default", keychainURL: nil) Unlock '
                             "the login collection of the Secret Service: in the desktop's keyring, or in a headless "
                             "session by restarting gnome-keyring with the keyring's password on standard input "
                             "(`gnome-keyring-daemon --replace --daemonize --unlock`).\n")
            # The advice works in this headless session (the new daemon ends with the session's bus).
            subprocess.run(["gnome-keyring-daemon", "--replace", "--daemonize", "--unlock"], env=env,
                           input=keyring_session.KEYRING_PASSWORD.encode(), capture_output=True, timeout=30,
                           check=True)
            result = run_without_terminal(argv, env)
            self.assertEqual(result.returncode, 0, result.stderr)


class StoreCredentialsElsewhere(unittest.TestCase):
    def setUp(self):
        if not BINARY:
            self.skipTest("VOUCHCTL_BIN is not set")
        self.tmp = tempfile.mkdtemp(prefix="vouchctl-store-")
        self.env = keyring_session.base_environment(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def asp(self, profile, *extra):
        return store(profile, "--corvane-id", "me@example.com", "--password", "pw-file", "--team-id", "TEAM",
                     "--no-validate", *extra)

    def test_keychain_file_save_update_and_locked(self):
        path = os.path.join(self.tmp, "ci.keychain")
        open(path, "w").close()
        first = run_with_terminal(self.asp("file-profile", "--keychain", path), self.env, stdin_tty=True,
                                  answers=[("New password for keychain ci.keychain: ", "kc pass"),
                                           ("Retype new password for keychain ci.keychain: ", "kc pass")])
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertTrue(first.stdout.endswith(
            'To use them, specify `--keychain-profile "file-profile" --keychain ' + path + '`\n'))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path, "rb") as keychain:
            content = keychain.read()
        self.assertNotIn(b"pw-file", content)
        self.assertNotIn(b"kc pass", content)
        self.assertIn(b".saved-creds.file-profile", content)

        second = run_with_terminal(self.asp("file-profile", "--keychain", path), self.env, stdin_tty=True,
                                   answers=[("Password for keychain ci.keychain: ", "kc pass")])
        self.assertEqual(second.returncode, 0, second.stderr)

        locked = run_without_terminal(self.asp("file-profile", "--keychain", path), self.env)
        self.assertEqual(locked.returncode, 1)
        self.assertEqual(locked.stderr, "Error: The ci.keychain is locked. Run the command on a terminal to type the "
                         "password of " + path + ", or give the password as one line on standard input.\n")
        wrong = run_with_terminal(self.asp("file-profile", "--keychain", path), self.env, stdin_tty=True,
                                  answers=[("Password for keychain ci.keychain: ", "nope")])
        self.assertEqual(wrong.returncode, 1)
        self.assertIn("The password you entered is not correct", wrong.stderr)

    def test_keychain_file_password_as_a_line_of_standard_input(self):
        path = os.path.join(self.tmp, "headless.keychain")
        open(path, "w").close()
        for empty in (b"", b"\n"):
            refused = run_without_terminal(self.asp("ci-profile", "--keychain", path), self.env, stdin=empty)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("no password for the new keychain headless.keychain", refused.stderr)
            self.assertEqual(os.path.getsize(path), 0)
        # Asked once, not twice; a second line is left alone.
        first = run_without_terminal(self.asp("ci-profile", "--keychain", path), self.env, stdin=b"kc pass\r\nmore\n")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertNotIn("password", first.stderr.lower())  # no prompt where nobody can see it
        # A controlling terminal is not asked when standard input is not one.
        second = run_with_terminal(self.asp("other-profile", "--keychain", path), self.env, stdin=b"kc pass\n",
                                   answers=[("Password for keychain", "never typed")])
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("Password for keychain", second.terminal)
        for line, expected in ((b"\n", "is locked"), (b"", "is locked"), (b"wrong\n", "not correct")):
            result = run_without_terminal(self.asp("ci-profile", "--keychain", path), self.env, stdin=line)
            self.assertEqual(result.returncode, 1, line)
            self.assertIn(expected, result.stderr)
        with open(path, "rb") as keychain:
            content = keychain.read()
        self.assertIn(b".saved-creds.ci-profile", content)
        self.assertIn(b".saved-creds.other-profile", content)
        self.assertNotIn(b"kc pass", content)

    def test_keychain_file_behind_a_link_is_updated_at_its_target(self):
        real_dir = os.path.join(self.tmp, "real")
        os.makedirs(real_dir)
        target = os.path.join(real_dir, "team.keychain")
        open(target, "w").close()
        link = os.path.join(self.tmp, "linked.keychain")
        os.symlink("real/team.keychain", link)
        first = run_with_terminal(self.asp("first", "--keychain", link), self.env, stdin_tty=True,
                                  answers=[("New password", "kc pass"), ("Retype", "kc pass")])
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(os.readlink(link), "real/team.keychain")
        os.chmod(target, 0o640)
        owner = (65534, 65534) if os.geteuid() == 0 else (os.getuid(), os.getgid())
        os.chown(target, *owner)

        second = run_with_terminal(self.asp("second", "--keychain", link), self.env, stdin_tty=True,
                                   answers=[("Password for keychain linked.keychain: ", "kc pass")])
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(os.readlink(link), "real/team.keychain")
        info = os.stat(target)
        self.assertEqual((info.st_mode & 0o7777, info.st_uid, info.st_gid), (0o640, *owner))
        with open(target, "rb") as keychain:
            content = keychain.read()
        self.assertIn(b".saved-creds.first", content)
        self.assertIn(b".saved-creds.second", content)
        self.assertEqual(sorted(os.listdir(real_dir)), ["team.keychain"])
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if "keychain" in n), ["linked.keychain"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to act as another user")
    def test_another_users_link_in_a_shared_sticky_directory_is_not_followed(self):
        # Outside the private temporary directory, which the other user cannot enter.
        shared = tempfile.mkdtemp(prefix="vouchctl-shared-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o1777)
        target = os.path.join(self.tmp, "root-only")  # empty: a new keychain, were it followed
        open(target, "w").close()
        os.chmod(target, 0o600)
        link = os.path.join(shared, "team.keychain")
        subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ln", "-s", target, link],
                       check=True, timeout=30)
        for command in (self.asp("shared-profile", "--keychain", link),
                        [BINARY, "history", "--keychain-profile", "shared-profile", "--keychain", link]):
            with self.subTest(command=command[1]):
                result = run_without_terminal(command, self.env, stdin=b"kc pass\n")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"{link}: a symbolic link that another user owns in the sticky, world-writable "
                              f"directory {shared} is not followed", result.stderr)
                self.assertEqual(os.path.getsize(target), 0)
                self.assertEqual(os.stat(target).st_mode & 0o7777, 0o600)
                self.assertEqual(os.readlink(link), target)
                self.assertEqual(os.listdir(shared), ["team.keychain"])

    def test_file_that_is_not_a_keychain_is_reported_and_kept(self):
        path = os.path.join(self.tmp, "notes.txt")
        with open(path, "w") as out:
            out.write("shopping list\n")
        result = run_without_terminal(self.asp("some-profile", "--keychain", path), self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Error: An error occurred while accessing the keychain. The specified keychain is not a valid "
                      "keychain file", result.stderr)
        with open(path) as kept:
            self.assertEqual(kept.read(), "shopping list\n")

    def test_no_secret_service_fails_at_once(self):
        started = time.monotonic()
        result = run_without_terminal(self.asp("no-bus"), self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("DBUS_SESSION_BUS_ADDRESS is not set", result.stderr)
        with keyring_session.bus_without_secret_service() as env:
            result = run_without_terminal(self.asp("no-daemon"), env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no Secret Service (org.freedesktop.secrets) is running", result.stderr)
        self.assertLess(time.monotonic() - started, 10)

    def test_session_bus_in_the_runtime_directory_without_an_address(self):
        with keyring_session.keyring_session(bus_in_runtime_dir=True) as env:
            headless = {k: v for k, v in env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
            result = run_without_terminal(self.asp("runtime-bus"), headless)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(stored_attributes(env, "runtime-bus").get("service"), "appSpecificPassword")

    def test_option_conflicts(self):
        path = os.path.join(self.tmp, "k.keychain")
        open(path, "w").close()
        result = run_without_terminal(self.asp("prof", "--sync", "--keychain", path), self.env)
        self.assertEqual((result.returncode, result.stderr),
                         (1, "Error: --sync and --keychain are mutually exclusive options. Only one may be used.\n"))
        result = run_without_terminal(store("prof", "--key-id", "KEY123", "--team-id", "TEAM"), self.env)
        self.assertEqual((result.returncode, result.stderr),
                         (1, "Error: Cannot store both Portello API credentials and app-specific password "
                             "credentials in the same profile.\n"))


if __name__ == "__main__":
    unittest.main()
