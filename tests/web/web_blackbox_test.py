"""The real binary's web interface under a crowd of idle connections.

Run as root inside scripts/sandbox.sh. Prints how long a fresh request for
"/" takes while 200 idle TCP connections are held open to port 5626, and the
daemon's resident memory and thread count meanwhile. The figures are
reported, not asserted; the test asserts that the request is answered.
"""
import http.client
import os
import socket
import time
import unittest

from daemon import PORT, Daemon, reset_device


def process_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def rss_kib(pid):
    return int(process_status(pid)["VmRSS"].split()[0])


def threads(pid):
    return int(process_status(pid)["Threads"])


def timed_get(path="/", timeout=30.0):
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
