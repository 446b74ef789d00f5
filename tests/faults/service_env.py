"""A connected device pointed at a stand-in service: the shared set-up of
the fault tests that run sync passes."""
import base64
import json
import os
import subprocess
import time
from datetime import datetime

import records
from daemon import STATE_DIR, binary_dir, port_open, wait_until

STANDIN_PORT = 18080
PASS_ENDS = ("sync complete", "copy database failed", "open database failed", "query books failed",
             "token refresh failed")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(exp):
    return ".".join([b64url(b'{"alg":"HS256"}'), b64url(json.dumps({"exp": exp}).encode()), "c2ln"])


def write_fixture(kind, path):
    fixture = os.path.join(binary_dir(), "tests", "kobo", "fixture", "kobo-fixture")
    subprocess.run([fixture, kind, path], check=True)


def connect_device(access_token):
    """Stored tokens and developer settings that point at the stand-in."""
    os.makedirs(STATE_DIR, mode=0o755, exist_ok=True)
    with open(os.path.join(STATE_DIR, "user"), "wb") as f:
        f.write(records.proto_string(1, access_token) + records.proto_string(2, "refresh-1"))
    with open(os.path.join(STATE_DIR, "config"), "wb") as f:
        f.write(bytes([0x08, 0x01]) + records.proto_string(3, f"http://127.0.0.1:{STANDIN_PORT}/graphql"))


def start_standin(mode="script", record=None):
    """`record`: a file that receives every request, one JSON line each."""
    args = [os.path.join(binary_dir(), "bindle-standin"), "--port", str(STANDIN_PORT), "--mode", mode]
    if record:
        args += ["--record", record]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: port_open(STANDIN_PORT), what="stand-in")
    return proc


def stop(proc):
    if proc and proc.poll() is None:
        proc.kill()
        proc.wait()


def passes(daemon):
    """(passes started, passes ended) so far, from the daemon's /status;
    (0, 0) while it does not answer."""
    status = daemon.status()
    if status is None:
        return 0, 0
    return status["passes"] + (1 if status["running"] else 0), status["passes"]


def last_end(daemon):
    """How the newest ended pass ended: the message of its last log line."""
    status = daemon.status()
    return status["lastPass"]["end"] if status and status["lastPass"] else None


def last_pass_seconds(daemon):
    """How long the newest ended pass took by the daemon's own log times,
    from its "running sync" line to its end line."""
    started = ended = None
    for line in daemon.log_file().splitlines():
        parts = line.split("\t")
        if "running sync" in parts:
            started, ended = parts[0], None
        elif started and any(end in parts for end in PASS_ENDS):
            ended = parts[0]
    if not started or not ended:
        raise AssertionError("no pass has ended yet")
    stamp = "%Y-%m-%dT%H:%M:%S.%fZ"
    return (datetime.strptime(ended, stamp) - datetime.strptime(started, stamp)).total_seconds()


def outcomes(daemon):
    """How many passes ended with each end message, from the log file."""
    counts = {}
    for line in daemon.log_file().splitlines():
        for end in PASS_ENDS:
            if end in line.split("\t"):
                counts[end] = counts.get(end, 0) + 1
    return counts


def wait_pass_over(daemon, started_before, timeout=60.0):
    """Waits for a pass that starts after `started_before` passes to end;
    returns the seconds it took from now."""
    begin = time.monotonic()
    try:
        wait_until(lambda: passes(daemon)[0] > started_before, timeout, what="a pass to start")
        wait_until(lambda: passes(daemon)[1] >= passes(daemon)[0], timeout, what="the pass to end")
    except AssertionError as e:
        tail = "\n".join(daemon.log_file().splitlines()[-20:])
        raise AssertionError(f"{e}; daemon exit status {daemon.proc.poll()}, its log ends:\n{tail}") from None
    return time.monotonic() - begin
