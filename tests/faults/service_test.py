"""The service slow, hanging, flapping or answering garbage: every request
of a pass ends within the client's 30-second limit, the pass ends, and the
web interface answers quickly all the while. The stored access token is
expired, so each pass makes exactly one request (the token refresh).
Run as root inside scripts/sandbox.sh."""
import threading
import time
import unittest

from blackbox_support import service
from blackbox_support.daemon import KOBO_DB, write_library
from blackbox_support.standin import stop
from blackbox_support.tokens import token_for
from blackbox_support.web_client import request

REQUEST_LIMIT = 30.0


class ServiceFaultsTest(service.ServiceTestCase):
    def setUp(self):
        self.set_up_device(-60)
        write_library("sample", KOBO_DB)
        self.start_daemon_after_first_pass()  # the first pass, with no service at all

    def run_pass_watching_web(self):
        """Triggers a pass; returns (its seconds by the daemon's log, slowest
        home page seconds). The wait is generous: the limit is checked on the
        daemon's own times, so a stall of this test's process cannot fail it."""
        slowest = 0.0
        done = threading.Event()
        failures = []

        def browse():
            nonlocal slowest
            while not done.is_set():
                status, _, seconds = request("GET", "/", timeout=5)
                if status != 200:
                    failures.append(status)
                slowest = max(slowest, seconds)
                time.sleep(0.2)

        browser = threading.Thread(target=browse)
        browser.start()
        try:
            before = service.passes(self.daemon)[0]
            status, _, _ = request("GET", "/callback?access_token=" + token_for(-60) +
                                   "&refresh_token=r")
            self.assertEqual(status, 200)
            service.wait_pass_over(self.daemon, before, timeout=2 * REQUEST_LIMIT + 15)
            seconds = service.last_pass_seconds(self.daemon)
        finally:
            done.set()
            browser.join()
        self.assertEqual(failures, [])
        return seconds, slowest

    def test_every_misbehaviour_ends_within_the_limit(self):
        figures = []
        for mode in ("http-error", "graphql-errors", "html", "truncated", "down", "slow", "drip", "endless"):
            stop(self.standin)
            self.standin = None if mode == "down" else service.start_service(mode)
            with self.subTest(mode=mode):
                seconds, slowest = self.run_pass_watching_web()
                self.assertLess(seconds, REQUEST_LIMIT + 5)
                self.assertLess(slowest, 2.0)
                self.assertIsNone(self.daemon.proc.poll())
                figures.append(f"{mode} {seconds:.1f}s (home page <= {slowest * 1000:.0f} ms)")
        self.assertEqual(service.outcomes(self.daemon).get("sync complete", 0), 0)
        # Flapping: the service comes back and the next pass goes through.
        stop(self.standin)
        self.standin = service.start_service()
        self.run_pass_watching_web()
        self.assertEqual(service.outcomes(self.daemon).get("sync complete", 0), 1)
        print("\n[figure] pass per service fault: " + "; ".join(figures), flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
