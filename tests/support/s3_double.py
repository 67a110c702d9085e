#!/usr/bin/python3
"""The S3 server of the tests, the benchmarks and the demo: a relay of ours on 127.0.0.1, with a bucket
of its own, in front of the run's shared Ceph object gateway (ceph_gateway.py). The gateway checks what
S3 checks (SigV4 signatures, Content-MD5, x-amz-content-sha256, the multipart rules); the relay passes
requests through unchanged, byte for byte, and adds what S3 itself would not do:

- faults scripted per test: an error reply (any status, 200 included) for the n-th matching request, a
  reset connection, a delay;
- it refuses session tokens it did not issue (the gateway accepts any) and, unless told otherwise,
  PutObject and UploadPart requests without Content-MD5, as the notary service's bucket does;
- it records every request (operation, part number, status) for the test to inspect.

In a test:

    with S3Double() as s3:
        creds = s3.issue_credentials()                # for the notary double's s3_credentials
        s3.fail("UploadPart", part=2, status=400, code="InvalidPart", times=1)
        ... run the client with VOUCHCTL_S3_ENDPOINT_URL = s3.endpoint ...
        assert s3.get_object(key) == data
        assert s3.open_uploads() == []

As a program (demo, benchmarks): /usr/bin/python3 s3_double.py --port 0 prints the endpoint URL on
its first line and serves until interrupted; --credentials-file writes credentials and the bucket as
JSON (mode 0600).
"""

import argparse
import contextlib
import dataclasses
import http.client
import http.server
import json
import os
import secrets
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
import uuid

# Keep botocore from reading the machine's AWS configuration.
os.environ.setdefault("AWS_CONFIG_FILE", os.devnull)
os.environ.setdefault("AWS_SHARED_CREDENTIALS_FILE", os.devnull)

import ceph_gateway  # noqa: E402

REGION = ceph_gateway.REGION
BUCKET_PREFIX = "notary-submissions"
EXPIRED = ("ExpiredToken", "The provided token has expired.")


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


def _error_xml(code, message):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code><Message>{message}</Message>'
            f'<RequestId>{uuid.uuid4().hex[:16].upper()}</RequestId></Error>').encode()


@dataclasses.dataclass
class Fault:
    """A scripted fault: applies to the requests of `operation` (and `part`, when given) until it has
    been used `times` times. `kind` is "status" (reply `status` with the S3 error `code`), "reset"
    (close the connection without an answer), "delay" (wait `seconds`, then serve normally) or "trickle"
    (serve normally, but send the reply a byte at a time over `seconds`)."""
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


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass  # a client that goes away in the middle is part of the tests


class _Relay(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    double = None  # set on the subclass made per S3Double
    upstream = None

    def log_message(self, *args):
        pass

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = lambda self: self._relay()

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks), True
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(length) if length else b""), False

    def _reply(self, status, body, content_type="application/xml"):
        self.send_response(status, "OK" if status < 300 else "Error")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _relay(self):
        double = self.double
        target = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        path = urllib.parse.unquote(target.path)
        operation = operation_of(self.command, path, query)
        part = int(query["partNumber"]) if query.get("partNumber", "").isdigit() else None
        headers = {name.lower(): value for name, value in self.headers.items()}
        record = RecordedRequest(self.command, path, query, operation, part, headers)
        with double.lock:
            double.requests.append(record)
        body, chunked = self._read_body()
        record.body_length = len(body)

        fault = double._take_fault(operation, part)
        if fault is not None:
            record.fault = fault.kind
            if fault.kind in ("delay", "trickle"):
                if fault.kind == "delay":
                    time.sleep(fault.seconds)
            elif fault.kind == "reset":
                record.status = -1
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                return
            else:
                record.status = fault.status
                return self._reply(fault.status, _error_xml(fault.code, fault.message))

        problem = double._refusal(operation, headers)
        if problem:
            record.status = problem[0]
            return self._reply(problem[0], _error_xml(*problem[1:]))

        try:
            reply, reply_body = self._forward(body, chunked)
        except (OSError, http.client.HTTPException):
            record.status = 502
            return self._reply(502, _error_xml("BadGateway", "The relay could not reach the gateway."))
        record.status = reply.status
        trickle = fault.seconds if fault is not None and fault.kind == "trickle" else None
        if trickle is not None and self.command != "HEAD":
            # Bytes keep coming, so an idle timeout never fires, while the whole reply takes `seconds`.
            reply_body = reply_body + b" " * max(8, int(trickle * 4))
        self.send_response(reply.status, reply.reason)
        for name, value in reply.getheaders():
            if name.lower() in ("transfer-encoding", "connection", "keep-alive"):
                continue
            if name.lower() == "content-length" and self.command != "HEAD":
                continue
            self.send_header(name, value)
        if self.command != "HEAD":
            self.send_header("Content-Length", str(len(reply_body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if trickle is None:
            self.wfile.write(reply_body)
            return
        interval = trickle / len(reply_body)
        for offset in range(len(reply_body)):
            time.sleep(interval)
            self.wfile.write(reply_body[offset:offset + 1])
            self.wfile.flush()

    def _forward(self, body, chunked):
        """Sends the request as it came to the gateway (Host and every signed header unchanged) over a
        connection kept for this client connection; one new connection when the kept one has gone."""
        for attempt in (1, 2):
            if self.upstream is None:
                address = urllib.parse.urlsplit(self.double.gateway["endpoint"])
                self.upstream = http.client.HTTPConnection(address.hostname, address.port, timeout=300)
            try:
                self.upstream.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
                for name, value in self.headers.items():
                    if name.lower() not in ("connection", "keep-alive", "expect"):
                        self.upstream.putheader(name, value)
                if chunked:
                    self.upstream.endheaders(iter([body]) if body else iter(()), encode_chunked=True)
                else:
                    self.upstream.endheaders(body if body else None)
                reply = self.upstream.getresponse()
                return reply, reply.read()
            except (OSError, http.client.HTTPException):
                self.upstream.close()
                self.upstream = None
                if attempt == 2:
                    raise

    def finish(self):
        if self.upstream is not None:
            self.upstream.close()
        with contextlib.suppress(OSError):
            super().finish()


class S3Double:
    """A relay in front of the shared gateway with a bucket of its own (`bucket`, made at start and
    removed with everything in it at stop). `require_content_md5` refuses PutObject and UploadPart
    requests without Content-MD5 (switch it off for clients that send other checksums)."""

    def __init__(self, bucket=None, port=0, require_content_md5=True, host="127.0.0.1", tls=False, gateway=None):
        if host not in ("127.0.0.1", "::1", "localhost"):
            raise ValueError("the double listens on the loopback interface only")
        self.bucket = bucket or f"{BUCKET_PREFIX}-{uuid.uuid4().hex[:12]}"
        self.port = port
        self.host = host
        self.require_content_md5 = require_content_md5
        self.tls = tls
        self.gateway = gateway
        self._ca = None
        self._ca_dir = None
        self.lock = threading.Lock()
        self.requests = []
        self.faults = []
        self.tokens = set()
        self._server = None
        self._thread = None
        self._client = None

    # -- life cycle --------------------------------------------------------------------------------

    def start(self):
        if self.gateway is None:
            self.gateway = ceph_gateway.shared_gateway()
        self._client = ceph_gateway.client(self.gateway)
        self._client.create_bucket(Bucket=self.bucket)
        handler = type("Relay", (_Relay,), {"double": self})
        self._server = _Server((self.host, self.port), handler)
        if self.tls:
            import tempfile
            from throwaway_ca import ThrowawayCA
            self._ca_dir = tempfile.mkdtemp(prefix="s3-double-ca-")
            self._ca = ThrowawayCA(self._ca_dir)
            self._server.socket = self._ca.server_context().wrap_socket(self._server.socket, server_side=True,
                                                                         do_handshake_on_connect=False)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=10)
            self._server = None
        if self._client is not None:
            with contextlib.suppress(Exception):
                self._remove_bucket()
            self._client.close()
            self._client = None
        if self._ca_dir:
            import shutil
            shutil.rmtree(self._ca_dir, ignore_errors=True)
            self._ca_dir = None

    def _remove_bucket(self):
        """Empties the bucket (objects and open uploads) and removes it, so that the shared gateway's
        in-memory store gets the space back."""
        s3 = self._client
        for key, upload_id in self.open_uploads():
            s3.abort_multipart_upload(Bucket=self.bucket, Key=key, UploadId=upload_id)
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=self.bucket):
            keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
            if keys:
                s3.delete_objects(Bucket=self.bucket, Delete={"Objects": keys, "Quiet": True})
        s3.delete_bucket(Bucket=self.bucket)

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

    # -- credentials and objects -------------------------------------------------------------------

    def issue_credentials(self, team=None, submission_id=None):
        """Credentials as the notary service hands them out: {"awsAccessKeyId", "awsSecretAccessKey",
        "awsSessionToken"}, the gateway user's keys with a session token of this double's. Usable as
        the notary double's `s3_credentials` callable."""
        token = secrets.token_urlsafe(180)
        with self.lock:
            self.tokens.add(token)
        return {"awsAccessKeyId": self.gateway["access_key"], "awsSecretAccessKey": self.gateway["secret_key"],
                "awsSessionToken": token}

    def client(self):
        """A boto3 S3 client of the gateway itself (its requests do not pass the relay)."""
        return self._client

    def get_object(self, key, bucket=None):
        """The object's bytes; raises KeyError when there is none."""
        s3 = self.client()
        try:
            return s3.get_object(Bucket=bucket or self.bucket, Key=key)["Body"].read()
        except s3.exceptions.NoSuchKey:
            raise KeyError(key) from None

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
        """Answer the next `times` requests of `operation` (for `part`, when given) with an error reply;
        status 200 gives the error body with a success status, as S3 may on CompleteMultipartUpload."""
        self._add(Fault(operation, "status", part, times, status, code, message, skip=skip))

    def expire(self, operation, part=None, times=1, skip=0):
        """Answer the next `times` matching requests as S3 does once the session token has expired."""
        self.fail(operation, part, times, 400, *EXPIRED, skip=skip)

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

    def _refusal(self, operation, headers):
        """(status, code, message) for what the notary service's S3 refuses and the gateway accepts."""
        token = headers.get("x-amz-security-token")
        with self.lock:
            known = token in self.tokens
        if not known:
            return 400, "InvalidToken", "The provided token is malformed or otherwise invalid."
        if self.require_content_md5 and operation in ("PutObject", "UploadPart") and "content-md5" not in headers:
            return 400, "InvalidRequest", "Missing required header for this request: Content-MD5"
        return None

    def requests_of(self, operation=None):
        with self.lock:
            return [r for r in self.requests if operation is None or r.operation == operation]

    def clear_requests(self):
        with self.lock:
            self.requests.clear()


def main(argv=None):
    parser = argparse.ArgumentParser(description="S3 relay with a bucket of its own in front of the Ceph gateway.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bucket", help="the bucket to create (default: a new unique name)")
    parser.add_argument("--no-require-content-md5", action="store_true",
                        help="accept uploads without Content-MD5 (for clients that send other checksums)")
    parser.add_argument("--credentials-file", help="write credentials and the bucket as JSON to this file")
    parser.add_argument("--gateway-file", help="the gateway.json of a running gateway (default: "
                                               "$VOUCHCTL_GATEWAY_FILE, else a private gateway is started)")
    args = parser.parse_args(argv)
    gateway = ceph_gateway.load(args.gateway_file) if args.gateway_file else None
    double = S3Double(bucket=args.bucket, port=args.port, require_content_md5=not args.no_require_content_md5,
                      gateway=gateway)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    double.start()
    try:
        if args.credentials_file:
            fd = os.open(args.credentials_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                json.dump(dict(double.issue_credentials(), bucket=double.bucket), f)
        print(double.endpoint, flush=True)
        # A timed wait: a signal that lands on the server's thread runs its handler only once the main
        # thread wakes up.
        while not stop.wait(0.2):
            pass
    finally:
        double.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
