"""A private Secret Service for tests: never the user's real keyring.

    with keyring_session() as env:
        subprocess.run([binary, ...], env=env)

starts `dbus-run-session` with `gnome-keyring-daemon --unlock
--components=secrets` inside it, with HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and
XDG_RUNTIME_DIR in a temporary directory, and yields the environment in which
to run programs against it. Everything is stopped and removed on exit. With
bus_in_runtime_dir=True the bus listens on $XDG_RUNTIME_DIR/bus, where session
bus clients look when DBUS_SESSION_BUS_ADDRESS is unset.
Raises unittest.SkipTest when the tools are not installed.
"""
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

KEYRING_PASSWORD = "keyring-test-password"

_SESSION_SCRIPT = r'''
printf '%s' "$KEYRING_UNLOCK_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
unset KEYRING_UNLOCK_PASSWORD
echo "$DBUS_SESSION_BUS_ADDRESS"
exec cat >/dev/null
'''


def base_environment(home: str) -> dict:
    """A clean environment rooted at `home`, without the caller's bus or keyring."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "LANG": "C.UTF-8",
    }
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    return env


def _wait_for_default_collection(env: dict, timeout: float = 10.0) -> None:
    """Waits until the daemon answers and its login collection exists."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        probe = subprocess.run(["secret-tool", "search", "--all", "vouchctl-probe", "none"], env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        keyrings = os.path.join(env["XDG_DATA_HOME"], "keyrings")
        if probe.returncode in (0, 1) and os.path.exists(os.path.join(keyrings, "login.keyring")):
            return
        time.sleep(0.1)


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{listen}</listen>
  <auth>EXTERNAL</auth>
  {service_dirs}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _write_bus_config(home, listen, service_dirs):
    config = os.path.join(home, "bus.conf")
    with open(config, "w") as out:
        out.write(_BUS_CONFIG.format(listen=listen, service_dirs=service_dirs))
    return "--config-file=" + config


@contextlib.contextmanager
def _private_bus(home, env, options, script, session_env=None):
    """Runs `script` under dbus-run-session with `options`; yields `env` with the bus address the script
    printed first, and ends the session and everything in its process group afterwards."""
    session = subprocess.Popen(["dbus-run-session", *options, "--", "sh", "-c", script], env=session_env or env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        address = session.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("the private D-Bus session did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        yield env
    finally:
        for stream in (session.stdin, session.stdout):
            with contextlib.suppress(OSError):
                stream.close()
        with contextlib.suppress(subprocess.TimeoutExpired):
            session.wait(timeout=5)
        # The daemons live in the session's process group, which we created.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(session.pid, signal.SIGTERM)
        with contextlib.suppress(subprocess.TimeoutExpired):
            session.wait(timeout=5)
        shutil.rmtree(home, ignore_errors=True)


def lock_default_collection(env: dict) -> None:
    """Locks the session's login collection (secret-tool's own lock would wait for a prompt)."""
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                    "array:objpath:/org/freedesktop/secrets/collection/login"],
                   env=env, check=True, capture_output=True, timeout=10)


@contextlib.contextmanager
def bus_without_secret_service():
    """A private session bus on which no Secret Service runs or can be started."""
    if shutil.which("dbus-run-session") is None:
        raise unittest.SkipTest("dbus-run-session is not installed")
    home = tempfile.mkdtemp(prefix="vouchctl-bus-")
    env = base_environment(home)
    # No service directories: nothing can be activated.
    options = [_write_bus_config(home, "unix:dir=" + env["XDG_RUNTIME_DIR"], "")]
    with _private_bus(home, env, options, 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat') as env:
        yield env


@contextlib.contextmanager
def keyring_session(bus_in_runtime_dir=False):
    for tool in ("dbus-run-session", "gnome-keyring-daemon", "secret-tool"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(tool + " is not installed")
    home = tempfile.mkdtemp(prefix="vouchctl-keyring-")
    env = base_environment(home)
    options = []
    if bus_in_runtime_dir:
        socket = os.path.join(env["XDG_RUNTIME_DIR"], "bus")
        options = [_write_bus_config(home, "unix:path=" + socket, "<standard_session_servicedirs/>")]
    session_env = dict(env, KEYRING_UNLOCK_PASSWORD=KEYRING_PASSWORD)
    with _private_bus(home, env, options, _SESSION_SCRIPT, session_env) as env:
        _wait_for_default_collection(env)
        yield env
