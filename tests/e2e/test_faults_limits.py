"""Inputs that must not hold the program forever: servers that trickle their replies, and time limits
of any accepted size. Every run ends with a message and a status within a bound that proves it ends
(the bounds are generous: they test that it ends, not how fast; the program's own limits are scaled,
see fault_harness). S3 that keeps a part slow is in test_faults_slow_s3, replies far larger than any
real one in test_faults_memory."""
import re
import unittest

from fault_harness import FaultTestCase, scaled
from notary_double import Reply

TIMEOUT_10 = "Timeout of 10 second(s) was reached before processing completed."


class TricklingNotaryService(FaultTestCase):
    run_timeout = 300

    def test_wait_with_a_time_limit_ends_by_the_limit(self):
        # The initial query, or a later poll, trickles two bytes a second: the wait still ends by its
        # limit (plus the short grace a query in flight gets), with the time-limit message and 124. The
        # user's 10 seconds are not scaled, and the scaled whole limit of a request (12 s) still lies
        # past them and the grace, as the real one does.
        for replies in ([Reply.trickle()], [Reply.passthrough(), Reply.trickle()]):
            sid = self.notary.add_submission(statuses=["In Progress"] * 10, name="slow.zip")
            run = self.run_with("submission", replies, ["wait", sid, "--timeout", "10s", "--no-progress"])
            self.assertEqual(run.status, 124, run.err)
            self.assertEqual(run.out, "")
            self.assertEqual(run.err, f"{TIMEOUT_10}\n  id: {sid}\n")
            self.assertGreaterEqual(run.seconds, 10, "the limit the user gave is not scaled")
            self.assertLess(run.seconds, 60, len(replies))

    def test_history_ends_after_the_whole_request_limit(self):
        # Two bytes a second never trip the 60-second idle limit; the two-minute limit of the whole
        # request ends it.
        run = self.run_with("history", [Reply.trickle()], ["history"])
        self.assertEqual(run.status, 1, run.err)
        self.assertRegex(run.err, r'^Error: Timeout was reached: Operation timed '
                                  r'out after \d+ milliseconds with \d+ out of \d+ bytes received\n$')
        milliseconds = int(re.search(r"after (\d+) milliseconds", run.err).group(1))
        self.assertGreaterEqual(milliseconds, scaled(100000))
        self.assertLess(milliseconds, scaled(200000))
        self.assertGreater(run.seconds, scaled(115))
        self.assertLess(run.seconds, scaled(200))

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
