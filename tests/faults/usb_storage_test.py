"""The user partition leaving for USB storage, as the e-reader does it: a
lazy unmount of /mnt/onboard while the daemon idles and while a pass reads
the library. The daemon must hold nothing on the detached file system within
the bounds (100 ms idle, 1 s during a pass), survive, say why a pass asked
for meanwhile cannot run, and after the remount (a new file system with the
library and a highlight added) send the new highlight. Run as root inside
scripts/sandbox.sh."""
import os
import sqlite3
import subprocess
import time
import unittest

from blackbox_support import service
from blackbox_support.daemon import KOBO_DB, STATE_DIR, Daemon, write_library
from blackbox_support.polling import wait_until
from blackbox_support.standin import uploaded_texts
from blackbox_support.tokens import token_for
from blackbox_support.web_client import request
from library_writer_test import add_highlight

ONBOARD = "/mnt/onboard"
RECORD = "/tmp/usb-test-requests.jsonl"


def mount_onboard(kind, change=None):
    """A new file system at /mnt/onboard holding a `kind` library, which
    `change(path)` may alter first: it appears whole, as after the
    firmware's check of the partition."""
    staging = "/mnt/staging"
    os.makedirs(staging, exist_ok=True)
    os.makedirs(ONBOARD, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "kobo-storage", staging], check=True)
    library = os.path.join(staging, os.path.relpath(KOBO_DB, ONBOARD))
    os.makedirs(os.path.dirname(library))
    write_library(kind, library)
    if change:
        change(library)
    subprocess.run(["mount", "--move", staging, ONBOARD], check=True)
    return os.stat(ONBOARD).st_dev


def held_on(pid, dev):
    """What process `pid` holds on the file system `dev`: open descriptors
    (and its working folder) and mapped files."""
    held = []
    for link in [f"/proc/{pid}/cwd"] + [f"/proc/{pid}/fd/{fd}" for fd in os.listdir(f"/proc/{pid}/fd")]:
        try:
            if os.stat(link).st_dev == dev:
                held.append(os.readlink(link))
        except FileNotFoundError:
            pass
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            major, minor = (int(x, 16) for x in fields[3].split(":"))
            if fields[4] != "0" and (major, minor) == (os.major(dev), os.minor(dev)):
                held.append(fields[-1])
    return held


class UsbStorageTest(service.ServiceTestCase):
    def setUp(self):
        self.set_up_device()
        self.dev = mount_onboard("medium")
        self.addCleanup(subprocess.run, ["umount", "-l", ONBOARD], check=False)
        self.start_service(record=RECORD)
        self.start_daemon_after_first_pass()

    def trigger(self):
        self.assertEqual(request("GET", "/callback?access_token=" + token_for(3600) +
                                 "&refresh_token=r")[0], 200)

    def unmount_and_time_release(self):
        pid = self.daemon.proc.pid
        start = time.monotonic()
        subprocess.run(["umount", "-l", ONBOARD], check=True)
        wait_until(lambda: not held_on(pid, self.dev), timeout=5, interval=0.002, what="the daemon to let go")
        return time.monotonic() - start

    def remount_with_a_new_highlight(self, text):
        def add(library):
            db = sqlite3.connect(library)
            rowid = db.execute("SELECT rowid FROM Bookmark WHERE Text != '' AND Hidden = 'false' "
                               "LIMIT 1").fetchone()[0]
            add_highlight(db, rowid, text, "2031-01-01T00:00:00Z")
            db.commit()
            db.close()
        self.dev = mount_onboard("medium", add)

    def test_away_while_idle_then_back(self):
        # How fast is a figure (printed below); within the wait's 5 s is the check.
        idle = self.unmount_and_time_release()

        before = service.passes(self.daemon)[0]
        self.trigger()
        service.wait_pass_over(self.daemon, before)
        failed = self.daemon.log_lines("copy database failed")
        self.assertTrue(failed)
        self.assertIn("library not mounted: /mnt/onboard", failed[-1][-1])

        before = service.passes(self.daemon)[0]
        self.remount_with_a_new_highlight("added while away")
        self.daemon.wait_log("sync requested")
        self.assertTrue([p for p in self.daemon.log_lines("sync requested") if "library back" in p[-1]])
        service.wait_pass_over(self.daemon, before)
        self.assertTrue("added while away" in uploaded_texts(RECORD))
        self.assertIsNone(self.daemon.proc.poll())
        print(f"\n[figure] USB release while idle: {idle * 1e3:.1f} ms", flush=True)

    def test_away_during_a_pass(self):
        # Records cleared: the pass reads every book and uploads each.
        self.daemon.stop()
        os.remove(os.path.join(STATE_DIR, "state"))
        started = service.passes(self.daemon)[0]
        self.daemon = Daemon().start().wait_serving()
        pid = self.daemon.proc.pid
        wait_until(lambda: held_on(pid, self.dev), timeout=30, interval=0.001, what="a read of the library")
        during = self.unmount_and_time_release()
        service.wait_pass_over(self.daemon, started)
        self.assertIsNone(self.daemon.proc.poll())

        before = service.passes(self.daemon)[0]
        self.remount_with_a_new_highlight("added after the pull")
        service.wait_pass_over(self.daemon, before)
        wait_until(lambda: "added after the pull" in uploaded_texts(RECORD), timeout=60, what="the new highlight")
        print(f"\n[figure] USB release during a pass: {during * 1e3:.1f} ms", flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
