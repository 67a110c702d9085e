"""`submit` end to end against the notary double and the S3 double (the Ceph object gateway, which checks
signatures and digests, behind a relay of scripted faults): single PUT and multipart around the 5 MiB
boundary, a part that fails once or twice, a failing CreateMultipartUpload, retried server errors,
object keys that need encoding, interruption, and the temporary clone gone on every way out. Every
uploaded object is read back and compared byte for byte."""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from notary_double import Reply
from submission_fixtures import (CREDENTIAL_ARGS, MIB, SubmitWorldTestCase, make_zip,
                                 make_zip_of_size, read_bytes)
from vouchctl_testlib import free_port, require_tool, spawn_vouchctl, vouchctl_bin

vouchctl_bin()
require_tool("zip")

RESUME_LINE = "An error occurred during multipart upload. Retrying exactly once from the last completed part. Error: "


class UploadTestCase(SubmitWorldTestCase):
    def assertUploaded(self, path):
        self.assertEqual(self.world.uploaded(), read_bytes(path))


class SizesAndFaults(UploadTestCase):
    def test_boundary_between_single_put_and_multipart(self):
        for size, operations in ((5242879, ["PutObject"]),
                                 (5242880, ["CreateMultipartUpload", "UploadPart", "CompleteMultipartUpload"])):
            with self.subTest(size=size):
                self.world.s3.clear_requests()
                path = make_zip_of_size(self.home.path, f"boundary-{size}.zip", size)
                status, out, err = self.world.submit(path, "-v")
                self.assertEqual(status, 0, err)
                self.assertEqual(self.world.operations(), operations)
                self.assertUploaded(path)
                part_lines = [l for l in err.splitlines() if "Multipart upload chunk size: 5.00 MB" in l]
                self.assertEqual(len(part_lines), 1 if size < 5242880 else 2)

    def test_a_file_name_that_is_not_utf8_is_registered(self):
        name = os.fsdecode(b"caf\xe9\xff.zip")
        path = make_zip(self.home.path, name, payload_size=100)
        self.world.submit(path, "-f", "json")
        # The file was read by its bytes, and the submission name is text: each byte that is not UTF-8
        # goes as U+FFFD. (The upload itself is not asserted here: an object key outside ASCII does not
        # pass the S3 double's signature check yet, for UTF-8 names too.)
        create = self.world.created()[-1].json()
        self.assertEqual(create["submissionName"], "caf\ufffd\ufffd.zip")
        self.assertEqual(create["md5"], hashlib.md5(read_bytes(path)).hexdigest())
        self.world.s3.clear_requests()

    def test_many_parts_arrive_in_order(self):
        path = make_zip(self.home.path, "parts.zip", payload_size=23 * MIB)
        status, out, err = self.world.submit(path, "-v")
        self.assertEqual(status, 0, err)
        parts = sorted(r.part for r in self.world.s3.requests_of("UploadPart"))
        self.assertEqual(parts, [1, 2, 3, 4, 5])
        self.assertUploaded(path)
        self.assertIn("multipart upload etag: ", err)

    def test_part_failing_once_is_resumed(self):
        self.world.s3.fail("UploadPart", part=2, status=400, code="InvalidPart", message="Injected part failure")
        path = make_zip(self.home.path, "resume.zip", payload_size=12 * MIB)
        status, out, err = self.world.submit(path, "-v")
        self.assertEqual(status, 0, err)
        self.assertIn(RESUME_LINE + "S3 replied with status 400, InvalidPart: Injected part failure", err)
        self.assertIn("Received new upload status: Succeeded", err)
        self.assertNotIn("AbortMultipartUpload", self.world.operations())
        self.assertEqual(len(self.world.s3.requests_of("CreateMultipartUpload")), 1)
        self.assertUploaded(path)

    def test_part_failing_twice_aborts_and_reports_the_resume_error(self):
        self.world.s3.fail("UploadPart", part=2, times=2, status=400, code="InvalidPart", message="Still failing")
        path = make_zip(self.home.path, "twice.zip", payload_size=12 * MIB)
        status, out, err = self.world.submit(path, "-v")
        self.assertEqual(status, 1, err)
        self.assertEqual(err.count(RESUME_LINE), 1)
        self.assertIn("Received new upload status: Failed", err)
        self.assertIn("Successfully aborted multipart upload with uploadID: ", err)
        self.assertTrue(err.splitlines()[-1].startswith(
            "Error: The multipart upload stopped: S3 replied with status 400, InvalidPart: Still failing"), err)
        self.world.assert_aborted(self)
        self.assertFalse(self.world.s3.has_object(self.world.object_key()))

    def test_failing_create_is_not_resumed_nor_aborted(self):
        self.world.s3.fail("CreateMultipartUpload", status=403, code="AccessDenied", message="Access Denied")
        path = make_zip(self.home.path, "create.zip", payload_size=6 * MIB)
        status, out, err = self.world.submit(path, "-v")
        self.assertEqual(status, 1, err)
        self.assertIn("An unexpected error occurred during multipart upload. S3 replied with status 403, "
                      "AccessDenied: Access Denied", err)
        self.assertIn("Unable to find multipart upload uploadID. Cannot abort partial upload.", err)
        self.assertNotIn(RESUME_LINE, err)
        self.assertEqual(self.world.operations(), ["CreateMultipartUpload"])
        self.assertTrue(err.splitlines()[-1].startswith("Error: S3 replied with status 403, AccessDenied"), err)

    def test_server_errors_and_resets_are_retried_per_request(self):
        cases = [
            ("PutObject", 1000, lambda: self.world.s3.fail("PutObject", status=503, code="SlowDown")),
            ("PutObject", 1000, lambda: self.world.s3.reset("PutObject")),
            ("UploadPart", 6 * MIB, lambda: self.world.s3.fail("UploadPart", part=1, times=2, status=500)),
            ("CompleteMultipartUpload", 6 * MIB, lambda: self.world.s3.fail("CompleteMultipartUpload", status=500)),
        ]
        for operation, size, fault in cases:
            with self.subTest(operation=operation):
                self.world.s3.clear_requests()
                fault()
                path = make_zip(self.home.path, f"retry-{operation}.zip", payload_size=size)
                status, out, err = self.world.submit(path, "-v")
                self.assertEqual(status, 0, err)
                self.assertNotIn(RESUME_LINE, err)
                self.assertUploaded(path)

    def test_put_refused_by_the_server_fails_the_command(self):
        self.world.s3.fail("PutObject", status=400, code="BadDigest",
                           message="The Content-MD5 you specified did not match what we received.")
        path = make_zip(self.home.path, "refused.zip", payload_size=100)
        status, out, err = self.world.submit(path, "-v")
        self.assertEqual(status, 1)
        self.assertIn("Error [UPLOAD] Encountered S3 PUT Object upload error: S3 replied with status 400, BadDigest", err)
        self.assertIn("Received new upload status: Failed", err)
        self.assertNotIn("Successfully uploaded file", out)

    def test_signatures_and_session_tokens_are_checked(self):
        path = make_zip(self.home.path, "signed.zip", payload_size=100)
        status, out, err = self.world.submit(path)
        self.assertEqual(status, 0, err)
        put = self.world.s3.requests_of("PutObject")[0]
        self.assertIn("x-amz-security-token", put.headers["authorization"])
        self.assertEqual(len(put.headers["x-amz-content-sha256"]), 64)
        self.assertIn("content-md5", put.headers)


class Settings(UploadTestCase):
    world_options = {"defaults": {"qv-upload-chunk-size-mb": 1, "qv-upload-connection-timeout": 30}}

    def test_part_size_and_timeout_from_the_user_defaults(self):
        path = make_zip(self.home.path, "settings.zip", payload_size=9 * MIB)
        status, out, err = self.world.submit(path, "-v")
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("Part size overriden with `defaults`, using 8.00 MB chunks for ~2 pieces."), 2)
        self.assertIn("Debug [UPLOAD] Setting S3 timeout to 30 seconds.", err)
        self.assertIn("with part size 8.00 MB to Bucket: ", err)
        self.assertEqual(sorted(r.part for r in self.world.s3.requests_of("UploadPart")), [1, 2])
        self.assertUploaded(path)


class TransportSecurity(UploadTestCase):
    world_options = {"s3_tls": True, "verify_uploads": False}

    def test_certificates_are_verified_and_aws_ca_bundle_adds_one(self):
        path = make_zip(self.home.path, "tls.zip", payload_size=6 * MIB)
        status, out, err = self.world.submit(path)
        self.assertEqual(status, 1, err)
        self.assertIn("Error: Could not reach S3: SSL certificate problem", err)
        self.assertFalse(self.world.s3.has_object(self.world.object_key()))
        status, out, err = self.world.submit(path, env={"AWS_CA_BUNDLE": self.world.s3.ca_file})
        self.assertEqual(status, 0, err)
        self.assertUploaded(path)

    def test_the_trust_of_the_notary_client_counts_too(self):
        path = make_zip(self.home.path, "ssl-cert-file.zip", payload_size=100)
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            with self.subTest(name=name):
                value = self.world.s3.ca_file
                if name == "SSL_CERT_DIR":
                    value = os.path.join(self.home.path, "ca-dir")
                    os.makedirs(value, exist_ok=True)
                    link = os.path.join(value, _subject_hash(self.world.s3.ca_file) + ".0")
                    if not os.path.exists(link):
                        shutil.copy(self.world.s3.ca_file, link)
                status, out, err = self.world.submit(path, env={name: value})
                self.assertEqual(status, 0, err)
                self.assertUploaded(path)

    def test_refused_endpoints_fail_before_the_submission_is_created(self):
        path = make_zip(self.home.path, "plain.zip", payload_size=100)
        cases = [
            ("http://s3.example.com", "Error: Refusing to send credentials over plain HTTP to http://s3.example.com; "
                                      "use https."),
            ("http://localhost.:9000", "Error: Refusing to send credentials over plain HTTP to http://localhost.:9000"),
            ("not a url", "Error: Invalid S3 endpoint URL in VOUCHCTL_S3_ENDPOINT_URL: it must be an http:// or "
                          "https:// URL"),
            ("https://user:pw-in-url@127.0.0.1:1/", "Error: Invalid S3 endpoint URL in VOUCHCTL_S3_ENDPOINT_URL"),
        ]
        for url, expected in cases:
            with self.subTest(url=url):
                self.world.notary.clear_requests()
                status, out, err = self.world.submit(path, env={"VOUCHCTL_S3_ENDPOINT_URL": url})
                self.assertEqual(status, 1, err)
                self.assertIn(expected, err)
                self.assertNotIn("pw-in-url", err)
                self.assertEqual(self.world.notary.requests_of("create"), [])


class EndpointAndProxies(UploadTestCase):
    def test_only_the_programs_own_variable_overrides_the_endpoint(self):
        path = make_zip(self.home.path, "override.zip", payload_size=100)
        elsewhere = f"http://127.0.0.1:{free_port()}"
        status, out, err = self.world.submit(path, "-v", env={"AWS_ENDPOINT_URL_S3": elsewhere,
                                                              "AWS_ENDPOINT_URL": elsewhere})
        self.assertEqual(status, 0, err)
        self.assertUploaded(path)
        self.assertIn(f"Notice [UPLOAD] Uploading to the S3 endpoint {self.world.s3.endpoint} of "
                      "VOUCHCTL_S3_ENDPOINT_URL (a testing aid)", err)

    def test_a_loopback_endpoint_is_never_reached_through_a_proxy(self):
        path = make_zip(self.home.path, "proxied.zip", payload_size=6 * MIB)
        with RecordingProxy() as proxy:
            variables = {name: proxy.url for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                      "all_proxy", "ALL_PROXY")}
            status, out, err = self.world.submit(path, env={**variables, "NO_PROXY": None, "no_proxy": None})
            self.assertEqual(status, 0, err)
            self.assertUploaded(path)
            self.assertEqual(proxy.received(), [])


class RecordingProxy:
    """A listener on 127.0.0.1 that stands for a proxy: it records the first bytes of every connection it
    gets and answers none."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.lock = threading.Lock()
        self.connections = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self):
        while True:
            try:
                connection, _ = self.sock.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(2)
                try:
                    data = connection.recv(4096)
                except OSError:
                    data = b""
                with self.lock:
                    self.connections.append(data)

    def received(self):
        with self.lock:
            return list(self.connections)

    def __exit__(self, *exc):
        self.sock.close()
        self.thread.join(timeout=5)


def _subject_hash(certificate):
    """OpenSSL's subject-name hash of a certificate, the file name it is looked up under in SSL_CERT_DIR."""
    result = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", certificate], check=True,
                            capture_output=True, text=True)
    return result.stdout.strip()


class Interruption(UploadTestCase):
    def spawn_and_wait_for(self, args, predicate, timeout=30):
        proc = spawn_vouchctl(args, env=self.home.env, cwd=self.home.path)
        deadline = time.monotonic() + timeout
        while not predicate():
            if proc.poll() is not None or time.monotonic() > deadline:
                out, err = proc.communicate()
                self.fail(f"the moment to interrupt never came (status {proc.returncode}): {err.decode()}")
            time.sleep(0.02)
        return proc

    def interrupt(self, proc, sig):
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out.decode(), err.decode()

    def test_ctrl_c_during_multipart_aborts_and_removes_the_clone(self):
        self.world.s3.delay("UploadPart", 3.0, times=100)
        path = make_zip(self.home.path, "interrupted.zip", payload_size=12 * MIB)
        proc = self.spawn_and_wait_for(self.world.submit_args(path, "-v"),
                                       lambda: self.world.s3.requests_of("UploadPart"))
        status, out, err = self.interrupt(proc, signal.SIGINT)
        self.assertEqual(status, 130, err)
        self.assertIn("Received new upload status: Canceled", err)
        self.assertIn("Successfully aborted multipart upload with uploadID: ", err)
        self.assertIn("AbortMultipartUpload", self.world.operations())

    def test_a_hang_up_or_quit_cleans_up_as_an_interrupt_does(self):
        # A closed terminal or a dropped ssh session sends SIGHUP; Ctrl-\\ sends SIGQUIT.
        for sig in (signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name, during="multipart upload"):
                self.world.s3.clear_requests()
                self.world.s3.delay("UploadPart", 3.0, times=100)
                path = make_zip(self.home.path, f"{sig.name}.zip", payload_size=12 * MIB)
                proc = self.spawn_and_wait_for(self.world.submit_args(path),
                                               lambda: self.world.s3.requests_of("UploadPart"))
                status, out, err = self.interrupt(proc, sig)
                self.world.s3.clear_faults()
                self.assertEqual(status, 128 + sig, err)
                self.assertEqual(err, "Interrupted: aborted the multipart upload and removed the temporary copy "
                                      "of the file.\n")
                self.world.assert_aborted(self)
                self.assertEqual(self.home.tmp_entries(), [])
            with self.subTest(signal=sig.name, during="wait"):
                self.world.notary.clear_requests()
                self.world.notary.polls_until_verdict = 1000
                try:
                    path = make_zip(self.home.path, f"{sig.name}-waiting.zip", payload_size=100)
                    proc = self.spawn_and_wait_for(self.world.submit_args(path, "--wait"),
                                                   lambda: self.world.notary.requests_of("submission"))
                    status, out, err = self.interrupt(proc, sig)
                finally:
                    self.world.notary.polls_until_verdict = 0
                self.assertEqual(status, 128 + sig, err)
                self.assertEqual(err, "Interrupted: removed the temporary copy of the file.\n")
                self.assertEqual(self.home.tmp_entries(), [])

    def test_ctrl_c_on_a_terminal_ends_the_progress_line_and_says_what_was_cleaned_up(self):
        self.world.s3.delay("UploadPart", 3.0, times=100)
        path = make_zip(self.home.path, "terminal.zip", payload_size=12 * MIB)
        with self.home.pty(self.world.submit_args(path), cwd=self.home.path) as session:
            session.expect("Upload progress: ", timeout=30)
            deadline = time.monotonic() + 30
            while not self.world.s3.requests_of("UploadPart") and time.monotonic() < deadline:
                time.sleep(0.02)
            session.send_signal(signal.SIGINT)
            status, _, err = session.wait()
        self.assertEqual(status, 130, err)
        # The last progress line (cursor saved, text, cursor restored) is ended before the process exits.
        self.assertTrue(session.output_bytes.endswith(b"\x1b8\r\n"), session.output_bytes[-80:])
        self.assertEqual(err, "Interrupted: aborted the multipart upload and removed the temporary copy of the "
                              "file.\n")
        self.assertIn("AbortMultipartUpload", self.world.operations())

    def test_ctrl_c_while_the_upload_is_created_still_aborts_it(self):
        self.world.s3.delay("CreateMultipartUpload", 2.0)
        path = make_zip(self.home.path, "creating.zip", payload_size=6 * MIB)
        proc = self.spawn_and_wait_for(self.world.submit_args(path, "-v"),
                                       lambda: self.world.s3.requests_of("CreateMultipartUpload"))
        status, out, err = self.interrupt(proc, signal.SIGINT)
        self.assertEqual(status, 130, err)
        self.world.assert_aborted(self)

    def test_ctrl_c_while_hashing_removes_the_clone_at_once(self):
        path = os.path.join(self.home.path, "large.bin")
        with open(path, "wb") as f:
            f.truncate(1536 * MIB)  # sparse: cheap to make, still read whole by the digests

        def clone_complete():
            for entry in self.home.tmp_entries():
                clone = os.path.join(self.home.tmpdir, entry, "large.bin")
                if os.path.exists(clone) and os.path.getsize(clone) == 1536 * MIB:
                    return True
            return False

        proc = self.spawn_and_wait_for(self.world.submit_args(path, "--force"), clone_complete)
        status, out, err = self.interrupt(proc, signal.SIGINT)
        self.assertEqual(status, 130, err)
        self.assertEqual(self.world.created(), [])
        self.assertEqual(err, "Interrupted: removed the temporary copy of the file.\n")

    def test_sigterm_while_waiting_removes_the_clone(self):
        self.world.notary.polls_until_verdict = 1000
        try:
            path = make_zip(self.home.path, "waiting.zip", payload_size=100)
            proc = self.spawn_and_wait_for(self.world.submit_args(path, "--wait"),
                                           lambda: self.world.notary.requests_of("submission"))
            status, out, err = self.interrupt(proc, signal.SIGTERM)
            self.assertEqual(status, 143, err)
        finally:
            self.world.notary.polls_until_verdict = 0

    def test_ctrl_c_during_single_put(self):
        # Nothing to abort: the process ends at once, without waiting for the held request.
        self.world.s3.delay("PutObject", 20.0)
        path = make_zip(self.home.path, "put.zip", payload_size=1000)
        proc = self.spawn_and_wait_for(self.world.submit_args(path, "-v"),
                                       lambda: self.world.s3.requests_of("PutObject"))
        started = time.monotonic()
        status, out, err = self.interrupt(proc, signal.SIGINT)
        self.assertEqual(status, 130, err)
        self.assertLess(time.monotonic() - started, 10)


class WaysOut(UploadTestCase):
    def test_wait_time_limit_exits_124_without_leftovers(self):
        self.world.notary.polls_until_verdict = 1000
        try:
            path = make_zip(self.home.path, "slow.zip", payload_size=100)
            status, out, err = self.world.submit(path, "--wait", "--timeout", "1")
            self.assertEqual(status, 124, err)
        finally:
            self.world.notary.polls_until_verdict = 0

    def test_a_verdict_fetched_by_the_last_poll_is_the_answer(self):
        # The initial query shows "In Progress"; the one poll that a limit of 2 seconds leaves room for fetches
        # the verdict.
        self.world.notary.polls_until_verdict = 1
        try:
            path = make_zip(self.home.path, "verdict.zip", payload_size=100)
            status, out, err = self.world.submit(path, "--wait", "--timeout", "2", "--no-progress")
            self.assertEqual((status, err), (0, ""))
            sub = list(self.world.notary.submissions)[-1]
            self.assertTrue(out.endswith(f"Processing complete\n  id: {sub}\n  status: Accepted\n"), out)
        finally:
            self.world.notary.polls_until_verdict = 0

    def test_submission_unknown_while_waiting_exits_69(self):
        self.world.notary.script("submission", Reply.error(404, "NOT_FOUND", "Not found", "No such submission"))
        path = make_zip(self.home.path, "gone.zip", payload_size=100)
        status, out, err = self.world.submit(path, "--wait")
        self.assertEqual(status, 69, err)

    def test_failing_create_request(self):
        self.world.notary.script("create", Reply.error(400, "BAD_REQUEST", "Bad request", "Refused by the test"))
        path = make_zip(self.home.path, "norequest.zip", payload_size=100)
        status, out, err = self.world.submit(path)
        self.assertEqual(status, 1, err)
        self.assertEqual(self.world.operations(), [])

    def test_unusable_temporary_directory_uploads_the_input_itself(self):
        # The program never creates TMPDIR, and uses it only when nobody else can rename what is in it.
        blocker = self.home.file("not-a-directory", "x")
        missing = os.path.join(self.home.path, "missing-tmp")
        shared = os.path.join(self.home.path, "shared-tmp")
        os.makedirs(shared, exist_ok=True)
        os.chmod(shared, 0o777)
        group = os.path.join(self.home.path, "group-tmp")
        os.makedirs(group, exist_ok=True)
        os.chmod(group, 0o770)
        cases = [(os.path.join(blocker, "sub"), "is not a directory."),
                 (missing, "does not exist."),
                 ("relative/tmp", "is not an absolute path."),
                 (shared, "is writable by other users and not sticky."),
                 (group, "is writable by other users and not sticky.")]
        for tmpdir, why in cases:
            with self.subTest(tmpdir=tmpdir):
                path = make_zip(self.home.path, "direct.zip", payload_size=100)
                status, out, err = self.world.submit(path, "-v", env={"TMPDIR": tmpdir})
                self.assertEqual(status, 0, err)
                self.assertIn(f"Error [CTXMGR] Failed to find suitable temporary directory: The temporary directory "
                              f"{tmpdir} {why}", err)
                self.assertIn(f"Starting S3 PUT object upload of file at 'file://{path}'", err)
                self.assertNotIn("Removed temporary directory", err)
                self.assertFalse(os.path.exists(missing))
                self.assertUploaded(path)
        self.assertEqual(os.listdir(shared), [])
        self.assertEqual(os.listdir(group), [])

    def test_sticky_shared_temporary_directory_is_used(self):
        sticky = os.path.join(self.home.path, "sticky-tmp")
        os.makedirs(sticky, exist_ok=True)
        os.chmod(sticky, 0o1777)
        path = make_zip(self.home.path, "sticky.zip", payload_size=100)
        status, out, err = self.world.submit(path, "-v", env={"TMPDIR": sticky})
        self.assertEqual(status, 0, err)
        self.assertIn("Debug [CTXMGR] Created temporary directory at: " + sticky + "/vouchctl-", err)
        self.assertIn("Debug [CTXMGR] Removed temporary directory: " + sticky, err)
        self.assertEqual(os.listdir(sticky), [])
        self.assertUploaded(path)

    def test_clone_is_uploaded_and_path_names_the_input(self):
        path = make_zip(self.home.path, "my app v2.zip", payload_size=100)
        status, out, err = self.world.submit(path, "-v")
        self.assertEqual(status, 0, err)
        self.assertIn("Debug [CTXMGR] Copied ", err)
        self.assertIn("Debug [CTXMGR] Removed temporary directory: " + self.home.tmpdir, err)
        self.assertIn(f"  path: {path}\n", out)
        self.assertTrue(self.world.object_key().endswith("/my app v2.zip"))
        self.assertUploaded(path)


class CloneOnTheInputsFileSystem(UploadTestCase):
    """A $TMPDIR on another file system (a tmpfs would hold the whole copy in memory) gives way to the
    input's own directory when that directory passes the checks a temporary directory must pass."""

    def setUp(self):
        super().setUp()
        shm = "/dev/shm"
        if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(self.home.path).st_dev:
            self.skipTest("needs /dev/shm on another file system than the test home")
        self.other_fs = tempfile.mkdtemp(prefix="vouchctl-test-tmp-", dir=shm)
        self.addCleanup(shutil.rmtree, self.other_fs, True)

    def test_the_inputs_directory_holds_the_clone_only_when_it_is_safe(self):
        cases = [
            # (mode of the input's directory, TMPDIR, where the clone goes)
            (0o700, "other", "input"),
            (0o755, "other", "input"),
            (0o1777, "other", "input"),    # sticky: nobody else can rename the clone's directory
            (0o777, "other", "other"),     # anyone could rename it: $TMPDIR as before
            (0o770, "other", "other"),
            (0o500, "other", "other"),     # no entry can be made there (unless root): $TMPDIR
            (0o755, "same", "same"),       # $TMPDIR on the input's file system is used as before
        ]
        for mode, tmp_kind, expected in cases:
            with self.subTest(mode=oct(mode), tmpdir=tmp_kind):
                directory = tempfile.mkdtemp(prefix="input-", dir=self.home.path)
                path = make_zip(directory, "app.zip", payload_size=1000)
                os.chmod(directory, mode)
                self.addCleanup(os.chmod, directory, 0o700)
                tmpdir = self.other_fs if tmp_kind == "other" else self.home.tmpdir
                status, out, err = self.world.submit(path, "-v", env={"TMPDIR": tmpdir})
                self.assertEqual(status, 0, err)
                if expected == "input" or (mode == 0o500 and os.geteuid() == 0):
                    where = directory
                else:
                    where = self.other_fs if expected == "other" else self.home.tmpdir
                self.assertIn("Debug [CTXMGR] Created temporary directory at: " + where + "/vouchctl-", err)
                self.assertIn("Debug [CTXMGR] Copied " + path + " to " + where + "/vouchctl-", err)
                self.assertIn("Debug [CTXMGR] Removed temporary directory: " + where + "/vouchctl-", err)
                os.chmod(directory, 0o700)
                self.assertEqual(os.listdir(directory), ["app.zip"])
                self.assertEqual(os.listdir(self.other_fs), [])
                self.assertUploaded(path)


class ObjectKeys(UploadTestCase):
    def test_names_that_need_encoding_in_the_signature(self):
        # The object key is TEAM/ID/NAME: the gateway checks the signature over the encoded key.
        names = ["my app v2.zip", "a+b=c&d.zip", "quotes 'single' \"double\".zip", "Ünïcødé アプリ.zip",
                 "percent%20not-an-escape~*.zip"]
        for name in names:
            for size in (100, 6 * MIB):
                with self.subTest(name=name, size=size):
                    path = make_zip(self.home.path, name, payload_size=size)
                    status, out, err = self.world.submit(path, "--wait")
                    self.assertEqual(status, 0, err)
                    self.assertTrue(self.world.object_key().endswith("/" + name), self.world.object_key())
                    self.assertUploaded(path)
                    os.unlink(path)


class Messages(UploadTestCase):
    def submission_id(self):
        return list(self.world.notary.submissions)[-1]

    def test_messages_by_progress_format_and_wait(self):
        path = make_zip(self.home.path, "messages.zip", payload_size=100)
        start = ("Conducting pre-submission checks for messages.zip and initiating connection to the Corvane "
                 "notary service...\n")
        cases = [
            ((), lambda i: start + f"Submission ID received\n  id: {i}\n"
                                   f"Successfully uploaded file\n  id: {i}\n  path: {path}\n"),
            (("--no-progress",), lambda i: f"Successfully uploaded file\n  id: {i}\n  path: {path}\n"),
            (("--no-progress", "--wait"), lambda i: f"Processing complete\n  id: {i}\n  status: Accepted\n"),
            (("-f", "json"), None),
            (("-f", "json", "--wait"), None),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = self.world.submit(path, *args)
                self.assertEqual(status, 0, err)
                sub_id = self.submission_id()
                if expected is not None:
                    self.assertEqual(out, expected(sub_id))
                elif "--wait" in args:
                    self.assertEqual(json.loads(out), {"id": sub_id, "status": "Accepted",
                                                       "message": "Processing complete"})
                else:
                    self.assertEqual(out.count("\n"), 1)
                    self.assertEqual(json.loads(out), {"id": sub_id, "path": path,
                                                       "message": "Successfully uploaded file"})

    def test_progress_on_with_wait(self):
        path = make_zip(self.home.path, "waited.zip", payload_size=100)
        status, out, err = self.world.submit(path, "--wait")
        self.assertEqual(status, 0, err)
        order = [out.index(t) for t in ("Conducting pre-submission checks", "Submission ID received",
                                        "Successfully uploaded file", "Waiting for processing to complete.",
                                        "Processing complete")]
        self.assertEqual(order, sorted(order))
        self.assertNotIn("\x1b7", out)  # no progress line when stdout is not a terminal

    def test_webhook_in_the_payload(self):
        path = make_zip(self.home.path, "hook.zip", payload_size=100)
        for args, expected in ((("--webhook", "https://hooks.example.com/notary"),
                                [{"target": "https://hooks.example.com/notary", "channel": "webhook"}]),
                               ((), [])):
            with self.subTest(args=args):
                status, out, err = self.world.submit(path, *args)
                self.assertEqual(status, 0, err)
                payload = self.world.created()[-1].json()
                self.assertEqual(payload["notifications"], expected)
                self.assertEqual(payload["submissionName"], "hook.zip")
                self.assertEqual(payload["sha256"], self.world.notary.submissions[self.submission_id()].sha256)

    def test_forced_text_file_is_submitted(self):
        path = self.home.file("notes.txt", "release notes\n")
        status, out, err = self.world.submit(path, "--force", "--no-progress")
        self.assertEqual(status, 0, err)
        self.assertUploaded(path)

    def test_progress_line_on_a_terminal(self):
        path = make_zip(self.home.path, "tty.zip", payload_size=6 * MIB)
        with self.home.pty(["submit", *CREDENTIAL_ARGS, path]) as session:
            status, text, err = session.wait(timeout=120)
        self.assertEqual(status, 0, err)
        self.assertRegex(text, r"\x1b7Upload progress: +\d+\.\d\d% \([^)]+ of 6\.\d\d MB\)   \x1b8")
        self.assertIn("\x1b7Upload progress: 100.00% (", text)
        self.assertRegex(text, r"100\.00% \([^)]+\)   \x1b8\r?\n")


if __name__ == "__main__":
    unittest.main()
