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
from blackbox_support.standin import start_standin, stop, uploaded_highlights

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

    def uploaded_texts(self):
        return uploaded_highlights(RECORD)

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
                time.sleep(1)
                self.assertNotIn(text, self.uploaded_texts())

                self.phone.wifi_on(device_ip)
                wait_until(lambda: text in self.uploaded_texts(), 30, interval=0.2, what="the new highlight")
                self.assertEqual(self.phone.resolve(DEVICE_NAME), device_ip)
                # Wi-Fi staying up runs nothing more; the timer is 15 minutes away.
                time.sleep(8)
                self.assertEqual(self.passes(), 1 + cycle)
                self.assertEqual(len(d.log_lines("sync requested")), cycle)
                self.phone.wifi_off()

        self.assertEqual(d.log_lines("sync book failed"), [])
        self.assertNotIn("\tERROR\t", d.log_file())


if __name__ == "__main__":
    unittest.main(verbosity=2)
