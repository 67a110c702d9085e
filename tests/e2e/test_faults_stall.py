"""A notary service that accepts the request and then stays silent: the request gives up after its
60-second idle timeout (the program offers no shorter setting for it) with one error, not retried."""
import unittest

from fault_harness import FaultTestCase
from notary_double import Reply


class StalledServer(FaultTestCase):
    def test_stalled_reply_times_out_once(self):
        sid = self.notary.add_submission(status="Accepted", name="app.zip")
        run = self.run_with("submission", [Reply.slow(75)], ["info", sid])
        self.assertEqual(run.status, 1)
        self.assertEqual(run.out, "")
        self.assertRegex(run.err, r'^Error: Timeout was reached: [^\n]*\n$')
        self.assertEqual(len(run.requests), 1)
        self.assertGreaterEqual(run.seconds, 59)
        self.assertLess(run.seconds, 75)


if __name__ == "__main__":
    unittest.main()
