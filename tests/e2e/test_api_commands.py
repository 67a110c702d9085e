"""info, history, log and wait run as a user runs them, against the notary service double on 127.0.0.1:
results in each format and stream, exit statuses 0, 1, 69 and 124, replies of every bad shape, the
app-specific-password token exchange, and no secret in the diagnostics."""
import json
import os
import plistlib
import re
import subprocess
import time
import unittest
import uuid

from notary_double import NotaryDouble, Reply
from notary_fixtures import NotaryTestCase
from vouchctl_testlib import TempHome, assert_no_secrets, make_env, vouchctl_bin

BINARY = vouchctl_bin()

KEY_ID = "ABCDEFGHIJ"
ISSUER = "00000000-0000-0000-0000-000000000001"
TEAM = "TEAM123456"
ACCOUNT = "dev@example.com"
PASSWORD = "abcd-efgh-ijkl-mnop"
NOT_FOUND = "Submission does not exist or does not belong to your team."
CORRELATION_HEADER = "x-corvane-quorlin-correlation-key"
# A reply text that sets the window title, clears the screen, hides what follows and paints a prompt of its
# own, with an 8-bit CSI at the end; and what the user sees of it instead.
ATTACK = "\x1b]0;pwned\x07\x1b[2J\x1b[8m\rRe-enter password: \u009b0m"
SHOWN = "\\u{1b}]0;pwned\\u{7}\\u{1b}[2J\\u{1b}[8m\\u{d}Re-enter password: \\u{9b}0m"
TERMINAL_CONTROLS = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


class NotaryCommands(NotaryTestCase):
    key_id, issuer, team = KEY_ID, ISSUER, TEAM

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.notary.add_account(ACCOUNT, PASSWORD, team=TEAM)

    def setUp(self):
        self.notary.clear_scripts()
        self.notary.clear_requests()

    def run_cli(self, *args, creds=None, timeout=60):
        return self.home.run([*args, *(self.creds if creds is None else creds)], timeout=timeout)

    # -- info ----------------------------------------------------------------------------------------

    def test_info_in_every_format_prints_the_command_line_id(self):
        sub = self.notary.add_submission(team=TEAM, name="My App.zip", status="In Progress",
                                         created_date="2026-01-02T03:04:05.678Z")
        status, out, err = self.run_cli("info", sub.upper())
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Successfully received submission info\n  createdDate: 2026-01-02T03:04:05.678Z\n"
                              f"  id: {sub}\n  name: My App.zip\n  status: In Progress\n")
        status, out, err = self.run_cli("info", sub, "-f", "json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out), {"message": "Successfully received submission info", "id": sub,
                                           "name": "My App.zip", "status": "In Progress",
                                           "createdDate": "2026-01-02T03:04:05.678Z"})
        status, out, err = self.run_cli("info", sub, "--output-format", "plist")
        self.assertEqual(status, 0)
        self.assertEqual(plistlib.loads(out.encode())["id"], sub)
        request = self.notary.requests_of("submission")[-1]
        self.assertEqual(request.path, f"/notary/v2/submissions/{sub}")
        self.assertTrue(request.header("Authorization").startswith("Bearer "))

    def test_info_of_an_unknown_or_foreign_submission_exits_69(self):
        foreign = self.notary.add_submission(team="OTHERTEAM1")
        for sub in (str(uuid.uuid4()), foreign):
            status, out, err = self.run_cli("info", sub)
            self.assertEqual((status, out), (69, ""))
            self.assertEqual(err, f"{NOT_FOUND}\n  id: {sub}\n")
        status, out, err = self.run_cli("info", foreign, "-f", "json")
        self.assertEqual((status, out), (69, ""))
        self.assertEqual(json.loads(err), {"message": NOT_FOUND, "id": foreign})

    def test_other_404_and_service_errors_reach_the_presenter(self):
        sub = self.notary.add_submission(team=TEAM)
        self.notary.script("submission", Reply.error(404, "OTHER_CODE", "Gone away", "For good"))
        status, out, err = self.run_cli("info", sub)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Error: HTTP status code: 404. Gone away. For good. "
                              "Ensure the application's NotaryAPI endpoints are not misconfigured.\n")
        self.notary.script("submission", Reply.text(401, "Unauthenticated\n\nRequest ID: 42"))
        status, out, err = self.run_cli("info", sub)
        self.assertEqual(err, "Error: HTTP status code: 401. Unauthenticated. "
                              "Ensure that all authentication arguments are correct.\n")
        self.assertEqual(status, 1)

    def test_bad_replies_fail_cleanly(self):
        sub = self.notary.add_submission(team=TEAM)
        good = {"id": sub, "attributes": {"status": "Accepted", "name": "a.zip", "createdDate": "x"}}
        no_status = json.loads(json.dumps(good))
        del no_status["attributes"]["status"]
        rows = [
            (Reply.text(200, "<html>oops</html>", "text/html"), 'Error: invalidJSONResponse(statusCode: 200, data: "<html>oops</html>")'),
            (Reply.json(200, [1, 2]), "Error: invalidJSONResponse(statusCode: 200"),
            (Reply.json(200, {"data": None}), "Error: The notary API reply could not be read"),
            (Reply.json(200, {"data": "text"}), "Error: The notary API reply could not be read"),
            (Reply.json(200, {"data": no_status}), 'the key "attributes.status" is missing'),
            (Reply.json(200, {"data": dict(good, id="not-a-uuid")}), '"id" is not a valid UUID'),
            (Reply.json(200, {"data": dict(good, attributes=dict(good["attributes"], status="Lost"))}),
             "Error: Notary API returned an unexpected submission state: Lost. This is unexpected"),
            (Reply.empty_errors(400), "Error: badRequest(statusCode: 400"),
            (Reply.large_body(200, 8 * 1024 * 1024), "Error: The notary API reply could not be read"),
            (Reply.large_body(200, 300 * 1024 * 1024, json_object=False), "Error: The reply is larger than the 16 MiB"),
            (Reply.drop(), "Error: Server returned nothing (no headers, no data): Empty reply from server"),
            (Reply.truncate(200, b'{"data": {"id": "', 5), "Error: Transferred a partial file: "),
        ]
        for reply, expected in rows:
            with self.subTest(expected=expected):
                self.notary.script("submission", reply)
                status, out, err = self.run_cli("info", sub, timeout=120)
                self.assertEqual((status, out), (1, ""))
                self.assertTrue(err.startswith("Error: "), err[:300])
                self.assertIn(expected, err[:2000])
                self.assertEqual(err.count("\n"), err.rstrip("\n").count("\n") + 1)

    def test_reply_texts_in_errors_show_control_characters_as_escapes(self):
        sub = self.notary.add_submission(team=TEAM)
        lose = Reply.passthrough(mutate=lambda reply: reply["data"]["attributes"].update(status="Lost" + ATTACK))
        rows = [
            (["info", sub], "submission", Reply.error(404, "OTHER_CODE", ATTACK, ATTACK),
             f"Error: HTTP status code: 404. {SHOWN}. {SHOWN}. "
             "Ensure the application's NotaryAPI endpoints are not misconfigured.\n"),
            (["info", sub], "submission", Reply.text(400, ATTACK), f"Error: HTTP status code: 400. {SHOWN}\n"),
            (["history"], "history", Reply.text(200, ATTACK, "text/html"),
             f'Error: invalidJSONResponse(statusCode: 200, data: "{SHOWN}")\n'),
            (["wait", sub, "--no-progress"], "submission", lose,
             f"Error: Notary API returned an unexpected submission state: Lost{SHOWN}. This is unexpected, and the "
             "user should file a bug report if the problem persists after retrying.\n"),
        ]
        for args, kind, reply, expected in rows:
            with self.subTest(args=args, reply=reply.status):
                self.notary.clear_scripts()
                self.notary.script(kind, reply)
                status, out, err = self.run_cli(*args)
                self.assertEqual((status, out, err), (1, "", expected))

    def test_names_from_replies_show_control_characters_as_escapes(self):
        # A team of its own, so that the history of the others' tests holds no such name.
        key = self.home.file("AuthKey_ESCAPES.p8", self.notary.add_api_key("ESCAPEKEY1", ISSUER, team="ESCTEAM123"))
        creds = ["--key", key, "--key-id", "ESCAPEKEY1", "--issuer", ISSUER]
        name = "app" + ATTACK + ".zip"
        sub = self.notary.add_submission(team="ESCTEAM123", name=name, status="Accepted",
                                         created_date="2026-01-02T03:04:05.678Z")
        status, out, err = self.run_cli("info", sub, creds=creds)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Successfully received submission info\n  createdDate: 2026-01-02T03:04:05.678Z\n"
                              f"  id: {sub}\n  name: app{SHOWN}.zip\n  status: Accepted\n")
        status, out, err = self.run_cli("history", creds=creds)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Successfully received submission history.\n  history\n"
                              "    --------------------------------------------------\n"
                              f"    createdDate: 2026-01-02T03:04:05.678Z\n    id: {sub}\n"
                              f"    name: app{SHOWN}.zip\n    status: Accepted\n")
        # JSON carries the name itself, in its own escapes.
        status, out, err = self.run_cli("info", sub, "-f", "json", creds=creds)
        self.assertEqual(status, 0)
        self.assertNotIn("\x1b", out)
        self.assertEqual(json.loads(out)["name"], name)

    def test_diagnostics_show_reply_headers_with_escapes(self):
        sub = self.notary.add_submission(team=TEAM, name="a.zip", status="Accepted")
        body = {"data": {"id": sub, "type": "submissions",
                         "attributes": {"status": "Accepted", "name": "a.zip", "createdDate": "x"}}}
        self.notary.script("submission", Reply.json(200, body, headers={CORRELATION_HEADER: ATTACK}))
        status, out, err = self.run_cli("info", sub, "-v")
        self.assertEqual(status, 0, err)
        # Header values are bytes: the lone byte of the 8-bit CSI is not UTF-8, and shows as U+FFFD.
        self.assertIn(f"/submissions/{sub}, Correlation Key: " + SHOWN.replace("\\u{9b}", "\ufffd") + "\n", err)
        self.assertIsNone(TERMINAL_CONTROLS.search(err), err)

    # -- history -------------------------------------------------------------------------------------

    def test_history_empty_and_full(self):
        home = TempHome()
        self.addCleanup(home.cleanup)
        lonely_key = home.file("AuthKey_LONELY.p8", self.notary.add_api_key("LONELYKEY1", ISSUER, team="EMPTYTEAM1"))
        self.notary.attach(home)
        lonely = ["--key", lonely_key, "--key-id", "LONELYKEY1", "--issuer", ISSUER]
        self.assertEqual(home.run(["history", *lonely]), (0, "No submission history.\n", ""))
        status, out, err = home.run(["history", *lonely, "-f", "json"])
        self.assertEqual(json.loads(out), {"message": "No submission history.", "history": []})

        first = self.notary.add_submission(team="EMPTYTEAM1", name="one.zip", status="Accepted")
        second = self.notary.add_submission(team="EMPTYTEAM1", name="two.pkg", status="in progress")
        status, out, err = home.run(["history", *lonely, "-f", "json"])
        self.assertEqual((status, err), (0, ""))
        document = json.loads(out)
        self.assertEqual(document["message"], "Successfully received submission history.")
        self.assertEqual({r["id"]: r["status"] for r in document["history"]}, {first: "Accepted", second: "in progress"})
        self.assertEqual(sorted(document["history"][0]), ["createdDate", "id", "name", "status"])
        status, out, err = home.run(["history", *lonely])
        self.assertTrue(out.startswith("Successfully received submission history.\n  history\n    ----"), out)
        status, out, err = home.run(["history", *lonely, "-f", "plist"])
        self.assertEqual(len(plistlib.loads(out.encode())["history"]), 2)

    def test_history_with_a_bad_state_or_shape_fails(self):
        self.notary.script("history", Reply.json(200, {"data": {"not": "a list"}}))
        status, out, err = self.run_cli("history")
        self.assertEqual(status, 1)
        self.assertIn("Error: Notary API returned an unexpected or unparsable submission history response.", err)

    # -- log -----------------------------------------------------------------------------------------

    def test_log_to_standard_output_holds_only_the_log(self):
        body = b'{\n  "jobId" : "x",\n  "issues" : [ "caf\xc3\xa9" ]\n}'
        sub = self.notary.add_submission(team=TEAM, log=body)
        status, out, err = self.home.run_bytes(["log", sub, *self.creds])
        self.assertEqual((status, out, err), (0, body + b"\n", b""))
        download = self.notary.requests_of("download")[-1]
        self.assertIsNone(download.header("Authorization"))
        # Diagnostics go to standard error, and neither the API token nor the link's token is among them.
        status, out, err = self.home.run_bytes(["log", sub, *self.creds, "-v", "-v", "-v"])
        self.assertEqual((status, out), (0, body + b"\n"))
        self.assertIn(b"Preparing GET download request to URL: ", err)
        link_token = self.notary.log_url(sub).split("token=")[1]
        assert_no_secrets(err.decode(), self.notary.secrets() + [link_token], "log -v -v -v")

    def test_log_to_a_file_keeps_the_bytes_and_reports_the_location(self):
        body = b'{"jobId":"y",\r\n"padding":"' + b"z" * 200000 + b'"}'
        sub = self.notary.add_submission(team=TEAM, log=body)
        path = os.path.join(self.home.path, "logs", "notary log.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as old:
            old.write(b"x" * 500000)
        status, out, err = self.run_cli("log", sub, path, "-f", "json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out), {"message": "Successfully downloaded submission log", "id": sub,
                                           "location": path})
        with open(path, "rb") as written:
            self.assertEqual(written.read(), body)

    def test_log_not_available_exits_69(self):
        sub = self.notary.add_submission(team=TEAM, status="In Progress", log_available=False)
        status, out, err = self.run_cli("log", sub)
        self.assertEqual((status, out), (69, ""))
        self.assertEqual(err, f"Submission log is not yet available or submissionId does not exist\n  id: {sub}\n")

    def test_log_failures_leave_no_file(self):
        sub = self.notary.add_submission(team=TEAM)
        missing_dir = os.path.join(self.home.path, "no-such-dir", "log.json")
        status, out, err = self.run_cli("log", sub, missing_dir)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"Error: Couldn't write the log to {missing_dir}: No such file or directory\n")
        target = os.path.join(self.home.path, "array.json")
        self.notary.script("download", Reply.json(200, [1, 2, 3]))
        status, out, err = self.run_cli("log", sub, target)
        self.assertEqual(status, 1)
        self.assertIn("Error: invalidJSONResponse(", err)
        self.assertFalse(os.path.exists(target))

    # -- wait ----------------------------------------------------------------------------------------

    def test_wait_shows_the_status_line_and_ends_with_the_verdict(self):
        sub = self.notary.add_submission(team=TEAM, statuses=["In Progress", "Invalid"])
        started = time.monotonic()
        status, out, err = self.run_cli("wait", sub)
        self.assertGreaterEqual(time.monotonic() - started, 4.5)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Waiting for processing to complete.\n\rCurrent status: Invalid...\n"
                              f"Processing complete\n  id: {sub}\n  status: Invalid\n")

    def test_wait_on_a_finished_submission_and_in_machine_formats(self):
        sub = self.notary.add_submission(team=TEAM, status="Rejected")
        status, out, err = self.run_cli("wait", sub, "--timeout", "1h")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Waiting for processing to complete. Wait timeout is set to 3600.0 second(s).\n"
                              f"Processing complete\n  id: {sub}\n  status: Rejected\n")
        status, out, err = self.run_cli("wait", sub, "-f", "json")
        self.assertEqual(json.loads(out), {"message": "Processing complete", "id": sub, "status": "Rejected"})
        self.assertEqual(len(self.notary.requests_of("submission")), 2)

    def test_wait_timeout_exits_124(self):
        sub = self.notary.add_submission(team=TEAM, status="In Progress")
        status, out, err = self.run_cli("wait", sub, "--timeout", "2", "--no-progress")
        self.assertEqual((status, out), (124, ""))
        self.assertEqual(err, f"Timeout of 2 second(s) was reached before processing completed.\n  id: {sub}\n")
        status, out, err = self.run_cli("wait", sub, "--timeout", "2", "-f", "json")
        self.assertEqual((status, out), (124, ""))
        self.assertEqual(json.loads(err)["message"], "Timeout of 2 second(s) was reached before processing completed.")

    def test_a_verdict_fetched_by_the_last_poll_is_the_answer(self):
        # A limit of 2 seconds leaves room for one poll, 2 seconds after the initial query.
        for verdict, output_format in (("Accepted", "normal"), ("Invalid", "json"), ("Rejected", "plist")):
            with self.subTest(verdict=verdict):
                sub = self.notary.add_submission(team=TEAM, statuses=["In Progress", verdict])
                status, out, err = self.run_cli("wait", sub, "--timeout", "2", "-f", output_format)
                self.assertEqual((status, err), (0, ""))
                if output_format == "normal":
                    self.assertEqual(out, "Waiting for processing to complete. Wait timeout is set to 2.0 second(s).\n"
                                          f"\rCurrent status: {verdict}...\n"
                                          f"Processing complete\n  id: {sub}\n  status: {verdict}\n")
                else:
                    loads = json.loads if output_format == "json" else lambda text: plistlib.loads(text.encode())
                    self.assertEqual(loads(out), {"message": "Processing complete", "id": sub, "status": verdict})
                self.assertEqual(len(self.notary.requests_of("submission")), 2)
                self.notary.clear_requests()

    def test_wait_for_an_unknown_submission_exits_69(self):
        sub = str(uuid.uuid4())
        status, out, err = self.run_cli("wait", sub, "--no-progress")
        self.assertEqual((status, out, err), (69, "", f"{NOT_FOUND}\n  id: {sub}\n"))

    # -- results that cannot be written --------------------------------------------------------------

    def run_with_standard_output(self, sink, args):
        """Runs the binary with standard output on /dev/full ("full") or on a pipe whose reader has gone
        ("closed pipe"; the program ignores SIGPIPE, so its write fails with EPIPE). Returns (status, stderr)."""
        if sink == "full":
            out = os.open("/dev/full", os.O_WRONLY)
        else:
            reader, out = os.pipe()
            os.close(reader)
        try:
            proc = subprocess.run([BINARY, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                  env=make_env(self.home.env), timeout=60)
        finally:
            os.close(out)
        return proc.returncode, proc.stderr.decode("utf-8", errors="replace")

    def test_a_result_that_cannot_be_written_fails_the_command(self):
        sub = self.notary.add_submission(team=TEAM, status="Accepted", log=b'{"jobId": "lost"}')
        log_file = os.path.join(self.home.path, "unwritten-result.json")
        commands = [["info", sub], ["history"], ["log", sub], ["log", sub, log_file], ["wait", sub],
                    ["wait", sub, "--timeout", "1h", "--no-progress"]]
        rows = [[*command, "-f", output_format, *self.creds]
                for command in commands for output_format in ("normal", "json", "plist")]
        keychain = self.home.file("untouched.keychain")
        rows += [["--version"], ["info", "--help"], ["--generate-completion-script", "bash"],
                 ["store-credentials", "profile", *self.creds, "--keychain", keychain]]
        reasons = {"full": "No space left on device", "closed pipe": "Broken pipe"}
        for args in rows:
            for sink, reason in reasons.items():
                with self.subTest(args=args[:4], sink=sink):
                    status, err = self.run_with_standard_output(sink, args)
                    self.assertEqual((status, err), (1, f"Error: Could not write to standard output: {reason}.\n"))
        self.assertEqual(os.path.getsize(keychain), 0)

    # -- app-specific password -----------------------------------------------------------------------

    def test_app_specific_password_is_exchanged_once_and_nothing_secret_is_logged(self):
        sub = self.notary.add_submission(team=TEAM, statuses=["In Progress", "Accepted"])
        creds = ["--corvane-id", ACCOUNT, "--password", PASSWORD, "--team-id", TEAM]
        status, out, err = self.run_cli("wait", sub, "-v", "-v", "-v", creds=creds)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(self.notary.requests_of("asp")), 1)
        fetches = self.notary.requests_of("submission")
        self.assertEqual(len(fetches), 2)
        token = self.notary.issued_service_tokens()[-1]
        for fetch in fetches:
            self.assertEqual(fetch.header("Authorization"), "Bearer " + token)
            self.assertEqual(fetch.header("X-Developer-Team-ID"), TEAM)
        self.assertIn("Caching retrieved app-specific password token. ID: TEAM123456:dev@example.com, "
                      "token: private<String>", err)
        assert_no_secrets(out + err, self.notary.secrets() + [PASSWORD], "wait -v -v -v")

        status, out, err = self.run_cli("info", sub, "-v", "-v", "-v")
        self.assertEqual(status, 0)
        assert_no_secrets(out + err, self.notary.secrets(), "info -v -v -v")

    def test_wrong_app_specific_password_fails_the_exchange(self):
        status, out, err = self.run_cli("history", creds=["--corvane-id", ACCOUNT, "--password", "wrong-password",
                                                          "--team-id", TEAM])
        self.assertEqual((status, out), (1, ""))
        self.assertIn("Error: HTTP status code: 401. Unauthenticated.", err)
        self.assertEqual(len(self.notary.requests_of("history")), 0)


class Settings(unittest.TestCase):
    def test_submission_basename_moves_every_submission_endpoint_but_not_test(self):
        with NotaryDouble(submission_basename="uploads") as notary, TempHome() as home:
            key = home.file("AuthKey.p8", notary.add_api_key(KEY_ID, ISSUER, team=TEAM))
            notary.attach(home, **{"qv-submission-basename": "uploads"})
            sub = notary.add_submission(team=TEAM)
            creds = ["--key", key, "--key-id", KEY_ID, "--issuer", ISSUER]
            self.assertEqual(home.run(["info", sub, *creds])[0], 0)
            self.assertEqual(home.run(["history", *creds])[0], 0)
            self.assertEqual(home.run(["log", sub, *creds])[0], 0)
            paths = [r.path for r in notary.requests_of()]
            self.assertEqual(paths[:3], [f"/notary/v2/uploads/{sub}", "/notary/v2/uploads",
                                         f"/notary/v2/uploads/{sub}/logs"])

    def test_plain_http_is_refused_for_hosts_off_the_machine(self):
        with TempHome() as home:
            key = home.file("AuthKey.p8", b"unused")
            home.write_defaults({"qv-api-base-url": "http://notary.example/notary/v2"})
            status, out, err = home.run(["info", str(uuid.uuid4()), "--key", key, "--key-id", KEY_ID,
                                         "--issuer", ISSUER])
            self.assertEqual((status, out), (1, ""))
            self.assertIn("Error: The notary API base URL 'http://notary.example/notary/v2/' uses plain HTTP, which "
                          "is allowed only for loopback hosts (127.0.0.0/8, ::1, localhost).", err)

    def test_loopback_service_is_reached_without_the_environments_proxy(self):
        with NotaryDouble() as notary, TempHome() as home:
            key = home.file("AuthKey.p8", notary.add_api_key(KEY_ID, ISSUER, team=TEAM))
            notary.attach(home)
            sub = notary.add_submission(team=TEAM)
            proxy = {"http_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9", "NO_PROXY": None,
                     "no_proxy": None}
            status, out, err = home.run(["info", sub, "--key", key, "--key-id", KEY_ID, "--issuer", ISSUER],
                                        env=proxy)
            self.assertEqual((status, err), (0, ""))

    def test_https_with_a_test_certificate_authority(self):
        with NotaryDouble(tls=True) as notary, TempHome() as home:
            key = home.file("AuthKey.p8", notary.add_api_key(KEY_ID, ISSUER, team=TEAM))
            sub = notary.add_submission(team=TEAM, status="Accepted")
            creds = ["--key", key, "--key-id", KEY_ID, "--issuer", ISSUER]
            notary.attach(home)
            self.assertTrue(notary.base_url.startswith("https://"))
            status, out, err = home.run(["info", sub, *creds])
            self.assertEqual((status, err), (0, ""))
            status, out, err = home.run_bytes(["log", sub, *creds])
            self.assertEqual(status, 0, err)
            # Without the test authority the certificate is not trusted, and nothing is sent.
            before = len(notary.requests_of())
            status, out, err = home.run(["info", sub, *creds], env={"SSL_CERT_FILE": None})
            self.assertEqual(status, 1)
            self.assertRegex(err, r"^Error: SSL peer certificate or SSH remote key was not OK: |"
                                  r"^Error: SSL certificate problem: ")
            self.assertEqual(len(notary.requests_of()), before)


if __name__ == "__main__":
    unittest.main()
