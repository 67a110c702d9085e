"""Replies far larger than any real one and the memory they take: under a limit of the address space
a reply too large ends in a message, and a reply within the caps (16 MiB, 1,000,000 values) is decoded
within a bound of peak memory, whichever endpoint sends it."""
import resource
import subprocess
import unittest

from fault_harness import FaultTestCase
from notary_double import Reply
from submission_fixtures import MIB
from vouchctl_testlib import assert_no_secrets, run_vouchctl_peak, sanitized_binary, vouchctl_bin

BIN = vouchctl_bin()


@unittest.skipIf(sanitized_binary(), "a sanitized binary cannot run under a limit of its address space")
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


@unittest.skipIf(sanitized_binary(), "a sanitized binary's resident set is the sanitizer's, not the program's")
class ReplyMemory(FaultTestCase):
    """Replies within the caps (16 MiB, 1,000,000 values) but far larger than any real one: whichever
    endpoint sends them, the run stays within 256 MiB of peak memory and decodes what it would decode
    without the extra keys."""

    run_timeout = 300
    bound_kib = 256 * 1024
    extra_keys = 999_000  # with the reply's own values, just under the cap on values

    @staticmethod
    def padded(value):
        """A passthrough whose JSON object gains `extra_keys` keys, each holding `value`."""
        padding = {str(i): value for i in range(ReplyMemory.extra_keys)}
        return Reply.passthrough(mutate=lambda reply: reply.update(padding))

    def test_large_replies_stay_within_the_bound(self):
        error = {"errors": [{"id": "e1", "status": "500", "code": "UNEXPECTED_ERROR", "title": "Try later",
                             "detail": "Scripted by the test."}]}
        error.update({str(i): 0 for i in range(self.extra_keys)})
        sid = self.notary.add_submission(status="Accepted", name="app.zip")
        cases = [
            # (what, kind, replies, args, status, text the run must print)
            ("999,000 keys", "submission", [self.padded(0)], ["info", sid], 0, f"  id: {sid}\n"),
            ("999,000 empty objects", "submission", [self.padded({})], ["info", sid], 0, f"  id: {sid}\n"),
            ("history", "history", [self.padded("")], ["history"], 0, f"  id: {sid}\n"),
            ("an error, retried twice", "submission", [Reply.json(500, error)] * 3, ["info", sid], 1,
             "Error: HTTP status code: 500. Try later. Scripted by the test. Please try again at a later time.\n"),
        ]
        for what, kind, replies, args, expected_status, expected_text in cases:
            with self.subTest(what):
                self.notary.clear_scripts()
                self.notary.script(kind, *replies)
                status, out, err, peak = run_vouchctl_peak(args + self.credentials, env=self.home.env,
                                                           timeout=self.run_timeout)
                self.assertEqual(status, expected_status, err[-2000:])
                self.assertIn(expected_text, out + err)
                self.assertLess(peak, self.bound_kib, f"{what}: peak {peak} KiB")

    def test_wait_keeps_no_earlier_poll(self):
        # Every answer of a wait is a large one: what the earlier polls brought is not kept.
        sid = self.notary.add_submission(statuses=["In Progress"] * 3 + ["Accepted"], name="slow.zip")
        self.notary.script("submission", *[self.padded(0)] * 4)
        status, out, err, peak = run_vouchctl_peak(["wait", sid, "--no-progress"] + self.credentials,
                                                   env=self.home.env, timeout=self.run_timeout)
        self.assertEqual(status, 0, err[-2000:])
        self.assertTrue(out.endswith(f"Processing complete\n  id: {sid}\n  status: Accepted\n"), out)
        self.assertEqual(len(self.notary.requests_of("submission")), 4)
        self.assertLess(peak, self.bound_kib, f"peak {peak} KiB")


if __name__ == "__main__":
    unittest.main()
