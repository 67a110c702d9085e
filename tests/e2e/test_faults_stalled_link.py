"""An S3 link that stops: qv-upload-connection-timeout is time in which the peer takes nothing, so a
peer that stops reading fails by it. The limit is the user's setting, so it is not scaled; the
program's own delays are (see fault_harness). A slow link that keeps moving is in
test_faults_slow_link."""
import unittest

from fault_harness import RelayedSubmitWorldCase
from link_relay import LinkRelay
from submission_fixtures import MIB


class StalledS3Link(RelayedSubmitWorldCase):
    """Each connection to S3 through a relay that stops reading it; the limit is 5 seconds."""

    def test_a_peer_that_stops_taking_bytes_fails_by_the_limit(self):
        # A peer that stops reading in the middle of each part: the send queue stays full.
        status, out, err = self.submit_through(LinkRelay(self.world.s3.endpoint, rate_mb=10, stall_after=MIB))
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith("Error: The multipart upload stopped: Could not reach S3: Nothing was sent or "
                                     "received for 5 seconds.\n"), err[-3000:])
        self.assertEqual(self.world.s3.open_uploads(), [])


if __name__ == "__main__":
    unittest.main()
