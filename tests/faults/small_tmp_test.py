"""The e-reader's /tmp is a 16 MiB RAM disk and its library 25 MB or more,
held open in WAL mode by the reading software: a highlight it commits
reaches the service, and /tmp, sampled all through the pass, never holds
more than 1 MiB of the daemon's files. Run as root inside scripts/sandbox.sh,
whose /tmp is a 16 MiB tmpfs."""
import os
import sqlite3
import threading
import time
import unittest

from blackbox_support import service
from blackbox_support.daemon import KOBO_DB, Daemon, write_library
from blackbox_support.standin import uploaded_texts
from blackbox_support.tokens import token_for
from blackbox_support.web_client import request
from library_writer_test import add_highlight

RECORD = "/tmp/small-tmp-requests.jsonl"
MIB = 1024 * 1024


def tmp_bytes(exclude):
    total = 0
    for root, _, files in os.walk("/tmp"):
        for name in files:
            path = os.path.join(root, name)
            if path in exclude:
                continue
            try:
                total += os.lstat(path).st_size
            except FileNotFoundError:
                pass
    return total


class SmallTmpTest(service.ServiceTestCase):
    def setUp(self):
        self.set_up_device()
        st = os.statvfs("/tmp")
        self.assertLessEqual(st.f_blocks * st.f_frsize, 16 * MIB, "the sandbox's /tmp must be the device's size")
        write_library("medium", KOBO_DB)
        self.assertGreater(os.path.getsize(KOBO_DB), 16 * MIB)
        self.start_service(record=RECORD)

    def test_a_new_highlight_arrives_with_little_of_tmp(self):
        writer = sqlite3.connect(KOBO_DB, isolation_level=None)
        writer.execute("PRAGMA journal_mode=WAL")
        writer.execute("PRAGMA wal_autocheckpoint=0")
        daemon = Daemon()
        ours = {RECORD, daemon.out_path, daemon.err_path}
        peak = 0
        stop = threading.Event()

        def sample():
            nonlocal peak
            while not stop.is_set():
                peak = max(peak, tmp_bytes(ours))
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            self.daemon = daemon.start().wait_serving()
            service.wait_pass_over(self.daemon, 0, timeout=120)
            rowid = writer.execute("SELECT rowid FROM Bookmark WHERE Text != '' AND Hidden = 'false' "
                                   "LIMIT 1").fetchone()[0]
            writer.execute("BEGIN IMMEDIATE")
            add_highlight(writer, rowid, "written while the reader had it open", "2031-01-01T00:00:00Z")
            writer.execute("COMMIT")
            before = service.passes(self.daemon)[0]
            self.assertEqual(request("GET", "/callback?access_token=" +
                                     token_for(3600) + "&refresh_token=r")[0], 200)
            service.wait_pass_over(self.daemon, before, timeout=120)
        finally:
            stop.set()
            sampler.join()
            writer.close()
        self.assertIn("written while the reader had it open", uploaded_texts(RECORD))
        self.assertEqual(set(service.outcomes(self.daemon)), {"sync complete"})
        self.assertLess(peak, MIB)
        print(f"\n[figure] /tmp held at most {peak} bytes of the daemon's files through two passes "
              f"over a {os.path.getsize(KOBO_DB) / 1e6:.0f} MB library", flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
