"""End to end: a device whose tokens are stored sends its highlights to a
stand-in service at start, and the next pass finds nothing to send."""
import json
import os
import time
import unittest

from blackbox_support.daemon import STATE_DIR, Daemon, sample_device
from blackbox_support.standin import recorded_requests, start_standin, stop
from blackbox_support.tokens import access_token

STANDIN_PORT = 18080
RECORD = "/tmp/standin-record.jsonl"


def proto_string(field, value):
    data = value.encode()
    assert len(data) < 128
    return bytes([(field << 3) | 2, len(data)]) + data


class SyncEndToEndTest(unittest.TestCase):
    def setUp(self):
        sample_device()
        self.standin = start_standin(STANDIN_PORT, RECORD)
        # A connected device pointed at the stand-in through the developer settings.
        os.makedirs(STATE_DIR, mode=0o755)
        self.access = access_token(int(time.time()) + 3600)
        with open(os.path.join(STATE_DIR, "user"), "wb") as f:
            f.write(proto_string(1, self.access) + proto_string(2, "refresh-1"))
        with open(os.path.join(STATE_DIR, "config"), "wb") as f:
            f.write(bytes([0x08, 0x01]) + proto_string(3, f"http://127.0.0.1:{STANDIN_PORT}/graphql"))
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.stop()
        stop(self.standin)

    def requests(self):
        return recorded_requests(RECORD)

    def test_highlights_reach_the_service_at_start(self):
        d = self.daemon.start().wait_serving()
        first = d.wait_pass()
        self.assertEqual((first["reason"], first["end"], first["failed"]), ("start", "sync complete", False))
        created = [r for r in self.requests() if r["operation"] == "createBook"]
        self.assertGreater(len(created), 0)
        self.assertEqual((first["booksSent"], first["booksFailed"]), (len(created), 0))
        for r in created:
            self.assertEqual(r["headers"].get("Authorization"), "Bearer " + self.access)
            variables = json.loads(r["body"])["variables"]
            self.assertTrue(variables["annotations"])
            self.assertTrue(all(a["highlight"] for a in variables["annotations"]))
        self.assertEqual(len(d.log_lines("book created")), len(created))
        self.assertEqual(d.log_lines("sync book failed"), [])
        self.assertTrue(os.path.exists(os.path.join(STATE_DIR, "state")))
        self.assertFalse(os.path.exists("/tmp/bindle_kobo.db"))

        # A restart finds every book up to date and sends nothing.
        d.stop()
        before = len(self.requests())
        os.remove(os.path.join(STATE_DIR, "logs"))
        d = self.daemon.start().wait_serving()
        again = d.wait_pass()
        self.assertEqual((again["booksSent"], again["booksUpToDate"]), (0, len(created)))
        self.assertEqual(len(self.requests()), before)
        self.assertEqual(len(d.log_lines("book already up-to-date")), len(created))


if __name__ == "__main__":
    unittest.main()
