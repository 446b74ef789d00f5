"""Runs the real daemon binary inside the sandbox and watches what it does.

Imported by the black-box tests, which scripts/sandbox.sh runs as root in
private mount and network namespaces: the daemon's fixed paths
(/usr/local/bin/bindle, /mnt/onboard, /tmp) are empty tmpfs folders there.
"""
import os
import shutil
import subprocess

from blackbox_support import logs, records, status
from blackbox_support.polling import port_open, wait_until
from blackbox_support.tokens import token_for

STATE_DIR = "/usr/local/bin/bindle"
KOBO_DB = "/mnt/onboard/.kobo/KoboReader.sqlite"
# The copy of the state folder on the user partition, from which a start
# with an empty state folder restores the link.
STATE_COPY = "/mnt/onboard/.adds/bindle/state-copy"
# Room for bulky test files: the sandbox's /tmp is as small as the device's.
SCRATCH = "/mnt/test-scratch"
PORT = status.PORT


def binary_dir():
    """The host build: BINDLE_BINARY_DIR, else the repository's build."""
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


def write_library(kind, path):
    """An e-reader library database of the fixture's `kind` ("sample",
    "medium", ...) at `path`."""
    fixture = os.path.join(binary_dir(), "tests", "kobo", "fixture", "kobo-fixture")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([fixture, kind, path], check=True, stdout=subprocess.DEVNULL)


def sample_device(kind="sample"):
    """An emptied device holding the fixture's library of `kind`."""
    reset_device()
    write_library(kind, KOBO_DB)


def link_device(api_url, token_lifetime=3600, state_dir=STATE_DIR):
    """Stores tokens valid for `token_lifetime` seconds (expired when
    negative) and developer settings that point the daemon at the service
    `api_url`: a linked device. Returns the access token."""
    token = token_for(token_lifetime)
    os.makedirs(state_dir, mode=0o755, exist_ok=True)
    with open(os.path.join(state_dir, "user"), "wb") as f:
        f.write(records.encode("UserState", f'access_token: "{token}" refresh_token: "refresh-1"'))
    with open(os.path.join(state_dir, "config"), "wb") as f:
        f.write(records.encode("DevConfig", f'dev_mode: true api_url: "{api_url}"'))
    return token


class Daemon:
    """One run of the daemon with its standard output and error captured:
    build/bindle by default, or `command` (the device test's emulated one)
    keeping its state in `state_dir`."""

    def __init__(self, command=None, state_dir=STATE_DIR, out_dir="/tmp", env=None):
        self.command = command
        self.state_dir = state_dir
        self.env = env if env is not None else {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
        self.out_path = os.path.join(out_dir, "bindle-test-stdout")
        self.err_path = os.path.join(out_dir, "bindle-test-stderr")
        self.proc = None

    def start(self):
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(self.command or [binary_path()], stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, cwd="/", env=self.env)
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_serving(self, timeout=10.0):
        wait_until(lambda: port_open(PORT) or self.proc.poll() is not None, timeout,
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

    def log_path(self):
        return os.path.join(self.state_dir, "logs")

    def log_file(self):
        return logs.read(self.log_path())

    def log_lines(self, message):
        """The log file's lines whose message part is exactly `message`."""
        return logs.lines_with(self.log_path(), message)

    def wait_log(self, message, timeout=10.0):
        return wait_until(lambda: self.log_lines(message), timeout, what=repr(message))

    def status(self):
        """The daemon's /status document, or None while it does not answer."""
        return status.fetch()

    def passes_ended(self):
        document = self.status()
        return document["passes"] if document else 0

    def wait_pass(self, after=0, timeout=30.0):
        """Waits until more than `after` passes have ended; returns the last
        one's record ("end", "failed", "booksSent", ...)."""
        def ended():
            document = self.status()
            return document if document and document["passes"] > after else None
        return wait_until(ended, timeout, interval=0.05, what=f"pass {after + 1} to end")["lastPass"]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
