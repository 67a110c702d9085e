"""Retries of temporary server errors, with the real delays of 4 and 9 seconds between attempts."""
import unittest
import uuid

from notary_double import Reply
from notary_fixtures import NotaryTestCase
from vouchctl_testlib import assert_no_secrets, vouchctl_bin

vouchctl_bin()

KEY_ID = "RETRYKEY01"
ISSUER = "00000000-0000-0000-0000-000000000002"
TEAM = "TEAM123456"


class Retries(NotaryTestCase):
    key_id, issuer, team, key_file = KEY_ID, ISSUER, TEAM, "AuthKey.p8"

    def setUp(self):
        self.notary.clear_scripts()
        self.notary.clear_requests()

    def test_temporary_errors_are_retried_after_4_and_9_seconds_and_the_last_answer_counts(self):
        sub = self.notary.add_submission(team=TEAM, status="Accepted")
        self.notary.script("submission", Reply.status(503), Reply.status(429))
        status, out, err = self.home.run(["info", sub, *self.creds, "-v", "-v", "-v"], timeout=60)
        self.assertEqual(status, 0, err)
        self.assertIn("status: Accepted", out)
        fetches = self.notary.requests_of("submission")
        self.assertEqual([f.status for f in fetches], [503, 429, 200])
        first_gap = fetches[1].time - fetches[0].time
        second_gap = fetches[2].time - fetches[1].time
        self.assertTrue(3.8 <= first_gap < 6, first_gap)
        self.assertTrue(8.8 <= second_gap < 11, second_gap)
        # Every attempt carries credentials of its own.
        self.assertTrue(all(f.header("Authorization", "").startswith("Bearer ") for f in fetches))
        self.assertIn("Task with ID 1 will be retried as new task with ID 2 after a delay of 4 seconds.", err)
        self.assertIn("Task with ID 2 will be retried as new task with ID 3 after a delay of 9 seconds.", err)
        assert_no_secrets(out + err, self.notary.secrets(), "info -v -v -v with retries")

    def test_client_errors_are_not_retried(self):
        sub = str(uuid.uuid4())
        for reply_status in (400, 401, 403, 404):
            with self.subTest(status=reply_status):
                self.notary.clear_requests()
                self.notary.script("submission", Reply.error(reply_status, "SOME_ERROR", "Refused"))
                status, out, err = self.home.run(["info", sub, *self.creds])
                self.assertEqual(status, 1, err)
                self.assertIn(f"Error: HTTP status code: {reply_status}. Refused.", err)
                self.assertEqual(len(self.notary.requests_of("submission")), 1)


if __name__ == "__main__":
    unittest.main()
