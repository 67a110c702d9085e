"""Retries of temporary server errors, with the real delays of 4 and 9 seconds between attempts, and
the time-scale testing aid that shortens them for the fault suites."""
import unittest
import uuid

from notary_double import Reply
from notary_fixtures import NotaryTestCase
from vouchctl_testlib import assert_no_secrets, vouchctl_bin

vouchctl_bin()

SCALE = "VOUCHCTL_TEST_TIME_SCALE"
IGNORED = ("Warning [MAIN] Ignoring VOUCHCTL_TEST_TIME_SCALE: it must be a number greater than 0 and no greater "
           "than 1.")
KEY_ID = "RETRYKEY01"
ISSUER = "00000000-0000-0000-0000-000000000002"
TEAM = "TEAM123456"


class Retries(NotaryTestCase):
    key_id, issuer, team, key_file = KEY_ID, ISSUER, TEAM, "AuthKey.p8"

    def setUp(self):
        self.notary.clear_scripts()
        self.notary.clear_requests()

    def info_through_two_temporary_errors(self, env=None):
        """`info -vvv` answered 503, then 429, then served: the submission, the three fetches, the gaps
        between them and what the run wrote."""
        sub = self.notary.add_submission(team=TEAM, status="Accepted")
        self.notary.script("submission", Reply.status(503), Reply.status(429))
        status, out, err = self.home.run(["info", sub, *self.creds, "-v", "-v", "-v"], env=env, timeout=60)
        self.assertEqual(status, 0, err)
        self.assertIn("status: Accepted", out)
        fetches = self.notary.requests_of("submission")
        self.assertEqual([f.status for f in fetches], [503, 429, 200])
        return sub, fetches, fetches[1].time - fetches[0].time, fetches[2].time - fetches[1].time, out, err

    def test_temporary_errors_are_retried_after_4_and_9_seconds_and_the_last_answer_counts(self):
        _, fetches, first_gap, second_gap, out, err = self.info_through_two_temporary_errors()
        self.assertTrue(3.8 <= first_gap < 6, first_gap)
        self.assertTrue(8.8 <= second_gap < 11, second_gap)
        # Every attempt carries credentials of its own.
        self.assertTrue(all(f.header("Authorization", "").startswith("Bearer ") for f in fetches))
        self.assertIn("Task with ID 1 will be retried as new task with ID 2 after a delay of 4 seconds.", err)
        self.assertIn("Task with ID 2 will be retried as new task with ID 3 after a delay of 9 seconds.", err)
        assert_no_secrets(out + err, self.notary.secrets(), "info -v -v -v with retries")

    def test_a_time_scale_shortens_the_delays_and_says_so_in_the_log(self):
        sub, fetches, first_gap, second_gap, out, err = self.info_through_two_temporary_errors(env={SCALE: "0.1"})
        self.assertTrue(0.38 <= first_gap < 0.6, first_gap)
        self.assertTrue(0.88 <= second_gap < 1.1, second_gap)
        self.assertIn("Notice [MAIN] Scaling the program's own time limits and delays by 0.1 of "
                      "VOUCHCTL_TEST_TIME_SCALE (a testing aid); the limits given by the user are kept.\n", err)
        self.assertIn("Task with ID 1 will be retried as new task with ID 2 after a delay of 0.4 seconds.", err)
        self.assertIn("Task with ID 2 will be retried as new task with ID 3 after a delay of 0.9 seconds.", err)

        # Without -v the aid says nothing, as the program's other diagnostics.
        status, out, err = self.home.run(["info", sub, *self.creds], env={SCALE: "0.1"})
        self.assertEqual((status, err), (0, ""))

    def test_a_time_scale_that_is_no_factor_is_ignored_with_a_warning(self):
        sub = self.notary.add_submission(team=TEAM, status="Accepted")
        for value in ("0", "-0.5", "1.5", "nan", "inf", "0.1s", " 0.1", "fast"):
            with self.subTest(value=value):
                status, out, err = self.home.run(["info", sub, *self.creds, "-v"], env={SCALE: value})
                self.assertEqual(status, 0, err)
                self.assertIn(IGNORED, err)
                self.assertNotIn("Scaling", err)
        # A factor above 1 would lengthen the delays; ignored, it leaves them as they are.
        self.notary.script("submission", Reply.status(503))
        status, out, err = self.home.run(["info", sub, *self.creds, "-v", "-v", "-v"], env={SCALE: "2"}, timeout=60)
        self.assertEqual(status, 0, err)
        self.assertIn(IGNORED, err)
        fetches = self.notary.requests_of("submission")
        gap = fetches[-1].time - fetches[-2].time
        self.assertTrue(3.8 <= gap < 6, gap)
        self.assertIn("after a delay of 4 seconds.", err)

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
