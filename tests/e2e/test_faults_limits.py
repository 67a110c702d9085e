"""Inputs that must neither crash the program nor hold it forever: servers that trickle their replies,
replies far larger than any real one, memory limits, and time limits of any accepted size. Every run
ends with a message and a status within a bound that proves it ends (the bounds are generous: they
test that it ends, not how fast)."""
import os
import resource
import subprocess
import time
import unittest

from fault_harness import FaultTestCase
from notary_double import Reply
from submission_fixtures import MIB, SubmitWorld, make_zip
from vouchctl_testlib import assert_no_secrets, require_tool, vouchctl_bin

BIN = vouchctl_bin()
TIMEOUT_10 = "Timeout of 10 second(s) was reached before processing completed."


def sanitized():
    """Sanitizer builds reserve terabytes of address space, so they cannot run under `ulimit -v`."""
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


class TricklingNotaryService(FaultTestCase):
    run_timeout = 300

    def test_wait_with_a_time_limit_ends_by_the_limit(self):
        # The initial query, or a later poll, trickles two bytes a second: the wait still ends by its
        # limit (plus the short grace a query in flight gets), with the time-limit message and 124.
        for replies in ([Reply.trickle()], [Reply.passthrough(), Reply.trickle()]):
            sid = self.notary.add_submission(statuses=["In Progress"] * 10, name="slow.zip")
            run = self.run_with("submission", replies, ["wait", sid, "--timeout", "10s", "--no-progress"])
            self.assertEqual(run.status, 124, run.err)
            self.assertEqual(run.out, "")
            self.assertEqual(run.err, f"{TIMEOUT_10}\n  id: {sid}\n")
            self.assertLess(run.seconds, 60, len(replies))

    def test_history_ends_after_the_whole_request_limit(self):
        # Two bytes a second never trip the 60-second idle limit; the two-minute limit of the whole
        # request ends it.
        run = self.run_with("history", [Reply.trickle()], ["history"])
        self.assertEqual(run.status, 1, run.err)
        self.assertRegex(run.err, r'^Error: Timeout was reached: Operation timed '
                                  r'out after 1\d{5} milliseconds with \d+ out of \d+ bytes received\n$')
        self.assertGreater(run.seconds, 115)
        self.assertLess(run.seconds, 200)

    def test_time_limits_of_any_accepted_size_keep_polling(self):
        # The largest duration the parser accepts, and one whose deadline lies past the year 2262. The
        # limit is logged whole, as the double it is parsed into.
        for limit, seconds in (("18446744073709551615", "18446744073709551616"), ("2500000h", "9000000000")):
            sid = self.notary.add_submission(statuses=["In Progress", "In Progress", "Accepted"], name="a.zip")
            run = self.run_with("submission", None, ["wait", sid, "--timeout", limit, "--no-progress", "-vv"])
            self.assertEqual(run.status, 0, f"{limit}: {run.err}")
            self.assertTrue(run.out.endswith(f"Processing complete\n  id: {sid}\n  status: Accepted\n"), run.out)
            self.assertEqual(len(run.requests), 3)
            self.assertIn(f"Timeout is set. Polling will exit after {seconds} second(s) have passed.\n", run.err)


@unittest.skipIf(sanitized(), "a sanitized binary cannot run under a limit of its address space")
class MemoryLimits(FaultTestCase):
    """The binary under `ulimit -v`: a reply too large for the memory ends in a message, never an abort."""

    def run_limited(self, limit, args):
        def apply_limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        proc = subprocess.run([BIN, *args, *self.credentials], env=self.home.env, cwd=self.home.path,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120, preexec_fn=apply_limit)
        err = proc.stderr.decode("utf-8", "replace")
        assert_no_secrets(err, self.notary.secrets(), "stderr")
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), err

    def test_the_binary_runs_under_the_limit(self):
        sid = self.notary.add_submission(status="Accepted", name="a.zip")
        status, out, err = self.run_limited(1 << 30, ["info", sid])
        self.assertEqual(status, 0, err)
        self.assertIn("Successfully received submission info", out)

    def test_large_replies_end_in_a_message(self):
        sid = self.notary.add_submission(status="Accepted", name="a.zip")
        numbers = b'{"data": [' + b"0," * (7 * MIB) + b'0]}'  # 14 MiB that take far more once parsed
        values = 'Error: The reply holds more than the 1000000 values that a reply may have.\n'
        cases = [
            (1 << 30, Reply.large_body(200, 100 * MIB),
             'Error: The reply is larger than the 16 MiB that a reply may have.\n'),
            (1 << 30, Reply.text(200, numbers, "application/json"), values),
            (400 << 20, Reply.text(200, numbers, "application/json"), values),
        ]
        for limit, reply, expected in cases:
            self.notary.script("submission", reply)
            status, out, err = self.run_limited(limit, ["info", sid])
            self.assertEqual((status, out), (1, ""), f"{limit}: {err[-2000:]}")
            self.assertTrue(err.startswith("Error: "), err[-2000:])
            self.assertLess(len(err), 4000)
            if expected:
                self.assertEqual(err, expected)


class SlowS3(unittest.TestCase):
    """qv-upload-connection-timeout is time without progress: a part that keeps moving may take longer."""

    @classmethod
    def setUpClass(cls):
        require_tool("zip")
        cls.world = SubmitWorld(defaults={"qv-upload-connection-timeout": 2}).__enter__()
        cls.large = make_zip(cls.world.home.path, "large.zip", payload_size=11 * MIB)
        cls.small = make_zip(cls.world.home.path, "small.zip", payload_size=1000)

    @classmethod
    def tearDownClass(cls):
        cls.world.__exit__(None, None, None)

    def setUp(self):
        self.world.s3.clear_faults()
        self.world.notary.clear_scripts()

    def test_parts_slower_than_the_timeout_finish_while_bytes_move(self):
        self.world.s3.trickle("UploadPart", 6, times=100)
        status, out, err = self.world.submit(self.large, "--wait")
        self.assertEqual(status, 0, err[-3000:])
        with open(self.large, "rb") as f:
            self.assertEqual(self.world.uploaded(), f.read())

    def test_a_stalled_part_fails(self):
        self.world.s3.delay("UploadPart", 5, times=100)
        status, out, err = self.world.submit(self.large, "--wait")
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith("Error: The multipart upload stopped: Could not reach S3: Nothing was sent or "
                                     "received for 2 seconds.\n"), err[-3000:])
        self.assertEqual(self.world.s3.open_uploads(), [])

    def test_submit_wait_with_a_time_limit_ends_by_the_limit(self):
        self.world.notary.script("submission", Reply.trickle())
        started = time.monotonic()
        status, out, err = self.world.submit(self.small, "--wait", "--timeout", "10s", "--no-progress", timeout=120)
        self.assertEqual(status, 124, err)
        self.assertIn(TIMEOUT_10, err)
        self.assertLess(time.monotonic() - started, 60)
        self.assertEqual(self.world.home.tmp_entries(), [])


if __name__ == "__main__":
    unittest.main()
