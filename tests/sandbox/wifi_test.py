"""Wi-Fi that comes and goes, end to end: a linked device's highlight made
while Wi-Fi is off reaches the stand-in service soon after Wi-Fi comes back,
with one pass per Wi-Fi-up, and the phone finds the device by name at its
new address each time. Runs as root inside scripts/sandbox.sh."""
import os
import sqlite3
import time
import unittest
import uuid

from blackbox_support.daemon import KOBO_DB, Daemon, link_device, sample_device
from blackbox_support.phone import Phone
from blackbox_support.polling import wait_until
from blackbox_support.proc import watches_folder
from blackbox_support.standin import start_standin, stop, uploaded_texts

STANDIN_PORT = 18080
RECORD = "/tmp/standin-wifi-record.jsonl"
DEVICE_NAME = os.environ.get("BINDLE_HOSTNAME", "bindle-kobo") + ".local"


def add_highlight(text, created):
    """A new highlight in the book of the newest visible one, copied from it
    as the e-reader's software would write it."""
    with sqlite3.connect(KOBO_DB) as db:
        columns = [row[1] for row in db.execute("PRAGMA table_info(Bookmark)")]
        row = dict(zip(columns, db.execute(
            "SELECT * FROM Bookmark WHERE Hidden = 'false' ORDER BY DateCreated DESC LIMIT 1").fetchone()))
        row.update(BookmarkID=str(uuid.uuid4()), Text=text, Annotation="", DateCreated=created,
                   DateModified=created)
        db.execute(f"INSERT INTO Bookmark ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})",
                   list(row.values()))
    db.close()


def idle_after(status, passes):
    """`status` once `passes` passes have ended and none runs."""
    return status if status and status["passes"] >= passes and not status["running"] else None


class WifiComesAndGoesTest(unittest.TestCase):
    def setUp(self):
        sample_device()
        self.standin = start_standin(STANDIN_PORT, RECORD)
        # A linked device pointed at the stand-in through the developer settings.
        link_device(f"http://127.0.0.1:{STANDIN_PORT}/graphql")
        self.daemon = Daemon()
        self.phone = Phone()

    def tearDown(self):
        self.daemon.stop()
        self.phone.close()
        stop(self.standin)

    def passes(self):
        return len(self.daemon.log_lines("running sync"))

    def test_a_highlight_made_offline_goes_out_when_wifi_comes_back(self):
        d = self.daemon.start().wait_serving()
        self.assertEqual(d.wait_pass()["end"], "sync complete")
        self.assertEqual(self.passes(), 1)

        for cycle, device_ip in enumerate(["192.0.2.1", "192.0.2.77"], start=1):
            with self.subTest(cycle=cycle):
                text = f"Written with Wi-Fi off, before Wi-Fi-up {cycle}."
                add_highlight(text, f"2024-07-0{cycle}T10:00:00.000")
                # With Wi-Fi down the change makes the daemon drop its watch
                # on the library: nothing can send the highlight before
                # Wi-Fi is up.
                wait_until(lambda: not watches_folder(d.proc.pid, os.path.dirname(KOBO_DB)), 10,
                           what="the library watch removed")
                self.assertNotIn(text, uploaded_texts(RECORD))
                self.assertEqual(self.passes(), cycle)

                self.phone.wifi_on(device_ip)
                wait_until(lambda: text in uploaded_texts(RECORD), 30, interval=0.2, what="the new highlight")
                self.assertEqual(self.phone.resolve(DEVICE_NAME), device_ip)
                # Wi-Fi staying up runs nothing more; the timer is 15 minutes
                # away. The device answering by name at its new address has
                # taken in the interface; a second Wi-Fi-up would be a pass
                # running or asked for once the one that sent the text ended.
                status = wait_until(lambda: idle_after(d.status(), 1 + cycle), 30, what="the pass to end")
                self.assertEqual((status["passes"], status["pending"]), (1 + cycle, False))
                self.assertEqual(self.passes(), 1 + cycle)
                self.assertEqual(len(d.log_lines("sync requested")), cycle)
                self.phone.wifi_off()

        self.assertEqual(d.log_lines("sync book failed"), [])
        self.assertNotIn("\tERROR\t", d.log_file())


if __name__ == "__main__":
    unittest.main(verbosity=2)
