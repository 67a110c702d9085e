"""Servers that stop answering. A notary service that accepts the request and then stays silent: the
request gives up after its 60-second idle timeout (scaled, as every limit of the program in the fault
suites; it has no setting) with one error, not retried. A slow or stalled S3 link is in
test_faults_slow_link."""
import unittest

from fault_harness import FaultTestCase, scaled
from notary_double import Reply


class StalledServer(FaultTestCase):
    def test_stalled_reply_times_out_once(self):
        sid = self.notary.add_submission(status="Accepted", name="app.zip")
        run = self.run_with("submission", [Reply.slow(scaled(75))], ["info", sid])
        self.assertEqual(run.status, 1)
        self.assertEqual(run.out, "")
        self.assertRegex(run.err, r'^Error: Timeout was reached: [^\n]*\n$')
        self.assertEqual(len(run.requests), 1)
        self.assertGreaterEqual(run.seconds, scaled(59))
        self.assertLess(run.seconds, scaled(75))


if __name__ == "__main__":
    unittest.main()
