"""Helpers shared by the end-to-end tests: run the built binary, give it a private home with a
user-defaults file, drive it through a pseudo-terminal, pick free ports, skip when the machine lacks
something.

The binary under test comes from the environment variable VOUCHCTL_BIN (CTest sets it). A test file
that cannot run here calls `skip_module(reason)` at import time: the process exits with 77, which CTest
reports as skipped.
"""

import contextlib
import errno
import fcntl
import os
import plistlib
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

SKIP_STATUS = 77
DEFAULT_TIMEOUT = 60

# Variables of the caller's environment that would make a run depend on the machine it happens on (a
# proxy, a certificate store, an AWS endpoint, account or profile, the XDG directories, a session bus,
# shortened time limits), as a CI runner sets several of them. Importing this module removes them from
# the process's own environment, so that neither the test, nor the services it starts, nor the program
# under test sees them; tests set the ones they need explicitly.
_HERMETIC_DROP = (
    "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
    "ftp_proxy", "FTP_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE",
    "DBUS_SESSION_BUS_ADDRESS", "VOUCHCTL_S3_ENDPOINT_URL", "VOUCHCTL_TEST_TIME_SCALE",
)
_HERMETIC_PREFIXES = ("AWS_", "XDG_")


def _ties_to_this_machine(name):
    return name in _HERMETIC_DROP or name.startswith(_HERMETIC_PREFIXES)


def make_process_hermetic(environ=os.environ):
    """Removes the machine's variables from `environ`; boto3 in the services then reads no AWS
    configuration of the home either."""
    for name in [n for n in environ if _ties_to_this_machine(n)]:
        del environ[name]
    environ["AWS_CONFIG_FILE"] = environ["AWS_SHARED_CREDENTIALS_FILE"] = os.devnull


make_process_hermetic()


def skip_module(reason):
    """Ends the test process with the skip status, saying why on standard error."""
    sys.stderr.write(f"SKIP: {reason}\n")
    sys.stderr.flush()
    sys.exit(SKIP_STATUS)


def require_tool(name):
    """Returns the path of an executable on PATH, or skips the test file when there is none."""
    path = shutil.which(name)
    if path is None:
        skip_module(f"'{name}' is not installed on this machine")
    return path


def vouchctl_bin():
    """Path of the binary under test; skips the test file when VOUCHCTL_BIN is unset or not executable."""
    path = os.environ.get("VOUCHCTL_BIN")
    if not path:
        skip_module("VOUCHCTL_BIN is not set (run the end-to-end tests through ctest)")
    if not os.access(path, os.X_OK):
        skip_module(f"VOUCHCTL_BIN={path} is not an executable file")
    return path


def free_port(host="127.0.0.1"):
    """A TCP port that was free on the loopback interface a moment ago. Prefer binding port 0 in the
    server itself; use this only for programs that must be told their port in advance."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def wait_for_port(port, host="127.0.0.1", timeout=15.0):
    """Blocks until something accepts connections on host:port; raises TimeoutError otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"nothing listens on {host}:{port} after {timeout} s")
            time.sleep(0.05)


def make_env(env=None, base=None):
    """The environment for a child: `base` (default: this process's environment) without the variables
    that tie a run to this machine, loopback exempt from proxies, then `env` on top. A value of None in
    `env` removes that variable."""
    result = {name: value for name, value in (os.environ if base is None else base).items()
              if not _ties_to_this_machine(name)}
    result["NO_PROXY"] = result["no_proxy"] = "127.0.0.1,localhost,::1"
    for name, value in (env or {}).items():
        if value is None:
            result.pop(name, None)
        else:
            result[name] = str(value)
    return result


def run_vouchctl_bytes(args, env=None, input=None, timeout=DEFAULT_TIMEOUT, cwd=None):
    """Runs the binary with `args` and returns (status, stdout bytes, stderr bytes). `input` (bytes or
    str) is its standard input; without it standard input is /dev/null. A status below zero is the
    negated signal number. Raises AssertionError, after killing the child, when it outlives `timeout`."""
    if isinstance(input, str):
        input = input.encode()
    proc = subprocess.Popen(
        [vouchctl_bin(), *[str(a) for a in args]],
        stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=make_env(env), cwd=cwd,
        start_new_session=True)
    try:
        out, err = proc.communicate(input=input, timeout=timeout)
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        out, err = proc.communicate()
        raise AssertionError(
            f"vouchctl {' '.join(map(str, args))} did not end within {timeout} s\n"
            f"stdout: {out.decode(errors='replace')}\nstderr: {err.decode(errors='replace')}")
    check_run_for_secrets(args, ("standard output", out), ("standard error", err))
    return proc.returncode, out, err


def run_vouchctl(args, env=None, input=None, timeout=DEFAULT_TIMEOUT, cwd=None):
    """Like run_vouchctl_bytes, with stdout and stderr decoded as UTF-8 (undecodable bytes replaced)."""
    status, out, err = run_vouchctl_bytes(args, env=env, input=input, timeout=timeout, cwd=cwd)
    return status, out.decode("utf-8", errors="replace"), err.decode("utf-8", errors="replace")


def run_vouchctl_peak(args, env=None, timeout=DEFAULT_TIMEOUT, cwd=None):
    """Like run_vouchctl, under /usr/bin/time: returns (status, stdout, stderr, peak), where peak is the
    binary's maximum resident set in KiB. Skips the test file when /usr/bin/time is missing."""
    if not os.access("/usr/bin/time", os.X_OK):
        skip_module("/usr/bin/time is not installed on this machine (Debian package time)")
    with tempfile.NamedTemporaryFile("r", prefix="vouchctl-peak-") as report:
        proc = subprocess.Popen(
            ["/usr/bin/time", "-f", "%M", "-o", report.name, vouchctl_bin(), *[str(a) for a in args]],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=make_env(env), cwd=cwd,
            start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            proc.communicate()
            raise AssertionError(f"vouchctl {' '.join(map(str, args))} did not end within {timeout} s")
        check_run_for_secrets(args, ("standard output", out), ("standard error", err))
        # time writes "Command exited with non-zero status N" before the figure when the binary fails.
        peak = int(report.read().split()[-1])
    return proc.returncode, out.decode("utf-8", errors="replace"), err.decode("utf-8", errors="replace"), peak


def sanitized_binary():
    """True when the binary under test is built with AddressSanitizer or ThreadSanitizer (VOUCHCTL_SANITIZE).
    Such a binary reserves terabytes of address space and keeps freed memory in quarantine, so neither its
    address space nor its resident set says anything about the program's own. Told by the runtime's entry
    symbol, which the binary names whether the runtime is linked in statically (clang) or as a shared
    library (gcc), and whatever sanitizer options the environment holds."""
    with open(vouchctl_bin(), "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def spawn_vouchctl(args, env=None, stdin=subprocess.DEVNULL, cwd=None):
    """Starts the binary in its own process group with piped stdout/stderr and returns the Popen, for
    tests that signal it or read it while it runs. Stop it with `interrupt(proc, sig)`."""
    return subprocess.Popen([vouchctl_bin(), *[str(a) for a in args]], stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=make_env(env), cwd=cwd,
                            start_new_session=True)


def interrupt(proc, sig=signal.SIGINT, timeout=DEFAULT_TIMEOUT):
    """Sends `sig` to the child only (not its group) and returns (status, stdout, stderr) as text."""
    proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        out, err = proc.communicate()
        raise AssertionError(f"the child did not end within {timeout} s of signal {sig}")
    check_run_for_secrets(proc.args[1:], ("standard output", out), ("standard error", err))
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def _kill_group(proc):
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)
    with contextlib.suppress(ProcessLookupError):
        proc.kill()


# Secrets handed out to the program under test. Every run through this module checks its standard output
# and standard error (and the terminal) against them and fails the test when one shows.
_watched_secrets = set()
_secret_sources = []
MIN_WATCHED_SECRET_LENGTH = 6


def _secret_forms(value):
    """The texts under which a secret is looked for: itself, and each Base64 line of a PEM text."""
    if isinstance(value, bytes):
        value = value.decode("utf-8", errors="replace")
    if not value:
        return []
    forms = []
    if "-----BEGIN" in value:
        forms += [line.strip() for line in value.splitlines()
                  if len(line.strip()) >= 16 and not line.startswith("-----")]
    if len(value) >= MIN_WATCHED_SECRET_LENGTH:
        forms.append(value)
    return forms


def register_secrets(*values):
    """Adds secrets (passwords, tokens, keys; str or bytes) that no later run of the binary may print.
    Values shorter than MIN_WATCHED_SECRET_LENGTH are ignored: they would match by chance. A PEM text
    is also watched line by line, so that a part of a key counts too."""
    for value in values:
        _watched_secrets.update(_secret_forms(value))


def register_secret_source(source):
    """Adds a callable that returns the secrets it knows at the moment of asking (for a service double
    that mints tokens while a test runs). Remove it with unregister_secret_source()."""
    _secret_sources.append(source)


def unregister_secret_source(source):
    with contextlib.suppress(ValueError):
        _secret_sources.remove(source)


def clear_watched_secrets():
    """Forgets every registered secret and source (for a test that hands out its own)."""
    _watched_secrets.clear()
    _secret_sources.clear()


def watched_secrets():
    """Every secret registered directly or known to a registered source, longest first."""
    found = set(_watched_secrets)
    for source in list(_secret_sources):
        for value in source():
            found.update(_secret_forms(value))
    return sorted(found, key=len, reverse=True)


def check_run_for_secrets(args, *streams):
    """Raises AssertionError when a watched secret appears in any of the streams (bytes or str) of a run
    of the binary with `args`; names the stream and the secret's length, never its value."""
    secrets = watched_secrets()
    if not secrets:
        return
    command = " ".join(map(str, args))
    for secret in secrets:
        command = command.replace(secret, "<secret>")
    for name, data in streams:
        assert_no_secrets(data, secrets, where=f"{name} of vouchctl {command}")


def assert_no_secrets(text, secrets, where="output"):
    """Raises AssertionError naming the first secret (not its value) that appears in `text`."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", errors="replace")
    for index, secret in enumerate(s for s in secrets if s):
        if secret in text:
            raise AssertionError(f"secret #{index} ({len(secret)} characters) appears in the {where}")


def usable_by(uid, gid, path, test="-x"):
    """Whether a process of uid:gid without supplementary groups passes `test PATH` (-x: may enter the
    directory or run the file, every directory above it included)."""
    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return subprocess.run(["/usr/bin/test", test, path], preexec_fn=drop, timeout=30).returncode == 0


@contextlib.contextmanager
def directory_for_user(uid, gid):
    """A fresh directory (mode 0755) that a process of uid:gid can enter, for a test that runs
    something as another user: in TMPDIR, else in /tmp or /var/tmp, the first that user can reach.
    A clone or TMPDIR under a private directory (root's home, say) cannot serve. Raises
    unittest.SkipTest when none can. Removed on exit."""
    import unittest
    for parent in dict.fromkeys((tempfile.gettempdir(), "/tmp", "/var/tmp")):
        if os.path.isdir(parent) and usable_by(uid, gid, parent):
            break
    else:
        raise unittest.SkipTest(f"no temporary directory that user {uid} can enter (TMPDIR, /tmp, /var/tmp)")
    path = tempfile.mkdtemp(prefix="vouchctl-other-user-", dir=parent)
    try:
        os.chmod(path, 0o755)
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


class TempHome:
    """A private home for one test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR in
    a fresh temporary directory (under `directory`, by default the temporary directory), removed on
    exit. Use as a context manager (or call cleanup())."""

    def __init__(self, prefix="vouchctl-test-", directory=None):
        self.path = tempfile.mkdtemp(prefix=prefix, dir=directory)
        self.home = self.path
        self.config_home = os.path.join(self.path, ".config")
        self.data_home = os.path.join(self.path, ".local", "share")
        self.cache_home = os.path.join(self.path, ".cache")
        self.tmpdir = os.path.join(self.path, "tmp")
        for directory in (self.config_home, self.data_home, self.cache_home, self.tmpdir):
            os.makedirs(directory, exist_ok=True)
        self.extra_env = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def cleanup(self):
        if self.path and os.path.isdir(self.path):
            # A test may have made a directory read-only to provoke an error; undo that first.
            for root, dirs, _ in os.walk(self.path):
                for d in dirs:
                    with contextlib.suppress(OSError):
                        os.chmod(os.path.join(root, d), 0o700)
            shutil.rmtree(self.path, ignore_errors=True)

    @property
    def env(self):
        """The variables that point a child at this home, plus whatever was set with set_env()."""
        result = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CACHE_HOME": self.cache_home,
            "TMPDIR": self.tmpdir,
        }
        result.update(self.extra_env)
        return result

    def set_env(self, **variables):
        """Adds variables to every later run in this home (None removes one)."""
        self.extra_env.update(variables)

    @property
    def defaults_path(self):
        return os.path.join(self.config_home, "vouchctl", "defaults.plist")

    def write_defaults(self, values, fmt=plistlib.FMT_XML):
        """Writes the user-defaults file: a property-list dictionary of qv- keys to str/int/bool values,
        e.g. {"qv-api-base-url": "http://127.0.0.1:8080"}. Replaces any earlier file."""
        os.makedirs(os.path.dirname(self.defaults_path), exist_ok=True)
        with open(self.defaults_path, "wb") as f:
            plistlib.dump(dict(values), f, fmt=fmt)
        return self.defaults_path

    def write_defaults_raw(self, data):
        """Writes the user-defaults file byte for byte (for malformed-file tests)."""
        os.makedirs(os.path.dirname(self.defaults_path), exist_ok=True)
        with open(self.defaults_path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return self.defaults_path

    def file(self, name, content=b"", mode=None):
        """Creates a file under the home (parents included) and returns its path."""
        path = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def tmp_entries(self):
        """Names left in this home's TMPDIR (to check that nothing was left behind)."""
        return sorted(os.listdir(self.tmpdir))

    def run(self, args, env=None, input=None, timeout=DEFAULT_TIMEOUT, cwd=None):
        """run_vouchctl in this home; `env` goes on top of the home's variables."""
        return run_vouchctl(args, env={**self.env, **(env or {})}, input=input, timeout=timeout,
                            cwd=cwd or self.path)

    def run_bytes(self, args, env=None, input=None, timeout=DEFAULT_TIMEOUT, cwd=None):
        return run_vouchctl_bytes(args, env={**self.env, **(env or {})}, input=input, timeout=timeout,
                                  cwd=cwd or self.path)

    def pty(self, args, env=None, **kwargs):
        """A PtySession of the binary in this home."""
        kwargs.setdefault("cwd", self.path)
        return PtySession(args, env={**self.env, **(env or {})}, **kwargs)


class PtySession:
    """The binary run on a pseudo-terminal that is also its controlling terminal (so /dev/tty works).
    By default standard input and output are the terminal and standard error is a separate pipe, so a
    test can tell the two streams apart; pass stdout_tty=False to have a pipe for stdout as well.

    The terminal converts "\\n" to "\\r\\n" on output; `output` undoes that, `output_bytes` does not.
    Use as a context manager, or call wait()/close()."""

    def __init__(self, args, env=None, cwd=None, stdout_tty=True, stderr_tty=False, columns=120, rows=40):
        import pty
        import struct
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self._master = master
        self._out_buf = bytearray()
        self._seen = 0
        self._stdout_tty = stdout_tty

        def make_controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            [vouchctl_bin(), *[str(a) for a in args]],
            stdin=slave,
            stdout=slave if stdout_tty else subprocess.PIPE,
            stderr=slave if stderr_tty else subprocess.PIPE,
            env=make_env({"TERM": "xterm", **(env or {})}), cwd=cwd,
            start_new_session=True, preexec_fn=make_controlling_terminal)
        os.close(slave)
        self.status = None
        # The pipes are drained from the start, so that a chatty child never blocks on a full pipe
        # while the test is still waiting for a prompt.
        self._pipe_bufs = {"out": bytearray(), "err": bytearray()}
        self._drainers = [threading.Thread(target=self._drain, args=(name, stream), daemon=True)
                          for name, stream in (("out", self.proc.stdout), ("err", self.proc.stderr)) if stream]
        for thread in self._drainers:
            thread.start()

    def _drain(self, name, stream):
        while True:
            data = stream.read1(65536)
            if not data:
                return
            self._pipe_bufs[name] += data

    @property
    def stdout_pipe(self):
        """What the child wrote to its stdout pipe (stdout_tty=False only)."""
        return bytes(self._pipe_bufs["out"])

    def _stderr_tail(self, limit=2000):
        text = self.stderr_bytes.decode(errors="replace")
        return text if len(text) <= limit else "..." + text[-limit:]

    @property
    def stderr_bytes(self):
        """What the child wrote to standard error so far (stderr_tty=False only)."""
        return bytes(self._pipe_bufs["err"])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _read_some(self, timeout):
        ready, _, _ = select.select([self._master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self._master, 65536)
        except OSError as e:
            if e.errno == errno.EIO:  # the child closed its side of the terminal
                return None
            raise
        if not data:
            return None
        self._out_buf += data
        return True

    @property
    def output_bytes(self):
        """Everything read from the terminal so far, as the terminal delivered it."""
        return bytes(self._out_buf)

    @property
    def output(self):
        return self.output_bytes.replace(b"\r\n", b"\n").decode("utf-8", errors="replace")

    def expect(self, pattern, timeout=15.0):
        """Waits until the terminal output after the previous match holds `pattern` (a str, or a
        compiled regular expression over the text with "\\r\\n" turned into "\\n") and returns the match
        (a re.Match). Raises AssertionError with what was seen when it does not come in time."""
        deadline = time.monotonic() + timeout
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        while True:
            text = self.output
            match = regex.search(text, self._seen)
            if match:
                self._seen = match.end()
                return match
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"{pattern!r} did not appear within {timeout} s; terminal: {text!r};"
                                     f" stderr: {self._stderr_tail()!r}")
            if self._read_some(min(remaining, 0.2)) is None and self.proc.poll() is not None:
                text = self.output
                match = regex.search(text, self._seen)
                if match:
                    self._seen = match.end()
                    return match
                for thread in self._drainers:
                    thread.join(timeout=5)
                raise AssertionError(
                    f"the program ended (status {self.proc.returncode}) before {pattern!r}; terminal: {text!r};"
                    f" stderr: {self._stderr_tail()!r}")

    def send(self, data):
        """Types `data` (str or bytes) on the terminal."""
        os.write(self._master, data.encode() if isinstance(data, str) else data)

    def sendline(self, line=""):
        self.send(line + "\r" if isinstance(line, str) else line + b"\r")

    def send_eof(self):
        """End of input: the terminal's EOF character (at the start of a line)."""
        self.send(termios.tcgetattr(self._master)[6][termios.VEOF])

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def echo_enabled(self):
        """Whether the terminal currently echoes input (False while a no-echo prompt waits)."""
        return bool(termios.tcgetattr(self._master)[3] & termios.ECHO)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end, reading the terminal meanwhile; returns (status, terminal text,
        stderr text). With stdout_tty=False the stdout pipe's bytes are in `stdout_pipe`."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() >= deadline:
                _kill_group(self.proc)
                self.proc.wait()
                raise AssertionError(f"the program did not end within {timeout} s; terminal: {self.output!r}")
            self._read_some(0.1)
        while self._read_some(0.05):
            pass
        for thread in self._drainers:
            thread.join(timeout=5)
        self.status = self.proc.returncode
        check_run_for_secrets(self.proc.args[1:], ("terminal", self.output_bytes),
                              ("standard output", self.stdout_pipe), ("standard error", self.stderr_bytes))
        return self.status, self.output, self.stderr_bytes.decode("utf-8", errors="replace")

    def close(self):
        if self.proc.poll() is None:
            _kill_group(self.proc)
            self.proc.wait()
        for thread in self._drainers:
            thread.join(timeout=5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        if self._master is not None:
            os.close(self._master)
            self._master = None


def run_vouchctl_pty(args, answers=(), env=None, timeout=DEFAULT_TIMEOUT, cwd=None, expect_timeout=15.0):
    """Runs the binary with stdin and stdout on a terminal, answering prompts in order: `answers` is a
    sequence of (expected text or regex, line to type) pairs; a line of None sends end of input instead.
    Returns (status, terminal text, stderr text). For a stdout pipe, use PtySession(stdout_tty=False)."""
    with PtySession(args, env=env, cwd=cwd) as session:
        for expected, answer in answers:
            session.expect(expected, timeout=expect_timeout)
            if answer is None:
                session.send_eof()
            else:
                session.sendline(answer)
        return session.wait(timeout=timeout)
