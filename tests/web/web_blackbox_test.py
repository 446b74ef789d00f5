"""The real binary's web interface under crowds of idle and slow connections,
pipelined requests, and requests sent under a name that is not the device's.

Run as root inside scripts/sandbox.sh. Prints how long a fresh request for
"/" takes while the crowds are connected, and the daemon's resident memory
and thread count meanwhile. The figures are reported, not asserted; the
tests assert that the request is answered.
"""
import http.client
import os
import re
import select
import socket
import statistics
import time
import unittest

from blackbox_support.daemon import PORT, STATE_DIR, Daemon, reset_device
from blackbox_support.proc import process_status


def rss_kib(pid):
    return int(process_status(pid)["VmRSS"].split()[0])


def threads(pid):
    return int(process_status(pid)["Threads"])


def timed_get(path="/", timeout=30.0, source="127.0.0.1"):
    """(status, body, seconds) of one GET, sent from the loopback address
    `source`: another address is another machine to the daemon."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout, source_address=(source, 0))
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        body = response.read()
        return response.status, body, time.monotonic() - start
    finally:
        conn.close()


def open_idle(count):
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        held.append(s)
    return held


class IdleConnectionsTest(unittest.TestCase):
    def setUp(self):
        reset_device()
        self.daemon = Daemon().start().wait_serving()
        self.pid = self.daemon.proc.pid

    def tearDown(self):
        self.daemon.stop()

    def test_home_page_answers_beside_idle_connections(self):
        status, _, _ = timed_get()
        self.assertEqual(status, 200)
        base_rss = rss_kib(self.pid)

        for crowd in (200, 1000):
            opened = time.monotonic()
            held = open_idle(crowd)
            opened = time.monotonic() - opened
            try:
                time.sleep(0.2)  # let the server take them all in
                status, body, seconds = timed_get()
                self.assertEqual(status, 200)
                self.assertIn(b"Connect your Kobo", body)
                print(f"\n[figure] {crowd} idle connections: GET / answered in {seconds * 1000:.1f} ms; "
                      f"daemon RSS {rss_kib(self.pid)} KiB (idle {base_rss} KiB), "
                      f"{threads(self.pid)} threads; opening them took {opened * 1000:.0f} ms", flush=True)
            finally:
                for s in held:
                    s.close()

        # Idle workers wind down; the daemon still answers.
        status, _, _ = timed_get()
        self.assertEqual(status, 200)

    def test_slow_and_oversized_clients_do_not_stop_it(self):
        # A client that sends half a request line and then nothing, one with
        # a flood of headers, and one with a request line past the limit.
        stalled = socket.create_connection(("127.0.0.1", PORT))
        stalled.sendall(b"GET / HT")
        flood = socket.create_connection(("127.0.0.1", PORT))
        flood.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        sent = 0
        before = rss_kib(self.pid)
        try:
            while sent < 64 * 1024 * 1024:
                flood.sendall(b"X-Filler: " + b"y" * 1000 + b"\r\n")
                sent += 1012
        except OSError:
            pass  # the server gave up on it
        flood.close()
        after = rss_kib(self.pid)
        print(f"\n[figure] header flood: {sent // 1024} KiB sent; daemon RSS {before} KiB -> {after} KiB",
              flush=True)

        long_line = socket.create_connection(("127.0.0.1", PORT))
        long_line.sendall(b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = long_line.recv(4096)
        long_line.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 414"), answer[:40])

        status, _, _ = timed_get()
        self.assertEqual(status, 200)
        stalled.close()

    def test_slow_header_crowd_is_cut_off_while_the_page_answers(self):
        # 300 connections from one machine, each sending one header byte a
        # second: past its share of connections an address is cut off at
        # once, and the rest at the headers' deadline. Another machine's
        # page requests are answered all the while.
        crowd = []
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            crowd.append(s)
        started = time.monotonic()
        open_since = {s: started for s in crowd}
        lifetimes, page_seconds = [], []
        while open_since and time.monotonic() - started < 40:
            tick = time.monotonic()
            readable, _, _ = select.select(list(open_since), [], [], 0)
            for s in readable:
                try:
                    ended = s.recv(4096) == b""
                except OSError:
                    ended = True
                if ended:
                    lifetimes.append(time.monotonic() - open_since.pop(s))
                    s.close()
            for s in list(open_since):
                try:
                    s.send(b"a")
                except OSError:
                    lifetimes.append(time.monotonic() - open_since.pop(s))
                    s.close()
            status, _, seconds = timed_get(timeout=10, source="127.0.0.2")
            self.assertEqual(status, 200)
            page_seconds.append(seconds)
            time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
        for s in open_since:
            s.close()
        self.assertEqual(len(open_since), 0, "slow connections outlived the headers' deadline")
        at_once = sum(1 for t in lifetimes if t < 2)
        print(f"\n[figure] 300 slow-header connections from one address: {at_once} cut off within 2 s, "
              f"the rest after {min(t for t in lifetimes if t >= 2):.1f}-{max(lifetimes):.1f} s; "
              f"GET / from another address meanwhile: median {statistics.median(page_seconds) * 1000:.1f} ms, "
              f"slowest {max(page_seconds) * 1000:.1f} ms over {len(page_seconds)} requests", flush=True)

    def test_pipelined_requests_are_answered_in_order(self):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.sendall(b"GET /logs HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /devmodeon HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answers = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answers += chunk
        s.close()
        statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", answers)
        self.assertEqual(statuses, [b"200", b"404", b"200"])
        self.assertLess(answers.find(b"Logs"), answers.find(b"404 page not found"))
        self.assertLess(answers.find(b"404 page not found"), answers.find(b"Developer"))


def read_state_file(name):
    try:
        with open(os.path.join(STATE_DIR, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class RebindingTest(unittest.TestCase):
    """A page on another site re-points its own name at the device: its
    requests carry that name as Host, with a matching Origin."""

    def setUp(self):
        reset_device()
        self.daemon = Daemon().start().wait_serving()

    def tearDown(self):
        self.daemon.stop()

    def send(self, method, path, host, body=None):
        headers = {"Host": host, "Origin": f"http://{host}"}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def test_state_changes_only_under_the_devices_own_names(self):
        for case, (host, allowed) in enumerate((("evil.example:5626", False), ("evil.example", False),
                              ("bindle-kobo.local.evil.example:5626", False), ("bindle-kobo.local:5626", True),
                              ("bindle-kobo.local", True), ("bindle-kobo:5626", False), ("localhost:5626", True),
                              ("127.0.0.1:5626", True),
                              ("[::1]:5626", True))):
            with self.subTest(host=host):
                marker = f"case{case}"
                form = f"enabled=on&connect_url=http://{marker}.example&api_url=http://{marker}.example/graphql"
                before = {name: read_state_file(name) for name in ("user", "config", "state")}
                answers = [self.send("POST", "/devmodeon", host, form)[0],
                           self.send("GET", f"/callback?access_token=access-{marker}&refresh_token=r", host)[0]]
                changed = {name: read_state_file(name) for name in ("user", "config")}
                answers.append(self.send("GET", "/logout", host)[0])
                if allowed:
                    self.assertEqual(answers, [303, 200, 303])
                    self.assertIn(f"{marker}.example".encode(), changed["config"])
                    self.assertIn(f"access-{marker}".encode(), changed["user"])
                else:
                    self.assertEqual(answers, [403, 403, 403])
                    self.assertEqual({name: read_state_file(name) for name in before}, before, "nothing changed")
                # Pages that only show stay reachable by any name.
                self.assertEqual(self.send("GET", "/", host)[0], 200)
                self.assertEqual(self.send("GET", "/devmodeon", host)[0], 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
