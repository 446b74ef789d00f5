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

import service_env
from daemon import KOBO_DB, SCRATCH, Daemon, reset_device, wait_until
from web_client import request

ONBOARD = "/mnt/onboard"


def mount_onboard():
    os.makedirs(ONBOARD, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "kobo-storage", ONBOARD], check=True)
    os.makedirs(os.path.dirname(KOBO_DB), exist_ok=True)


class LibraryFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SCRATCH, exist_ok=True)
        cls.sample = os.path.join(SCRATCH, "library-sample.sqlite")
        cls.large = os.path.join(SCRATCH, "library-large.sqlite")
        service_env.write_fixture("sample", cls.sample)
        # The same books in a file big enough that copying it takes a while.
        shutil.copyfile(cls.sample, cls.large)
        db = sqlite3.connect(cls.large)
        db.execute("CREATE TABLE filler (data BLOB)")
        for _ in range(48):
            db.execute("INSERT INTO filler VALUES (randomblob(1048576))")
        db.commit()
        db.close()

    def setUp(self):
        reset_device()
        mount_onboard()
        shutil.copyfile(self.sample, KOBO_DB)
        service_env.connect_device(service_env.token(int(time.time()) + 3600))
        self.standin = service_env.start_standin()
        self.daemon = Daemon().start().wait_serving()
        service_env.wait_pass_over(self.daemon, 0)

    def tearDown(self):
        self.daemon.stop()
        service_env.stop(self.standin)
        subprocess.run(["umount", "-l", ONBOARD], check=False)

    def trigger_and_wait(self):
        before = service_env.passes(self.daemon)[0]
        self.assertEqual(request("GET", "/callback?access_token=" + service_env.token(int(time.time()) + 3600) +
                                 "&refresh_token=r")[0], 200)
        return service_env.wait_pass_over(self.daemon, before)

    def assert_next_pass_completes(self):
        shutil.copyfile(self.sample, KOBO_DB)
        self.trigger_and_wait()
        self.assertEqual(service_env.last_end(self.daemon), "sync complete")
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
        started, ended = service_env.passes(self.daemon)
        self.assertEqual(started, ended)
        self.assert_next_pass_completes()
        print(f"\n[figure] {passes} passes over a library rewritten {rewrites} times: all ended: "
              f"{service_env.outcomes(self.daemon)}", flush=True)

    def test_storage_vanishes_mid_pass(self):
        rng = random.Random(7)
        rounds = 16
        for _ in range(rounds):
            shutil.copyfile(self.large, KOBO_DB)
            before = service_env.passes(self.daemon)[0]
            self.assertEqual(request("GET", "/callback?access_token=" + service_env.token(int(time.time()) + 3600) +
                                     "&refresh_token=r")[0], 200)
            time.sleep(rng.uniform(0, 0.2))
            # The storage goes away; half the time the file is also cut
            # short under a copy that has it open already.
            if rng.random() < 0.5:
                os.truncate(KOBO_DB, 0)
            subprocess.run(["umount", "-l", ONBOARD], check=True)
            service_env.wait_pass_over(self.daemon, before)
            self.assertEqual(request("GET", "/")[0], 200)
            mount_onboard()
        self.assert_next_pass_completes()
        print(f"\n[figure] storage pulled during {rounds} passes, all ended: {service_env.outcomes(self.daemon)}; "
              f"next pass complete", flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
