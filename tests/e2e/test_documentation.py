"""The documentation runs as written. Every `sh` block of README.md and every example of the manual page
(taken from the page as it renders) runs unchanged: the README's with sh, the page's with bash, in a
job without a terminal, with the built vouchctl first on PATH and exactly the variables that the
block's "# Expects:" line names. They run against the notary double and the S3 double (Ceph's object
gateway behind the relay), the Secret Service of a private gnome-keyring, and, for "Trying it
locally", the services that scripts/services starts. Blocks that install or build carry a marker and
are left out; every other block must have a run here."""
import json
import os
import secrets
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from documentation_blocks import (assigned_names, expected_names, man_page_blocks, readme_blocks,
                                  referenced_names, rendered_man_page)
from keyring_session import keyring_session
from notary_double import Reply
from submission_fixtures import ACCOUNT, PASSWORD, TEAM, SubmitWorld, make_zip, read_bytes
from vouchctl_testlib import check_run_for_secrets, make_env, register_secrets, skip_module, vouchctl_bin

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(ROOT, "README.md")
MAN_SOURCE = os.path.join(ROOT, "doc", "vouchctl.1.in")
BUILD_DIR = os.environ.get("VOUCHCTL_BUILD_DIR")
if not BUILD_DIR:
    skip_module("VOUCHCTL_BUILD_DIR is not set (run through ctest)")
MAN_PAGE = os.path.join(BUILD_DIR, "doc", "vouchctl.1.gz")

KEY_ID = "DOCKEY1234"
ISSUER = "3b0f6a5e-8c2d-4f1a-9e7b-6d5c4b3a2f10"
PROFILE = "ci-notary"
KEYCHAIN_PASSWORD = "keychain-" + secrets.token_hex(8)
KEYRING_PASSWORD = "keyring-" + secrets.token_hex(8)
register_secrets(KEYCHAIN_PASSWORD, KEYRING_PASSWORD)

# Every block that runs, and the test that runs it.
CI_RECIPES = [("README.md", "Use in CI", n) for n in (1, 2, 3, 4)] + [("vouchctl(1)", "EXAMPLES", 4)]
KEYCHAIN_FILE_RECIPE = ("README.md", "Keychain files (`--keychain FILE`)", 1)
TRY_OUT = ("README.md", "Trying it locally", 1)
SECRET_SERVICE_EXAMPLES = [("vouchctl(1)", "EXAMPLES", n) for n in (1, 2, 3)]
COMPLETION_EXAMPLE = ("vouchctl(1)", "EXAMPLES", 5)
RUN_HERE = set(CI_RECIPES) | {KEYCHAIN_FILE_RECIPE, TRY_OUT, COMPLETION_EXAMPLE, *SECRET_SERVICE_EXAMPLES}

# The variables a block may expect; DocumentedJob.variables() gives each a value.
VARIABLE_NAMES = ("ARCHIVE", "NOTARY_KEY_FILE", "NOTARY_API_KEY_P8", "NOTARY_KEY_ID", "NOTARY_ISSUER_ID",
                  "NOTARY_CORVANE_ID", "NOTARY_TEAM_ID", "NOTARY_APP_PASSWORD", "KEYCHAIN_PASSWORD", "KEYCHAIN_FILE",
                  "KEYRING_PASSWORD", "SUBMISSION_ID")
# Names a block may use without listing them: the shell's own, and those a command of the block sets.
SHELL_NAMES = {"HOME", "PATH", "PWD"}
SET_BY_COMMAND = {"VOUCHCTL_TRY_CREDENTIALS": "scripts/services start"}


def all_blocks():
    return readme_blocks(README) + man_page_blocks(open(MAN_SOURCE, encoding="utf-8").read(),
                                                   rendered_man_page(MAN_PAGE))


BLOCKS = {block.key: block for block in all_blocks()}


def block(key):
    if key not in BLOCKS:
        raise AssertionError(f"the documentation has no block {key}; found {sorted(BLOCKS)}")
    return BLOCKS[key]


def run_block(doc_block, env, cwd, after="", timeout=300):
    """Runs the block's text (then `after`, for a check in the same shell) with errexit on, as CI
    systems run job scripts: in a session of its own, so that there is no terminal, and with standard
    input /dev/null. Returns (status, stdout, stderr); the outputs must hold no secret."""
    shell = "bash" if doc_block.document == "vouchctl(1)" else "sh"
    proc = subprocess.Popen([shell, "-e", "-c", doc_block.text + after], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"{doc_block} did not end within {timeout} s\n{out}\n{err}")
    check_run_for_secrets([str(doc_block)], ("standard output", out), ("standard error", err))
    return proc.returncode, out, err


class Blocks(unittest.TestCase):
    """What the runs below rely on: every block is found, and says what it needs."""

    def test_every_block_runs_here_or_is_marked(self):
        runnable = {key for key, b in BLOCKS.items() if b.not_run is None}
        self.assertEqual(runnable - RUN_HERE, set(), "blocks that no test runs; mark them or run them here")
        self.assertEqual(RUN_HERE - runnable, set(), "blocks that are gone or marked")
        for b in BLOCKS.values():
            if b.not_run is not None:
                self.assertTrue(b.not_run, f"{b}: a marker says why the block does not run")
        # The blocks that install or build are the ones left out.
        self.assertTrue(block(("README.md", "Quick start", 1)).not_run)
        self.assertTrue(all(b.not_run for key, b in BLOCKS.items() if key[1] == "Install"))

    def test_each_block_names_the_variables_it_expects(self):
        for key in sorted(RUN_HERE):
            b = block(key)
            with self.subTest(block=str(b)):
                expected = expected_names(b.text)
                for name in referenced_names(b.text) - assigned_names(b.text) - SHELL_NAMES:
                    if name in SET_BY_COMMAND:
                        self.assertIn(SET_BY_COMMAND[name], b.text, name)
                    else:
                        self.assertIn(name, expected, f"{b} uses ${name} without naming it on its Expects line")
                self.assertEqual(expected - set(VARIABLE_NAMES) - {"PATH"}, set(), "names no run here provides")
                # Secrets come on standard input or in files, never as an argument.
                self.assertNotIn("--password", b.text)


class DocumentedJob(unittest.TestCase):
    """A SubmitWorld with an API key, an account, an archive, a keychain file that holds the profile and
    an existing submission; each block runs in a fresh directory of the world's home."""

    @classmethod
    def setUpClass(cls):
        cls.world = SubmitWorld(polls=0).__enter__()
        cls.home = cls.world.home
        cls.pem = cls.world.notary.add_api_key(KEY_ID, ISSUER, team=TEAM)
        cls.key_file = cls.home.file("AuthKey_DOCKEY1234.p8", cls.pem, mode=0o600)
        cls.archive = make_zip(cls.home.path, "MyApp.zip", payload_size=6 * 1024 * 1024)
        cls.keychain = cls.home.file("prepared.keychain")
        status, _, err = cls.home.run(["store-credentials", PROFILE, "--keychain", cls.keychain, "--key", cls.key_file,
                                       "--key-id", KEY_ID, "--issuer", ISSUER, "--no-validate"],
                                      input=KEYCHAIN_PASSWORD + "\n")
        assert status == 0, err
        cls.submission = cls.world.notary.add_submission(team=TEAM, name="Earlier.zip", status="Accepted")
        cls.bin = tempfile.mkdtemp(prefix="vouchctl-doc-bin-")
        os.symlink(vouchctl_bin(), os.path.join(cls.bin, "vouchctl"))
        cls.runtime = os.path.join(cls.home.path, "run")
        os.makedirs(cls.runtime, mode=0o700)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin, ignore_errors=True)
        cls.world.__exit__(None, None, None)

    def setUp(self):
        self.world.notary.verdict = "Accepted"
        self.world.notary.clear_scripts()
        self.world.notary.clear_requests()

    def tearDown(self):
        self.assertNothingLeftInTmp()

    def assertNothingLeftInTmp(self):
        """No key file of a recipe and no copy of the archive is left in TMPDIR (emptied afterwards, so
        that one fault fails one case)."""
        left = self.home.tmp_entries()
        for name in left:
            path = os.path.join(self.home.tmpdir, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        self.assertEqual(left, [])

    def variables(self):
        return {"ARCHIVE": self.archive, "NOTARY_KEY_FILE": self.key_file, "NOTARY_API_KEY_P8": self.pem.decode(),
                "NOTARY_KEY_ID": KEY_ID, "NOTARY_ISSUER_ID": ISSUER, "NOTARY_CORVANE_ID": ACCOUNT,
                "NOTARY_TEAM_ID": TEAM, "NOTARY_APP_PASSWORD": PASSWORD, "KEYCHAIN_PASSWORD": KEYCHAIN_PASSWORD,
                "KEYCHAIN_FILE": self.keychain, "KEYRING_PASSWORD": KEYRING_PASSWORD,
                "SUBMISSION_ID": self.submission}

    def job_env(self, doc_block, extra=None):
        """The environment of a CI job: the world's home, no session bus, the built vouchctl first on PATH,
        and only the variables the block names."""
        values = self.variables()
        self.assertEqual(set(values), set(VARIABLE_NAMES))
        named = {name: values[name] for name in expected_names(doc_block.text) if name in values}
        env = make_env({**self.home.env, "XDG_RUNTIME_DIR": self.runtime, "DBUS_SESSION_BUS_ADDRESS": None,
                        **named, **(extra or {})})
        env["PATH"] = self.bin + os.pathsep + env["PATH"]
        return env

    def run_job(self, key, extra_env=None, after=""):
        doc_block = block(key)
        cwd = tempfile.mkdtemp(prefix="job-", dir=self.home.path)
        status, out, err = run_block(doc_block, self.job_env(doc_block, extra_env), cwd, after=after)
        return status, out, err, cwd


class CIRecipes(DocumentedJob):
    def test_a_recipe_fails_the_job_unless_the_verdict_is_accepted(self):
        cases = [
            # (verdict, a fault of the service, status of the job, the log shown)
            ("Accepted", None, 0, False),
            ("Invalid", None, 1, True),
            ("Rejected", None, 1, True),
        ]
        for key in CI_RECIPES:
            for verdict, fault, expected_status, log_shown in cases:
                with self.subTest(block=str(block(key)), verdict=verdict):
                    self.world.notary.clear_requests()
                    self.world.notary.verdict = verdict
                    status, out, err, _ = self.run_job(key)
                    self.assertEqual(status, expected_status, f"stdout: {out}\nstderr: {err}")
                    created = self.world.created()
                    self.assertEqual(len(created), 1, err)
                    self.assertEqual(self.world.uploaded(), read_bytes(self.archive))
                    sub_id = list(self.world.notary.submissions)[-1]
                    downloads = self.world.notary.requests_of("download")
                    if log_shown:
                        self.assertEqual(len(downloads), 1, err)
                        log = json.loads(out[out.index("{"):])
                        self.assertEqual((log["jobId"], log["status"]), (sub_id, verdict))
                    else:
                        self.assertEqual(downloads, [])
                    self.assertNothingLeftInTmp()

    def test_a_failing_step_fails_the_job_and_removes_the_key_file(self):
        key = ("README.md", "Use in CI", 1)
        self.world.notary.always("create", Reply.error(403, "FORBIDDEN_ERROR", "Forbidden", "Not for this team."))
        status, out, err, _ = self.run_job(key)
        self.assertEqual(status, 1, err)
        self.assertIn("Forbidden", err)
        self.assertEqual(self.world.notary.requests_of("download"), [])
        self.assertNothingLeftInTmp()

    def test_keychain_file_made_without_a_terminal(self):
        status, out, err, cwd = self.run_job(KEYCHAIN_FILE_RECIPE)
        self.assertEqual(status, 0, f"stdout: {out}\nstderr: {err}")
        keychain = os.path.join(cwd, "ci.keychain")
        self.assertEqual(stat.S_IMODE(os.stat(keychain).st_mode), 0o600)
        # The lines went where the recipe says: the app-specific password was checked with the service,
        # and the keychain opens with the keychain's password and gives the account's credentials.
        self.assertEqual([r.identity_account for r in self.world.notary.requests_of("asp")][:1], [ACCOUNT])
        self.world.notary.clear_requests()
        status, out, err = self.home.run(["info", self.submission, "-p", PROFILE, "--keychain", keychain, "-f", "json"],
                                         input=KEYCHAIN_PASSWORD + "\n")
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["id"], self.submission)
        self.assertEqual([r.identity_account for r in self.world.notary.requests_of("asp")][:1], [ACCOUNT])


class ManPageExamples(DocumentedJob):
    def test_secret_service_examples_in_order(self):
        with keyring_session() as keyring:
            bus = {"DBUS_SESSION_BUS_ADDRESS": keyring["DBUS_SESSION_BUS_ADDRESS"],
                   "XDG_RUNTIME_DIR": keyring["XDG_RUNTIME_DIR"]}
            first, second, third = SECRET_SERVICE_EXAMPLES

            status, out, err, _ = self.run_job(first, bus)
            self.assertEqual(status, 0, f"stdout: {out}\nstderr: {err}")
            self.assertEqual(len(self.world.notary.requests_of("test")), 1, err)
            self.assertIn(f'--keychain-profile "{PROFILE}"', out)

            status, out, err, _ = self.run_job(second, bus)
            self.assertEqual(status, 0, f"stdout: {out}\nstderr: {err}")
            self.assertEqual(self.world.uploaded(), read_bytes(self.archive))
            self.assertRegex(out, r"Processing complete\n +id: [0-9a-f-]{36}\n +status: Accepted")

            status, out, err, cwd = self.run_job(third, bus)
            self.assertEqual(status, 0, f"stdout: {out}\nstderr: {err}")
            info = json.loads(out.splitlines()[0])
            self.assertEqual((info["id"], info["status"]), (self.submission, "Accepted"))
            with open(os.path.join(cwd, "log.json")) as f:
                self.assertEqual(json.load(f)["jobId"], self.submission)

    def test_completion_example_loads_the_script(self):
        status, out, err, _ = self.run_job(COMPLETION_EXAMPLE, after="\ncomplete -p vouchctl\n")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "complete -o filenames -F _vouchctl vouchctl\n")


class TryingItLocally(DocumentedJob):
    """The try-out block starts the services itself (its own Ceph gateway, about 15 s)."""

    def test_try_out_submits_and_gets_a_verdict(self):
        services = tempfile.mkdtemp(prefix="vouchctl-doc-services-")
        env = {"VOUCHCTL_SERVICES_DIR": services}
        stop = os.path.join(ROOT, "scripts", "services")
        self.addCleanup(shutil.rmtree, services, True)
        self.addCleanup(subprocess.run, [stop, "stop"], env=make_env(env), capture_output=True, timeout=120)
        doc_block = block(TRY_OUT)
        status, out, err = run_block(doc_block, self.job_env(doc_block, env), ROOT)
        self.assertEqual(status, 0, f"stdout: {out}\nstderr: {err}")
        self.assertRegex(out, r"Successfully uploaded file\n +id: [0-9a-f-]{36}\n")
        self.assertRegex(out, r"Processing complete\n +id: [0-9a-f-]{36}\n +status: Accepted")
        # It stopped what it started.
        self.assertFalse(os.path.exists(os.path.join(services, "pids")))


if __name__ == "__main__":
    unittest.main()
