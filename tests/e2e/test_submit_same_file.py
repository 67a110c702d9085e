"""The archive that is hashed is the archive that is uploaded: `submit` against the notary and S3 doubles
while the file, its name or the temporary directory change under it. A second real user (nobody, through
setpriv) attacks a shared TMPDIR during a slow create request; the file is grown, shrunk, rewritten and
replaced between the digests and the upload, and truncated between a failed part and the resume; sparse
files keep their holes in the clone; a part count above S3's limit is refused before any work. The other user
redirects the name of the temporary directory to the archive's own directory before an interrupt."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from notary_double import Reply
from submission_fixtures import MIB, SubmitWorldTestCase, make_zip, read_bytes
from vouchctl_testlib import directory_for_user, interrupt, require_tool, spawn_vouchctl, vouchctl_bin

vouchctl_bin()
require_tool("zip")

HASHED = "Finished generating file hashes for "
REGISTERING = "Sending submissions payload: "  # after the digests and their check, before the slow create
CHANGED = " changed while it was being submitted: "
RECOVERY = "Make sure that nothing writes to the file until the submission is uploaded, then submit it again."
NOBODY = 65534

# Run as the other user: rename every entry of the shared directory away, put a directory of the same
# name in its place, and in it a file of the archive's name holding other bytes.
ATTACK = r"""
import os, sys
tmp, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
entries = [e for e in os.listdir(tmp) if not e.startswith("moved-")]
if not entries:
    print("nothing to swap")
for entry in entries:
    try:
        os.rename(os.path.join(tmp, entry), os.path.join(tmp, "moved-" + entry))
    except OSError as error:
        print("rename refused:", error.strerror)
        continue
    os.mkdir(os.path.join(tmp, entry), 0o777)
    with open(os.path.join(tmp, entry, name), "wb") as f:
        f.write(b"A" * size)
    print("swapped", entry)
"""

# Run as the other user, who owns the parent of the temporary directory: move the temporary directory away
# and put a link in its place that leads, under the clone directory's name, to the directory of the archive.
REDIRECT = r"""
import os, sys
parent, base, archive_directory = sys.argv[1], sys.argv[2], sys.argv[3]
names = os.listdir(base)
os.rename(base, os.path.join(parent, "moved"))
decoy = os.path.join(parent, "decoy")
os.mkdir(decoy)
for name in names:
    os.symlink(archive_directory, os.path.join(decoy, name))
os.symlink(decoy, base)
print("redirected", *names)
"""


class SameFileTestCase(SubmitWorldTestCase):
    def submit_and_act(self, path, trigger, action, *args, env=None, timeout=120):
        """Runs submit -v and calls `action` once, when a diagnostic line holds `trigger`. Returns
        (status, stdout, stderr); fails when the trigger never came."""
        proc = spawn_vouchctl(self.world.submit_args(path, "-v", *args), env={**self.home.env, **(env or {})},
                              cwd=self.home.path)
        lines, fired = [], []

        def read_errors():
            for raw in proc.stderr:
                lines.append(raw.decode(errors="replace"))
                if not fired and trigger in lines[-1]:
                    fired.append(action())

        reader = threading.Thread(target=read_errors)
        reader.start()
        try:
            out = proc.stdout.read()
            proc.wait(timeout=timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
            reader.join()
            proc.stdout.close()
            proc.stderr.close()
        err = "".join(lines)
        self.assertTrue(fired, f"'{trigger}' never came: {err}")
        return proc.returncode, out.decode(errors="replace"), err

    def assertNothingUploaded(self):
        if self.world.notary.submissions:
            self.assertFalse(self.world.s3.has_object(self.world.object_key()))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to act as another user")
class HostileTemporaryDirectory(SameFileTestCase):
    def setUp(self):
        super().setUp()
        # Outside the private home, which the other user cannot enter, and outside any directory of
        # root's that the clone or TMPDIR may lie in.
        self.reachable = self.enterContext(directory_for_user(NOBODY, NOBODY))

    def shared_directory(self, mode, owner=0):
        directory = tempfile.mkdtemp(prefix="vouchctl-shared-tmp-", dir=self.reachable)
        self.addCleanup(shutil.rmtree, directory, True)
        os.chown(directory, owner, owner)
        os.chmod(directory, mode)
        return directory

    def attack(self, directory, name, size):
        result = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                 "/usr/bin/python3", "-c", ATTACK, directory, name, str(size)],
                                capture_output=True, text=True, timeout=30, cwd=self.reachable)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_another_user_cannot_swap_the_archive_during_a_slow_submit(self):
        size = 6 * MIB
        cases = [
            # (mode, owner, what the program does with the directory, what the attacker manages)
            (0o777, 0, "is writable by other users and not sticky", "nothing to swap"),
            (0o755, NOBODY, "belongs to another user", "nothing to swap"),
            (0o1777, 0, None, "rename refused"),
        ]
        for mode, owner, refusal, attack_result in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                self.world.notary.script("create", Reply.slow(2))
                shared = self.shared_directory(mode, owner)
                path = make_zip(self.home.path, "victim.zip", payload_size=size)
                original = read_bytes(path)
                outcome = []
                status, out, err = self.submit_and_act(
                    path, HASHED, lambda: outcome.append(self.attack(shared, "victim.zip", len(original))),
                    env={"TMPDIR": shared})
                uploaded = self.world.uploaded()
                self.assertTrue(uploaded == original, "the other user's bytes were uploaded: " + outcome[0])
                self.assertEqual(status, 0, err)
                self.assertIn(attack_result, outcome[0])
                if refusal:
                    self.assertIn(f"Failed to find suitable temporary directory: The temporary directory {shared} "
                                  f"{refusal}.", err)
                else:
                    self.assertIn("Created temporary directory at: " + shared, err)
                self.assertEqual(os.listdir(shared), [])

    def test_an_interrupt_removes_the_clone_it_made_and_nothing_a_link_leads_to(self):
        # TMPDIR passes every check (root's, and nobody else may write it), but it lies in the other user's
        # directory, where its name can be made to lead elsewhere while the clone is in it.
        parent = self.shared_directory(0o755, NOBODY)
        base = os.path.join(parent, "tmp")
        os.mkdir(base, 0o755)
        path = make_zip(self.home.path, "victim.zip", payload_size=1000)
        original = read_bytes(path)
        self.world.notary.script("create", Reply.slow(20))
        proc = spawn_vouchctl(self.world.submit_args(path, "-v"), env={**self.home.env, "TMPDIR": base},
                              cwd=self.home.path)
        seen = []
        for raw in proc.stderr:
            seen.append(raw.decode(errors="replace"))
            if REGISTERING in seen[-1]:
                break
        self.assertIn(REGISTERING, seen[-1] if seen else "", "".join(seen))
        attack = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                 "/usr/bin/python3", "-c", REDIRECT, parent, base, self.home.path],
                                capture_output=True, text=True, timeout=30, cwd=self.reachable)
        self.assertEqual(attack.returncode, 0, attack.stderr)
        self.assertIn("redirected vouchctl-", attack.stdout)
        status, out, err = interrupt(proc, signal.SIGINT)
        self.assertEqual(status, 130, err)
        self.assertTrue(os.path.exists(path), "the interrupt removed the archive itself")
        self.assertEqual(read_bytes(path), original)
        self.assertTrue(err.endswith("Interrupted: removed the temporary copy of the file.\n"), err)
        self.assertEqual(os.listdir(os.path.join(parent, "moved")), [], "the clone is gone from where it was made")


class ChangesBetweenDigestsAndUpload(SameFileTestCase):
    # A relative TMPDIR is unusable, so the input itself is hashed and uploaded: the file the user may change.
    direct = {"TMPDIR": "relative/tmp"}

    def test_a_change_after_hashing_fails_the_submission(self):
        def grow(path):
            with open(path, "ab") as f:
                f.write(b"more")

        def shrink(path):
            os.truncate(path, 100)

        def rewrite(path):
            data = bytearray(read_bytes(path))
            data[-1] ^= 0xFF
            with open(path, "r+b") as f:
                f.write(data)

        def replace(path):
            make_zip(self.home.path, os.path.basename(path), payload_size=1000)

        cases = [(grow, "its size went from {size} to {grown} bytes"),
                 (shrink, "its size went from {size} to 100 bytes"),
                 (rewrite, "it was modified"),
                 (replace, "it was replaced by another file")]
        for change, text in cases:
            for payload in (1000, 6 * MIB):
                with self.subTest(change=change.__name__, payload=payload):
                    self.world.s3.clear_requests()
                    self.world.notary.script("create", Reply.slow(1))
                    path = make_zip(self.home.path, "changing.zip", payload_size=payload)
                    size = os.path.getsize(path)
                    status, out, err = self.submit_and_act(path, REGISTERING, lambda: change(path), env=self.direct)
                    self.assertEqual(status, 1, err)
                    expected = text.format(size=size, grown=size + 4)
                    self.assertIn(f"Error: The file changing.zip{CHANGED}{expected}. {RECOVERY}", err)
                    self.assertNotIn("Successfully uploaded file", out)
                    self.assertEqual([op for op in self.world.operations()
                                      if op in ("PutObject", "UploadPart", "CompleteMultipartUpload")], [])
                    self.assertNothingUploaded()


class RewrittenDuringTheUpload(SameFileTestCase):
    def test_a_part_rewritten_in_place_after_hashing_is_refused(self):
        # Twenty-one parts of 5 MiB, each held at the relay: more than the upload has in flight, so the
        # last ones are sent from the file after the rewrite, which keeps the size and, in one case, the
        # modification time.
        for restore_times in (False, True):
            with self.subTest(restore_times=restore_times):
                self.world.s3.clear_faults()
                self.world.s3.clear_requests()
                self.world.s3.delay("UploadPart", 1.5, times=100)
                path = make_zip(self.home.path, "rewritten.zip", payload_size=100 * MIB)
                size = os.path.getsize(path)

                def rewrite_the_last_part():
                    deadline = time.monotonic() + 30
                    while not self.world.s3.requests_of("UploadPart") and time.monotonic() < deadline:
                        time.sleep(0.01)
                    before = os.stat(path)
                    with open(path, "r+b") as f:
                        f.seek(size - 4096)
                        flipped = bytes(b ^ 0xFF for b in f.read(4096))
                        f.seek(size - 4096)
                        f.write(flipped)
                    if restore_times:
                        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
                    self.assertEqual(os.path.getsize(path), size)
                    return True

                status, out, err = self.submit_and_act(path, "Starting S3 multipart upload", rewrite_the_last_part,
                                                       env={"TMPDIR": "relative/tmp"})
                self.assertEqual(status, 1, err)
                self.assertNotIn("Successfully uploaded file", out)
                self.assertIn("Successfully aborted multipart upload with uploadID: ", err)
                self.assertNotIn("CompleteMultipartUpload", self.world.operations())
                self.assertNothingUploaded()
                self.world.s3.clear_faults()


class TruncatedBeforeTheResume(SameFileTestCase):
    # Each try of part 2 is held past the one-second request timeout, so the part fails and is resumed.
    world_options = {"defaults": {"qv-upload-connection-timeout": 1}}

    def test_a_file_truncated_during_a_multipart_upload_is_not_resumed(self):
        self.world.s3.delay("UploadPart", 3.0, part=2, times=3)
        path = make_zip(self.home.path, "truncated.zip", payload_size=12 * MIB)
        size = os.path.getsize(path)
        status, out, err = self.submit_and_act(path, "Because stdout was redirected", lambda: os.truncate(path, 6 * MIB),
                                               env={"TMPDIR": "relative/tmp"})
        self.assertEqual(status, 1, err)
        self.assertIn(f"Error: The file truncated.zip{CHANGED}its size went from {size} to {6 * MIB} bytes. ", err)
        self.assertIn("Successfully aborted multipart upload with uploadID: ", err)
        self.assertNotIn("CompleteMultipartUpload", self.world.operations())
        self.assertNothingUploaded()


class SparseAndLargeFiles(SameFileTestCase):
    world_options = {"defaults": {"qv-upload-chunk-size-mb": 8}}

    def sparse(self, name, hole, tail=b"tail"):
        path = os.path.join(self.home.path, name)
        with open(path, "wb") as f:
            f.truncate(hole)
            f.seek(hole)
            f.write(tail)
        self.addCleanup(os.unlink, path)
        return path

    def test_the_clone_of_a_sparse_file_keeps_its_holes(self):
        path = self.sparse("sparse.bin", 1024 * MIB)
        allocated = []

        def measure():
            for entry in self.home.tmp_entries():
                clone = os.path.join(self.home.tmpdir, entry, "sparse.bin")
                info = os.stat(clone)
                allocated.append((info.st_size, info.st_blocks * 512))

        # The upload of a gigabyte is not needed: a refused create request ends the run.
        self.world.notary.script("create", Reply.error(400, "BAD_REQUEST", "Bad request", "Stopped", delay=1))
        status, out, err = self.submit_and_act(path, HASHED, measure, "--force")
        self.assertEqual(status, 1, err)
        self.assertEqual(len(allocated), 1, err)
        size, blocks = allocated[0]
        self.assertEqual(size, 1024 * MIB + 4)
        self.assertLess(blocks, 1 * MIB)

    def test_more_than_ten_thousand_parts_is_refused_before_any_work(self):
        # 8 MiB parts: 10,000 of them hold 83,886,080,000 bytes.
        path = self.sparse("huge.bin", 8 * MIB * 10000)
        status, out, err = self.world.submit(path, "--force", "-v", timeout=60)
        self.assertEqual(status, 1, err)
        self.assertIn("Error: The file huge.bin would be uploaded in 10001 parts of 8.00 MB, but S3 accepts at most "
                      "10000 parts. Raise the part size with the 'qv-upload-chunk-size-mb' setting, or remove the "
                      "setting.", err)
        self.assertNotIn("Generating md5", err)
        self.assertEqual(self.world.created(), [])

if __name__ == "__main__":
    unittest.main()
