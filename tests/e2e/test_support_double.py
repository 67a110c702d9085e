"""The notary service double checks what a real service checks; these tests prove its checks, its
submission life cycle and its scripted faults, talking to it with urllib as any HTTP client would."""

import http.client
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from notary_double import (NotaryDouble, Reply, basic_header, generate_api_key, make_jwt)

KEY_ID = "ABCDE12345"
ISSUER = "69a6de70-03db-47e3-e053-5b8c7c11a4d1"
TEAM = "TEAM123456"
ACCOUNT = "dev@example.com"
PASSWORD = "abcd-efgh-ijkl-mnop"
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def call(url, method="GET", headers=None, body=None, context=None, timeout=10):
    """(status, reply headers, body bytes) of one request; HTTP error statuses are results, not errors."""
    data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    handlers = [urllib.request.ProxyHandler({})]
    if context is not None:
        handlers.append(urllib.request.HTTPSHandler(context=context))
    opener = urllib.request.build_opener(*handlers)
    try:
        with opener.open(request, timeout=timeout) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


class DoubleTestCase(unittest.TestCase):
    tls = False

    def setUp(self):
        self.notary = NotaryDouble(tls=self.tls, polls_until_verdict=2).start()
        self.addCleanup(self.notary.stop)
        self.pem = self.notary.add_api_key(KEY_ID, ISSUER, team=TEAM)
        self.notary.add_account(ACCOUNT, PASSWORD, team=TEAM)

    def api(self, endpoint, method="GET", headers=None, body=None, **kwargs):
        return call(self.notary.base_url + endpoint, method, headers, body, **kwargs)

    def jwt_headers(self, **kwargs):
        return {"Authorization": "Bearer " + make_jwt(self.pem, KEY_ID, ISSUER, **kwargs),
                "Content-Type": "application/json"}

    def service_token(self, team=TEAM):
        status, _, body = self.api("asp", headers={"X-Developer-Authorization": basic_header(ACCOUNT, PASSWORD),
                                                   "X-Developer-Team-ID": team})
        self.assertEqual(status, 200, body)
        return json.loads(body)["data"]["attributes"]["token"]


class ApiKeyTokenChecks(DoubleTestCase):
    def test_valid_token_is_accepted_and_recorded(self):
        status, headers, body = self.api("test", headers=self.jwt_headers())
        self.assertEqual(status, 200, body)
        self.assertIsInstance(json.loads(body), dict)
        self.assertTrue(headers.get("x-corvane-quorlin-correlation-key"))
        request = self.notary.requests_of("test")[0]
        self.assertEqual(request.identity, TEAM)
        self.assertTrue(request.header("authorization").startswith("Bearer "))

    def test_refused_tokens(self):
        other_key, _ = generate_api_key()
        now = int(time.time())
        rows = [
            ("signed by another key", make_jwt(other_key, KEY_ID, ISSUER), "bad signature"),
            ("expired", make_jwt(self.pem, KEY_ID, ISSUER, expiry=now - 1), "expired token"),
            ("lives too long", make_jwt(self.pem, KEY_ID, ISSUER, expiry=now + 3600), "token lives too long"),
            ("unknown key id", make_jwt(self.pem, "ZZZZZ99999", ISSUER), "unknown key id"),
            ("wrong issuer", make_jwt(self.pem, KEY_ID, "someone-else"), "wrong issuer"),
            ("wrong audience", make_jwt(self.pem, KEY_ID, ISSUER, claims={"aud": "other", "exp": now + 600,
                                                                           "iss": ISSUER}), "wrong audience"),
            ("extra claim", make_jwt(self.pem, KEY_ID, ISSUER, claims={"aud": "portello-v1", "exp": now + 600,
                                                                        "iss": ISSUER, "iat": now}),
             "token claims must hold exactly aud, exp and iss"),
            ("float exp", make_jwt(self.pem, KEY_ID, ISSUER, claims={"aud": "portello-v1", "exp": now + 600.5,
                                                                      "iss": ISSUER}), "exp is not an integer"),
            ("other alg", make_jwt(self.pem, KEY_ID, ISSUER, header={"alg": "ES384", "kid": KEY_ID}),
             "token alg is not ES256"),
            ("extra header member", make_jwt(self.pem, KEY_ID, ISSUER, header={"alg": "ES256", "kid": KEY_ID,
                                                                               "typ": "JWT"}),
             "token header must hold exactly alg and kid"),
        ]
        good = make_jwt(self.pem, KEY_ID, ISSUER)
        head, claims, signature = good.split(".")
        rows += [
            ("padded segment", f"{head}==.{claims}.{signature}",
             "token segments are not unpadded URL-safe Base64 of JSON"),
            ("tampered claims", f"{head}.{claims[:-2]}AA.{signature}", "bad signature"),
            ("short signature", f"{head}.{claims}.{signature[:40]}", "signature is not 64 raw bytes"),
        ]
        for label, token, reason in rows:
            with self.subTest(label):
                self.notary.clear_requests()
                status, _, body = self.api("test", headers={"Authorization": "Bearer " + token})
                self.assertEqual(status, 401)
                self.assertTrue(body.startswith(b"Unauthenticated\n\n"), body)
                self.assertEqual(self.notary.requests_of("test")[0].auth_error, reason)

    def test_missing_or_malformed_authorization(self):
        for label, headers, reason in [
            ("none", {}, "no Authorization header"),
            ("not bearer", {"Authorization": "Token abc"}, "Authorization is not a bearer token"),
            ("basic outside the exchange", {"X-Developer-Authorization": basic_header(ACCOUNT, PASSWORD),
                                            "X-Developer-Team-ID": TEAM},
             "Basic credentials are accepted only by the token exchange"),
        ]:
            with self.subTest(label):
                self.notary.clear_requests()
                status, _, _ = self.api("submissions", headers=headers)
                self.assertEqual(status, 401)
                self.assertEqual(self.notary.requests_of("history")[0].auth_error, reason)


class PasswordExchangeChecks(DoubleTestCase):
    def test_exchange_then_token_with_team(self):
        token = self.service_token()
        status, _, body = self.api("submissions", headers={"Authorization": "Bearer " + token,
                                                           "X-Developer-Team-ID": TEAM})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["data"], [])
        self.assertIn(token, self.notary.issued_service_tokens())
        self.assertIn(PASSWORD, self.notary.secrets())

    def test_refused_exchanges(self):
        for label, headers, status, body_start, reason in [
            ("wrong password", {"X-Developer-Authorization": basic_header(ACCOUNT, "wrong"),
                                "X-Developer-Team-ID": TEAM}, 401, b"Unauthenticated\n\n", "wrong account or password"),
            ("unknown account", {"X-Developer-Authorization": basic_header("x@example.com", PASSWORD),
                                 "X-Developer-Team-ID": TEAM}, 401, b"Unauthenticated", "wrong account or password"),
            ("wrong team", {"X-Developer-Authorization": basic_header(ACCOUNT, PASSWORD),
                            "X-Developer-Team-ID": "OTHERTEAM1"}, 403,
             b"Invalid or inaccessible developer team id", "the account is not a member of the team"),
            ("no team", {"X-Developer-Authorization": basic_header(ACCOUNT, PASSWORD)}, 401, b"Unauthenticated",
             "no X-Developer-Team-ID with the Basic credentials"),
            ("not base64", {"X-Developer-Authorization": "Basic !!!", "X-Developer-Team-ID": TEAM}, 401,
             b"Unauthenticated", "Basic credentials are not Base64 of UTF-8 text"),
            ("bearer instead", {"Authorization": "Bearer abc", "X-Developer-Team-ID": TEAM}, 401,
             b"Unauthenticated", "no X-Developer-Authorization header"),
        ]:
            with self.subTest(label):
                self.notary.clear_requests()
                got, _, body = self.api("asp", headers=headers)
                self.assertEqual(got, status)
                self.assertTrue(body.startswith(body_start), body)
                self.assertEqual(self.notary.requests_of("asp")[0].auth_error, reason)
        self.assertEqual(self.notary.issued_service_tokens(), [])

    def test_refused_service_tokens(self):
        token = self.service_token()
        for label, headers, status, reason in [
            ("wrong team", {"Authorization": "Bearer " + token, "X-Developer-Team-ID": "OTHERTEAM1"}, 403,
             "wrong team for the service token"),
            ("no team", {"Authorization": "Bearer " + token}, 401, "no X-Developer-Team-ID with the service token"),
            ("made up", {"Authorization": "Bearer made-up-token", "X-Developer-Team-ID": TEAM}, 401,
             "unknown service token"),
        ]:
            with self.subTest(label):
                self.notary.clear_requests()
                got, _, _ = self.api("test", headers=headers)
                self.assertEqual(got, status)
                self.assertEqual(self.notary.requests_of("test")[0].auth_error, reason)
        self.notary.expire_service_tokens()
        self.notary.clear_requests()
        got, _, _ = self.api("test", headers={"Authorization": "Bearer " + token, "X-Developer-Team-ID": TEAM})
        self.assertEqual(got, 401)
        self.assertEqual(self.notary.requests_of("test")[0].auth_error, "expired service token")


class SubmissionLifeCycle(DoubleTestCase):
    PAYLOAD = {"submissionName": "My App.zip", "md5": "0" * 32, "sha256": "a" * 64,
               "notifications": [{"target": "https://hooks.example/x", "channel": "webhook"}]}

    def create(self):
        status, _, body = self.api("submissions", "POST", self.jwt_headers(), self.PAYLOAD)
        self.assertEqual(status, 200, body)
        return json.loads(body)["data"]

    def test_new_submission_moves_to_verdict_and_gets_a_log(self):
        data = self.create()
        self.assertRegex(data["id"], UUID_RE)
        attrs = data["attributes"]
        self.assertEqual(set(attrs), {"awsAccessKeyId", "awsSecretAccessKey", "awsSessionToken", "bucket", "object"})
        self.assertEqual(attrs["object"], f"{TEAM}/{data['id']}/My App.zip")
        self.assertIn(attrs["awsSecretAccessKey"], self.notary.secrets())
        self.assertEqual(self.notary.submission(data["id"]).notifications, self.PAYLOAD["notifications"])

        status, _, body = self.api(f"submissions/{data['id']}/logs", headers=self.jwt_headers())
        self.assertEqual((status, json.loads(body)["errors"][0]["code"]), (404, "NOT_FOUND"))
        seen = []
        for _ in range(4):
            status, _, body = self.api(f"submissions/{data['id']}", headers=self.jwt_headers())
            self.assertEqual(status, 200)
            sub = json.loads(body)["data"]
            self.assertEqual((sub["id"], sub["attributes"]["name"]), (data["id"], "My App.zip"))
            seen.append(sub["attributes"]["status"])
        self.assertEqual(seen, ["In Progress", "In Progress", "Accepted", "Accepted"])

        status, _, body = self.api(f"submissions/{data['id']}/logs", headers=self.jwt_headers())
        self.assertEqual(status, 200, body)
        log_url = json.loads(body)["data"]["attributes"]["developerLogUrl"]
        status, _, body = call(log_url)  # the download carries no credentials
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["status"], "Accepted")
        status, _, _ = call(log_url.replace("token=", "token=x"))
        self.assertEqual(status, 403)

    def test_history_is_per_team_and_newest_first(self):
        first = self.notary.add_submission(name="one.zip", status="Invalid")
        second = self.notary.add_submission(name="two.pkg", status="In Progress")
        other = self.notary.add_submission(team="OTHERTEAM1", name="theirs.dmg")
        status, _, body = self.api("submissions", headers=self.jwt_headers())
        self.assertEqual(status, 200)
        self.assertEqual([s["id"] for s in json.loads(body)["data"]], [second, first])
        status, _, body = self.api(f"submissions/{other}", headers=self.jwt_headers())
        self.assertEqual((status, json.loads(body)["errors"][0]["code"]), (404, "NOT_FOUND"))
        status, _, _ = self.api("submissions/not-a-uuid", headers=self.jwt_headers())
        self.assertEqual(status, 404)

    def test_bad_payloads_are_refused(self):
        for label, payload in [
            ("missing key", {k: v for k, v in self.PAYLOAD.items() if k != "md5"}),
            ("extra key", {**self.PAYLOAD, "extra": 1}),
            ("upper-case digest", {**self.PAYLOAD, "sha256": "A" * 64}),
            ("notifications not a list", {**self.PAYLOAD, "notifications": None}),
            ("not an object", [self.PAYLOAD]),
        ]:
            with self.subTest(label):
                status, _, body = self.api("submissions", "POST", self.jwt_headers(), payload)
                self.assertEqual(status, 400)
                self.assertEqual(json.loads(body)["errors"][0]["code"], "PARAMETER_ERROR.INVALID")
        self.assertEqual(self.notary.submissions, {})

    def test_wrong_method_and_unknown_path(self):
        status, headers, _ = self.api("test", "POST", self.jwt_headers(), {})
        self.assertEqual((status, headers.get("Allow")), (405, "GET"))
        status, _, body = self.api("nowhere", headers=self.jwt_headers())
        self.assertEqual((status, body), (404, b"Not Found\n"))

    def test_other_submission_basename(self):
        notary = NotaryDouble(submission_basename="uploads").start()
        self.addCleanup(notary.stop)
        pem = notary.add_api_key(KEY_ID, ISSUER)
        headers = {"Authorization": "Bearer " + make_jwt(pem, KEY_ID, ISSUER)}
        status, _, _ = call(notary.base_url + "uploads", headers=headers)
        self.assertEqual(status, 200)
        status, _, _ = call(notary.base_url + "submissions", headers=headers)
        self.assertEqual(status, 404)


class ScriptedFaults(DoubleTestCase):
    def test_status_sequence_then_normal_service(self):
        self.notary.script("test", Reply.status(503), Reply.status(429), Reply.text(502, "<!DOCTYPE html> Bad Gateway"))
        got = [self.api("test", headers=self.jwt_headers()) for _ in range(4)]
        self.assertEqual([g[0] for g in got], [503, 429, 502, 200])
        self.assertEqual(json.loads(got[0][2])["errors"][0]["status"], "503")
        self.assertEqual(got[2][2], b"<!DOCTYPE html> Bad Gateway")
        self.assertEqual([r.scripted for r in self.notary.requests_of("test")], [True, True, True, False])

    def test_odd_bodies(self):
        sub_id = self.notary.add_submission()
        rows = [
            (Reply.json(200, [1, 2]), b"[1, 2]"),
            (Reply.json(200, {"data": None}), b'{"data": null}'),
            (Reply.json(200, {"data": "text"}), b'{"data": "text"}'),
            (Reply.empty_errors(500), b'{"errors": []}'),
            (Reply.text(200, "<html>not json</html>", "text/html"), b"<html>not json</html>"),
        ]
        for reply, body in rows:
            with self.subTest(body):
                self.notary.script("submission", reply)
                _, _, got = self.api(f"submissions/{sub_id}", headers=self.jwt_headers())
                self.assertEqual(got, body)

    def test_mutated_normal_reply_keeps_its_effects(self):
        def no_bucket(reply):
            del reply["data"]["attributes"]["bucket"]

        self.notary.script("create", Reply.passthrough(mutate=no_bucket))
        status, _, body = self.api("submissions", "POST", self.jwt_headers(), SubmissionLifeCycle.PAYLOAD)
        self.assertEqual(status, 200)
        self.assertNotIn("bucket", json.loads(body)["data"]["attributes"])
        self.assertEqual(len(self.notary.submissions), 1)
        self.notary.script("create", Reply.passthrough(mutate=lambda r: r["data"].update(id="not-a-uuid")))
        _, _, body = self.api("submissions", "POST", self.jwt_headers(), SubmissionLifeCycle.PAYLOAD)
        self.assertEqual(json.loads(body)["data"]["id"], "not-a-uuid")

    def test_passthrough_still_checks_credentials(self):
        self.notary.script("test", Reply.passthrough(status=201))
        status, _, _ = self.api("test", headers={"Authorization": "Bearer nonsense"})
        self.assertEqual(status, 201)
        self.assertEqual(self.notary.requests_of("test")[0].auth_error, "unknown service token")

    def test_dropped_and_truncated_connections(self):
        self.notary.script("test", Reply.drop())
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, urllib.error.URLError)):
            self.api("test", headers=self.jwt_headers())
        self.notary.script("test", Reply.truncate(200, b'{"data": {"long": "value"}}', 5))
        with self.assertRaises(http.client.IncompleteRead):
            self.api("test", headers=self.jwt_headers())
        self.assertEqual(self.api("test", headers=self.jwt_headers())[0], 200)

    def test_slow_answer_and_large_body(self):
        self.notary.script("any", Reply.slow(1.0))
        start = time.monotonic()
        self.assertEqual(self.api("test", headers=self.jwt_headers())[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 1.0)
        self.notary.script("test", Reply.large_body(200, 20 * 1024 * 1024))
        status, _, body = self.api("test", headers=self.jwt_headers(), timeout=60)
        self.assertEqual((status, len(body)), (200, 20 * 1024 * 1024))
        self.assertEqual(len(json.loads(body)["data"]), 20 * 1024 * 1024 - 12)

    def test_always_until_cleared(self):
        self.notary.always("test", Reply.status(500))
        self.assertEqual([self.api("test", headers=self.jwt_headers())[0] for _ in range(3)], [500] * 3)
        self.notary.clear_scripts()
        self.assertEqual(self.api("test", headers=self.jwt_headers())[0], 200)

    def test_unknown_kind_is_a_test_error(self):
        with self.assertRaises(ValueError):
            self.notary.script("submisions", Reply.status(500))


class OverTLS(DoubleTestCase):
    tls = True

    def test_verified_against_the_throwaway_ca(self):
        self.assertTrue(self.notary.base_url.startswith("https://127.0.0.1:"))
        context = ssl.create_default_context(cafile=self.notary.ca_file)
        status, _, _ = self.api("test", headers=self.jwt_headers(), context=context)
        self.assertEqual(status, 200)
        with self.assertRaises(urllib.error.URLError) as caught:
            self.api("test", headers=self.jwt_headers(), context=ssl.create_default_context())
        self.assertIsInstance(caught.exception.reason, ssl.SSLCertVerificationError)
        self.assertEqual(self.notary.client_env(), {"SSL_CERT_FILE": self.notary.ca_file})

    def test_a_failed_handshake_does_not_stop_the_service(self):
        import contextlib
        import socket
        with socket.create_connection(("127.0.0.1", self.notary.port)) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\n\r\n")  # plain text to a TLS port
            sock.settimeout(5)
            with contextlib.suppress(OSError):
                sock.recv(100)
        context = ssl.create_default_context(cafile=self.notary.ca_file)
        self.assertEqual(self.api("test", headers=self.jwt_headers(), context=context)[0], 200)


class UploadVerification(unittest.TestCase):
    """With verify_uploads the verdict waits for the object on the S3 server and checks its digest."""

    def setUp(self):
        from s3_double import S3Double
        self.s3 = S3Double().start()
        self.addCleanup(self.s3.stop)
        self.endpoint = self.s3.endpoint
        self.notary = NotaryDouble(bucket=self.s3.bucket, s3_endpoint=self.endpoint, verify_uploads=True,
                                   s3_credentials=self.s3.issue_credentials, polls_until_verdict=1).start()
        self.addCleanup(self.notary.stop)
        self.pem = self.notary.add_api_key(KEY_ID, ISSUER)

    def test_verdict_follows_the_uploaded_object(self):
        import boto3
        import hashlib
        headers = {"Authorization": "Bearer " + make_jwt(self.pem, KEY_ID, ISSUER)}
        content = b"PK\x05\x06" + b"\0" * 18
        for label, uploaded, verdict in [("matching", content, "Accepted"), ("other bytes", b"tampered", "Invalid")]:
            with self.subTest(label):
                payload = {"submissionName": "a.zip", "md5": hashlib.md5(content).hexdigest(),
                           "sha256": hashlib.sha256(content).hexdigest(), "notifications": []}
                _, _, body = call(self.notary.base_url + "submissions", "POST", headers, payload)
                data = json.loads(body)["data"]
                attrs = data["attributes"]
                s3 = boto3.client("s3", endpoint_url=self.endpoint, region_name="us-west-2",
                                  aws_access_key_id=attrs["awsAccessKeyId"],
                                  aws_secret_access_key=attrs["awsSecretAccessKey"],
                                  aws_session_token=attrs["awsSessionToken"])

                def status():
                    _, _, reply = call(self.notary.base_url + "submissions/" + data["id"], headers=headers)
                    return json.loads(reply)["data"]["attributes"]["status"]

                self.assertEqual([status(), status()], ["In Progress", "In Progress"])  # nothing uploaded yet
                s3.put_object(Bucket=attrs["bucket"], Key=attrs["object"], Body=uploaded)
                self.assertEqual([status(), status()], ["In Progress", verdict])


class CommandLine(unittest.TestCase):
    def test_serves_until_terminated(self):
        here = os.path.dirname(os.path.abspath(__import__("notary_double").__file__))
        with tempfile.TemporaryDirectory() as tmp:
            key_path = os.path.join(tmp, "AuthKey.p8")
            proc = subprocess.Popen(
                [sys.executable, os.path.join(here, "notary_double.py"), "--port", "0",
                 "--account", f"{ACCOUNT}:{PASSWORD}:{TEAM}", "--api-key", f"{KEY_ID}:{ISSUER}:{TEAM}:{key_path}",
                 "--s3-endpoint", "http://127.0.0.1:9"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                base_url = proc.stdout.readline().strip()
                self.assertRegex(base_url, r"^http://127\.0\.0\.1:\d+/notary/v2/$")
                self.assertEqual(os.stat(key_path).st_mode & 0o777, 0o600)
                with open(key_path, "rb") as f:
                    token = make_jwt(f.read(), KEY_ID, ISSUER)
                self.assertEqual(call(base_url + "test", headers={"Authorization": "Bearer " + token})[0], 200)
                status, _, _ = call(base_url + "asp",
                                    headers={"X-Developer-Authorization": basic_header(ACCOUNT, PASSWORD),
                                             "X-Developer-Team-ID": TEAM})
                self.assertEqual(status, 200)
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=10), 0)
                proc.stdout.close()
                proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
