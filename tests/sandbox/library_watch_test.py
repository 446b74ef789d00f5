"""A highlight made while Wi-Fi is on reaches the stand-in service within a
minute, without waiting for the 15-minute timer; library writes made while
Wi-Fi is off run no pass, and nor does the daemon's own reading. About two
minutes. A writer process holds the library open in WAL
mode and commits, as the reading software does. Runs as root inside
scripts/sandbox.sh."""
import os
import socket
import time
import unittest

from blackbox_support.daemon import KOBO_DB, Daemon, link_device, sample_device
from blackbox_support.library_writer import Writer
from blackbox_support.phone import Phone
from blackbox_support.polling import wait_until
from blackbox_support.proc import watches_folder
from blackbox_support.standin import recorded_requests, start_standin, stop, uploaded_texts
from blackbox_support.web_client import request

STANDIN_PORT = 18080
RECORD = "/tmp/standin-library-record.jsonl"


class LinkedDeviceTest(unittest.TestCase):
    """A linked device pointed at the stand-in, a phone for its Wi-Fi, and
    the reading software writing its library."""

    def setUp(self):
        sample_device()
        self.standin = start_standin(STANDIN_PORT, RECORD)
        link_device(f"http://127.0.0.1:{STANDIN_PORT}/graphql")
        self.writer = Writer(KOBO_DB)
        self.daemon = Daemon()
        self.phone = Phone()

    def tearDown(self):
        self.daemon.stop()
        self.writer.close()
        self.phone.close()
        stop(self.standin)

    def uploads(self):
        return sum(1 for r in recorded_requests(RECORD) if r["operation"] == "createBook")

    def passes(self):
        return len(self.daemon.log_lines("running sync"))

    def library_requests(self):
        return [line for line in self.daemon.log_lines("sync requested") if '{"reason": "library changed"}' in line]

    def start_with_wifi_on(self):
        self.daemon.start().wait_serving()
        self.daemon.wait_log("sync complete", timeout=30)
        self.phone.wifi_on("192.0.2.1")
        # The Wi-Fi-up pass, then a quiet library.
        wait_until(lambda: len(self.daemon.log_lines("sync complete")) == 2, 30, what="the Wi-Fi-up pass")

    def wait_uploaded(self, text, timeout):
        """Seconds until `text` reached the stand-in."""
        start = time.monotonic()
        wait_until(lambda: text in uploaded_texts(RECORD), timeout, interval=0.2, what=repr(text))
        return time.monotonic() - start


class LibraryChangeTest(LinkedDeviceTest):
    def test_offline_writes_run_nothing_and_a_highlight_made_online_goes_out_soon(self):
        d = self.daemon.start().wait_serving()
        d.wait_log("sync complete", timeout=30)
        self.assertEqual(self.passes(), 1)

        # Wi-Fi off: pages turned and a highlight made. The first change
        # makes the daemon drop its watch on the library, after which no
        # write can wake it; a pass it had still counted on would show in
        # the counts below, once Wi-Fi is up.
        for n in range(4):
            self.writer.position(n)
        self.writer.highlight("Made with Wi-Fi off.")
        wait_until(lambda: not watches_folder(d.proc.pid, os.path.dirname(KOBO_DB)), 10,
                   what="the library watch removed")
        self.assertEqual(self.passes(), 1)
        self.assertEqual(self.library_requests(), [])

        # Wi-Fi on: its own pass sends the offline highlight.
        self.phone.wifi_on("192.0.2.1")
        self.wait_uploaded("Made with Wi-Fi off.", 30)
        wait_until(lambda: len(d.log_lines("sync complete")) == 2, 30, what="the Wi-Fi-up pass")

        self.writer.highlight("Made with Wi-Fi on.")
        took = self.wait_uploaded("Made with Wi-Fi on.", 90)
        print(f"highlight reached the stand-in after {took:.1f} s", flush=True)
        self.assertLess(took, 60)
        self.assertEqual(len(self.library_requests()), 1)
        self.assertEqual(self.passes(), 3)
        # The pass's own read of the library is no change: past the minute
        # between library passes, nothing more runs.
        time.sleep(65)
        self.assertEqual(len(self.library_requests()), 1)
        self.assertEqual(self.passes(), 3)
        self.assertNotIn("\tERROR\t", d.log_file())


def hold_mdns_port():
    """Sockets on UDP 5353 over IPv4 (and IPv6 where the sandbox has it),
    bound without SO_REUSEADDR as a program does that shares the port with
    nobody: the daemon's mDNS responder cannot listen there."""
    held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM)]
    held[0].bind(("0.0.0.0", 5353))
    try:
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.bind(("::", 5353))
        held.append(v6)
    except OSError:
        pass
    return held


class MdnsCannotListenTest(LinkedDeviceTest):
    def test_library_changes_are_seen_while_mdns_cannot_listen(self):
        held = hold_mdns_port()
        try:
            self.start_with_wifi_on()
            self.writer.highlight("Made while mDNS is shut out.")
            took = self.wait_uploaded("Made while mDNS is shut out.", 90)
            print(f"highlight reached the stand-in after {took:.1f} s", flush=True)
            self.assertEqual(len(self.library_requests()), 1)
            # Said once, and on the home page's device line.
            self.assertEqual(len(self.daemon.log_lines("mDNS failed")), 1)
            status, page, _ = request("GET", "/")
            self.assertEqual(status, 200)
            self.assertIn("mDNS cannot listen", page.decode())
        finally:
            for s in held:
                s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
