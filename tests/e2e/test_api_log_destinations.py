"""`log ID OUTPUT` against the notary double, with destinations that are not plain new files: an old log,
symbolic links, devices, FIFOs and pipes. A regular file is replaced whole or not at all; nothing that was
there before is ever removed. Run as root, a second real user (nobody, through setpriv) lays symbolic links
in a shared sticky directory, and runs `log` itself onto a file it may not write."""
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from notary_fixtures import NotaryTestCase
from vouchctl_testlib import TempHome, make_env, vouchctl_bin

BINARY = vouchctl_bin()
KEY_ID = "ABCDEFGHIJ"
ISSUER = "00000000-0000-0000-0000-000000000001"
TEAM = "TEAM123456"
# Larger than a pipe's buffer, so that a write into a pipe without a reader blocks and then fails.
BIG_LOG = b'{"jobId":"big","padding":"' + b"p" * 300000 + b'"}'
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
as_root_and_another_user = unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                                               "needs root and setpriv to act as another user")


class LogDestinations(NotaryTestCase):
    key_id, issuer, team = KEY_ID, ISSUER, TEAM

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sub = cls.notary.add_submission(team=TEAM, log=BIG_LOG)

    def setUp(self):
        self.dir = os.path.join(self.home.path, self.id().rsplit(".", 1)[1])
        os.makedirs(self.dir)

    def log_to(self, destination, **popen):
        return subprocess.Popen([BINARY, "log", self.sub, destination, *self.creds], env=make_env(self.home.env),
                                stdin=subprocess.DEVNULL, stdout=popen.pop("stdout", subprocess.PIPE),
                                stderr=subprocess.PIPE, **popen)

    def run_log(self, destination, **popen):
        proc = self.log_to(destination, **popen)
        out, err = proc.communicate(timeout=60)
        return proc.returncode, (out or b"").decode(), err.decode()

    def assert_only(self, *names):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def test_a_failed_write_keeps_the_old_log_whole(self):
        path = os.path.join(self.dir, "notary.json")
        with open(path, "wb") as old:
            old.write(b'{"old": true}')

        def small_file_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG from write() instead of a signal
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

        status, out, err = self.run_log(path, preexec_fn=small_file_limit, restore_signals=False)
        self.assertEqual(status, 1, err)
        self.assertIn("Error: Couldn't write the log to ", err)
        self.assertIn("File too large", err)
        with open(path, "rb") as kept:
            self.assertEqual(kept.read(), b'{"old": true}')
        self.assert_only("notary.json")

    def test_a_link_to_a_device_that_fails_stays_a_link(self):
        link = os.path.join(self.dir, "full")
        os.symlink("/dev/full", link)
        status, out, err = self.run_log(link)
        self.assertEqual(status, 1)
        self.assertIn("No space left on device", err)
        self.assertEqual(os.readlink(link), "/dev/full")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))
        self.assert_only("full")

    def test_a_fifo_whose_reader_leaves_stays(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)

        def reader_that_leaves():
            fd = os.open(fifo, os.O_RDONLY)  # waits for the writer
            time.sleep(0.5)
            os.close(fd)

        reader = threading.Thread(target=reader_that_leaves, daemon=True)
        reader.start()
        status, out, err = self.run_log(fifo)
        reader.join()
        self.assertEqual(status, 1)
        self.assertIn("Broken pipe", err)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assert_only("fifo")

    def test_standard_output_through_a_link_with_a_closed_reader_stays(self):
        # The same path as /dev/stdout, but a link of our own, so that no run can take away the system's.
        link = os.path.join(self.dir, "stdout")
        os.symlink("/proc/self/fd/1", link)
        proc = self.log_to(link)
        proc.stdout.close()
        err = proc.stderr.read().decode()
        proc.wait(timeout=60)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("Broken pipe", err)
        self.assertEqual(os.readlink(link), "/proc/self/fd/1")

    def test_a_log_on_standard_output_whose_reader_leaves_is_a_failure(self):
        # As `vouchctl log ID | head -c 1000`: the reader takes the start of the log and goes.
        proc = subprocess.Popen([BINARY, "log", self.sub, *self.creds], env=make_env(self.home.env),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(proc.stdout.read(1000), BIG_LOG[:1000])
        proc.stdout.close()
        err = proc.stderr.read().decode()
        proc.wait(timeout=60)
        self.assertEqual((proc.returncode, err), (1, "Error: Could not write to standard output: Broken pipe.\n"))
        self.assert_only()

    def test_standard_output_redirected_to_a_file_keeps_what_it_holds(self):
        path = os.path.join(self.dir, "all.log")
        with open(path, "wb") as earlier:
            earlier.write(b"earlier output\n")
        inode = os.stat(path).st_ino
        with open(path, "ab") as appended:  # the shell's ">>"
            status, _, err = self.run_log("/dev/stdout", stdout=appended)
        self.assertEqual(status, 0, err)
        with open(path, "rb") as written:
            content = written.read()
        self.assertTrue(content.startswith(b"earlier output\n" + BIG_LOG), content[:100])
        self.assertIn(b"Successfully downloaded submission log", content[len(BIG_LOG):])
        self.assertEqual(os.stat(path).st_ino, inode)
        self.assert_only("all.log")

    def test_a_link_to_a_log_is_replaced_at_its_target_with_owner_and_mode(self):
        os.makedirs(os.path.join(self.dir, "real"))
        target = os.path.join(self.dir, "real", "notary.json")
        with open(target, "wb") as old:
            old.write(b"old")
        os.chmod(target, 0o640)
        owner = (65534, 65534) if os.geteuid() == 0 else (os.getuid(), os.getgid())
        os.chown(target, *owner)
        link = os.path.join(self.dir, "latest.json")
        os.symlink("real/notary.json", link)

        status, out, err = self.run_log(link)
        self.assertEqual(status, 0, err)
        self.assertIn(f"location: {link}", out)
        self.assertEqual(os.readlink(link), "real/notary.json")
        with open(target, "rb") as written:
            self.assertEqual(written.read(), BIG_LOG)
        info = os.stat(target)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (0o640, *owner))
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "real"))), ["notary.json"])

    def test_new_files_devices_fifos_and_dangling_links(self):
        umask = os.umask(0o022)
        os.umask(umask)
        fresh = os.path.join(self.dir, "fresh.json")
        status, out, err = self.run_log(fresh)
        self.assertEqual(status, 0, err)
        self.assertEqual(stat.S_IMODE(os.stat(fresh).st_mode), 0o666 & ~umask)

        dangling = os.path.join(self.dir, "dangling")
        os.symlink("made-by-log.json", dangling)
        status, out, err = self.run_log(dangling)
        self.assertEqual(status, 0, err)
        self.assertEqual(os.readlink(dangling), "made-by-log.json")
        with open(os.path.join(self.dir, "made-by-log.json"), "rb") as made:
            self.assertEqual(made.read(), BIG_LOG)

        status, out, err = self.run_log("/dev/null")
        self.assertEqual(status, 0, err)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()), daemon=True)
        reader.start()
        status, out, err = self.run_log(fifo)
        reader.join()
        self.assertEqual(status, 0, err)
        self.assertEqual(received, [BIG_LOG])
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assert_only("fresh.json", "dangling", "made-by-log.json", "fifo")

    def shared_directory(self, mode, owner):
        # Outside the private home, which the other user cannot enter.
        directory = tempfile.mkdtemp(prefix="vouchctl-shared-")
        self.addCleanup(shutil.rmtree, directory, True)
        os.chown(directory, owner, owner)
        os.chmod(directory, mode)
        return directory

    def root_only_file(self, name):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(b"root only")
        os.chmod(path, 0o600)
        return path

    @as_root_and_another_user
    def test_another_users_link_in_a_shared_sticky_directory_is_not_followed(self):
        cases = [
            # (directory mode, its owner, who makes the link, followed)
            (0o1777, 0, NOBODY, False),
            (0o1777, NOBODY, NOBODY, True),
            (0o1777, 0, 0, True),
        ]
        for mode, owner, maker, followed in cases:
            with self.subTest(mode=oct(mode), owner=owner, maker=maker):
                shared = self.shared_directory(mode, owner)
                target = self.root_only_file(f"secret-{owner}-{maker}")
                link = os.path.join(shared, "notary.json")
                as_maker = AS_NOBODY if maker == NOBODY else []
                subprocess.run([*as_maker, "ln", "-s", target, link], check=True, timeout=30)
                status, out, err = self.run_log(link)
                self.assertEqual(os.readlink(link), target)
                self.assertEqual(os.listdir(shared), ["notary.json"])
                with open(target, "rb") as f:
                    written = f.read()
                if followed:
                    self.assertEqual(status, 0, err)
                    self.assertEqual(written, BIG_LOG)
                    continue
                self.assertEqual(status, 1, err)
                self.assertEqual(err, f"Error: Couldn't write the log to {link}: a symbolic link that another user "
                                      f"owns in the sticky, world-writable directory {shared} is not followed\n")
                self.assertEqual(written, b"root only")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)

    @as_root_and_another_user
    def test_a_file_the_user_may_not_write_is_not_replaced_through_its_directory(self):
        # nobody may write the directory, so a rename would replace root's file there; opening it may not.
        shared = self.shared_directory(0o755, NOBODY)
        target = os.path.join(shared, "root.json")
        with open(target, "wb") as f:
            f.write(b"root's")
        os.chmod(target, 0o644)
        link = os.path.join(shared, "latest.json")
        subprocess.run([*AS_NOBODY, "ln", "-s", "root.json", link], check=True, timeout=30)
        with TempHome() as home:
            key = home.file("AuthKey_NOBODY.p8", self.notary.add_api_key("NOBODYKEY1", self.issuer, team=TEAM))
            self.notary.attach(home)
            for root, dirs, files in os.walk(home.path):
                for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
                    os.chown(name, NOBODY, NOBODY)
            for destination in (target, link):
                with self.subTest(destination=os.path.basename(destination)):
                    result = subprocess.run(
                        [*AS_NOBODY, os.path.abspath(BINARY), "log", self.sub, destination, "--key", key, "--key-id", "NOBODYKEY1",
                         "--issuer", self.issuer], env=make_env(home.env), cwd=home.path, stdin=subprocess.DEVNULL,
                        capture_output=True, timeout=60)
                    err = result.stderr.decode()
                    self.assertEqual(result.returncode, 1, err)
                    self.assertEqual(err, f"Error: Couldn't write the log to {destination}: Permission denied\n")
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), b"root's")
                    self.assertEqual(os.stat(target).st_uid, 0)
                    self.assertEqual(sorted(os.listdir(shared)), ["latest.json", "root.json"])


if __name__ == "__main__":
    unittest.main()
