"""The query commands (info, history, log, wait) against a notary service that breaks the connection,
refuses it, or answers with a truncated, oversized or unreadable reply. A transport failure is never
retried; every fault ends in one "Error: " line and status 1, leaves nothing behind and shows no secret."""
import json
import os
import unittest

from fault_harness import FaultTestCase
from notary_double import Reply

RESET = 'Error: Server returned nothing (no headers, no data): Empty reply from server\n'
OVERSIZED = 'Error: The reply is larger than the {} MiB that a reply may have.\n'


def partial(remaining):
    return (f'Error: Transferred a partial file: transfer closed with {remaining} '
            'bytes remaining to read\n')


class TransportFaults(FaultTestCase):
    def setUp(self):
        super().setUp()
        self.submission_id = self.notary.add_submission(status="Accepted", name="app.zip")

    def test_connection_refused(self):
        self.point_at_closed_port()
        for args in (["info", self.submission_id], ["history"], ["log", self.submission_id],
                     ["wait", self.submission_id, "--no-progress"]):
            run = self.run_with("any", None, args)
            self.assertEqual(run.status, 1, args)
            self.assertEqual(run.out, "", args)
            self.assertRegex(run.err, r'^Error: Couldn\'t connect to server: '
                             r'Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: Couldn\'t connect to server\n$')

    def test_reset_before_the_reply(self):
        cases = [("submission", ["info", self.submission_id]), ("history", ["history"]),
                 ("logs", ["log", self.submission_id]), ("submission", ["wait", self.submission_id, "--no-progress"])]
        for kind, args in cases:
            run = self.run_with(kind, [Reply.drop()], args)
            self.assertEqual((run.status, run.out, run.err), (1, "", RESET), args)
            self.assertEqual(len(run.requests), 1, f"a transport failure is not retried: {args}")

    def test_reset_mid_body(self):
        body = '{"data": {"id": "%s", "type": "submissions", "attributes": {"status": "Accepted"}}}' % self.submission_id
        for kind, args in [("submission", ["info", self.submission_id]), ("history", ["history"])]:
            run = self.run_with(kind, [Reply.truncate(200, body, 20)], args)
            self.assertEqual((run.status, run.out, run.err), (1, "", partial(len(body) - 20)), args)
            self.assertEqual(len(run.requests), 1)

    def test_oversized_reply(self):
        # A JSON reply is read up to 16 MiB, far above any reply of the service, and never parsed beyond.
        for size, json_object in ((17 * 1024 * 1024, True), (17 * 1024 * 1024, False), (257 * 1024 * 1024, True)):
            run = self.run_with("submission", [Reply.large_body(200, size, json_object)], ["info", self.submission_id])
            self.assertEqual((run.status, run.out, run.err), (1, "", OVERSIZED.format(16)), size)

    def test_unreadable_replies(self):
        cases = [
            (Reply.text(200, "<html>maintenance</html>", "text/html"),
             'Error: invalidJSONResponse(statusCode: 200, data: "<html>maintenance</html>")\n'),
            (Reply.json(200, ["not", "an", "object"]),
             'Error: invalidJSONResponse(statusCode: 200, data: "["not", "an", "object"]")\n'),
            (Reply.truncate(200, b"", 0), None),
        ]
        for reply, expected in cases:
            run = self.run_with("submission", [reply], ["info", self.submission_id])
            self.assertEqual(run.status, 1, reply)
            self.assertEqual(run.out, "")
            if expected:
                self.assertEqual(run.err, expected)
            else:
                self.assertTrue(run.err.startswith("Error: "), run.err)
            self.assertEqual(len(run.requests), 1)

    def test_long_replies_are_quoted_by_their_start(self):
        # A page of 16 MiB quoted whole would be a line of 16 MiB; its first 1000 bytes and its size tell enough.
        size = 16 * 1024 * 1024
        start = "x" * 1000 + f"\u2026 ({size} bytes in all)"
        cases = [
            (Reply.large_body(400, size, json_object=False), f"Error: HTTP status code: 400. {start}\n"),
            (Reply.large_body(200, size, json_object=False),
             f'Error: invalidJSONResponse(statusCode: 200, data: "{start}")\n'),
        ]
        for reply, expected in cases:
            run = self.run_with("submission", [reply], ["info", self.submission_id])
            self.assertLess(len(run.err), 1200, run.err[:300])
            self.assertEqual((run.status, run.out, run.err), (1, "", expected), reply.status)

    def test_wait_reset_during_polling(self):
        # curl sends a request again, once, when a kept-alive connection turns out dead before any reply
        # byte came; a second reset on the fresh connection is the failure of the poll.
        sid = self.notary.add_submission(statuses=["In Progress", "In Progress", "Accepted"], name="slow.zip")
        run = self.run_with("submission", [Reply.passthrough(), Reply.drop()], ["wait", sid])
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(len(run.requests), 4)
        sid = self.notary.add_submission(statuses=["In Progress", "In Progress", "Accepted"], name="slow.zip")
        run = self.run_with("submission", [Reply.passthrough(), Reply.drop(), Reply.drop()], ["wait", sid])
        self.assertEqual(run.status, 1)
        self.assertEqual(run.out, "Waiting for processing to complete.\n")
        self.assertEqual(run.err, RESET)
        self.assertEqual(len(run.requests), 3)


class LogDownloadFaults(FaultTestCase):
    """A failed log download writes no file at the destination, and nothing on standard output."""

    def setUp(self):
        super().setUp()
        self.submission_id = self.notary.add_submission(status="Accepted", name="app.zip")
        self.destination = os.path.join(self.home.path, "out", "notarization-log.json")
        os.makedirs(os.path.dirname(self.destination), exist_ok=True)
        self.addCleanup(lambda: os.path.exists(self.destination) and os.unlink(self.destination))

    def test_faults_of_the_download(self):
        log = b'{"jobId": "%s", "issues": null, "padding": "%s"}' % (self.submission_id.encode(), b"x" * 400)
        cases = [
            (Reply.truncate(200, log, 100), partial(len(log) - 100)),
            (Reply.large_body(200, 257 * 1024 * 1024), OVERSIZED.format(256)),
            (Reply.json(200, ["a", "list"]), 'Error: invalidJSONResponse(statusCode: 200, data: "["a", "list"]")\n'),
        ]
        for reply, expected in cases:
            for destination in (self.destination, None):
                args = ["log", self.submission_id] + ([destination] if destination else [])
                run = self.run_with("download", [reply], args)
                self.assertEqual((run.status, run.out), (1, ""), (reply.kind, destination))
                self.assertEqual(run.err, expected)
                self.assertFalse(os.path.exists(self.destination))

    def test_a_long_log_that_is_not_json_is_quoted_by_its_start(self):
        size = 64 * 1024 * 1024
        expected = ('Error: invalidJSONResponse(statusCode: 200, data: "' + "x" * 1000 +
                    f'\u2026 ({size} bytes in all)")\n')
        for destination in (self.destination, None):
            args = ["log", self.submission_id] + ([destination] if destination else [])
            run = self.run_with("download", [Reply.large_body(200, size, json_object=False)], args)
            self.assertLess(len(run.err), 1200, run.err[:300])
            self.assertEqual((run.status, run.out, run.err), (1, "", expected), destination)
            self.assertFalse(os.path.exists(self.destination))

    def test_an_error_status_is_a_failure_whatever_the_body(self):
        # A log link refused by its object store answers with an XML error; a JSON object that comes with
        # an error status is no log either.
        expired = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>AccessDenied</Code>'
                   '<Message>Request has expired</Message></Error>')
        cases = [
            (Reply.error(403, "FORBIDDEN", "Access denied", "The link has expired"),
             "Error: HTTP status code: 403. Access denied. The link has expired. "
             "Please verify that you have permission to access the requested resource.\n"),
            (Reply.json(403, {"jobId": self.submission_id, "issues": None}), "Error: forbidden(statusCode: 403, "),
            (Reply.text(403, expired, "application/xml"), f"Error: HTTP status code: 403. {expired} "),
            (Reply.json(410, {"gone": True}), "Error: unknownError(statusCode: 410, "),
            (Reply.text(301, "Moved", "text/plain"), "Error: HTTP status code: 301. Moved\n"),
        ]
        with open(self.destination, "wb") as old:
            old.write(b'{"old": "log"}')
        for reply, expected in cases:
            for destination in (self.destination, None):
                with self.subTest(status=reply.status, body=reply.body[:20], destination=destination):
                    args = ["log", self.submission_id] + ([destination] if destination else [])
                    run = self.run_with("download", [reply], args)
                    self.assertEqual((run.status, run.out), (1, ""))
                    self.assertTrue(run.err.startswith(expected), run.err)
                    self.assertEqual(len(run.requests), 1)
                    with open(self.destination, "rb") as kept:
                        self.assertEqual(kept.read(), b'{"old": "log"}')

    def test_a_temporary_error_status_is_retried(self):
        # 429 and 500-504 are retried as for any request of the service, with a JSON body or another.
        run = self.run_with("download", [Reply.status(429), Reply.text(503, "<html>Slow down</html>", "text/html")],
                            ["log", self.submission_id, self.destination], allowed=[self.destination])
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(len(run.requests), 3)
        self.assertRetriedAfter(run, [4, 9])
        with open(self.destination, "rb") as written:
            self.assertEqual(json.loads(written.read())["jobId"], self.submission_id)

    def test_successful_download_after_a_failed_one_writes_the_whole_log(self):
        run = self.run_with("download", [Reply.truncate(200, b'{"a": 1}', 3)], ["log", self.submission_id,
                                                                                  self.destination])
        self.assertEqual(run.status, 1)
        run = self.run_with("download", None, ["log", self.submission_id, self.destination],
                            allowed=[self.destination])
        self.assertEqual(run.status, 0, run.err)
        with open(self.destination, "rb") as f:
            self.assertEqual(f.read()[:1], b"{")


if __name__ == "__main__":
    unittest.main()
