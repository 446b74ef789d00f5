"""The service slow, hanging, flapping or answering garbage: every request
of a pass ends within the client's 30-second limit, the pass ends, and the
web interface answers quickly all the while. The stored access token is
expired, so each pass makes exactly one request (the token refresh).
Run as root inside scripts/sandbox.sh."""
import os
import threading
import time
import unittest

import service_env
from daemon import KOBO_DB, Daemon, reset_device
from web_client import request

REQUEST_LIMIT = 30.0


class ServiceFaultsTest(unittest.TestCase):
    def setUp(self):
        reset_device()
        os.makedirs(os.path.dirname(KOBO_DB))
        service_env.write_fixture("sample", KOBO_DB)
        service_env.connect_device(service_env.token(int(time.time()) - 60))
        self.standin = None
        self.daemon = Daemon().start().wait_serving()
        service_env.wait_pass_over(self.daemon, 0)  # the first pass, with no service at all

    def tearDown(self):
        self.daemon.stop()
        service_env.stop(self.standin)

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
            before = service_env.passes(self.daemon)[0]
            status, _, _ = request("GET", "/callback?access_token=" + service_env.token(int(time.time()) - 60) +
                                   "&refresh_token=r")
            self.assertEqual(status, 200)
            service_env.wait_pass_over(self.daemon, before, timeout=2 * REQUEST_LIMIT + 15)
            seconds = service_env.last_pass_seconds(self.daemon)
        finally:
            done.set()
            browser.join()
        self.assertEqual(failures, [])
        return seconds, slowest

    def test_every_misbehaviour_ends_within_the_limit(self):
        figures = []
        for mode in ("http-error", "graphql-errors", "html", "truncated", "down", "slow", "drip", "endless"):
            service_env.stop(self.standin)
            self.standin = None if mode == "down" else service_env.start_standin(mode)
            with self.subTest(mode=mode):
                seconds, slowest = self.run_pass_watching_web()
                self.assertLess(seconds, REQUEST_LIMIT + 5)
                self.assertLess(slowest, 2.0)
                self.assertIsNone(self.daemon.proc.poll())
                figures.append(f"{mode} {seconds:.1f}s (home page <= {slowest * 1000:.0f} ms)")
        self.assertEqual(service_env.outcomes(self.daemon).get("sync complete", 0), 0)
        # Flapping: the service comes back and the next pass goes through.
        service_env.stop(self.standin)
        self.standin = service_env.start_standin()
        self.run_pass_watching_web()
        self.assertEqual(service_env.outcomes(self.daemon).get("sync complete", 0), 1)
        print("\n[figure] pass per service fault: " + "; ".join(figures), flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
