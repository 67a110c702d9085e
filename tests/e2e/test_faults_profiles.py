"""Faults of `submit --wait` with credentials from a keychain profile in a private Secret Service: the
keyring holds exactly what it held before every run (the service token and the temporary AWS keys are
never stored), whatever step failed."""
import hashlib
import os
import subprocess
import unittest

import keyring_session
from fault_harness import TIME_SCALE_ENV
from notary_double import Reply
from submission_fixtures import ACCOUNT, PASSWORD, TEAM, SubmitWorld, make_zip
from vouchctl_testlib import require_tool, vouchctl_bin

vouchctl_bin()
require_tool("zip")
require_tool("secret-tool")

PROFILE = "ci-profile"


class ProfileFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._keyring = keyring_session.keyring_session()
        cls.keyring_env = cls._keyring.__enter__()
        cls.world = SubmitWorld(env=TIME_SCALE_ENV).__enter__()
        cls.home = cls.world.home
        cls.bus = {"DBUS_SESSION_BUS_ADDRESS": cls.keyring_env["DBUS_SESSION_BUS_ADDRESS"]}
        status, out, err = cls.home.run(["store-credentials", PROFILE, "--corvane-id", ACCOUNT, "--password", PASSWORD,
                                         "--team-id", TEAM, "--no-validate"], env=cls.bus)
        assert status == 0, err
        cls.archive = make_zip(cls.home.path, "app.zip", payload_size=1000)

    @classmethod
    def tearDownClass(cls):
        cls.world.__exit__(None, None, None)
        cls._keyring.__exit__(None, None, None)

    def keyring_state(self):
        """The keyring files' digests and the attributes of the items secret-tool lists (never their secret)."""
        keyrings = os.path.join(self.keyring_env["XDG_DATA_HOME"], "keyrings")
        digests = {}
        for name in sorted(os.listdir(keyrings)):
            with open(os.path.join(keyrings, name), "rb") as f:
                digests[name] = hashlib.sha256(f.read()).hexdigest()
        listed = subprocess.run(["secret-tool", "search", "--all", "label", "com.corvane.vouchctl"],
                                env=self.keyring_env, capture_output=True, timeout=10)
        items = sorted(line for line in listed.stdout.decode(errors="replace").splitlines()
                       + listed.stderr.decode(errors="replace").splitlines()
                       if line.startswith(("attribute.", "label")))
        return digests, items

    def test_faults_at_each_step_leave_the_keyring_alone(self):
        s3, notary = self.world.s3, self.world.notary
        cases = [
            ("register", lambda: notary.script("create", Reply.drop()), 1),
            ("upload", lambda: s3.fail("PutObject", status=400, code="ExpiredToken",
                                       message="The provided token has expired.", times=5), 1),
            ("poll", lambda: notary.script("submission", *[Reply.status(503)] * 3), 1),
            ("none", lambda: None, 0),
        ]
        before = self.keyring_state()
        self.assertTrue(before[1], "the profile is in the keyring")
        for step, fault, expected in cases:
            with self.subTest(step=step):
                s3.clear_faults()
                notary.clear_scripts()
                fault()
                status, out, err = self.world.submit(self.archive, "--wait", "-p", PROFILE, "-v", env=self.bus,
                                                     credentials=False)
                self.assertEqual(status, expected, err[-3000:])
                self.assertEqual(self.keyring_state(), before)
                self.assertEqual(self.home.tmp_entries(), [])
                self.assertEqual(s3.open_uploads(), [])


if __name__ == "__main__":
    unittest.main()
