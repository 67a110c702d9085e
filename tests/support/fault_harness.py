"""A fixture for the fault suites: the notary double with an API key, a private home with the key file,
and runs of the binary that check what every fault must leave behind.

    class InfoFaults(fault_harness.FaultTestCase):
        def test_reset(self):
            run = self.run_with("submission", [Reply.drop()], ["info", self.submission_id])
            self.assertEqual(run.status, 1)
            run.requests    # the double's requests of that kind during the run

After every run the private home must hold exactly what it held before (no keychain, log or
temporary file appears; `allowed` names files that may), its TMPDIR must be empty, and no secret
the double handed out may appear in the run's output (vouchctl_testlib checks that on every run).

The fault suites run the binary with its own time limits and delays shortened to TIME_SCALE of their
length (VOUCHCTL_TEST_TIME_SCALE), so that no test waits out a two-minute limit, and state their
timing in the same terms: `scaled(120)` is the whole-request limit as such a run has it. Limits that a
test gives as a user would (a wait's --timeout, the qv- settings) are never scaled."""

import dataclasses
import os
import time
import unittest

from notary_double import NotaryDouble
from vouchctl_testlib import TempHome, free_port, register_secrets

ISSUER = "69a6de7f-03ee-47e3-e053-5b8c7c11a4d1"
KEY_ID = "FAULTKEY12"

TIME_SCALE = 0.1
TIME_SCALE_ENV = {"VOUCHCTL_TEST_TIME_SCALE": str(TIME_SCALE)}


def scaled(seconds):
    """A time limit or delay of the program, as long as a run under TIME_SCALE has it."""
    return seconds * TIME_SCALE


@dataclasses.dataclass
class FaultRun:
    status: int
    out: str
    err: str
    requests: list
    seconds: float

    def gaps(self):
        """Seconds between successive requests of the run."""
        times = [r.time for r in self.requests]
        return [b - a for a, b in zip(times, times[1:])]


def home_snapshot(home):
    """Every file and directory under the home, with the size and modification time of files."""
    entries = {}
    for root, dirs, files in os.walk(home.path):
        for name in dirs:
            entries[os.path.relpath(os.path.join(root, name), home.path)] = "dir"
        for name in files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            entries[os.path.relpath(path, home.path)] = (info.st_size, info.st_mtime_ns)
    return entries


class FaultTestCase(unittest.TestCase):
    """One double and one home per test class; scripts and recorded requests are cleared per run."""

    polls_until_verdict = 1
    run_timeout = 120

    @classmethod
    def setUpClass(cls):
        cls.notary = NotaryDouble(polls_until_verdict=cls.polls_until_verdict).start()
        cls.home = TempHome(prefix="vouchctl-faults-")
        pem = cls.notary.add_api_key(KEY_ID, ISSUER)
        register_secrets(pem)
        cls.key = cls.home.file(f"AuthKey_{KEY_ID}.p8", pem, mode=0o600)
        cls.notary.attach(cls.home)
        cls.home.set_env(**TIME_SCALE_ENV)
        cls.credentials = ["--key", cls.key, "--key-id", KEY_ID, "--issuer", ISSUER]

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()
        cls.notary.stop()

    def setUp(self):
        self.notary.clear_scripts()
        self.notary.clear_requests()

    def point_at_closed_port(self):
        """Points the home at a loopback port where nothing listens, until the test ends."""
        self.home.write_defaults({"qv-api-base-url": f"http://127.0.0.1:{free_port()}/notary/v2/"})
        self.addCleanup(self.notary.attach, self.home)

    def run_with(self, kind, replies, args, allowed=(), env=None):
        """Scripts `replies` for the endpoint kind (None: no script), runs the binary with the credentials
        and returns a FaultRun. Fails when the run leaves anything in the home but the `allowed` files."""
        self.notary.clear_requests()
        if replies:
            self.notary.script(kind, *replies)
        before = home_snapshot(self.home)
        start = time.monotonic()
        status, out, err = self.home.run(list(args) + self.credentials, env=env, timeout=self.run_timeout)
        seconds = time.monotonic() - start
        after = home_snapshot(self.home)
        changed = {path for path in set(before) | set(after) if before.get(path) != after.get(path)}
        changed -= {os.path.relpath(p, self.home.path) if os.path.isabs(p) else p for p in allowed}
        self.assertEqual(sorted(changed), [], f"the run left these behind in its home; stderr: {err!r}")
        self.assertEqual(self.home.tmp_entries(), [], "the run left files in its TMPDIR")
        return FaultRun(status, out, err, self.notary.requests_of(kind), seconds)

    def assertRetriedAfter(self, run, delays):
        """The requests came the given delays (the program's seconds, scaled; a little more allowed) apart."""
        gaps = run.gaps()
        self.assertEqual(len(gaps), len(delays), f"requests {len(run.requests)}")
        for gap, delay in zip(gaps, delays):
            self.assertGreaterEqual(gap, scaled(delay - 0.1))
            self.assertLess(gap, scaled(delay + 3))


class RelayedSubmitWorldCase(unittest.TestCase):
    """A SubmitWorld whose qv-upload-connection-timeout is 5 seconds, with a 6 MiB archive, submitted
    through a relay of the test's between the program and S3 (link_relay.LinkRelay). The limit is the
    user's setting, so it is not scaled; the program's own delays are."""

    @classmethod
    def setUpClass(cls):
        from submission_fixtures import MIB, SubmitWorld, make_zip
        from vouchctl_testlib import require_tool

        require_tool("zip")
        cls.world = SubmitWorld(defaults={"qv-upload-connection-timeout": 5}, env=TIME_SCALE_ENV).__enter__()
        cls.archive = make_zip(cls.world.home.path, "app.zip", payload_size=6 * MIB)

    @classmethod
    def tearDownClass(cls):
        cls.world.__exit__(None, None, None)

    def submit_through(self, link):
        with link:
            return self.world.submit(self.archive, env={"VOUCHCTL_S3_ENDPOINT_URL": link.endpoint}, timeout=300)
