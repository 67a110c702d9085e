"""Fixtures for the submission tests, made at test time by real tools (zip, bsdtar), a small writer of
MRDX disk images, and the local services of a whole submit: the notary double, the S3 double and a
private home that points the binary at both.

    with SubmitWorld() as world:
        archive = make_zip(world.home.path, "app.zip", payload_size=1000)
        status, out, err = world.submit(archive, "--wait")
        world.s3.get_object(world.object_key())
"""

import os
import shutil
import struct
import subprocess
import unittest
import zlib

from notary_double import NotaryDouble
from s3_double import S3Double
from vouchctl_testlib import TempHome

ACCOUNT = "dev@example.com"
PASSWORD = "abcd-efgh-ijkl-mnop"
TEAM = "TEAM123456"
CREDENTIAL_ARGS = ["--corvane-id", ACCOUNT, "--password", PASSWORD, "--team-id", TEAM]
MIB = 1048576
FILE_KIND_TEXT = (" must be a zip archive (.zip), flat installer package (.pkg), or MRDX disk image (.dmg), "
                  "use 'vouchctl submit --force' to skip this validation and submit anyway.")


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_zip(directory, name="app.zip", payload_size=64, payload=None):
    """A real zip archive made by zip(1), holding one stored member of `payload_size` random bytes
    (incompressible, so the archive is a little larger than the payload)."""
    work = os.path.join(directory, ".zip-work-" + name.replace("/", "_"))
    os.makedirs(work, exist_ok=True)
    member = os.path.join(work, "payload.bin")
    _write(member, payload if payload is not None else os.urandom(payload_size))
    target = os.path.join(directory, name)
    tmp = os.path.join(work, "out.zip")
    subprocess.run(["zip", "-q", "-0", "-j", tmp, member], check=True)
    os.replace(tmp, target)
    shutil.rmtree(work)
    return target


def make_zip_of_size(directory, name, size):
    """A zip archive of exactly `size` bytes (at least 200)."""
    overhead = os.path.getsize(make_zip(directory, name, payload_size=1))
    path = make_zip(directory, name, payload_size=size - overhead + 1)
    actual = os.path.getsize(path)
    if actual != size:
        path = make_zip(directory, name, payload_size=size - overhead + 1 - (actual - size))
    assert os.path.getsize(path) == size, (os.path.getsize(path), size)
    return path


def make_xar(directory, name="installer.pkg", members=("Distribution",), empty_files=0):
    """A flat package: a xar archive made by bsdtar --format xar. With `empty_files`, that many empty
    files more (bsdtar writes some 340 bytes of table of contents for each)."""
    work = os.path.join(directory, ".xar-work-" + name)
    os.makedirs(work, exist_ok=True)
    for member in members:
        _write(os.path.join(work, member), b"<?xml version='1.0'?><installer-gui-script/>\n")
    names = list(members)
    for i in range(empty_files):
        names.append(f"empty-{i:06d}")
        open(os.path.join(work, names[-1]), "wb").close()
    target = os.path.join(directory, name)
    listing = os.path.join(directory, ".xar-list-" + name)
    _write(listing, "".join(n + "\n" for n in names).encode())
    subprocess.run(["bsdtar", "--format", "xar", "-cf", target, "-C", work, "-T", listing], check=True)
    os.unlink(listing)
    shutil.rmtree(work)
    return target


def make_xar_of_elements(directory, name, element, count, prefix=""):
    """A xar archive written here, for tables of contents that bsdtar would take minutes to make: the
    28-byte header (no checksum) and a zlib-compressed table of contents of `count` copies of `element`
    ("{n}" in it counts from 1), with `prefix` inside the <xar> start tag (a namespace declaration)."""
    toc = "".join(['<?xml version="1.0" encoding="UTF-8"?>\n<xar', prefix, '>\n <toc>\n',
                   *(element.format(n=n) for n in range(1, count + 1)), ' </toc>\n</xar>\n']).encode()
    packed = zlib.compress(toc, 6)
    header = b"xar!" + struct.pack(">HHQQI", 28, 1, len(packed), len(toc), 0)
    return _write(os.path.join(directory, name), header + packed)


def dmg_trailer(magic=b"koly", version=4, byte_order=">"):
    """The 512-byte MRDX trailer: magic, format version (in `byte_order`), the rest zero."""
    return magic + struct.pack(byte_order + "I", version) + b"\0" * 504


def make_dmg(directory, name="app.dmg", data_size=4096, magic=b"koly", version=4, byte_order=">", total=None):
    """A disk image as far as the file-kind test looks: a data area and the 512-byte trailer.
    With `total`, the data area is sized so that the file has exactly `total` bytes."""
    if total is not None:
        data_size = total - 512
    data = os.urandom(data_size) if data_size > 0 else b""
    return _write(os.path.join(directory, name), data + dmg_trailer(magic, version, byte_order))


def make_large_sparse_zip(directory, name="big.zip", hole=4 * 1024 * MIB):
    """A sparse file of `hole` zero bytes with a small zip archive appended: over 4 GiB, so the file-kind
    test hands it to unzip(1), which lists it with its "extra bytes" warnings. Returns None when the
    file system cannot hold a sparse file that large."""
    small = make_zip(directory, ".small-" + name, payload_size=100)
    target = os.path.join(directory, name)
    try:
        with open(target, "wb") as out:
            out.truncate(hole)
            out.seek(hole)
            with open(small, "rb") as src:
                out.write(src.read())
    except OSError:
        if os.path.exists(target):
            os.unlink(target)
        return None
    finally:
        os.unlink(small)
    return target


class SubmitWorld:
    """The notary double and the S3 double on 127.0.0.1, an account, and a private home whose defaults
    point the binary at them (VOUCHCTL_S3_ENDPOINT_URL for the S3 double). `polls` is the number of status
    fetches that show "In Progress" before the verdict; `env` holds variables for every run in the home
    (fault_harness.TIME_SCALE_ENV, say)."""

    def __init__(self, polls=0, verdict="Accepted", defaults=None, verify_uploads=True, s3_tls=False, env=None):
        self.s3 = S3Double(tls=s3_tls)
        self.notary = None
        self.home = None
        self.polls = polls
        self.verdict = verdict
        self.extra_defaults = defaults or {}
        self.verify_uploads = verify_uploads
        self.env = env or {}

    def __enter__(self):
        self.s3.start()
        try:
            self.notary = NotaryDouble(bucket=self.s3.bucket, s3_endpoint=self.s3.endpoint,
                                       verify_uploads=self.verify_uploads, s3_credentials=self.s3.issue_credentials,
                                       polls_until_verdict=self.polls, verdict=self.verdict)
            self.notary.start()
            self.notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
            self.home = TempHome()
            self.notary.attach(self.home, **self.extra_defaults)
            self.home.set_env(VOUCHCTL_S3_ENDPOINT_URL=self.s3.endpoint, **self.env)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.home is not None:
            self.home.cleanup()
        if self.notary is not None:
            self.notary.stop()
        self.s3.stop()
        return False

    def submit(self, path, *args, env=None, timeout=120, credentials=True):
        arguments = ["submit", *(CREDENTIAL_ARGS if credentials else []), *args, str(path)]
        return self.home.run(arguments, env=env, timeout=timeout)

    def submit_args(self, path, *args):
        return ["submit", *CREDENTIAL_ARGS, *args, str(path)]

    def created(self):
        """The create requests the notary double received, in order."""
        return [r for r in self.notary.requests_of("create") if r.status == 200]

    def object_key(self, index=-1):
        """The S3 object key of the index-th new submission."""
        subs = list(self.notary.submissions.values())
        return subs[index].object_key

    def uploaded(self, index=-1):
        return self.s3.get_object(self.object_key(index))

    def assert_aborted(self, test):
        """The last upload was aborted: its object is not stored and no multipart upload stays open. Parts
        still in flight may reach the server after the abort, so the order of requests proves nothing."""
        test.assertIn("AbortMultipartUpload", self.operations())
        test.assertFalse(self.s3.has_object(self.object_key()))
        test.assertEqual(self.s3.open_uploads(), [])

    def operations(self):
        return [r.operation for r in self.s3.requests_of() if r.operation != "Get"]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class SubmitWorldTestCase(unittest.TestCase):
    """Tests that share one SubmitWorld (made with `world_options`): each starts without faults, scripts
    or recorded requests, and must leave nothing behind, no clone and no open multipart upload."""
    world_options = {}

    @classmethod
    def setUpClass(cls):
        cls.world = SubmitWorld(**cls.world_options).__enter__()
        cls.home = cls.world.home

    @classmethod
    def tearDownClass(cls):
        cls.world.__exit__(None, None, None)

    def setUp(self):
        self.world.s3.clear_faults()
        self.world.s3.clear_requests()
        self.world.notary.clear_scripts()
        self.world.notary.clear_requests()

    def tearDown(self):
        self.assertEqual(self.home.tmp_entries(), [])
        self.assertEqual(self.world.s3.open_uploads(), [])
