"""The daemon's storage full or read-only: saves fail with the documented
answers, the files keep their last good content, log lines that cannot be
written are reported on standard error, and the daemon keeps serving.
Run as root inside scripts/sandbox.sh (it mounts file systems)."""
import os
import subprocess
import unittest

from blackbox_support import records
from blackbox_support.daemon import STATE_DIR, Daemon, reset_device
from blackbox_support.polling import wait_until
from blackbox_support.web_client import request, save_dev_config, save_tokens


def mount_tmpfs(path, size):
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "bindle-faults", path], check=True)


def unmount(path):
    subprocess.run(["umount", "-l", path], check=False)


def fill(path):
    """Writes a file until the file system is full; returns its path."""
    filler = os.path.join(path, "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return filler


def read_config():
    with open(os.path.join(STATE_DIR, "config"), "rb") as f:
        return records.dev_config(f.read())


def read_user():
    with open(os.path.join(STATE_DIR, "user"), "rb") as f:
        return records.user_state(f.read())


class StorageFaultsTest(unittest.TestCase):
    def setUp(self):
        reset_device()
        os.makedirs(STATE_DIR)
        mount_tmpfs(STATE_DIR, "256k")
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.stop()
        unmount(STATE_DIR)

    def assert_serving(self):
        status, body, seconds = request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<html", body.lower())
        self.assertIsNone(self.daemon.proc.poll())

    def test_full_file_system(self):
        d = self.daemon.start().wait_serving()
        self.assertEqual(save_dev_config("http://old")[0], 303)
        self.assertEqual(save_tokens("old-access", "old-refresh")[0], 200)
        filler = fill(STATE_DIR)

        for attempt in range(20):
            status, body, _ = save_dev_config(f"http://new{attempt}")
            self.assertEqual((status, body), (500, b"failed to save config\n"))
            status, body, _ = save_tokens(f"new{attempt}", "r")
            self.assertEqual((status, body), (500, b"failed to save credentials\n"))
            self.assert_serving()
        self.assertEqual(read_config()["connect_url"], "http://old")
        self.assertEqual(read_user(), {"access_token": "old-access", "refresh_token": "old-refresh"})
        self.assertEqual([f for f in os.listdir(STATE_DIR) if f not in ("config", "user", "logs", "filler")], [],
                         "no temporary file is left behind")
        # The lines the file could not take reach standard error, with the reason.
        stderr = d.stderr()
        self.assertIn("failed to save dev config", stderr)
        self.assertIn("failed to save tokens", stderr)
        self.assertRegex(stderr, r"write error: .*(No space left on device|space)")
        self.assertEqual(request("GET", "/logs")[0], 200)

        # Room again: the next saves and log lines land.
        log_size = len(d.log_file())
        os.remove(filler)
        self.assertEqual(save_dev_config("http://after")[0], 303)
        self.assertEqual(read_config()["connect_url"], "http://after")
        self.assertEqual(save_tokens("after", "r")[0], 200)
        self.assertEqual(read_user()["access_token"], "after")
        wait_until(lambda: len(d.log_file()) > log_size, what="log lines in the file again")

    def test_read_only_state_dir(self):
        # A device that ran before, then its storage went read-only.
        with open(os.path.join(STATE_DIR, "config"), "wb") as f:
            f.write(records.encode("DevConfig", 'dev_mode: true connect_url: "http://kept"'))
        with open(os.path.join(STATE_DIR, "user"), "wb") as f:
            f.write(records.encode("UserState", 'access_token: "kept-access" refresh_token: "kept-refresh"'))
        subprocess.run(["mount", "-o", "remount,ro", STATE_DIR], check=True)

        d = self.daemon.start().wait_serving()
        self.assertNotIn(b"Connect your Kobo", request("GET", "/")[1], "the stored tokens were loaded")
        status, body, _ = save_dev_config("http://new")
        self.assertEqual((status, body), (500, b"failed to save config\n"))
        status, body, _ = save_tokens("new", "r")
        self.assertEqual((status, body), (500, b"failed to save credentials\n"))
        status, _, _ = request("POST", "/logout")
        self.assertEqual(status, 303)
        self.assert_serving()
        self.assertEqual(read_config()["connect_url"], "http://kept")
        self.assertEqual(read_user()["access_token"], "kept-access")
        stderr = d.stderr()
        self.assertIn("failed to clear tokens", stderr)
        self.assertRegex(stderr, r"write error: .*Read-only file system")
        # The failed save names the step that failed: creating its temporary file.
        self.assertIn(f"create {STATE_DIR}/user.tmp: Read-only file system", stderr)
        self.assertNotIn(f"remove {STATE_DIR}/", stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
