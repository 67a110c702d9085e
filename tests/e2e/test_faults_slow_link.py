"""An S3 link that is slow: qv-upload-connection-timeout is time in which the peer takes nothing, so a
slow link that keeps moving finishes. The limit is the user's setting, so it is not scaled; the
program's own delays are (see fault_harness). A peer that stops reading is in
test_faults_stalled_link, so that the two run side by side."""
import unittest

from fault_harness import RelayedSubmitWorldCase
from link_relay import LinkRelay


class SlowS3Link(RelayedSubmitWorldCase):
    """Each connection to S3 through a relay of its own rate; the limit is 5 seconds."""

    def test_the_limit_counts_only_time_in_which_the_peer_takes_nothing(self):
        # A 5 MiB part at 0.3 MB/s takes 17 s, much of it while the socket's send buffer drains.
        status, out, err = self.submit_through(LinkRelay(self.world.s3.endpoint, rate_mb=0.3))
        self.assertEqual(status, 0, err[-3000:])
        with open(self.archive, "rb") as f:
            self.assertEqual(self.world.uploaded(), f.read())


if __name__ == "__main__":
    unittest.main()
