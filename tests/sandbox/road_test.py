"""The road of a first connection, in headless Chromium against the real
binary: a device pointed at the stand-in service through its developer
settings, with a sample library, is connected from the home page, syncs its
books, shows them and its logs, and is disconnected again. The browser
reaches the device by its advertised name, which a phone on the device's
Wi-Fi looks up by mDNS at run time. Runs as root inside scripts/sandbox.sh;
skipped (77) when Chromium is not installed.
"""
import json
import os
import stat
import sys
import time
import unittest

from blackbox_support import records
from blackbox_support.browser import CHROMIUM, Browser, visible
from blackbox_support.daemon import PORT, STATE_DIR, Daemon, sample_device
from blackbox_support.phone import Phone
from blackbox_support.polling import wait_until
from blackbox_support.standin import start_standin, stop
from blackbox_support.tokens import access_token

STANDIN_PORT = 18080
STANDIN = f"http://127.0.0.1:{STANDIN_PORT}"
RECORD = "/tmp/standin-road-record.jsonl"
DEVICE_NAME = os.environ.get("BINDLE_HOSTNAME", "bindle-kobo") + ".local"
DEVICE_IP = "192.0.2.1"
HOME = f"http://{DEVICE_NAME}:{PORT}/"
CALLBACK = f"http%3A%2F%2F{DEVICE_NAME}%3A{PORT}%2Fcallback"

# The sample library's books with visible highlights, newest highlight first,
# as the home page lists them (the daemon runs with TZ=UTC).
SAMPLE_BOOKS = [
    ("The Salt Orchard", "3 highlights \u00b7 Jun 3, 2024"),
    ("Notes on Quiet Machines", "2 highlights \u00b7 May 20, 2024"),
    ("A Short History of Lanterns", "2 highlights \u00b7 Apr 11, 2024"),
]


def user_file():
    return os.path.join(STATE_DIR, "user")


def state_file():
    return os.path.join(STATE_DIR, "state")


@unittest.skipIf(CHROMIUM is None, "chromium is not installed")
class RoadTest(unittest.TestCase):
    def setUp(self):
        sample_device()
        # An access token good for an hour: the passes need no refresh.
        self.access = access_token(int(time.time()) + 3600)
        self.standin = start_standin(STANDIN_PORT, RECORD, "--access-token", self.access,
                                     "--refresh-token", "standin-refresh")
        # The developer settings, as the hidden page would have saved them
        # before this start: the API URL is chosen when the daemon starts.
        os.makedirs(STATE_DIR, mode=0o755)
        with open(os.path.join(STATE_DIR, "config"), "wb") as f:
            f.write(records.encode("DevConfig", f'dev_mode: true connect_url: "{STANDIN}" '
                                                f'api_url: "{STANDIN}/graphql"'))
        self.daemon = Daemon()
        self.phone = Phone()
        self.phone.wifi_on(DEVICE_IP)

    def tearDown(self):
        self.daemon.stop()
        self.phone.close()
        stop(self.standin)

    def requests(self, **match):
        try:
            with open(RECORD, encoding="utf-8") as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [r for r in lines if all(r.get(k) == v for k, v in match.items())]

    def open(self, url):
        return visible(self.browser.dom(url))

    def test_connect_sync_show_and_disconnect(self):
        d = self.daemon.start().wait_serving()
        # The pass at start finds no tokens; the books below come from the
        # pass that connecting asks for.
        self.assertEqual(d.wait_pass()["end"], "not authenticated, skipping")

        # Chromium has no mDNS resolver here: it is handed the address that
        # the phone's mDNS question got from the daemon, for the device's name
        # alone, as a phone's system resolver would answer it.
        address = self.phone.resolve(DEVICE_NAME)
        self.assertEqual(address, DEVICE_IP)
        self.browser = Browser(f"--host-resolver-rules=MAP {DEVICE_NAME} {address}")

        home = self.open(HOME)
        self.assertEqual(home.parts[:4], ["Dev Mode", "Bindle", "Connect your Kobo to sync highlights to Bindle.",
                                          "Connect"])
        connect = home.links["Connect"]
        self.assertEqual(connect, f"{STANDIN}/connect?callback={CALLBACK}")

        # The stand-in's connect page sends the browser on to the device.
        connected = self.open(connect)
        self.assertEqual(connected.parts, ["Connected",
                                           "Your device is linked. Highlights will begin syncing automatically.",
                                           "Done"])
        self.assertEqual(self.requests(path="/connect")[0]["target"], f"/connect?callback={CALLBACK}")
        self.assertEqual(len(d.log_lines("device connected successfully")), 1)
        self.assertEqual(records.decode("UserState", user_file()),
                         f'access_token: "{self.access}"\nrefresh_token: "standin-refresh"\n')
        self.assertEqual(stat.S_IMODE(os.stat(user_file()).st_mode), 0o600)

        # The pass that connecting asks for sends the books, unless the
        # Wi-Fi pass falls due between the tokens and that request; then it
        # does, and the link's pass finds them up to date. Either way the
        # loop comes to rest after a pass that went through.
        def settled():
            status = d.status()
            last = status and status["lastPass"]
            done = last and last["end"] == "sync complete" and not status["running"] and not status["pending"]
            return last if done else None
        synced = wait_until(settled, 30, what="the passes after connecting")
        self.assertEqual((synced["failed"], synced["booksFailed"]), (False, 0))
        self.assertEqual(len(d.log_lines("immediate sync triggered")), 1)

        home_url = HOME.rstrip("/") + connected.links["Done"]
        home = self.open(home_url)
        self.browser.screenshot(home_url, "road-home-books.png")
        self.assertEqual(home.parts[:2], ["Dev Mode", "Bindle"])
        self.assertEqual(home.parts[2], "Connected")
        titles = [p for p in home.parts if p in dict(SAMPLE_BOOKS)]
        self.assertEqual(titles, [title for title, _ in SAMPLE_BOOKS])
        for title, meta in SAMPLE_BOOKS:
            self.assertEqual(home.parts[home.parts.index(title) + 2], meta, title)
        self.assertIn("Disconnect Device", home.links)

        logs = self.open(HOME + "logs")
        self.assertEqual(logs.parts[0], "Logs")
        self.assertIn("\tsync complete", logs.parts[1])

        # What reached the service: one resolveBook and one createBook per
        # book, with the token the connect page handed out.
        created = self.requests(operation="createBook")
        self.assertEqual(sorted(json.loads(r["body"])["variables"]["book"]["title"] for r in created),
                         sorted(title for title, _ in SAMPLE_BOOKS))
        self.assertEqual(len(self.requests(operation="resolveBook")), len(SAMPLE_BOOKS))
        for r in created:
            self.assertEqual(r["headers"]["Authorization"], "Bearer " + self.access)
        self.assertEqual(self.requests(operation="refreshToken"), [])

        device = records.decode("DeviceState", state_file())
        for title, meta in SAMPLE_BOOKS:
            self.assertIn(f'title: "{title}"', device)
        self.assertEqual(device.count("highlight_count: "), len(SAMPLE_BOOKS))

        # Disconnecting clears the tokens and the book records, and the home
        # page offers Connect again; the developer settings stay.
        home = self.open(HOME.rstrip("/") + home.links["Disconnect Device"])
        self.assertEqual(home.parts[:4], ["Dev Mode", "Bindle", "Connect your Kobo to sync highlights to Bindle.",
                                          "Connect"])
        self.assertEqual(records.decode("UserState", user_file()), "")
        self.assertEqual(records.decode("DeviceState", state_file()), "")
        self.assertIn(f'api_url: "{STANDIN}/graphql"',
                      records.decode("DevConfig", os.path.join(STATE_DIR, "config")))


if __name__ == "__main__":
    if CHROMIUM is None:
        print("chromium is not installed; skipping", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
