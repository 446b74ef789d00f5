"""The e-reader's library misbehaving under a pass: its database rewritten
while the daemon copies it, and its storage vanishing mid-pass (as when the
reader is plugged into a computer). Each pass fails cleanly or succeeds, the
web interface answers meanwhile, and the next pass on a sound library
completes. Run as root inside scripts/sandbox.sh (it mounts file systems)."""
import os
import random
import shutil
import sqlite3
import subprocess
import threading
import time
import unittest

from blackbox_support import service
from blackbox_support.daemon import KOBO_DB, SCRATCH, write_library
from blackbox_support.tokens import token_for
from blackbox_support.web_client import request

ONBOARD = "/mnt/onboard"


def mount_onboard():
    os.makedirs(ONBOARD, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "kobo-storage", ONBOARD], check=True)
    os.makedirs(os.path.dirname(KOBO_DB), exist_ok=True)


class LibraryFaultsTest(service.ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SCRATCH, exist_ok=True)
        cls.sample = os.path.join(SCRATCH, "library-sample.sqlite")
        cls.large = os.path.join(SCRATCH, "library-large.sqlite")
        write_library("sample", cls.sample)
        # The same books in a file big enough that copying it takes a while.
        shutil.copyfile(cls.sample, cls.large)
        db = sqlite3.connect(cls.large)
        db.execute("CREATE TABLE filler (data BLOB)")
        for _ in range(48):
            db.execute("INSERT INTO filler VALUES (randomblob(1048576))")
        db.commit()
        db.close()

    def setUp(self):
        self.set_up_device()
        mount_onboard()
        self.addCleanup(subprocess.run, ["umount", "-l", ONBOARD], check=False)
        shutil.copyfile(self.sample, KOBO_DB)
        self.start_service()
        self.start_daemon_after_first_pass()

    def trigger_and_wait(self):
        before = service.passes(self.daemon)[0]
        self.assertEqual(request("GET", "/callback?access_token=" + token_for(3600) +
                                 "&refresh_token=r")[0], 200)
        return service.wait_pass_over(self.daemon, before)

    def assert_next_pass_completes(self):
        shutil.copyfile(self.sample, KOBO_DB)
        self.trigger_and_wait()
        self.assertEqual(service.last_end(self.daemon), "sync complete")
        self.assertIsNone(self.daemon.proc.poll())

    def test_database_rewritten_while_copied(self):
        versions = [open(p, "rb").read() for p in (self.large, self.sample)]
        stop = threading.Event()
        rewrites = 0

        def rewrite():
            nonlocal rewrites
            while not stop.is_set():
                data = versions[rewrites % 2]
                with open(KOBO_DB, "r+b") as f:  # in place, page by page, as SQLite does
                    for offset in range(0, len(data), 4096):
                        f.write(data[offset:offset + 4096])
                    f.truncate()
                rewrites += 1

        writer = threading.Thread(target=rewrite)
        writer.start()
        try:
            passes = 0
            deadline = time.monotonic() + 8
            while time.monotonic() < deadline:
                self.trigger_and_wait()
                passes += 1
                self.assertEqual(request("GET", "/")[0], 200)
        finally:
            stop.set()
            writer.join()
        started, ended = service.passes(self.daemon)
        self.assertEqual(started, ended)
        self.assert_next_pass_completes()
        print(f"\n[figure] {passes} passes over a library rewritten {rewrites} times: all ended: "
              f"{service.outcomes(self.daemon)}", flush=True)

    def test_storage_vanishes_mid_pass(self):
        rng = random.Random(7)
        rounds = 16
        for _ in range(rounds):
            shutil.copyfile(self.large, KOBO_DB)
            before = service.passes(self.daemon)[0]
            self.assertEqual(request("GET", "/callback?access_token=" + token_for(3600) +
                                     "&refresh_token=r")[0], 200)
            time.sleep(rng.uniform(0, 0.2))
            # The storage goes away; half the time the file is also cut
            # short under a copy that has it open already.
            if rng.random() < 0.5:
                os.truncate(KOBO_DB, 0)
            subprocess.run(["umount", "-l", ONBOARD], check=True)
            service.wait_pass_over(self.daemon, before)
            self.assertEqual(request("GET", "/")[0], 200)
            mount_onboard()
        self.assert_next_pass_completes()
        print(f"\n[figure] storage pulled during {rounds} passes, all ended: {service.outcomes(self.daemon)}; "
              f"next pass complete", flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
