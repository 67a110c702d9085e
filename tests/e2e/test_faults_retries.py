"""Temporary server errors: 429 and 5xx answers are sent again 4 s and then 9 s later (in the scaled
time of the fault suites), three attempts in all; the last answer is the one reported. Other statuses,
and bodies that are not JSON, are final at once."""
import unittest

from fault_harness import FaultTestCase, scaled
from notary_double import Reply

STATUS_TEXT = {
    429: "Error: HTTP status code: 429. The request rate limit has been reached. Scripted by the test.\n",
    500: "Error: HTTP status code: 500. An unexpected error occurred on the server side. Scripted by the test. "
         "Please try again at a later time.\n",
    503: "Error: HTTP status code: 503. The service is temporarily unavailable. Scripted by the test.\n",
}


class TemporaryErrors(FaultTestCase):
    def setUp(self):
        super().setUp()
        self.submission_id = self.notary.add_submission(status="Accepted", name="app.zip")

    def test_three_failures_report_the_last(self):
        cases = [
            ("submission", ["info", self.submission_id], [Reply.status(503)] * 3, STATUS_TEXT[503]),
            ("history", ["history"], [Reply.status(500), Reply.status(502), Reply.status(500)], STATUS_TEXT[500]),
            ("logs", ["log", self.submission_id], [Reply.status(504), Reply.status(429), Reply.status(429)],
             STATUS_TEXT[429]),
        ]
        for kind, args, replies, expected in cases:
            run = self.run_with(kind, replies, args)
            self.assertEqual((run.status, run.out, run.err), (1, "", expected), args)
            self.assertRetriedAfter(run, [4, 9])
            self.assertEqual(self.notary.pending_scripts(kind), 0)

    def test_recovery_within_three_attempts(self):
        run = self.run_with("history", [Reply.status(429)], ["history"])
        self.assertEqual(run.status, 0, run.err)
        self.assertTrue(run.out.startswith("Successfully received submission history."), run.out)
        self.assertRetriedAfter(run, [4])

        run = self.run_with("submission", [Reply.status(500), Reply.text(502, "<!DOCTYPE html>Bad Gateway", "text/html")],
                            ["info", self.submission_id, "-f", "json"])
        self.assertEqual(run.status, 0, run.err)
        self.assertIn('"status":"Accepted"', run.out.replace(" ", ""))
        self.assertRetriedAfter(run, [4, 9])

    def test_final_statuses_are_not_retried(self):
        cases = [
            (Reply.status(400), "Error: HTTP status code: 400. A parameter has an invalid value. Scripted by the test.\n"),
            (Reply.text(503, "<html>down</html>", "text/html"),
             'Error: invalidJSONResponse(statusCode: 503, data: "<html>down</html>")\n'),
            (Reply.error(404, "OTHER", "Gone", "Elsewhere"), "Error: HTTP status code: 404. Gone. Elsewhere. Ensure the "
             "application's NotaryAPI endpoints are not misconfigured.\n"),
        ]
        for reply, expected in cases:
            run = self.run_with("submission", [reply], ["info", self.submission_id])
            self.assertEqual((run.status, run.out, run.err), (1, "", expected))
            self.assertEqual(len(run.requests), 1)

    def test_wait_keeps_polling_through_a_temporary_error(self):
        sid = self.notary.add_submission(statuses=["In Progress", "Accepted"], name="slow.zip")
        run = self.run_with("submission", [Reply.passthrough(), Reply.status(502)], ["wait", sid, "--no-progress"])
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(run.out, f"Processing complete\n  id: {sid}\n  status: Accepted\n")
        self.assertEqual(len(run.requests), 3)
        self.assertGreaterEqual(run.gaps()[1], scaled(3.9))

    def test_not_found_during_wait_ends_with_69(self):
        sid = self.notary.add_submission(statuses=["In Progress", "Accepted"], name="slow.zip")
        run = self.run_with("submission", [Reply.passthrough(), Reply.error(404, "NOT_FOUND", "Not found", "Gone")],
                            ["wait", sid, "--no-progress"])
        self.assertEqual(run.status, 69)
        self.assertEqual(run.err, f"Submission does not exist or does not belong to your team.\n  id: {sid}\n")


if __name__ == "__main__":
    unittest.main()
