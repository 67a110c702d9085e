"""`submit --wait` with one fault at each step of its road: registering the submission with the notary
service, uploading to S3, and polling for the verdict. Each fault ends with the status and message of
that step; afterwards the temporary clone is gone, no multipart upload is left open (unless S3 itself
refuses the abort), nothing new is in the home, and no secret (password, service token, AWS secret key
and session token) appeared in the output."""
import re
import time
import unittest

from fault_harness import TIME_SCALE_ENV, home_snapshot
from notary_double import Reply
from submission_fixtures import MIB, SubmitWorldTestCase, make_zip
from vouchctl_testlib import free_port, require_tool, vouchctl_bin

vouchctl_bin()
require_tool("zip")

RESET = 'Error: Server returned nothing (no headers, no data): Empty reply from server'
REFUSED = (r'Error: Couldn\'t connect to server: Failed to connect to 127\.0\.0\.1 '
           r'port \d+ after \d+ ms: Couldn\'t connect to server')
EXPIRED = ("ExpiredToken", "The provided token has expired.")
START = "Conducting pre-submission checks for {} and initiating connection to the Corvane notary service...\n"


class SubmitFaults(SubmitWorldTestCase):
    world_options = {"env": TIME_SCALE_ENV}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.small = make_zip(cls.home.path, "small.zip", payload_size=1000)
        cls.large = make_zip(cls.home.path, "large.zip", payload_size=11 * MIB)

    def submit(self, path, *args, env=None, open_uploads=0):
        """Runs submit --wait and checks what it leaves behind."""
        self.world.s3.clear_requests()
        self.world.notary.clear_requests()
        before = home_snapshot(self.home)
        started = time.monotonic()
        status, out, err = self.world.submit(path, "--wait", *args, env=env)
        self.seconds = time.monotonic() - started
        self.assertEqual(home_snapshot(self.home), before, f"the run changed its home; stderr: {err[-3000:]}")
        self.assertEqual(self.home.tmp_entries(), [], "the temporary clone is gone")
        uploads = self.world.s3.open_uploads()
        self.assertEqual(len(uploads), open_uploads, f"open multipart uploads; stderr: {err[-3000:]}")
        for key, upload_id in uploads:
            self.world.s3.client().abort_multipart_upload(Bucket=self.world.s3.bucket, Key=key, UploadId=upload_id)
        return status, out, err

    def last_line(self, err):
        return err.rstrip("\n").splitlines()[-1]

    def assertAccepted(self, status, out, err, path):
        self.assertEqual(status, 0, err[-3000:])
        submission_id = list(self.world.notary.submissions)[-1]
        self.assertTrue(out.endswith(f"Processing complete\n  id: {submission_id}\n  status: Accepted\n"), out)
        with open(path, "rb") as f:
            self.assertEqual(self.world.uploaded(), f.read())

    # -- registering the submission ----------------------------------------------------------------

    def test_create_faults(self):
        body = b'{"data": {"id": "2efe2717-52ef-43a5-96dc-0797e4ca1041", "attributes": {}}}'
        cases = [
            ([Reply.drop()], RESET, 1),
            ([Reply.truncate(200, body, 10)], 'Error: Transferred a partial file: '
             f'transfer closed with {len(body) - 10} bytes remaining to read', 1),
            ([Reply.large_body(200, 17 * MIB)], 'Error: The reply is larger than the '
             '16 MiB that a reply may have.', 1),
            ([Reply.text(200, "<html>busy</html>", "text/html")],
             'Error: invalidJSONResponse(statusCode: 200, data: "<html>busy</html>")', 1),
            ([Reply.json(200, {"data": {"id": "not-a-uuid", "attributes": {}}})], None, 1),
            ([Reply.status(503)] * 3, "Error: HTTP status code: 503. The service is temporarily unavailable. "
             "Scripted by the test.", 3),
        ]
        for replies, expected, creates in cases:
            with self.subTest(reply=replies[0].kind, status=replies[0].status):
                self.world.notary.clear_scripts()
                self.world.notary.script("create", *replies)
                status, out, err = self.submit(self.small)
                self.assertEqual(status, 1, err)
                self.assertEqual(out, START.format("small.zip"))
                if expected:
                    self.assertEqual(self.last_line(err), expected)
                else:
                    self.assertTrue(self.last_line(err).startswith("Error: "), err)
                self.assertEqual(len(self.world.notary.requests_of("create")), creates,
                                 "the new submission is sent once per attempt, never again by the transport")
                self.assertEqual(self.world.operations(), [], "nothing reaches S3")

    def test_create_refused_connection(self):
        self.home.write_defaults({"qv-api-base-url": f"http://127.0.0.1:{free_port()}/notary/v2/"})
        try:
            status, out, err = self.submit(self.small)
        finally:
            self.world.notary.attach(self.home)
        self.assertEqual(status, 1)
        self.assertRegex(self.last_line(err), REFUSED)
        self.assertEqual(self.world.operations(), [])

    def test_create_rate_limited_once_then_accepted(self):
        self.world.notary.script("create", Reply.status(429))
        status, out, err = self.submit(self.small)
        self.assertAccepted(status, out, err, self.small)
        self.assertEqual(len(self.world.notary.requests_of("create")), 2)

    # -- uploading ---------------------------------------------------------------------------------

    def test_s3_refused_connection(self):
        status, out, err = self.submit(self.small, env={"VOUCHCTL_S3_ENDPOINT_URL": f"http://127.0.0.1:{free_port()}"})
        self.assertEqual(status, 1)
        self.assertRegex(self.last_line(err), r"^Error: Could not reach S3: Failed to connect to 127\.0\.0\.1 port \d+ "
                                              r"after \d+ ms: Couldn't connect to server$")
        self.assertNotIn("Successfully uploaded file", out)

    def test_s3_server_errors(self):
        # Retried by the S3 client, three attempts per request; a fourth failure is never reached.
        self.world.s3.fail("PutObject", status=503, code="SlowDown", message="Please reduce your request rate.",
                           times=2)
        status, out, err = self.submit(self.small)
        self.assertAccepted(status, out, err, self.small)
        self.assertEqual(len(self.world.s3.requests_of("PutObject")), 3)

        self.world.s3.fail("PutObject", status=500, times=3)
        status, out, err = self.submit(self.small)
        self.assertEqual(status, 1)
        self.assertTrue(self.last_line(err).startswith("Error: S3 replied with status 500, InternalError: We "
                                                       "encountered an internal error. Please try again."), err)
        self.assertEqual(len(self.world.s3.requests_of("PutObject")), 3)

    def test_s3_error_texts_show_control_characters_as_escapes(self):
        # XML has no C0 control but TAB, LF and CR; an 8-bit CSI, a CR and a DEL are what S3's words can carry.
        self.world.s3.fail("PutObject", status=403, code="AccessDenied", message="Access\u009b2J denied&#13;&#x7f;",
                           times=3)
        status, out, err = self.submit(self.small)
        self.assertEqual(status, 1)
        self.assertTrue(self.last_line(err).startswith(
            "Error: S3 replied with status 403, AccessDenied: Access\\u{9b}2J denied\\u{d}\\u{7f}"), err)
        self.assertIsNone(re.search("[\x00-\x08\x0b-\x1f\x7f-\x9f]", err), err)

    def test_s3_reset_mid_upload(self):
        self.world.s3.reset("UploadPart", part=2)
        status, out, err = self.submit(self.large)
        self.assertAccepted(status, out, err, self.large)

    def test_s3_stalled_past_the_upload_timeout(self):
        self.world.notary.attach(self.home, **{"qv-upload-connection-timeout": 1})
        self.addCleanup(self.world.notary.attach, self.home)
        self.world.s3.delay("PutObject", 4.0, times=3)
        status, out, err = self.submit(self.small, "-v")
        self.assertEqual(status, 1)
        self.assertIn("Setting S3 timeout to 1 seconds.", err)
        self.assertEqual(self.last_line(err), "Error: Could not reach S3: Nothing was sent or received for 1 seconds.")
        self.assertEqual(len(self.world.s3.requests_of("PutObject")), 3)

        self.world.s3.delay("PutObject", 4.0, times=1)
        status, out, err = self.submit(self.small)
        self.assertAccepted(status, out, err, self.small)

    def test_s3_stalled_past_the_scaled_default_timeout(self):
        # Without the setting the limit is the program's own 100 seconds, which the time scale shortens
        # (here to a second); the message names the limit that was in force.
        self.world.s3.delay("PutObject", 4.0, times=3)
        status, out, err = self.submit(self.small, "-v", env={"VOUCHCTL_TEST_TIME_SCALE": "0.01"})
        self.assertEqual(status, 1)
        self.assertNotIn("Setting S3 timeout", err)
        self.assertEqual(self.last_line(err), "Error: Could not reach S3: Nothing was sent or received for 1 seconds.")
        self.assertEqual(len(self.world.s3.requests_of("PutObject")), 3)

    def test_part_failing_once_and_twice(self):
        self.world.s3.fail("UploadPart", part=2, status=400, code="InvalidPart", message="Injected part failure")
        status, out, err = self.submit(self.large)
        self.assertAccepted(status, out, err, self.large)

        self.world.s3.fail("UploadPart", part=2, times=2, status=400, code="InvalidPart", message="Still failing")
        status, out, err = self.submit(self.large)
        self.assertEqual(status, 1)
        self.assertTrue(self.last_line(err).startswith("Error: The multipart upload stopped: S3 replied with status "
                                                       "400, InvalidPart: Still failing"), err)
        self.world.assert_aborted(self)
        self.assertNotIn("Waiting for processing to complete.", out)

    def test_error_body_with_status_200(self):
        # S3 may answer CompleteMultipartUpload with 200 and an error document once the parts are in.
        self.world.s3.fail("CompleteMultipartUpload", status=200, code="InternalError",
                           message="We encountered an internal error. Please try again.")
        status, out, err = self.submit(self.large, "-v")
        self.assertIn("Retrying exactly once from the last completed part. Error: S3 replied with status 200, "
                      "InternalError: We encountered an internal error.", err)
        self.assertAccepted(status, out, err, self.large)
        self.assertEqual(len(self.world.s3.requests_of("CompleteMultipartUpload")), 2)

    def test_expired_s3_credentials(self):
        # S3's answer to a session token past its expiry; it is final, so it is not sent again.
        self.world.s3.expire("PutObject", times=5)
        status, out, err = self.submit(self.small)
        self.assertEqual(status, 1)
        self.assertTrue(self.last_line(err).startswith("Error: S3 replied with status 400, ExpiredToken: The provided "
                                                       "token has expired."), err)
        self.assertEqual(len(self.world.s3.requests_of("PutObject")), 1)

        # Expiring in the middle of a multipart upload: the resume fails too, and so does the abort, which
        # is why this one case leaves the upload open at S3 (its lifecycle rules remove such uploads).
        for operation in ("UploadPart", "AbortMultipartUpload"):
            self.world.s3.expire(operation, times=10)
        status, out, err = self.submit(self.large, "-v", open_uploads=1)
        self.assertEqual(status, 1)
        self.assertIn("An unexpected error occurred while attempting to abort the multipart upload. S3 replied with "
                      "status 400, ExpiredToken", err)
        self.assertTrue(self.last_line(err).startswith("Error: The multipart upload stopped: S3 replied with status "
                                                       "400, ExpiredToken: The provided token has expired."), err)

    # -- waiting for the verdict -------------------------------------------------------------------

    def test_poll_faults(self):
        # curl sends a GET again by itself while it has kept-alive connections that turn out dead, so a
        # reset that reaches the command is one that every connection meets.
        cases = [
            ([Reply.drop()] * 4, RESET),
            ([Reply.status(500)] * 3, "Error: HTTP status code: 500. An unexpected error occurred on the server side. "
             "Scripted by the test. Please try again at a later time."),
            ([Reply.passthrough(mutate=lambda o: o["data"]["attributes"].update(status="Sideways"))], None),
        ]
        for replies, expected in cases:
            with self.subTest(reply=replies[0].kind, status=replies[0].status):
                self.world.notary.clear_scripts()
                self.world.notary.script("submission", *replies)
                status, out, err = self.submit(self.small)
                self.assertEqual(status, 1, err)
                self.assertTrue(out.endswith("Waiting for processing to complete.\n"), out)
                if expected:
                    self.assertEqual(self.last_line(err), expected)
                else:
                    self.assertTrue(self.last_line(err).startswith("Error: "), err)
                with open(self.small, "rb") as f:
                    self.assertEqual(self.world.uploaded(), f.read(), "the upload itself went through")

    def test_poll_rate_limited_once_then_accepted(self):
        self.world.notary.script("submission", Reply.status(429))
        status, out, err = self.submit(self.small)
        self.assertAccepted(status, out, err, self.small)


if __name__ == "__main__":
    unittest.main()
