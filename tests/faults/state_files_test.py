"""Damaged state files and things other than files in their place: the
daemon starts and serves, reports each bad file once by its name, and loads
the others. Run as root inside scripts/sandbox.sh."""
import os
import stat
import unittest

from blackbox_support import records
from blackbox_support.daemon import STATE_DIR, Daemon, reset_device
from blackbox_support.web_client import request



def book_record():
    """A DeviceState with one book titled "Kept Book"."""
    return records.encode("DeviceState", 'books { key: "book-1" value { highlight_count: 2 title: "Kept Book" } }')


GOOD = {
    "state": book_record(),
    "user": records.encode("UserState", 'access_token: "stored-access-token" refresh_token: "stored-refresh-token"'),
    "config": records.encode("DevConfig", 'dev_mode: true connect_url: "http://connect.example"'),
}


class StateFilesTest(unittest.TestCase):
    def setUp(self):
        reset_device()
        os.makedirs(STATE_DIR)
        for name, content in GOOD.items():
            with open(os.path.join(STATE_DIR, name), "wb") as f:
                f.write(content)
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()

    def start(self):
        if self.daemon:
            self.daemon.stop()  # a failed case before left it running
        self.daemon = Daemon().start().wait_serving()
        return self.daemon

    def warnings(self):
        return [parts[-1] for parts in self.daemon.log_lines("failed to load state")]

    def assert_loaded(self, except_for):
        home = request("GET", "/")[1]
        self.assertEqual(b"Kept Book" in home, except_for not in ("state", "user"), "book records and tokens")
        self.assertEqual(b"Connect your Kobo" in home, except_for == "user")
        devmode = request("GET", "/devmodeon")[1]
        self.assertEqual(b"http://connect.example" in devmode, except_for != "config")

    def test_something_other_than_a_file_at_each_path(self):
        devices = {"fifo": lambda path: os.mkfifo(path, 0o600),
                   "directory": lambda path: os.mkdir(path),
                   "device": lambda path: os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))}
        for name in ("state", "user", "config", "logs"):
            for kind, make in devices.items():
                with self.subTest(path=name, kind=kind):
                    self.setUp()
                    path = os.path.join(STATE_DIR, name)
                    if os.path.exists(path):
                        os.remove(path)
                    make(path)
                    d = self.start()  # fails if the daemon hangs before its port
                    if name == "logs":
                        self.assertIn(f"write error: open log file {path}: not a regular file", d.stderr())
                        self.assertEqual(request("GET", "/logs")[0], 200)
                        self.assert_loaded(except_for=None)
                    else:
                        self.assertEqual(self.warnings(), ["{\"error\": \"open " + path + ": not a regular file\"}"])
                        self.assert_loaded(except_for=name)
                    self.tearDown()

    def test_a_damaged_file_costs_only_itself(self):
        for name in ("state", "user", "config"):
            with self.subTest(path=name):
                self.setUp()
                path = os.path.join(STATE_DIR, name)
                with open(path, "wb") as f:
                    f.write(GOOD[name][:-3] if name != "config" else b"\xff\xff\xff")  # cut short, or garbage
                self.start()
                warnings = self.warnings()
                self.assertEqual(len(warnings), 1, warnings)
                self.assertTrue(warnings[0].startswith('{"error": "' + path + ": not a valid bindle."), warnings)
                self.assert_loaded(except_for=name)
                self.tearDown()


if __name__ == "__main__":
    unittest.main(verbosity=2)
