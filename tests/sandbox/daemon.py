"""Runs the real daemon binary inside the sandbox and watches what it does.

Imported by the black-box tests, which scripts/sandbox.sh runs as root in
private mount and network namespaces: the daemon's fixed paths
(/usr/local/bin/bindle, /mnt/onboard, /tmp) are empty tmpfs folders there.
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import time

import records

STATE_DIR = "/usr/local/bin/bindle"
KOBO_DB = "/mnt/onboard/.kobo/KoboReader.sqlite"
# Room for bulky test files: the sandbox's /tmp is as small as the device's.
SCRATCH = "/mnt/test-scratch"
PORT = 5626


def binary_dir():
    return os.environ.get("BINDLE_BINARY_DIR") or os.path.join(
        os.path.dirname(__file__), "..", "..", "build")


def binary_path():
    return os.path.join(binary_dir(), "bindle")


def reset_device():
    """Empties the daemon's folders, as on a device that never ran it."""
    for root in (STATE_DIR, "/mnt/onboard"):
        if os.path.isdir(root):
            shutil.rmtree(root)
        elif os.path.exists(root):
            os.remove(root)


def sample_device():
    """An emptied device holding the sample e-reader library."""
    reset_device()
    os.makedirs(os.path.dirname(KOBO_DB))
    fixture = os.path.join(binary_dir(), "tests", "kobo", "fixture", "kobo-fixture")
    subprocess.run([fixture, "sample", KOBO_DB], check=True)


def start_standin(port, record, *args):
    """bindle-standin on `port`, appending each request it receives to
    `record` (emptied first); returns once it serves."""
    if os.path.exists(record):
        os.remove(record)
    standin = subprocess.Popen([os.path.join(binary_dir(), "bindle-standin"), "--port", str(port), "--record", record,
                                *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: port_open(port), what="stand-in")
    return standin


def link_device(api_url, token_lifetime=3600):
    """Stores tokens valid for `token_lifetime` seconds and developer
    settings that point the daemon at the service `api_url`: a linked device."""
    os.makedirs(STATE_DIR, mode=0o755, exist_ok=True)
    with open(os.path.join(STATE_DIR, "user"), "wb") as f:
        f.write(records.encode("UserState", f'access_token: "{records.access_token(int(time.time()) + token_lifetime)}" '
                                            'refresh_token: "refresh-1"'))
    with open(os.path.join(STATE_DIR, "config"), "wb") as f:
        f.write(records.encode("DevConfig", f'dev_mode: true api_url: "{api_url}"'))


def recorded_requests(record):
    """The requests the stand-in wrote to `record`, in order; none before it
    wrote anything."""
    try:
        with open(record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def uploaded_highlights(record):
    """The texts of every highlight in the createBook requests the stand-in
    wrote to `record`, in order."""
    return [a["highlight"] for r in recorded_requests(record) if r["operation"] == "createBook"
            for a in json.loads(r["body"])["variables"]["annotations"]]


def wait_until(predicate, timeout=10.0, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    # Once more after the deadline: a stall of this process can let the
    # deadline pass while the awaited event happened meanwhile.
    value = predicate()
    if value:
        return value
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def port_open(port=PORT, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


class Daemon:
    """One run of build/bindle with its standard output and error captured."""

    def __init__(self):
        self.out_path = "/tmp/bindle-test-stdout"
        self.err_path = "/tmp/bindle-test-stderr"
        self.proc = None

    def start(self):
        out = open(self.out_path, "wb")
        err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([binary_path()], stdout=out, stderr=err,
                                     stdin=subprocess.DEVNULL, cwd="/",
                                     env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
        out.close()
        err.close()
        return self

    def wait_serving(self, timeout=10.0):
        wait_until(lambda: port_open() or self.proc.poll() is not None, timeout,
                   what="port 5626")
        if self.proc.poll() is not None:
            raise AssertionError(f"daemon exited with {self.proc.returncode}: {self.stderr()}")
        return self

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_file(self):
        try:
            with open(os.path.join(STATE_DIR, "logs"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_lines(self, message):
        """The log file's lines whose message part is exactly `message`."""
        found = []
        for line in self.log_file().splitlines():
            parts = line.split("\t")
            if message in parts:
                found.append(parts)
        return found

    def wait_log(self, message, timeout=10.0):
        return wait_until(lambda: self.log_lines(message), timeout, what=repr(message))

    def status(self):
        """The daemon's /status document, or None while it does not answer."""
        try:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
            try:
                conn.request("GET", "/status")
                response = conn.getresponse()
                return json.loads(response.read()) if response.status == 200 else None
            finally:
                conn.close()
        except (OSError, http.client.HTTPException, ValueError):
            return None

    def passes_ended(self):
        status = self.status()
        return status["passes"] if status else 0

    def wait_pass(self, after=0, timeout=30.0):
        """Waits until more than `after` passes have ended; returns the last
        one's record ("end", "failed", "booksSent", ...)."""
        def ended():
            status = self.status()
            return status if status and status["passes"] > after else None
        return wait_until(ended, timeout, interval=0.05, what=f"pass {after + 1} to end")["lastPass"]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
