"""Reading with Wi-Fi on: the reading software writes the reading position
every 10 s. A highlight made meanwhile still reaches the stand-in within
90 s, and the passes the position writes cause upload nothing. About three
minutes; runs as root inside scripts/sandbox.sh."""
import time
import unittest

from blackbox_support.polling import wait_until
from blackbox_support.standin import uploaded_texts
from library_watch_test import RECORD, LinkedDeviceTest


class ReadingTest(LinkedDeviceTest):
    def read_for(self, seconds, stop=lambda: False):
        """A page turn (the reading position written) every 10 s for
        `seconds`, or until `stop()`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not stop():
            self.writer.position(self.turns)
            self.turns += 1
            turn_due = time.monotonic() + 10
            while time.monotonic() < min(turn_due, end) and not stop():
                time.sleep(0.2)

    def test_page_turns_delay_a_highlight_by_at_most_a_minute_and_upload_nothing(self):
        self.turns = 0
        self.start_with_wifi_on()
        self.read_for(20)
        made = time.monotonic()
        self.writer.highlight("Made while reading.")
        arrived = lambda: "Made while reading." in uploaded_texts(RECORD)  # noqa: E731
        self.read_for(90, stop=arrived)
        took = time.monotonic() - made
        print(f"highlight reached the stand-in {took:.1f} s after it was made", flush=True)
        self.assertTrue(arrived(), "the highlight did not arrive within 90 s")

        # Page turns alone for 70 s more: passes, and no upload.
        uploads = self.uploads()
        requests = len(self.library_requests())
        self.read_for(70)
        # A pass under way has ended, with whatever it was to send.
        wait_until(lambda: not (self.daemon.status() or {"running": True})["running"], 60, what="the pass to end")
        self.assertEqual(self.uploads(), uploads)
        self.assertGreaterEqual(len(self.library_requests()), requests + 1)
        # At most one library pass a minute, and one after the last turn.
        minutes = (time.monotonic() - made) / 60 + 20 / 60
        self.assertLessEqual(len(self.library_requests()), int(minutes) + 2)
        self.assertNotIn("\tERROR\t", self.daemon.log_file())


if __name__ == "__main__":
    unittest.main(verbosity=2)
