"""A linked device pointed at the stand-in service: the shared set-up of the
fault tests that run sync passes, and what they read of those passes."""
import time
import unittest
from datetime import datetime

from blackbox_support.daemon import Daemon, link_device, reset_device
from blackbox_support.polling import wait_until
from blackbox_support.standin import start_standin, stop

STANDIN_PORT = 18080
STANDIN_URL = f"http://127.0.0.1:{STANDIN_PORT}/graphql"
PASS_ENDS = ("sync complete", "copy database failed", "open database failed", "query books failed",
             "token refresh failed")


def link(token_lifetime=3600):
    """Stored tokens valid for `token_lifetime` seconds (expired when
    negative) and developer settings that point at the stand-in."""
    link_device(STANDIN_URL, token_lifetime)


def start_service(mode="script", record=None):
    """The stand-in in `mode`; `record`: a file that receives every request,
    one JSON line each."""
    return start_standin(STANDIN_PORT, record, "--mode", mode)


class ServiceTestCase(unittest.TestCase):
    """A fault test on a linked device: set_up_device() and the helpers below
    start what a test needs; tearDown stops the daemon, then the stand-in,
    before the test's own clean-ups run."""
    standin = None
    daemon = None

    def set_up_device(self, token_lifetime=3600):
        reset_device()
        link(token_lifetime)

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        stop(self.standin)

    def start_service(self, mode="script", record=None):
        self.standin = start_service(mode, record)
        return self.standin

    def start_daemon_after_first_pass(self):
        """The daemon, once its first pass has ended."""
        self.daemon = Daemon().start().wait_serving()
        wait_pass_over(self.daemon, 0)
        return self.daemon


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


def wait_pass_over(daemon, started_before, timeout=180.0):
    """Waits for a pass that starts after `started_before` passes to end;
    returns the seconds it took from now. The limit only bounds a test that
    fails: a pass runs at the lowest CPU and I/O priority, and beside the
    other black-box tests a first pass over a large library can take
    minutes."""
    begin = time.monotonic()
    try:
        wait_until(lambda: passes(daemon)[0] > started_before, timeout, what="a pass to start")
        wait_until(lambda: passes(daemon)[1] >= passes(daemon)[0], timeout, what="the pass to end")
    except AssertionError as e:
        tail = "\n".join(daemon.log_file().splitlines()[-20:])
        raise AssertionError(f"{e}; daemon exit status {daemon.proc.poll()}, its log ends:\n{tail}") from None
    return time.monotonic() - begin
