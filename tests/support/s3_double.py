#!/usr/bin/env python3
"""A local S3 server for the tests, the benchmarks and the demo: moto's server application, with its
authentication switched on, wrapped by a small WSGI layer of ours that

- checks every body against its Content-MD5 and x-amz-content-sha256 headers (moto checks neither),
  and can require Content-MD5 on PutObject and UploadPart;
- injects faults scripted per test: an error reply for the n-th matching request, a reset connection,
  a delay;
- records every request (operation, part number, status) for the test to inspect.

Clients authenticate with temporary credentials (access key, secret, session token) that the double
mints through moto's STS for a role that may use the bucket, so SigV4 signatures and session tokens
are really checked.

In a test:

    with S3Double() as s3:
        creds = s3.issue_credentials()                # for the notary double's s3_credentials
        s3.fail("UploadPart", part=2, status=400, code="InvalidPart", times=1)
        ... run the client with VOUCHCTL_S3_ENDPOINT_URL = s3.endpoint ...
        assert s3.get_object(key) == data
        assert s3.open_uploads() == []

As a program (demo, benchmarks): python3 s3_double.py --port 0 prints the endpoint URL on its first
line and serves until interrupted; --credentials-file writes temporary credentials (mode 0600).
"""

import argparse
import base64
import binascii
import contextlib
import dataclasses
import hashlib
import io
import json
import logging
import os
import signal
import socket
import struct
import sys
import threading
import time
import uuid

os.environ.setdefault("MOTO_ALLOW_NONEXISTENT_REGION", "false")
# Keep moto and botocore from reading the machine's AWS configuration.
os.environ.setdefault("AWS_CONFIG_FILE", os.devnull)
os.environ.setdefault("AWS_SHARED_CREDENTIALS_FILE", os.devnull)

import boto3  # noqa: E402
import botocore.config  # noqa: E402
from moto import settings as moto_settings  # noqa: E402
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app  # noqa: E402
from werkzeug.serving import WSGIRequestHandler, make_server  # noqa: E402

REGION = "us-west-2"
DEFAULT_BUCKET = "notary-submissions"

_setup_lock = threading.Lock()


def operation_of(method, path, query):
    """The S3 operation of a path-style request, from its method, path and query names."""
    if "/" not in path.strip("/"):
        return "Bucket" + method.capitalize()
    if method == "PUT":
        return "UploadPart" if "partNumber" in query and "uploadId" in query else "PutObject"
    if method == "POST":
        if "uploads" in query:
            return "CreateMultipartUpload"
        if "uploadId" in query:
            return "CompleteMultipartUpload"
        return "Post"
    if method == "DELETE":
        return "AbortMultipartUpload" if "uploadId" in query else "DeleteObject"
    if method == "GET":
        return "ListParts" if "uploadId" in query else "Get"
    return method


def _parse_query(text):
    query = {}
    for item in text.split("&") if text else []:
        name, _, value = item.partition("=")
        from urllib.parse import unquote
        query[unquote(name)] = unquote(value)
    return query


def _error_xml(code, message):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code><Message>{message}</Message>'
            f'<RequestId>{uuid.uuid4().hex[:16].upper()}</RequestId></Error>').encode()


@dataclasses.dataclass
class Fault:
    """A scripted fault: applies to the requests of `operation` (and `part`, when given) until it has
    been used `times` times. `kind` is "status" (reply `status` with the S3 error `code`), "reset"
    (close the connection without an answer), "delay" (wait `seconds`, then serve normally) or "trickle"
    (serve normally, but stretch the reply over `seconds`: its body, then padding spaces, a byte at a time)."""
    operation: str
    kind: str = "status"
    part: int = None
    times: int = 1
    status: int = 500
    code: str = "InternalError"
    message: str = "We encountered an internal error. Please try again."
    seconds: float = 0.0
    skip: int = 0  # matching requests to let through first
    used: int = 0

    def matches(self, operation, part):
        return self.operation == operation and (self.part is None or self.part == part)


@dataclasses.dataclass
class RecordedRequest:
    method: str
    path: str
    query: dict
    operation: str
    part: int
    headers: dict
    status: int = 0
    body_length: int = 0
    fault: str = None


class _Wrapper:
    """The WSGI layer in front of moto."""

    def __init__(self, double, app):
        self.double = double
        self.app = app

    def __call__(self, environ, start_response):
        double = self.double
        method = environ["REQUEST_METHOD"]
        query = _parse_query(environ.get("QUERY_STRING", ""))
        operation = operation_of(method, environ.get("PATH_INFO", ""), query)
        part = int(query["partNumber"]) if query.get("partNumber", "").isdigit() else None
        headers = {k[5:].replace("_", "-").lower(): v for k, v in environ.items() if k.startswith("HTTP_")}
        if "CONTENT_TYPE" in environ:
            headers["content-type"] = environ["CONTENT_TYPE"]
        if "CONTENT_LENGTH" in environ:
            headers["content-length"] = environ["CONTENT_LENGTH"]
        record = RecordedRequest(method, environ.get("PATH_INFO", ""), query, operation, part, headers)
        # The double's own setup and read-back traffic is neither recorded nor faulted.
        if double._is_test_traffic(headers):
            with double.lock:
                double.requests.append(record)
        else:
            environ["wsgi.input"] = io.BytesIO(environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0)))
            return self.app(environ, start_response)

        def reply(status, body, content_type="application/xml"):
            record.status = status
            start_response(f"{status} {'OK' if status < 300 else 'Error'}",
                           [("Content-Type", content_type), ("Content-Length", str(len(body)))])
            return [body]

        length = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(length) if length else b""
        record.body_length = len(body)

        fault = double._take_fault(operation, part)
        if fault is not None:
            record.fault = fault.kind
            if fault.kind == "delay":
                time.sleep(fault.seconds)
            elif fault.kind == "reset":
                record.status = -1
                sock = environ.get("werkzeug.socket")
                if sock is not None:
                    with contextlib.suppress(OSError):
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        sock.shutdown(socket.SHUT_RDWR)
                raise ConnectionAbortedError("connection reset by the test")
            elif fault.kind == "status":
                return reply(fault.status, _error_xml(fault.code, fault.message))

        if method in ("PUT", "POST"):
            problem = self._check_digests(operation, headers, body)
            if problem:
                return reply(400, _error_xml(*problem))

        environ["wsgi.input"] = io.BytesIO(body)
        environ["CONTENT_LENGTH"] = str(len(body))
        status_holder = {}

        def recording_start_response(status, response_headers, exc_info=None):
            status_holder["status"] = int(status.split()[0])
            return start_response(status, response_headers, exc_info)

        if fault is not None and fault.kind == "trickle":
            return self._trickled(environ, record, fault.seconds, start_response)
        result = self.app(environ, recording_start_response)
        record.status = status_holder.get("status", 0)
        return result

    def _trickled(self, environ, record, seconds, start_response):
        """moto's answer, sent a byte at a time over `seconds`, with spaces after the body to stretch it."""
        captured = {}

        def capture(status, response_headers, exc_info=None):
            captured["status"], captured["headers"] = status, response_headers
            return lambda data: None

        body = b"".join(self.app(environ, capture))
        record.status = int(captured["status"].split()[0])
        padded = body + b" " * max(8, int(seconds * 4))
        headers = [(k, v) for k, v in captured["headers"] if k.lower() != "content-length"]
        start_response(captured["status"], headers + [("Content-Length", str(len(padded)))])
        interval = seconds / len(padded)

        def stream():
            for offset in range(len(padded)):
                time.sleep(interval)
                yield padded[offset:offset + 1]
        return stream()

    def _check_digests(self, operation, headers, body):
        md5 = headers.get("content-md5")
        if md5 is None and self.double.require_content_md5 and operation in ("PutObject", "UploadPart"):
            return ("InvalidRequest", "Missing required header for this request: Content-MD5")
        if md5 is not None:
            try:
                declared = base64.b64decode(md5, validate=True)
            except (binascii.Error, ValueError):
                return ("InvalidDigest", "The Content-MD5 you specified was invalid.")
            if len(declared) != 16:
                return ("InvalidDigest", "The Content-MD5 you specified was invalid.")
            if declared != hashlib.md5(body).digest():
                return ("BadDigest", "The Content-MD5 you specified did not match what we received.")
        sha = headers.get("x-amz-content-sha256")
        if sha and len(sha) == 64 and all(c in "0123456789abcdef" for c in sha):
            if sha != hashlib.sha256(body).hexdigest():
                return ("XAmzContentSHA256Mismatch",
                        "The provided 'x-amz-content-sha256' header does not match what was computed.")
        return None


class _QuietHandler(WSGIRequestHandler):
    def log_request(self, *args, **kwargs):
        pass

    def log_error(self, *args, **kwargs):
        pass


class S3Double:
    """The local S3 server. `bucket` is created at start; `require_content_md5` refuses PutObject and
    UploadPart requests without Content-MD5 (switch it off for clients that send other checksums)."""

    def __init__(self, bucket=DEFAULT_BUCKET, port=0, require_content_md5=True, host="127.0.0.1", tls=False):
        if host not in ("127.0.0.1", "::1", "localhost"):
            raise ValueError("the double listens on the loopback interface only")
        self.bucket = bucket
        self.port = port
        self.host = host
        self.require_content_md5 = require_content_md5
        self.tls = tls
        self._ca = None
        self._ca_dir = None
        self.lock = threading.Lock()
        self.requests = []
        self.faults = []
        self._server = None
        self._thread = None
        self._admin = None
        self._role_arn = None

    # -- life cycle --------------------------------------------------------------------------------

    def start(self):
        logging.getLogger("werkzeug").setLevel(logging.CRITICAL)
        app = _Wrapper(self, DomainDispatcherApplication(create_backend_app))
        ssl_context = None
        if self.tls:
            import tempfile
            from throwaway_ca import ThrowawayCA
            self._ca_dir = tempfile.mkdtemp(prefix="s3-double-ca-")
            self._ca = ThrowawayCA(self._ca_dir)
            ssl_context = self._ca.server_context()
        self._server = make_server(self.host, self.port, app, threaded=True, request_handler=_QuietHandler,
                                   ssl_context=ssl_context)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        self._set_up_account()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=10)
            self._server = None
        if self._ca_dir:
            import shutil
            shutil.rmtree(self._ca_dir, ignore_errors=True)
            self._ca_dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def endpoint(self):
        return f"{'https' if self.tls else 'http'}://{self.host}:{self.port}"

    @property
    def ca_file(self):
        """With tls, the throwaway CA's certificate (for AWS_CA_BUNDLE)."""
        return self._ca.ca_file if self._ca else None

    def _client(self, service, **credentials):
        return boto3.client(service, endpoint_url=self.endpoint, region_name=REGION, verify=self.ca_file or True,
                            config=botocore.config.Config(s3={"addressing_style": "path"},
                                                          retries={"max_attempts": 1}),
                            **credentials)

    def _set_up_account(self):
        """A user allowed to assume a role that may use S3, the bucket, and then authentication on.
        The setup requests run before authentication is switched on."""
        with _setup_lock:
            moto_settings.INITIAL_NO_AUTH_ACTION_COUNT = float("inf")
            try:
                anonymous = {"aws_access_key_id": "AKIAIOSFODNN7EXAMPLE",
                             "aws_secret_access_key": "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}
                iam = self._client("iam", **anonymous)
                name = "uploader-" + uuid.uuid4().hex[:8]
                allow_all = json.dumps({"Version": "2012-10-17",
                                        "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})
                user = iam.create_user(UserName=name)["User"]
                iam.put_user_policy(UserName=name, PolicyName="all", PolicyDocument=allow_all)
                key = iam.create_access_key(UserName=name)["AccessKey"]
                trust = json.dumps({"Version": "2012-10-17", "Statement": [
                    {"Effect": "Allow", "Principal": {"AWS": user["Arn"]}, "Action": "sts:AssumeRole"}]})
                role = iam.create_role(RoleName=name, AssumeRolePolicyDocument=trust)["Role"]
                s3_only = json.dumps({"Version": "2012-10-17",
                                      "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]})
                iam.put_role_policy(RoleName=name, PolicyName="s3", PolicyDocument=s3_only)
                self._role_arn = role["Arn"]
                self._admin = {"aws_access_key_id": key["AccessKeyId"],
                               "aws_secret_access_key": key["SecretAccessKey"]}
                s3 = self._client("s3", **anonymous)
                with contextlib.suppress(s3.exceptions.BucketAlreadyOwnedByYou):
                    s3.create_bucket(Bucket=self.bucket, CreateBucketConfiguration={"LocationConstraint": REGION})
            finally:
                moto_settings.INITIAL_NO_AUTH_ACTION_COUNT = 0

        self.clear_requests()

    # -- credentials and objects -------------------------------------------------------------------

    def issue_credentials(self, team=None, submission_id=None):
        """Fresh temporary credentials of the upload role, as the notary service hands them out:
        {"awsAccessKeyId", "awsSecretAccessKey", "awsSessionToken"}. Usable as the notary double's
        `s3_credentials` callable."""
        sts = self._client("sts", **self._admin)
        session = (submission_id or uuid.uuid4().hex)[:32]
        creds = sts.assume_role(RoleArn=self._role_arn, RoleSessionName=session)["Credentials"]
        return {"awsAccessKeyId": creds["AccessKeyId"], "awsSecretAccessKey": creds["SecretAccessKey"],
                "awsSessionToken": creds["SessionToken"]}

    def client(self):
        """A boto3 S3 client with the account's own keys (not recorded as test traffic)."""
        return self._client("s3", **self._admin)

    def get_object(self, key, bucket=None):
        """The object's bytes; raises KeyError when there is none."""
        s3 = self.client()
        try:
            data = s3.get_object(Bucket=bucket or self.bucket, Key=key)["Body"].read()
        except s3.exceptions.NoSuchKey:
            raise KeyError(key) from None
        return data

    def has_object(self, key, bucket=None):
        try:
            self.get_object(key, bucket)
            return True
        except KeyError:
            return False

    def open_uploads(self, bucket=None):
        """The multipart uploads that were created and neither completed nor aborted: [(key, upload id)]."""
        answer = self.client().list_multipart_uploads(Bucket=bucket or self.bucket)
        return [(u["Key"], u["UploadId"]) for u in answer.get("Uploads", [])]

    # -- faults and requests -----------------------------------------------------------------------

    def fail(self, operation, part=None, times=1, status=500, code="InternalError",
             message="We encountered an internal error. Please try again.", skip=0):
        """Answer the next `times` requests of `operation` (for `part`, when given) with an error reply."""
        self._add(Fault(operation, "status", part, times, status, code, message, skip=skip))

    def reset(self, operation, part=None, times=1, skip=0):
        """Close the connection of the next `times` matching requests without answering."""
        self._add(Fault(operation, "reset", part, times, skip=skip))

    def delay(self, operation, seconds, part=None, times=1, skip=0):
        """Hold the next `times` matching requests for `seconds` before serving them."""
        self._add(Fault(operation, "delay", part, times, seconds=seconds, skip=skip))

    def trickle(self, operation, seconds, part=None, times=1, skip=0):
        """Serve the next `times` matching requests, but send each reply slowly over `seconds`: bytes keep
        coming, so a client's idle timeout never fires, while the whole request takes `seconds`."""
        self._add(Fault(operation, "trickle", part, times, seconds=seconds, skip=skip))

    def clear_faults(self):
        with self.lock:
            self.faults.clear()

    def _add(self, fault):
        with self.lock:
            self.faults.append(fault)

    def _take_fault(self, operation, part):
        with self.lock:
            for fault in self.faults:
                if fault.matches(operation, part) and fault.used < fault.times + fault.skip:
                    fault.used += 1
                    if fault.used <= fault.skip:
                        continue
                    return fault
        return None

    def requests_of(self, operation=None):
        with self.lock:
            return [r for r in self.requests if operation is None or r.operation == operation]

    def clear_requests(self):
        with self.lock:
            self.requests.clear()

    def _is_test_traffic(self, headers):
        authorization = headers.get("authorization", "")
        if self._admin is None or "/s3/" not in authorization:
            return False
        return self._admin["aws_access_key_id"] not in authorization


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local S3 server (moto with digest checks) for tests.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bucket", default=DEFAULT_BUCKET)
    parser.add_argument("--no-require-content-md5", action="store_true",
                        help="accept uploads without Content-MD5 (for clients that send other checksums)")
    parser.add_argument("--credentials-file", help="write fresh temporary credentials as JSON to this file")
    args = parser.parse_args(argv)
    double = S3Double(bucket=args.bucket, port=args.port, require_content_md5=not args.no_require_content_md5)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    double.start()
    creds = double.issue_credentials()
    if args.credentials_file:
        fd = os.open(args.credentials_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(creds, f)
    print(double.endpoint, flush=True)
    # A timed wait: a signal that lands on the server's thread runs its handler only once the main
    # thread wakes up.
    while not stop.wait(0.2):
        pass
    double.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
