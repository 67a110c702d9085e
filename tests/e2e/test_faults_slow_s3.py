"""qv-upload-connection-timeout is time without progress: a part that keeps moving may take longer, a
part that stalls fails, and a wait with a time limit ends by it even when S3 was slow. The limits are
the user's settings, so they are not scaled; the program's own delays are (see fault_harness)."""
import time
import unittest

from fault_harness import TIME_SCALE_ENV
from notary_double import Reply
from submission_fixtures import MIB, SubmitWorld, make_zip
from vouchctl_testlib import require_tool

TIMEOUT_10 = "Timeout of 10 second(s) was reached before processing completed."


class SlowS3(unittest.TestCase):
    """qv-upload-connection-timeout is time without progress: a part that keeps moving may take longer."""

    @classmethod
    def setUpClass(cls):
        require_tool("zip")
        cls.world = SubmitWorld(defaults={"qv-upload-connection-timeout": 2}, env=TIME_SCALE_ENV).__enter__()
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
