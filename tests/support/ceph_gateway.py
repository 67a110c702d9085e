#!/usr/bin/python3
"""Ceph's object gateway as the S3 server of the tests, the benchmarks and the demo: a one-node cluster
(one monitor, one OSD on the in-memory object store, radosgw) on 127.0.0.1, with authentication
between the daemons off and one S3 user. It checks SigV4 signatures, Content-MD5 and the multipart
rules as S3 does.

    /usr/bin/python3 ceph_gateway.py start STATE_DIR   # about 15 s; writes STATE_DIR/gateway.json
    /usr/bin/python3 ceph_gateway.py stop STATE_DIR    # kills the daemons by their recorded process ids

gateway.json holds {"endpoint", "access_key", "secret_key", "pids", "state_dir"}. `start` first stops
whatever an earlier start left in the same directory. In Python, `shared_gateway()` gives the gateway
named by VOUCHCTL_GATEWAY_FILE (the one a CTest fixture or scripts/services started), or starts a
private one for the process, stopped when it exits.
"""

import argparse
import atexit
import contextlib
import errno
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

import vouchctl_testlib  # noqa: F401  (the process's environment without the machine's settings)

INFO_FILE = "gateway.json"
REGION = "us-west-2"
# Everything a test run writes, with room to spare: deleted objects are freed only by the gateway's
# garbage collection, and a full store makes requests hang rather than fail.
STORE_BYTES = 12 * 1024 ** 3
START_TIMEOUT = 120


class GatewayError(RuntimeError):
    pass


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _config(state, mon_port, rgw_port, fsid):
    modes = "\n".join(f"ms {kind} mode = crc secure"
                      for kind in ("mon client", "client", "mon service", "service", "cluster"))
    return f"""[global]
fsid = {fsid}
mon host = [v2:127.0.0.1:{mon_port}]
public addr = 127.0.0.1
ms bind msgr1 = false
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
{modes}
keyring = {state}/keyring
run dir = {state}/run
admin socket = {state}/run/$name.asok
log file = {state}/log/$name.log
mon data = {state}/mon/$id
osd data = {state}/osd/$id
osd objectstore = memstore
memstore device bytes = {STORE_BYTES}
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
mon allow pool size one = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
osd crush chooseleaf type = 0
mgr initial modules =
# Map changes (a new pool, the OSD going up) are proposed at once rather than each after a second.
paxos propose interval = 0.05
osd pool default pg autoscale mode = off
rgw frontends = beast endpoint=127.0.0.1:{rgw_port}
rgw data = {state}/rgw
rgw dns name = 127.0.0.1
# On a machine busy with builds a thread may wait minutes for a CPU: no daemon may take that for a
# hang and stop itself, nor the monitor mark the only OSD down.
osd op thread timeout = 600
osd op thread suicide timeout = 0
osd command thread suicide timeout = 0
osd heartbeat grace = 600
mon osd report timeout = 3600
rgw op thread suicide timeout = 0
threadpool default timeout = 600
client mount timeout = 600
# Deleted objects are collected soon, so that the in-memory store does not fill up during a run.
rgw gc obj min wait = 5
rgw gc processor period = 10
rgw gc processor max time = 10
"""


def _run(state, args, timeout=60):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout,
                            cwd=state)
    if result.returncode != 0:
        raise GatewayError(f"{' '.join(args)} failed ({result.returncode}): {result.stdout.strip()[-2000:]}")
    return result.stdout


def _daemon(state, name, args):
    """Starts a daemon in the foreground of a process of its own, its output in the state directory, so
    that no pipe of the caller stays open."""
    log = open(os.path.join(state, "log", f"{name}.out"), "ab")
    with log:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=state,
                                start_new_session=True)
    return proc.pid


def _alive(pid):
    try:
        os.kill(pid, 0)
    except OSError as error:
        return error.errno == errno.EPERM
    return True


def _wait_for(what, predicate, pids, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        for pid in pids:
            if not _alive(pid):
                raise GatewayError(f"a daemon stopped while waiting for {what}")
        if time.monotonic() > deadline:
            raise GatewayError(f"timed out waiting for {what}")
        time.sleep(0.2)


def _answers_http(endpoint):
    try:
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(endpoint, timeout=2) as reply:
            return reply.status > 0
    except urllib.error.HTTPError:
        return True
    except OSError:
        return False


def start(state_dir):
    """Starts the cluster and the gateway in `state_dir` (created or emptied) and returns the info dict
    written to gateway.json. Raises GatewayError, stopping what it started, when a step fails."""
    state = os.path.abspath(state_dir)
    stop(state)
    shutil.rmtree(state, ignore_errors=True)
    for sub in ("run", "log", "mon", "osd/0", "rgw"):
        os.makedirs(os.path.join(state, sub), exist_ok=True)
    mon_port, rgw_port = _free_port(), _free_port()
    fsid = str(uuid.uuid4())
    conf = os.path.join(state, "ceph.conf")
    with open(conf, "w") as f:
        f.write(_config(state, mon_port, rgw_port, fsid))
    ceph = ["-c", conf]
    pids = []

    def record():
        with open(os.path.join(state, "pids"), "w") as f:
            f.write("".join(f"{pid}\n" for pid in pids))

    try:
        _run(state, ["monmaptool", "--create", "--clobber", "--fsid", fsid, "--addv", "a",
                     f"[v2:127.0.0.1:{mon_port}]", os.path.join(state, "monmap")])
        _run(state, ["ceph-mon", *ceph, "--mkfs", "-i", "a", "--monmap", os.path.join(state, "monmap")])
        pids.append(_daemon(state, "mon.a", ["ceph-mon", *ceph, "-f", "-i", "a"]))
        record()
        osd_id = _run(state, ["ceph", *ceph, "osd", "create"], timeout=60).strip()
        if osd_id != "0":
            raise GatewayError(f"the new OSD got the id {osd_id!r}")
        _run(state, ["ceph-osd", *ceph, "-i", "0", "--mkfs"])
        pids.append(_daemon(state, "osd.0", ["ceph-osd", *ceph, "-f", "-i", "0"]))
        record()
        pids.append(_daemon(state, "rgw", ["radosgw", *ceph, "-f", "-n", "client.rgw"]))
        record()
        # The gateway makes these pools on the first bucket, object and multipart upload, about 2 s
        # each; made now, while it starts, the first tests do not wait for them.
        pools = [subprocess.Popen(["sh", "-c", 'ceph "$@" osd pool create "$0" 8 && '
                                   'ceph "$@" osd pool application enable "$0" rgw', pool, *ceph],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  cwd=state)
                 for pool in ("default.rgw.buckets.index", "default.rgw.buckets.data", "default.rgw.buckets.non-ec")]
        endpoint = f"http://127.0.0.1:{rgw_port}"
        _wait_for("the object gateway", lambda: _answers_http(endpoint), pids)
        if any(pool.wait(timeout=60) != 0 for pool in pools):
            raise GatewayError("the gateway's pools could not be made")
        access_key = "VOUCHCTL" + secrets.token_hex(6).upper()
        secret_key = secrets.token_urlsafe(30)[:40]
        _run(state, ["radosgw-admin", *ceph, "user", "create", "--uid", "vouchctl-tests", "--display-name",
                     "vouchctl tests", "--access-key", access_key, "--secret-key", secret_key], timeout=60)
    except BaseException:
        stop(state)
        raise
    info = {"endpoint": endpoint, "access_key": access_key, "secret_key": secret_key, "pids": pids,
            "state_dir": state}
    path = os.path.join(state, INFO_FILE)
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(info, f)
    os.replace(path + ".tmp", path)
    return info


def stop(state_dir):
    """Stops the daemons a start in `state_dir` recorded (SIGTERM, then SIGKILL), and nothing else."""
    path = os.path.join(os.path.abspath(state_dir), "pids")
    try:
        with open(path) as f:
            pids = [int(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return
    for pid in reversed(pids):
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 5
    while any(_alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in pids:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)
    with contextlib.suppress(OSError):
        os.unlink(path)


def load(path):
    with open(path) as f:
        return json.load(f)


_private = None


def shared_gateway():
    """The gateway of this test run: the one VOUCHCTL_GATEWAY_FILE names, else one started for this
    process alone (about 15 s) and stopped when the process exits."""
    global _private
    path = os.environ.get("VOUCHCTL_GATEWAY_FILE")
    if path:
        try:
            return load(path)
        except OSError as error:
            raise GatewayError(f"no gateway at {path} ({error.strerror}); was the services fixture started?")
    if _private is None:
        state = tempfile.mkdtemp(prefix="vouchctl-gateway-")
        atexit.register(shutil.rmtree, state, True)
        atexit.register(stop, state)
        _private = start(state)
    return _private


def client(info, service="s3", **kwargs):
    """A boto3 client of the gateway's S3 user, path-style."""
    import boto3
    import botocore.config
    config = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 3})
    return boto3.client(service, endpoint_url=info["endpoint"], region_name=REGION,
                        aws_access_key_id=info["access_key"], aws_secret_access_key=info["secret_key"],
                        config=config, **kwargs)


def main(argv=None):
    parser = argparse.ArgumentParser(description="One-node Ceph object gateway on 127.0.0.1 for the tests.")
    parser.add_argument("command", choices=("start", "stop"))
    parser.add_argument("state_dir")
    args = parser.parse_args(argv)
    if args.command == "stop":
        stop(args.state_dir)
        return 0
    started = time.monotonic()
    try:
        info = start(args.state_dir)
    except (GatewayError, OSError, subprocess.SubprocessError) as error:
        print(f"ceph_gateway: {error}", file=sys.stderr)
        print(f"ceph_gateway: logs in {os.path.join(os.path.abspath(args.state_dir), 'log')}", file=sys.stderr)
        return 1
    print(f"object gateway at {info['endpoint']} after {time.monotonic() - started:.1f} s "
          f"(state in {info['state_dir']})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
