"""What the user is told when the service turns the pass down: a token
revoked before it expires ends the pass as refused (the red dot, "connect
again") and sends every book once the device is connected again; books that
fail for another reason say why on /status and the home page. Run as root
inside scripts/sandbox.sh."""
import os
import unittest

from blackbox_support import records, service
from blackbox_support.daemon import KOBO_DB, STATE_DIR, write_library
from blackbox_support.standin import recorded_requests, stop
from blackbox_support.tokens import token_for
from blackbox_support.web_client import request

RECORD = "/tmp/standin-refusal-record.jsonl"


def book_records():
    """The book records in the state file, in their text form; "" for none."""
    path = os.path.join(STATE_DIR, "state")
    return records.decode("DeviceState", path) if os.path.exists(path) else ""


def home_page():
    status, body, _ = request("GET", "/")
    assert status == 200, status
    return body.decode()


class ServiceRefusalTest(service.ServiceTestCase):
    def setUp(self):
        self.set_up_device()  # an access token an hour from its expiry
        write_library("sample", KOBO_DB)

    def test_a_revoked_token_ends_the_pass_as_refused_and_everything_goes_out_after_connecting_again(self):
        self.start_service("revoked", RECORD)
        self.start_daemon_after_first_pass()
        last = self.daemon.status()["lastPass"]
        self.assertEqual(last["end"], "token refused")
        self.assertTrue(last["failed"])
        self.assertTrue(last["tokenRefused"])
        self.assertEqual(last["booksSent"], 0)
        # The first request was refused, and no book was tried after it.
        self.assertEqual(len(recorded_requests(RECORD)), 1)
        self.assertEqual(book_records(), "")
        self.assertEqual(self.daemon.log_lines("sync complete"), [])
        page = home_page()
        self.assertIn('class="dot refused"', page)
        self.assertIn("connect again", page)

        # Connected again, with the service taking the new token: every book.
        stop(self.standin)
        self.start_service("script", RECORD)
        before = service.passes(self.daemon)[0]
        status, _, _ = request("GET", f"/callback?access_token={token_for(3600)}&refresh_token=r2")
        self.assertEqual(status, 200)
        service.wait_pass_over(self.daemon, before)
        last = self.daemon.status()["lastPass"]
        self.assertEqual(last["end"], "sync complete")
        self.assertFalse(last["failed"])
        self.assertGreater(last["booksSent"], 1)
        uploads = [r for r in recorded_requests(RECORD) if r["operation"] == "createBook"]
        self.assertEqual(len(uploads), last["booksSent"])
        self.assertNotIn('class="dot refused"', home_page())

    def test_books_that_fail_say_why_without_naming_a_book(self):
        self.start_service("http-error")
        self.start_daemon_after_first_pass()
        last = self.daemon.status()["lastPass"]
        self.assertEqual(last["end"], "sync complete")
        self.assertFalse(last["failed"])
        failed = last["booksFailed"]
        self.assertGreater(failed, 1)
        reason = f"{failed} books failed: the service answered with an error"
        self.assertEqual(last["error"], reason)
        self.assertIn(reason, home_page())


if __name__ == "__main__":
    unittest.main(verbosity=2)
