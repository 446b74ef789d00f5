"""Start-up of the real binary: first start, a bad state file, a taken port."""
import os
import socket
import stat
import unittest

from blackbox_support.daemon import STATE_DIR, Daemon, reset_device


class StartTest(unittest.TestCase):
    def setUp(self):
        reset_device()
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.stop()

    def test_first_start_creates_state_dir_and_serves(self):
        d = self.daemon.start().wait_serving()
        self.assertEqual(d.stdout(), "bindle sync active on :5626\n")
        started = d.wait_log("started")[0]
        self.assertEqual(started[1], "INFO")
        self.assertRegex(started[-1], r'^\{"version": "[0-9a-f]{7}"\}$')
        d.wait_log("HTTP server starting")
        self.assertTrue(stat.S_ISDIR(os.stat(STATE_DIR).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(STATE_DIR).st_mode), 0o755)
        # Loading writes nothing: only the log file is there.
        self.assertEqual(sorted(os.listdir(STATE_DIR)), ["logs"])
        self.assertEqual(d.log_lines("failed to load state"), [])
        # The same lines reach standard error.
        self.assertIn("\tstarted\t", d.stderr())

    def test_bad_state_file_warns_once_and_starts(self):
        os.makedirs(STATE_DIR)
        with open(os.path.join(STATE_DIR, "state"), "wb") as f:
            f.write(b"\x0a\xff\xff\xff")  # a length that runs past the end
        d = self.daemon.start().wait_serving()
        warnings = d.wait_log("failed to load state")
        self.assertEqual(len(warnings), 1)
        self.assertEqual(warnings[0][1], "WARN")
        self.assertRegex(warnings[0][-1], r'^\{"error": ".+"\}$')
        d.wait_log("HTTP server starting")
        self.assertEqual(d.stdout(), "bindle sync active on :5626\n")

    def test_taken_port_gives_dated_fatal_line_and_status_1(self):
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.bind(("::", 5626))
        blocker.listen()
        try:
            d = self.daemon.start()
            self.assertEqual(d.proc.wait(timeout=10), 1)
            self.assertEqual(d.stdout(), "bindle sync active on :5626\n")
            fatal = d.stderr().splitlines()[-1]
            self.assertRegex(fatal, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :5626: .*in use")
            log = d.log_file()
            self.assertIn("\tstarted\t", log)
            self.assertIn("\tHTTP server starting\t", log)
            self.assertNotIn("listen tcp", log)
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
