#!/usr/bin/env python3
"""A stand-in for the notary web service, on 127.0.0.1, for the end-to-end tests and the demo.

It serves every endpoint the client calls under the base path "/notary/v2/" (create a submission, the
history, one submission, its log information, the log download, the credential test and the
app-specific-password token exchange), verifies every credential it receives, issues temporary S3
credentials for the object of each new submission, and moves submissions through "In Progress" to a
verdict. Tests script faults per endpoint and read back the requests it received.

In a test:

    with NotaryDouble() as notary:            # or NotaryDouble(tls=True); .ca_file for SSL_CERT_FILE
        key = notary.add_api_key("ABCDEFGHIJ", "00000000-0000-0000-0000-000000000001", team="TEAM123456")
        notary.add_account("dev@example.com", "abcd-efgh-ijkl-mnop", team="TEAM123456")
        notary.script("submission", Reply.status(503), Reply.status(503))
        ... run the client with qv-api-base-url = notary.base_url ...
        notary.requests_of("submission")[0].header("Authorization")

As a program (the demo): python3 notary_double.py --port 0 --account dev@example.com:PASSWORD:TEAM123456
prints the base URL on its first line of standard output and serves until interrupted.
"""

import argparse
import base64
import binascii
import contextlib
import dataclasses
import hashlib
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import socket
import socketserver
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

BASE_PATH = "/notary/v2/"
JWT_AUDIENCE = "portello-v1"
CORRELATION_HEADER = "x-corvane-quorlin-correlation-key"
TERMINAL_STATES = ("Accepted", "Invalid", "Rejected")
UNAUTHENTICATED_BODY = "Unauthenticated\n\nRequest ID: {request_id}\n"
WRONG_TEAM_BODY = "Invalid or inaccessible developer team id for the provided Corvane ID."

# Endpoint kinds, the names under which faults are scripted and requests are looked up.
KINDS = ("create", "history", "submission", "logs", "download", "test", "asp")

_UUID_RE = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")
_B64URL_RE = re.compile(r"^[A-Za-z0-9_-]*$")


def _iso_now(offset_seconds=0):
    t = time.time() + offset_seconds
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _b64url_decode(text):
    if not _B64URL_RE.match(text) or len(text) % 4 == 1:
        raise ValueError("not unpadded URL-safe Base64")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def make_jwt(private_key, key_id, issuer_id, expiry=None, header=None, claims=None):
    """An ES256 token as the client makes it (sorted compact JSON, URL-safe Base64, raw r||s), for tests
    that call the double directly. `header`/`claims` replace the standard members when given."""
    if isinstance(private_key, (bytes, str)):
        private_key = serialization.load_pem_private_key(
            private_key.encode() if isinstance(private_key, str) else private_key, password=None)
    if expiry is None:
        expiry = int(time.time()) + 1200
    header = header if header is not None else {"alg": "ES256", "kid": key_id}
    claims = claims if claims is not None else {"aud": JWT_AUDIENCE, "exp": expiry, "iss": issuer_id}
    segments = [_b64url(json.dumps(part, sort_keys=True, separators=(",", ":")).encode())
                for part in (header, claims)]
    signing_input = ".".join(segments).encode()
    r, s = decode_dss_signature(private_key.sign(signing_input, ec.ECDSA(hashes.SHA256())))
    return ".".join(segments) + "." + _b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def generate_api_key():
    """A fresh P-256 key: (private key object, PKCS#8 PEM bytes in the layout the developer portal hands
    out, with the curve parameters and the public key inside)."""
    from portal_key import portal_pem
    key = ec.generate_private_key(ec.SECP256R1())
    return key, portal_pem(key)


def basic_header(account, password):
    """The value of "X-Developer-Authorization" for an account and password."""
    return "Basic " + base64.b64encode(f"{account}:{password}".encode()).decode()


# ----------------------------------------------------------------------------------------------------
# Scripted replies


@dataclasses.dataclass
class Reply:
    """One scripted answer. Build with the class methods; `delay` (seconds) may be added to any of them.

    kind "raw": send `status`, `body` and `headers` as given (Content-Type from `content_type`).
    kind "pass": handle the request normally (credentials, state), then optionally override the status
      and/or transform the JSON reply with `mutate(obj)` (edit in place, or return a replacement object).
    kind "drop": close the connection without answering.
    kind "truncate": announce the full body length, send only `send_bytes` of it, close.
    kind "trickle": announce the body, then send it `rate` bytes a second until it is all sent, the client
      hangs up or the double stops.
    """

    kind: str = "raw"
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"
    headers: dict = dataclasses.field(default_factory=dict)
    delay: float = 0.0
    mutate: object = None
    send_bytes: int = 0
    large: int = 0  # body of this many bytes generated while sending (kind "raw")
    rate: float = 0.0  # bytes a second (kind "trickle")

    @classmethod
    def json(cls, status, obj, delay=0.0, headers=None):
        """Any JSON value (object, array, null, string...) as the body."""
        return cls(status=status, body=json.dumps(obj).encode(), delay=delay, headers=headers or {})

    @classmethod
    def text(cls, status, text, content_type="text/plain; charset=utf-8", delay=0.0):
        return cls(status=status, body=text.encode() if isinstance(text, str) else text,
                   content_type=content_type, delay=delay)

    @classmethod
    def error(cls, status, code, title="", detail="", delay=0.0):
        """The service's JSON error answer with one error."""
        return cls.json(status, {"errors": [_error_detail(status, code, title, detail)]}, delay=delay)

    @classmethod
    def status(cls, status, delay=0.0):
        """A status with the service's JSON error body for it (a JSON object, so the client can retry)."""
        code, title = _STATUS_ERRORS.get(status, ("UNEXPECTED_ERROR", "An unexpected error occurred."))
        return cls.error(status, code, title, "Scripted by the test.", delay=delay)

    @classmethod
    def empty_errors(cls, status, delay=0.0):
        return cls.json(status, {"errors": []}, delay=delay)

    @classmethod
    def passthrough(cls, delay=0.0, status=None, mutate=None):
        """The normal answer, after `delay` seconds, with the status replaced and/or the JSON transformed."""
        return cls(kind="pass", status=status or 0, delay=delay, mutate=mutate)

    @classmethod
    def slow(cls, seconds):
        """The normal answer, `seconds` late."""
        return cls.passthrough(delay=seconds)

    @classmethod
    def drop(cls, delay=0.0):
        return cls(kind="drop", delay=delay)

    @classmethod
    def truncate(cls, status, body, send_bytes, content_type="application/json", delay=0.0):
        body = body.encode() if isinstance(body, str) else body
        return cls(kind="truncate", status=status, body=body, send_bytes=send_bytes,
                   content_type=content_type, delay=delay)

    @classmethod
    def trickle(cls, status=200, body=None, rate=2.0, delay=0.0):
        """A JSON reply sent `rate` bytes a second: fast enough for any idle timeout, never done in time.
        The default body is a JSON object of 64 KiB."""
        if body is None:
            body = b'{"data": "' + b"x" * 65536 + b'"}'
        body = body.encode() if isinstance(body, str) else body
        return cls(kind="trickle", status=status, body=body, rate=rate, delay=delay)

    @classmethod
    def large_body(cls, status, size, json_object=True, delay=0.0):
        """A body of `size` bytes: a JSON object holding one long string, or plain text."""
        return cls(status=status, large=size, content_type="application/json" if json_object else "text/plain",
                   body=b"json" if json_object else b"text", delay=delay)


_STATUS_ERRORS = {
    400: ("PARAMETER_ERROR.INVALID", "A parameter has an invalid value."),
    401: ("NOT_AUTHORIZED", "Authentication credentials are missing or invalid."),
    403: ("FORBIDDEN_ERROR", "This request is forbidden for security reasons."),
    404: ("NOT_FOUND", "The specified resource does not exist."),
    409: ("STATE_ERROR", "The request cannot be fulfilled because of the state of another resource."),
    429: ("RATE_LIMIT_EXCEEDED", "The request rate limit has been reached."),
    500: ("UNEXPECTED_ERROR", "An unexpected error occurred on the server side."),
    501: ("NOT_IMPLEMENTED", "The requested feature is not available."),
    502: ("BAD_GATEWAY", "The upstream service did not answer."),
    503: ("SERVICE_UNAVAILABLE", "The service is temporarily unavailable."),
    504: ("GATEWAY_TIMEOUT", "The upstream service did not answer in time."),
}


def _error_detail(status, code, title, detail):
    return {"id": str(uuid.uuid4()), "status": str(status), "code": code, "title": title, "detail": detail}


# ----------------------------------------------------------------------------------------------------
# What the double records and keeps


class RecordedRequest:
    """One request as the double received it."""

    def __init__(self, method, target, headers, body, kind, submission_id=None):
        parsed = urllib.parse.urlsplit(target)
        self.method = method
        self.target = target
        self.path = parsed.path
        self.query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        self.header_items = list(headers)  # (name, value) pairs in arrival order
        self.body = body
        self.kind = kind  # one of KINDS, or None for a path the service does not have
        self.submission_id = submission_id
        self.time = time.monotonic()
        self.identity = None  # "team:<T>" etc. after a successful credential check
        self.auth_error = None  # why the credentials were refused, when they were
        self.scripted = False
        self.status = None  # the status sent (None when the connection was dropped)
        self.identity_account = None  # the account of accepted Basic credentials

    def header(self, name, default=None):
        """A header's value, the name compared without regard to case (the first one when repeated)."""
        lname = name.lower()
        for key, value in self.header_items:
            if key.lower() == lname:
                return value
        return default

    def headers(self):
        return {k.lower(): v for k, v in self.header_items}

    def json(self):
        return json.loads(self.body.decode())

    def __repr__(self):
        return f"<{self.method} {self.target} kind={self.kind} status={self.status} auth_error={self.auth_error}>"


@dataclasses.dataclass
class Submission:
    id: str
    team: str
    name: str
    created_date: str
    statuses: list  # status texts shown by successive fetches; the last one stays
    sha256: str = ""
    md5: str = ""
    bucket: str = ""
    object_key: str = ""
    notifications: list = dataclasses.field(default_factory=list)
    fetches: int = 0
    log: object = None  # None: a log made from the submission; bytes: served as they are
    log_available: object = None  # None: once a terminal status has been shown
    log_token: str = dataclasses.field(default_factory=lambda: secrets.token_urlsafe(24))
    awaiting_upload: bool = False
    aws: dict = dataclasses.field(default_factory=dict)
    log_summary: str = ""

    @property
    def current_status(self):
        """The status of the latest fetch (the first one's before any fetch)."""
        if self.awaiting_upload:
            return "In Progress"
        return self.statuses[min(max(self.fetches - 1, 0), len(self.statuses) - 1)]

    def terminal_shown(self):
        return self.current_status in TERMINAL_STATES


@dataclasses.dataclass
class ApiKey:
    key_id: str
    issuer_id: str
    team: str
    public_key: object
    private_pem: bytes = b""


@dataclasses.dataclass
class Account:
    corvane_id: str
    password: str
    teams: tuple


@dataclasses.dataclass
class ServiceToken:
    token: str
    corvane_id: str
    team: str
    expires: float


class _AuthFailure(Exception):
    def __init__(self, status, body, reason, content_type="text/plain; charset=utf-8"):
        super().__init__(reason)
        self.status = status
        self.body = body
        self.reason = reason
        self.content_type = content_type


# ----------------------------------------------------------------------------------------------------
# The service


class NotaryDouble:
    """The service double. Construct, then start() (or use as a context manager); stop() ends it.

    Arguments: `port` (0 picks a free one), `tls` (serve HTTPS with a throwaway CA; `ca_file` is its
    certificate), `polls_until_verdict` (fetches of a new submission that show "In Progress"), `verdict`
    ("Accepted", "Invalid" or "Rejected"), `bucket`, `s3_endpoint` (recorded for the demo; with
    `verify_uploads` the double reads each object back from there before giving a verdict),
    `s3_credentials` (a callable (team, submission id) -> dict with "awsAccessKeyId",
    "awsSecretAccessKey", "awsSessionToken"; random values by default), `service_token_lifetime` (seconds),
    `max_jwt_lifetime` (seconds a token's "exp" may lie ahead), `submission_basename` ("submissions")."""

    def __init__(self, port=0, tls=False, polls_until_verdict=2, verdict="Accepted", bucket="notary-submissions",
                 s3_endpoint=None, verify_uploads=False, s3_credentials=None, service_token_lifetime=3600,
                 max_jwt_lifetime=1260, submission_basename="submissions", host="127.0.0.1"):
        if host not in ("127.0.0.1", "::1", "localhost"):
            raise ValueError("the double listens on the loopback interface only")
        self.host = host
        self.port = port
        self.tls = tls
        self.polls_until_verdict = polls_until_verdict
        self.verdict = verdict
        self.bucket = bucket
        self.s3_endpoint = s3_endpoint
        self.verify_uploads = verify_uploads
        self.s3_credentials = s3_credentials or _random_aws_credentials
        self.service_token_lifetime = service_token_lifetime
        self.max_jwt_lifetime = max_jwt_lifetime
        self.submission_basename = submission_basename
        self.lock = threading.RLock()
        self.api_keys = {}
        self.accounts = {}
        self.service_tokens = {}
        self.submissions = {}  # id (lower case) -> Submission, in creation order
        self.requests = []
        self._scripts = {}
        self._always = {}
        self._stopping = threading.Event()
        self._server = None
        self._thread = None
        self._tmpdir = None
        self._ca = None
        self._request_cond = threading.Condition(self.lock)

    # -- life cycle --------------------------------------------------------------------------------

    def start(self):
        self._tmpdir = tempfile.mkdtemp(prefix="notary-double-")
        context = None
        if self.tls:
            from throwaway_ca import ThrowawayCA
            self._ca = ThrowawayCA(os.path.join(self._tmpdir, "tls"))
            context = self._ca.server_context()
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._server = _Server((self.host, self.port), _Handler, self, context, family)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="notary-double", daemon=True)
        self._thread.start()
        # Whatever the double hands out or receives is watched in every later run of the binary.
        import vouchctl_testlib
        vouchctl_testlib.register_secret_source(self.secrets)
        return self

    def stop(self):
        import vouchctl_testlib
        vouchctl_testlib.unregister_secret_source(self.secrets)
        self._stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._tmpdir:
            shutil.rmtree(self._tmpdir, ignore_errors=True)
            self._tmpdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def url(self):
        """The server's root, e.g. "http://127.0.0.1:41234"."""
        host = "[::1]" if self.host == "::1" else self.host
        return f"{'https' if self.tls else 'http'}://{host}:{self.port}"

    @property
    def base_url(self):
        """The value for qv-api-base-url."""
        return self.url + BASE_PATH

    @property
    def ca_file(self):
        """The throwaway CA's certificate (HTTPS mode only), for SSL_CERT_FILE."""
        return self._ca.ca_file if self._ca else None

    def client_env(self):
        """Environment variables a client needs to reach this double (the CA file over HTTPS)."""
        return {"SSL_CERT_FILE": self.ca_file} if self.tls else {}

    def defaults(self, **extra):
        """The user-defaults entries that point the client here (to pass to TempHome.write_defaults)."""
        values = {"qv-api-base-url": self.base_url}
        values.update(extra)
        return values

    def attach(self, home, **extra_defaults):
        """Points a vouchctl_testlib.TempHome at this double: writes its defaults file (with any extra
        qv- entries) and, over HTTPS, sets SSL_CERT_FILE for every later run in that home."""
        home.write_defaults(self.defaults(**extra_defaults))
        home.set_env(**self.client_env())
        return home

    # -- credentials -------------------------------------------------------------------------------

    def add_api_key(self, key_id, issuer_id, team="TEAM123456", public_key=None):
        """Registers an API key. Without `public_key` a fresh key pair is made; returns the private key
        as PKCS#8 PEM bytes (write it to a .p8 file for the client), or b"" for a given public key."""
        pem = b""
        if public_key is None:
            private, pem = generate_api_key()
            public_key = private.public_key()
        elif isinstance(public_key, (bytes, str)):
            data = public_key.encode() if isinstance(public_key, str) else public_key
            try:
                public_key = serialization.load_pem_public_key(data)
            except ValueError:
                public_key = serialization.load_pem_private_key(data, password=None).public_key()
        with self.lock:
            self.api_keys[key_id] = ApiKey(key_id, issuer_id, team, public_key, pem)
        return pem

    def add_account(self, corvane_id, password, team="TEAM123456", teams=None):
        """Registers an account whose app-specific password may be exchanged for a service token for
        `team` (or each of `teams`)."""
        with self.lock:
            self.accounts[corvane_id] = Account(corvane_id, password, tuple(teams or (team,)))

    def expire_service_tokens(self):
        """Makes every service token handed out so far invalid, as if its hour had passed."""
        with self.lock:
            for token in self.service_tokens.values():
                token.expires = 0

    def issued_service_tokens(self):
        with self.lock:
            return [t.token for t in self.service_tokens.values()]

    def secrets(self):
        """Every secret the double knows or handed out (passwords, service tokens, AWS secret keys and
        session tokens, received bearer tokens), for checking that none shows in the client's output."""
        with self.lock:
            values = [a.password for a in self.accounts.values()]
            values += [t.token for t in self.service_tokens.values()]
            for sub in self.submissions.values():
                values += [sub.aws.get("awsSecretAccessKey", ""), sub.aws.get("awsSessionToken", "")]
            for req in self.requests:
                auth = req.header("Authorization") or ""
                if auth.startswith("Bearer "):
                    values.append(auth[len("Bearer "):])
                basic = req.header("X-Developer-Authorization") or ""
                if basic.startswith("Basic "):
                    values.append(basic[len("Basic "):])
            for key in self.api_keys.values():
                if key.private_pem:
                    values.append(key.private_pem.decode())
            return [v for v in dict.fromkeys(values) if v]

    # -- submissions -------------------------------------------------------------------------------

    def add_submission(self, team="TEAM123456", name="app.zip", status="Accepted", statuses=None, id=None,
                       created_date=None, log=None, log_available=None, sha256=None):
        """Adds an existing submission. `statuses` (a list) gives the texts of successive fetches, the last
        one staying; otherwise every fetch shows `status`. `log` is the log's body: bytes as they are, or
        any JSON value (None: made from the submission). Returns the id (lower case)."""
        sub_id = (id or str(uuid.uuid4())).lower()
        sub = Submission(id=sub_id, team=team, name=name, created_date=created_date or _iso_now(),
                         statuses=list(statuses or [status]),
                         sha256=sha256 or hashlib.sha256(name.encode()).hexdigest(),
                         log=log, log_available=log_available)
        with self.lock:
            self.submissions[sub_id] = sub
        return sub_id

    def submission(self, sub_id):
        with self.lock:
            return self.submissions.get(sub_id.lower())

    def submissions_of(self, team):
        with self.lock:
            return [s for s in self.submissions.values() if s.team == team]

    def log_url(self, sub_id):
        sub = self.submission(sub_id)
        return f"{self.url}/logs-download/{sub.id}?token={sub.log_token}"

    # -- faults ------------------------------------------------------------------------------------

    def script(self, kind, *replies):
        """Queues replies for the next requests of an endpoint kind ("create", "history", "submission",
        "logs", "download", "test", "asp", or "any" for whatever comes); later requests are served
        normally again."""
        if kind not in KINDS and kind != "any":
            raise ValueError(f"unknown endpoint kind {kind!r}")
        with self.lock:
            self._scripts.setdefault(kind, []).extend(replies)

    def always(self, kind, reply):
        """Answers every request of a kind with `reply` until clear_scripts()."""
        with self.lock:
            self._always[kind] = reply

    def clear_scripts(self):
        with self.lock:
            self._scripts.clear()
            self._always.clear()

    def pending_scripts(self, kind):
        with self.lock:
            return len(self._scripts.get(kind, []))

    def _take_script(self, kind):
        with self.lock:
            for k in (kind, "any"):
                queue = self._scripts.get(k)
                if queue:
                    return queue.pop(0)
            return self._always.get(kind) or self._always.get("any")

    # -- requests ----------------------------------------------------------------------------------

    def requests_of(self, kind=None):
        """The requests received so far, of one kind or all."""
        with self.lock:
            return [r for r in self.requests if kind is None or r.kind == kind]

    def clear_requests(self):
        with self.lock:
            self.requests.clear()

    def wait_for_requests(self, count, kind=None, timeout=30.0):
        """Blocks until `count` requests (of `kind`) have arrived and been answered; returns them."""
        deadline = time.monotonic() + timeout
        with self._request_cond:
            while True:
                found = [r for r in self.requests if (kind is None or r.kind == kind) and r.status is not None]
                if len(found) >= count:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"{count} {kind or ''} requests expected, {len(found)} arrived")
                self._request_cond.wait(remaining)

    def _record(self, request):
        with self._request_cond:
            self.requests.append(request)

    def _answered(self, request, status):
        with self._request_cond:
            request.status = status
            self._request_cond.notify_all()

    # -- routing -----------------------------------------------------------------------------------

    def classify(self, method, path):
        """(kind, submission id or None) of a request, or (None, None) for a path the service lacks."""
        if path.startswith("/logs-download/"):
            return "download", path[len("/logs-download/"):]
        if not path.startswith(BASE_PATH):
            return None, None
        rest = path[len(BASE_PATH):]
        if rest == "test":
            return "test", None
        if rest == "asp":
            return "asp", None
        base = self.submission_basename
        if rest == base:
            return ("create" if method == "POST" else "history"), None
        if rest.startswith(base + "/"):
            tail = rest[len(base) + 1:].split("/")
            if len(tail) == 1 and tail[0]:
                return "submission", tail[0]
            if len(tail) == 2 and tail[1] == "logs" and tail[0]:
                return "logs", tail[0]
        return None, None

    # -- credential checks -------------------------------------------------------------------------

    def authenticate(self, request):
        """The team a request of the API acts for; raises _AuthFailure saying why not."""
        request_id = str(uuid.uuid4()).upper()
        unauthenticated = UNAUTHENTICATED_BODY.format(request_id=request_id)
        authorization = request.header("Authorization")
        team_header = request.header("X-Developer-Team-ID")
        if request.kind == "asp":
            return self._authenticate_basic(request, unauthenticated, team_header)
        if request.header("X-Developer-Authorization") is not None and authorization is None:
            raise _AuthFailure(401, unauthenticated, "Basic credentials are accepted only by the token exchange")
        if authorization is None:
            raise _AuthFailure(401, unauthenticated, "no Authorization header")
        if not authorization.startswith("Bearer ") or not authorization[7:]:
            raise _AuthFailure(401, unauthenticated, "Authorization is not a bearer token")
        token = authorization[7:]
        if token.count(".") == 2:
            return self._verify_jwt(token, unauthenticated)
        with self.lock:
            service_token = self.service_tokens.get(token)
        if service_token is None:
            raise _AuthFailure(401, unauthenticated, "unknown service token")
        if service_token.expires <= time.time():
            raise _AuthFailure(401, unauthenticated, "expired service token")
        if team_header is None:
            raise _AuthFailure(401, unauthenticated, "no X-Developer-Team-ID with the service token")
        if team_header != service_token.team:
            raise _AuthFailure(403, WRONG_TEAM_BODY, "wrong team for the service token")
        return service_token.team

    def _authenticate_basic(self, request, unauthenticated, team_header):
        value = request.header("X-Developer-Authorization")
        if value is None:
            raise _AuthFailure(401, unauthenticated, "no X-Developer-Authorization header")
        if not value.startswith("Basic "):
            raise _AuthFailure(401, unauthenticated, "X-Developer-Authorization is not Basic")
        try:
            decoded = base64.b64decode(value[6:], validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            raise _AuthFailure(401, unauthenticated, "Basic credentials are not Base64 of UTF-8 text")
        account_name, colon, password = decoded.partition(":")
        if not colon:
            raise _AuthFailure(401, unauthenticated, "Basic credentials without a colon")
        with self.lock:
            account = self.accounts.get(account_name)
        if account is None or not secrets.compare_digest(account.password.encode(), password.encode()):
            raise _AuthFailure(401, unauthenticated, "wrong account or password")
        if team_header is None:
            raise _AuthFailure(401, unauthenticated, "no X-Developer-Team-ID with the Basic credentials")
        if team_header not in account.teams:
            raise _AuthFailure(403, WRONG_TEAM_BODY, "the account is not a member of the team")
        request.identity_account = account_name
        return team_header

    def _verify_jwt(self, token, unauthenticated):
        def refuse(reason):
            return _AuthFailure(401, unauthenticated, reason)

        header_b64, claims_b64, signature_b64 = token.split(".")
        malformed = "token segments are not unpadded URL-safe Base64 of JSON"
        try:
            header = json.loads(_b64url_decode(header_b64))
            signature = _b64url_decode(signature_b64)
            _b64url_decode(claims_b64)
        except (ValueError, UnicodeDecodeError):
            raise refuse(malformed)
        if not isinstance(header, dict) or set(header) != {"alg", "kid"}:
            raise refuse("token header must hold exactly alg and kid")
        if header["alg"] != "ES256":
            raise refuse("token alg is not ES256")
        with self.lock:
            key = self.api_keys.get(header["kid"]) if isinstance(header["kid"], str) else None
        if key is None:
            raise refuse("unknown key id")
        if len(signature) != 64:
            raise refuse("signature is not 64 raw bytes")
        der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
        try:
            key.public_key.verify(der, f"{header_b64}.{claims_b64}".encode(), ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            raise refuse("bad signature")
        try:
            claims = json.loads(_b64url_decode(claims_b64))
        except (ValueError, UnicodeDecodeError):
            raise refuse(malformed)
        if not isinstance(claims, dict) or set(claims) != {"aud", "exp", "iss"}:
            raise refuse("token claims must hold exactly aud, exp and iss")
        if claims["aud"] != JWT_AUDIENCE:
            raise refuse("wrong audience")
        if claims["iss"] != key.issuer_id:
            raise refuse("wrong issuer")
        exp = claims["exp"]
        if not isinstance(exp, int) or isinstance(exp, bool):
            raise refuse("exp is not an integer")
        now = time.time()
        if exp <= now:
            raise refuse("expired token")
        if exp > now + self.max_jwt_lifetime:
            raise refuse("token lives too long")
        return key.team

    # -- endpoint handlers: each returns (status, JSON object or bytes) ----------------------------

    def handle(self, request):
        kind = request.kind
        if kind == "download":
            return self._download(request)
        try:
            team = self.authenticate(request)
        except _AuthFailure as failure:
            request.auth_error = failure.reason
            return failure.status, failure.body.encode(), failure.content_type
        request.identity = team
        if kind == "asp":
            return self._exchange(request, team)
        if kind == "test":
            return 200, {"data": {"type": "credentialTests", "attributes": {"team": team}}}, None
        if kind == "create":
            return self._create(request, team)
        if kind == "history":
            with self.lock:
                subs = [s for s in self.submissions.values() if s.team == team]
            subs.reverse()  # newest first, as the service lists them
            return 200, {"data": [self._submission_object(s) for s in subs], "meta": {}}, None
        sub = self._find(request.submission_id, team)
        if sub is None:
            return 404, self._not_found(request.submission_id), None
        if kind == "submission":
            with self.lock:
                if self._upload_arrived(sub):
                    sub.fetches += 1
                return 200, {"data": self._submission_object(sub), "meta": {}}, None
        if kind == "logs":
            with self.lock:
                available = sub.log_available if sub.log_available is not None else sub.terminal_shown()
            if not available:
                return 404, self._not_found(sub.id, "submissionsLog"), None
            return 200, {"data": {"id": sub.id, "type": "submissionsLog",
                                  "attributes": {"developerLogUrl": self.log_url(sub.id)}}, "meta": {}}, None
        return 404, b"Not Found\n", "text/plain"

    def _find(self, sub_id, team):
        if not sub_id or not _UUID_RE.match(sub_id):
            return None
        with self.lock:
            sub = self.submissions.get(sub_id.lower())
        return sub if sub is not None and sub.team == team else None

    @staticmethod
    def _not_found(sub_id, resource="submissions"):
        return {"errors": [_error_detail(404, "NOT_FOUND", "The specified resource does not exist",
                                         f"There is no resource of type '{resource}' with id '{sub_id}'")]}

    def _submission_object(self, sub):
        return {"id": sub.id, "type": "submissions",
                "attributes": {"createdDate": sub.created_date, "name": sub.name, "status": sub.current_status}}

    def _exchange(self, request, team):
        token = secrets.token_urlsafe(48)
        with self.lock:
            self.service_tokens[token] = ServiceToken(token, request.identity_account, team,
                                                      time.time() + self.service_token_lifetime)
        return 200, {"data": {"type": "appSpecificPasswordTokens", "attributes": {"token": token}}}, None

    def _create(self, request, team):
        def bad(detail):
            return 400, {"errors": [_error_detail(400, "PARAMETER_ERROR.INVALID", "A parameter has an invalid value",
                                                  detail)]}, None
        try:
            payload = json.loads(request.body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return bad("The request body is not JSON.")
        if not isinstance(payload, dict):
            return bad("The request body is not a JSON object.")
        expected = {"submissionName", "md5", "sha256", "notifications"}
        if set(payload) != expected:
            return bad(f"The request body must hold exactly {sorted(expected)}; it holds {sorted(payload)}.")
        name, md5, sha256, notifications = (payload[k] for k in ("submissionName", "md5", "sha256", "notifications"))
        if not isinstance(name, str) or not name:
            return bad("submissionName must be a non-empty string.")
        if not isinstance(md5, str) or not re.fullmatch(r"[0-9a-f]{32}", md5):
            return bad("md5 must be 32 lower-case hexadecimal digits.")
        if not isinstance(sha256, str) or not re.fullmatch(r"[0-9a-f]{64}", sha256):
            return bad("sha256 must be 64 lower-case hexadecimal digits.")
        if not isinstance(notifications, list):
            return bad("notifications must be an array.")
        for entry in notifications:
            if (not isinstance(entry, dict) or entry.get("channel") not in ("webhook", "email", "brq")
                    or not isinstance(entry.get("target"), str)
                    or not set(entry) <= {"channel", "target", "identifier"}):
                return bad("Each notification needs a channel and a target.")
        sub_id = str(uuid.uuid4())
        aws = dict(self.s3_credentials(team, sub_id))
        object_key = f"{team}/{sub_id}/{name}"
        sub = Submission(id=sub_id, team=team, name=name, created_date=_iso_now(),
                         statuses=["In Progress"] * self.polls_until_verdict + [self.verdict],
                         sha256=sha256, md5=md5, bucket=self.bucket, object_key=object_key,
                         notifications=notifications, awaiting_upload=bool(self.verify_uploads and self.s3_endpoint),
                         aws=aws)
        with self.lock:
            self.submissions[sub_id] = sub
        return 200, {"data": {"id": sub_id, "type": "newSubmissions", "attributes": {
            "awsAccessKeyId": aws["awsAccessKeyId"], "awsSecretAccessKey": aws["awsSecretAccessKey"],
            "awsSessionToken": aws["awsSessionToken"], "bucket": self.bucket, "object": object_key}},
            "meta": {}}, None

    def _upload_arrived(self, sub):
        """With verify_uploads, a new submission shows "In Progress", without counting the fetch, until
        its object can be read back from the S3 server; an object whose SHA-256 differs from the declared
        one ends "Invalid"."""
        if not sub.awaiting_upload:
            return True
        data = _read_s3_object(self.s3_endpoint, sub)
        if data is None:
            return False
        sub.awaiting_upload = False
        if hashlib.sha256(data).hexdigest() != sub.sha256:
            sub.statuses = sub.statuses[:-1] + ["Invalid"]
            sub.log_summary = "The uploaded file does not match the declared SHA-256 digest."
        return True

    def _download(self, request):
        sub_id = request.submission_id or ""
        sub = self.submission(sub_id) if _UUID_RE.match(sub_id) else None
        if sub is None or not secrets.compare_digest(request.query.get("token", ""), sub.log_token):
            # An object store's answer to a bad pre-signed link: XML, not JSON.
            return 403, (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>AccessDenied</Code>'
                         b'<Message>Request has expired</Message></Error>'), "application/xml"
        if isinstance(sub.log, (bytes, bytearray)):
            return 200, bytes(sub.log), "application/octet-stream"
        log = sub.log if sub.log is not None else self._make_log(sub)
        return 200, json.dumps(log, indent=2).encode(), None

    @staticmethod
    def _make_log(sub):
        status = sub.current_status if sub.current_status in TERMINAL_STATES else sub.statuses[-1]
        accepted = status == "Accepted"
        summary = sub.log_summary or (
            "Ready for distribution" if accepted else "Archive contains critical validation errors")
        issues = None if accepted else [{
            "severity": "error", "code": None, "path": f"{sub.name}/payload", "message": "The binary is not signed.",
            "docUrl": None, "architecture": "x86_64"}]
        return {"logFormatVersion": 1, "jobId": sub.id, "status": status, "statusSummary": summary,
                "statusCode": 0 if accepted else 4000, "archiveFilename": sub.name, "uploadDate": sub.created_date,
                "sha256": sub.sha256, "ticketContents": [] if accepted else None, "issues": issues}


def _random_aws_credentials(team, submission_id):
    return {"awsAccessKeyId": "ASIA" + secrets.token_hex(8).upper(),
            "awsSecretAccessKey": secrets.token_urlsafe(30)[:40],
            "awsSessionToken": secrets.token_urlsafe(180)}


def _read_s3_object(endpoint, sub):
    """The object's bytes from the S3 server, or None while it is not there."""
    if not endpoint:
        return None
    import boto3
    import botocore.config
    import botocore.exceptions
    client = boto3.client("s3", endpoint_url=endpoint, region_name="us-west-2",
                          aws_access_key_id=sub.aws["awsAccessKeyId"],
                          aws_secret_access_key=sub.aws["awsSecretAccessKey"],
                          aws_session_token=sub.aws["awsSessionToken"],
                          config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
    try:
        return client.get_object(Bucket=sub.bucket, Key=sub.object_key)["Body"].read()
    except (botocore.exceptions.ClientError, botocore.exceptions.EndpointConnectionError):
        return None
    finally:
        client.close()


# ----------------------------------------------------------------------------------------------------
# HTTP plumbing


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, handler, double, ssl_context, family):
        self.address_family = family
        self.double = double
        self.ssl_context = ssl_context
        super().__init__(address, handler)

    def get_request(self):
        conn, addr = super().get_request()
        if self.ssl_context is not None:
            # The handshake runs on the connection's own thread (see _Handler.setup), so a slow or
            # failing client cannot hold up the accepting thread.
            conn = self.ssl_context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr

    def handle_error(self, request, client_address):
        # A client that hangs up mid-answer is an expected event in these tests, not a server fault.
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError, OSError)):
            return
        super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "notary-double/1"
    sys_version = ""

    def setup(self):
        super().setup()
        if self.server.ssl_context is not None:
            self.request.settimeout(30)
            try:
                self.request.do_handshake()
            except (OSError, ValueError):
                self.close_connection = True
                raise ConnectionAbortedError("TLS handshake failed")
            self.request.settimeout(None)

    def log_message(self, fmt, *args):  # quiet: tests read the recorded requests instead
        if os.environ.get("NOTARY_DOUBLE_VERBOSE"):
            # The log link's query is its credential.
            line = re.sub(r"token=[^\s&\"]*", "token=<private>", fmt % args)
            sys.stderr.write("notary-double: " + line + "\n")

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def do_PATCH(self):
        self._serve()

    def _serve(self):
        double = self.server.double
        length = self.headers.get("Content-Length")
        body = b""
        if length:
            try:
                body = self.rfile.read(int(length))
            except ValueError:
                self._send(400, b"bad Content-Length\n", "text/plain")
                return
        elif "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = self._read_chunked()
        path = urllib.parse.urlsplit(self.path).path
        kind, sub_id = double.classify(self.command, path)
        request = RecordedRequest(self.command, self.path, self.headers.items(), body, kind, sub_id)
        double._record(request)
        try:
            self._answer(double, request)
        except (ConnectionError, TimeoutError):
            double._answered(request, None)
            self.close_connection = True

    def _answer(self, double, request):
        expected_method = {"create": "POST"}.get(request.kind, "GET")
        reply = double._take_script(request.kind) if request.kind else None
        if reply is not None:
            request.scripted = True
            if reply.delay and double._stopping.wait(reply.delay):
                return
            if reply.kind == "drop":
                double._answered(request, None)
                self._drop()
                return
            if reply.kind == "truncate":
                double._answered(request, reply.status)
                self._send_head(reply.status, len(reply.body), reply.content_type, reply.headers)
                self.wfile.write(reply.body[:reply.send_bytes])
                self.wfile.flush()
                self._drop()
                return
            if reply.kind == "trickle":
                double._answered(request, reply.status)
                self._send_head(reply.status, len(reply.body), reply.content_type, reply.headers)
                self.wfile.flush()
                for offset in range(len(reply.body)):
                    if double._stopping.wait(1.0 / reply.rate):
                        break
                    self.wfile.write(reply.body[offset:offset + 1])
                    self.wfile.flush()
                self.close_connection = True
                return
            if reply.kind == "raw":
                double._answered(request, reply.status)
                if reply.large:
                    self._send_large(reply)
                else:
                    self._send(reply.status, reply.body, reply.content_type, reply.headers)
                return
        if request.kind is None:
            double._answered(request, 404)
            self._send(404, b"Not Found\n", "text/plain")
            return
        if self.command != expected_method:
            double._answered(request, 405)
            self._send(405, json.dumps({"errors": [_error_detail(405, "METHOD_NOT_ALLOWED",
                                                                 "The method is not allowed", self.command)]}).encode(),
                       "application/json", {"Allow": expected_method})
            return
        status, payload, content_type = double.handle(request)
        if reply is not None and reply.kind == "pass":
            if reply.mutate is not None and isinstance(payload, (dict, list)):
                replaced = reply.mutate(payload)
                payload = payload if replaced is None else replaced
            status = reply.status or status
        if not isinstance(payload, (bytes, bytearray)):
            payload = json.dumps(payload).encode()
            content_type = content_type or "application/json"
        double._answered(request, status)
        self._send(status, payload, content_type or "application/json")

    def _read_chunked(self):
        data = bytearray()
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(data)
            data += self.rfile.read(size)
            self.rfile.readline()

    def _send_head(self, status, length, content_type, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        headers = headers or {}
        if not any(name.lower() == CORRELATION_HEADER for name in headers):
            self.send_header(CORRELATION_HEADER, str(uuid.uuid4()))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()

    def _send(self, status, body, content_type, headers=None):
        self._send_head(status, len(body), content_type, headers)
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def _send_large(self, reply):
        size = reply.large
        if reply.body == b"json":
            prefix, suffix = b'{"data": "', b'"}'
        else:
            prefix, suffix = b"", b""
        filler = max(size - len(prefix) - len(suffix), 0)
        self._send_head(reply.status, len(prefix) + filler + len(suffix), reply.content_type, reply.headers)
        self.wfile.write(prefix)
        chunk = b"x" * 65536
        while filler > 0:
            n = min(filler, len(chunk))
            self.wfile.write(chunk[:n])
            filler -= n
        self.wfile.write(suffix)
        self.wfile.flush()

    def _drop(self):
        self.close_connection = True
        with contextlib.suppress(OSError):
            self.wfile.flush()
        with contextlib.suppress(OSError):
            self.connection.shutdown(socket.SHUT_RDWR)
        with contextlib.suppress(OSError):
            self.connection.close()


# ----------------------------------------------------------------------------------------------------
# Command line (the demo)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local notary service double for tests and the demo.")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a throwaway CA")
    parser.add_argument("--ca-out", help="with --tls, copy the CA certificate to this path")
    parser.add_argument("--s3-endpoint", help="URL of the local S3 server the uploads go to")
    parser.add_argument("--verify-uploads", action="store_true",
                        help="read each object back from the S3 endpoint before giving a verdict")
    parser.add_argument("--bucket", default="notary-submissions")
    parser.add_argument("--verdict", default="Accepted", choices=TERMINAL_STATES)
    parser.add_argument("--polls", type=int, default=2, help="fetches that show 'In Progress'")
    parser.add_argument("--account", action="append", default=[], metavar="ID:PASSWORD:TEAM",
                        help="an account with an app-specific password (PASSWORD may also come from "
                             "the environment variable NOTARY_DOUBLE_PASSWORD when given as '-')")
    parser.add_argument("--api-key", action="append", default=[], metavar="KEY_ID:ISSUER:TEAM:PATH",
                        help="an API key; a fresh private key is written to PATH (mode 0600)")
    parser.add_argument("--aws-access-key-id", help="issue these S3 credentials instead of random ones")
    parser.add_argument("--aws-secret-access-key")
    parser.add_argument("--aws-session-token")
    parser.add_argument("--aws-credentials-file", help="issue the S3 credentials of this JSON file (awsAccessKeyId, "
                        "awsSecretAccessKey, awsSessionToken, as s3_double.py writes it), kept out of ps")
    parser.add_argument("--url-file", help="also write the base URL to this file once listening")
    parser.add_argument("--verbose", action="store_true", help="log each request line on standard error")
    args = parser.parse_args(argv)
    if args.verbose:
        os.environ["NOTARY_DOUBLE_VERBOSE"] = "1"

    provider = None
    if args.aws_credentials_file:
        with open(args.aws_credentials_file) as f:
            stored = json.load(f)
        fixed = {k: stored[k] for k in ("awsAccessKeyId", "awsSecretAccessKey", "awsSessionToken")}
        provider = lambda team, sub_id: fixed  # noqa: E731
    elif args.aws_access_key_id:
        fixed = {"awsAccessKeyId": args.aws_access_key_id,
                 "awsSecretAccessKey": args.aws_secret_access_key or "",
                 "awsSessionToken": args.aws_session_token or ""}
        provider = lambda team, sub_id: fixed  # noqa: E731
    double = NotaryDouble(port=args.port, tls=args.tls, polls_until_verdict=args.polls, verdict=args.verdict,
                          bucket=args.bucket, s3_endpoint=args.s3_endpoint, verify_uploads=args.verify_uploads,
                          s3_credentials=provider)
    for spec in args.account:
        account, password, team = spec.rsplit(":", 2) if spec.count(":") >= 2 else (None, None, None)
        if account is None:
            parser.error(f"--account wants ID:PASSWORD:TEAM, got {spec!r}")
        if password == "-":
            password = os.environ.get("NOTARY_DOUBLE_PASSWORD", "")
        double.add_account(account, password, team)
    for spec in args.api_key:
        parts = spec.split(":", 3)
        if len(parts) != 4:
            parser.error("--api-key wants KEY_ID:ISSUER:TEAM:PATH")
        key_id, issuer, team, path = parts
        pem = double.add_api_key(key_id, issuer, team)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(pem)

    double.start()
    if args.tls and args.ca_out:
        shutil.copyfile(double.ca_file, args.ca_out)
    if args.url_file:
        with open(args.url_file + ".tmp", "w") as f:
            f.write(double.base_url + "\n")
        os.replace(args.url_file + ".tmp", args.url_file)
    print(double.base_url, flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    # A timed wait: the main thread must wake to run the signal handler.
    while not stop.wait(0.2):
        pass
    double.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
