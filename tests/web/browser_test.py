"""Each page of the real binary, loaded by headless Chromium at a phone's
width. Checks the texts a user sees and saves screenshots under
<build>/screenshots. Runs as root inside scripts/sandbox.sh; skipped (77)
when Chromium is not installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from blackbox_support.browser import CHROMIUM, Browser, visible
from blackbox_support.daemon import PORT, STATE_DIR, Daemon, reset_device, sample_device
from blackbox_support.polling import port_open, wait_until
from blackbox_support.standin import start_standin, stop
from blackbox_support.tokens import access_token

BASE = f"http://127.0.0.1:{PORT}"
STANDIN_PORT = 18080
STANDIN_RECORD = "/tmp/standin-record.jsonl"
# Another site, as far as the browser can tell: another address.
OTHER_SITE = "127.0.0.2"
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


def point_at_standin():
    """Developer settings that send the daemon's requests to the stand-in."""
    with open(os.path.join(STATE_DIR, "config"), "wb") as f:
        f.write(b"\x08\x01" + field(0x1A, f"http://127.0.0.1:{STANDIN_PORT}/graphql".encode()))


def sync_line(parts):
    """The parts between "Connected" and "Sync now": the line about the
    last pass and, after a pass, its time."""
    start = parts.index("Connected") + 1
    return parts[start:parts.index("Sync now")]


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
        return self.daemon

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
        self.start().wait_pass()
        home = page(self.browser, "/", "home-connected.png")
        # The token is no token the service could read; its refresh goes to
        # the real service, which the sandbox cannot reach.
        line = sync_line(home.parts)
        self.assertRegex(line[0], r"^Last sync failed (just now|\d+ seconds ago): the service could not be reached$")
        self.assertRegex(line[1], r"^\u00b7 \d\d:\d\d$")
        self.assertEqual(home.parts, [
            "Bindle", "Connected", *line, "Sync now",
            "The Newest Book", "Ann Author, Bo Writer", "12 highlights \u00b7 Mar 5, 2024",
            "Older <b>Tales</b> & \"Quotes\"", "Ann Author", "1 highlight \u00b7 Jan 9, 2024",
            "Undated Notes", "2 highlights",
            "Disconnect Device", THIS_DEVICE, home.parts[-1]])

    def test_connected_without_books_and_logs(self):
        write_state({}, ("access", "refresh"))
        self.start().wait_pass()
        home = page(self.browser, "/", "home-no-books.png")
        line = sync_line(home.parts)
        self.assertEqual(home.parts[:8], ["Bindle", "Connected", *line, "Sync now", "No books synced yet.",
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

    def test_home_page_says_how_the_last_sync_went(self):
        """A good pass, a refused token, a missing library and a pass under
        way, each as the home page shows it; the screenshots are the README's."""
        soon = int(time.time()) + 10  # refreshed at the first pass
        later = int(time.time()) + 3600
        cases = [
            # name, stand-in mode, library, token expiry, screenshot
            ("synced", "script", True, later, "home-synced.png"),
            ("token refused", "graphql-errors", True, soon, "home-token-refused.png"),
            ("library missing", "script", False, later, "home-library-missing.png"),
            ("syncing", "slow", True, later, "home-syncing.png"),
        ]
        for name, mode, library, expiry, shot in cases:
            with self.subTest(name):
                if library:
                    sample_device()
                else:
                    reset_device()
                write_state({}, (access_token(expiry), "refresh"))
                point_at_standin()
                standin = start_standin(STANDIN_PORT, STANDIN_RECORD, "--mode", mode)
                try:
                    daemon = self.start()
                    if name == "syncing":
                        wait_until(lambda: (daemon.status() or {}).get("running"), what="a pass under way")
                    else:
                        daemon.wait_pass()
                    home = page(self.browser, "/", shot)
                    dot = [attrs["class"] for tag, attrs in home.tags if attrs.get("class", "").startswith("dot")][0]
                    line = sync_line(home.parts)
                    ago = r"(just now|\d+ seconds ago)"
                    if name == "synced":
                        self.assertRegex(line[0], rf"^Last sync {ago}: 3 books sent$")
                        self.assertIn("The Salt Orchard", home.parts)
                    elif name == "token refused":
                        self.assertRegex(line[0], rf"^Last sync failed {ago}: the service refused the stored token"
                                                  " \u2014 connect again$")
                    elif name == "library missing":
                        self.assertRegex(line[0], rf"^Library not available \(USB storage\?\) \u2014 tried {ago}$")
                    else:
                        self.assertEqual(line, ["Syncing\u2026"])
                    self.assertEqual(dot, "dot refused" if name == "token refused" else "dot")
                    if name != "syncing":
                        self.assertRegex(line[1], r"^\u00b7 \d\d:\d\d$")
                finally:
                    self.daemon.stop()
                    self.daemon = None
                    stop(standin)

    def test_another_site_can_neither_disconnect_nor_sync(self):
        """A page on another site that the user opens loads /logout as an
        image and posts the "Sync now" form: the browser sends them with its
        own word on where they came from, and nothing changes."""
        write_state({"a": ("Kept", [], 1, 1704794400)}, (access_token(int(time.time()) + 3600), "refresh"))
        daemon = self.start()
        daemon.wait_pass()
        passes = daemon.passes_ended()
        site = tempfile.mkdtemp(prefix="other-site-")
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write(f"""<!DOCTYPE html><html><body>
<img src="{BASE}/logout" alt="">
<form id="f" method="post" action="{BASE}/sync"><button>x</button></form>
<script>document.getElementById("f").submit();</script>
</body></html>""")
        server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", OTHER_SITE, "8000"], cwd=site,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: port_open(8000, OTHER_SITE), what="the other site")
            after = visible(self.browser.dom(f"http://{OTHER_SITE}:8000/"))
            self.assertIn("cross-site request refused", after.parts)  # the form's answer
        finally:
            server.kill()
            server.wait()
            shutil.rmtree(site)
        refused = [line for line in daemon.log_file().splitlines() if "\tsync requested\t" in line]
        self.assertEqual(refused, [])
        # The form was answered: a pass it had asked for would be under
        # way, waiting, or over by now.
        status = daemon.status()
        self.assertEqual((status["passes"], status["running"], status["pending"]), (passes, None, False))
        home = page(self.browser, "/", "home-after-other-site.png")
        self.assertIn("Connected", home.parts)
        self.assertIn("Kept", home.parts)

        # The user's own visit still disconnects.
        self.assertEqual(visible(self.browser.dom(BASE + "/logout")).parts[:3],
                         ["Bindle", "Connect your Kobo to sync highlights to Bindle.", "Connect"])


if __name__ == "__main__":
    if CHROMIUM is None:
        print("chromium is not installed; skipping", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
