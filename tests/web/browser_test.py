"""Each page of the real binary, loaded by headless Chromium at a phone's
width. Checks the texts a user sees and saves screenshots under
<build>/screenshots. Runs as root inside scripts/sandbox.sh; skipped (77)
when Chromium is not installed.
"""
import os
import subprocess
import sys
import unittest

from browser import CHROMIUM, Browser, visible
from daemon import PORT, STATE_DIR, Daemon, reset_device

BASE = f"http://127.0.0.1:{PORT}"
THIS_DEVICE = "This device: " + os.environ.get("BINDLE_HOSTNAME", "bindle-kobo") + ".local"


def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(tag, payload):
    return bytes([tag]) + varint(len(payload)) + payload


def book_state(title, authors, count, ts):
    out = b""
    if ts:
        out += b"\x08" + varint(ts)
    if count:
        out += b"\x10" + varint(count)
    out += field(0x1A, title.encode())
    for a in authors:
        out += field(0x22, a.encode())
    return out


def write_state(books, tokens):
    """Writes the state and user files as a previous run would have left them."""
    os.makedirs(STATE_DIR, exist_ok=True)
    device = b"".join(field(0x0A, field(0x0A, key.encode()) + field(0x12, book_state(*value)))
                      for key, value in books.items())
    with open(os.path.join(STATE_DIR, "state"), "wb") as f:
        f.write(device)
    with open(os.path.join(STATE_DIR, "user"), "wb") as f:
        f.write(field(0x0A, tokens[0].encode()) + field(0x12, tokens[1].encode()))
    os.chmod(os.path.join(STATE_DIR, "user"), 0o600)


def page(browser, path, shot):
    dom = browser.dom(BASE + path)
    browser.screenshot(BASE + path, shot)
    return visible(dom)


@unittest.skipIf(CHROMIUM is None, "chromium is not installed")
class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()

    def setUp(self):
        reset_device()
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()

    def start(self):
        self.daemon = Daemon().start().wait_serving()

    def test_home_page_not_connected_then_callback(self):
        self.start()
        home = page(self.browser, "/", "home-not-connected.png")
        self.assertEqual(home.parts[:2], ["Bindle", "Connect your Kobo to sync highlights to Bindle."])
        self.assertIn("Connect", home.parts)
        self.assertEqual(home.parts[-2], THIS_DEVICE)
        self.assertRegex(home.parts[-1], r"^Version [0-9a-f]{7}$")
        links = [attrs.get("href", "") for tag, attrs in home.tags if tag == "a"]
        self.assertEqual(len(links), 1)
        self.assertIn("/connect?callback=http%3A%2F%2F", links[0])
        self.assertNotIn("script", [tag for tag, _ in home.tags])

        done = page(self.browser, "/callback?access_token=header.payload.sig&refresh_token=r",
                    "callback.png")
        self.assertEqual(done.parts, ["Connected", "Your device is linked. Highlights will begin syncing automatically.",
                                      "Done"])
        self.assertEqual(self.daemon.log_lines("device connected successfully")[0][2], "web")

    def test_home_page_with_books(self):
        write_state({
            "a": ("Older <b>Tales</b> & \"Quotes\"", ["Ann Author"], 1, 1704794400),
            "b": ("The Newest Book", ["Ann Author", "Bo Writer"], 12, 1709681400),
            "c": ("Undated Notes", [], 2, 0),
            "d": ("", ["Nobody"], 3, 1709999999),
        }, ("access", "refresh"))
        self.start()
        home = page(self.browser, "/", "home-connected.png")
        self.assertEqual(home.parts, [
            "Bindle", "Connected",
            "The Newest Book", "Ann Author, Bo Writer", "12 highlights \u00b7 Mar 5, 2024",
            "Older <b>Tales</b> & \"Quotes\"", "Ann Author", "1 highlight \u00b7 Jan 9, 2024",
            "Undated Notes", "2 highlights",
            "Disconnect Device", THIS_DEVICE, home.parts[-1]])

    def test_connected_without_books_and_logs(self):
        write_state({}, ("access", "refresh"))
        self.start()
        home = page(self.browser, "/", "home-no-books.png")
        self.assertEqual(home.parts[:5], ["Bindle", "Connected", "No books synced yet.",
                                          "Highlights will appear after the first sync.", "Disconnect Device"])
        self.daemon.wait_log("HTTP server starting")
        logs = page(self.browser, "/logs", "logs.png")
        self.assertEqual(logs.parts[0], "Logs")
        lines = logs.parts[1:]
        # Newest first: the first line written comes last. The sync task may
        # log between the two start-up lines, so look for the second anywhere.
        self.assertIn("\tstarted\t", lines[-1])
        self.assertTrue(any("\tHTTP server starting\t" in line for line in lines[:-1]), lines)

    def test_developer_page(self):
        self.start()
        dev = page(self.browser, "/devmodeon", "devmode-off.png")
        self.assertEqual(dev.parts, ["Developer Settings", "Dev", "Enable Dev Mode", "Base URL", "API URL", "Save"])
        inputs = {attrs.get("name"): attrs for tag, attrs in dev.tags if tag == "input"}
        self.assertNotIn("checked", inputs["enabled"])
        self.assertEqual(inputs["connect_url"]["value"], inputs["connect_url"]["placeholder"])

        # The page's own form, sent by the browser with its Origin header.
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", f"Origin: {BASE}", "--data",
                        "enabled=on&connect_url=http://dev.test&api_url=", BASE + "/devmodeon"], check=True)
        dev = page(self.browser, "/devmodeon", "devmode-on.png")
        inputs = {attrs.get("name"): attrs for tag, attrs in dev.tags if tag == "input"}
        self.assertIn("checked", inputs["enabled"])
        self.assertEqual(inputs["connect_url"]["value"], "http://dev.test")
        self.assertEqual(inputs["api_url"]["value"], "")
        home = page(self.browser, "/", "home-dev-mode.png")
        self.assertEqual(home.parts[:2], ["Dev Mode", "Bindle"])


if __name__ == "__main__":
    if CHROMIUM is None:
        print("chromium is not installed; skipping", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
