"""kill -9 at random moments while the daemon saves, over and over: after
every kill each state file holds either the record of the last save that
was answered or that of the save in flight, never a mix, and the next start
loads them without a warning.

Saves are driven over HTTP, one at a time on one connection: the developer
form (config file) and the connect callback (user file), each with a new
number. Run as root inside scripts/sandbox.sh.
"""
import http.client
import os
import random
import signal
import threading
import time
import unittest

from blackbox_support import records
from blackbox_support.daemon import PORT, STATE_DIR, Daemon, reset_device
from blackbox_support.polling import port_open, wait_until

KILLS = int(os.environ.get("BINDLE_KILLS", "1000"))


class Saver(threading.Thread):
    """Sends numbered saves until the connection breaks; remembers the
    number of the last answered save and of the one in flight per file."""

    def __init__(self, first):
        super().__init__(daemon=True)
        self.n = first
        self.acked = {"config": None, "user": None}
        self.in_flight = {"config": None, "user": None}

    def run(self):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
            while True:
                self.n += 1
                n = self.n
                if n % 2:
                    self.in_flight["config"] = n
                    conn.request("POST", "/devmodeon", body=f"enabled=on&connect_url=http://c/{n}&api_url=http://127.0.0.1:9/{n}",
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
                    kind, ok = "config", (303,)
                else:
                    self.in_flight["user"] = n
                    conn.request("GET", f"/callback?access_token=a{n}&refresh_token=r{n}")
                    kind, ok = "user", (200,)
                response = conn.getresponse()
                response.read()
                if response.status not in ok:
                    raise AssertionError(f"save {n} answered {response.status}")
                self.acked[kind] = n
        except (OSError, http.client.HTTPException):
            pass  # the daemon died under us


def number_in(text, prefix):
    if not text:
        return None
    assert text.startswith(prefix), text
    return int(text[len(prefix):])


class KillDuringSavesTest(unittest.TestCase):
    def setUp(self):
        reset_device()
        os.makedirs(STATE_DIR)
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.stop()

    def read(self, name):
        try:
            with open(os.path.join(STATE_DIR, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_every_kill_leaves_old_or_new_record(self):
        rng = random.Random(int(os.environ.get("BINDLE_KILL_SEED", "11")))
        last = {"config": None, "user": None}  # number each file held after the previous kill
        n = 0
        saves_answered = 0
        started = time.monotonic()
        for kill in range(KILLS):
            d = self.daemon.start()
            wait_until(lambda: port_open() or d.proc.poll() is not None, 10, 0.002, "port 5626")
            self.assertIsNone(d.proc.poll(), d.stderr())
            saver = Saver(n)
            saver.start()
            time.sleep(rng.uniform(0, 0.02))
            d.proc.send_signal(signal.SIGKILL)
            d.proc.wait()
            saver.join(5)
            self.assertFalse(saver.is_alive())
            n = saver.n
            for kind, decode, prefix in (("config", records.dev_config, "http://c/"),
                                         ("user", records.user_state, "a")):
                data = self.read(kind)
                if data is None:
                    self.assertIsNone(last[kind], f"kill {kill}: {kind} file vanished")
                    continue
                try:
                    record = decode(data)
                except (records.Corrupt, UnicodeDecodeError) as e:
                    self.fail(f"kill {kill}: {kind} file does not decode: {e}: {data!r}")
                held = number_in(record["connect_url" if kind == "config" else "access_token"], prefix)
                allowed = {saver.acked[kind], saver.in_flight[kind]}
                if saver.acked[kind] is None:
                    allowed.add(last[kind])  # nothing answered this round: the old record may stay
                self.assertIn(held, allowed, f"kill {kill}: {kind} holds save {held}")
                if kind == "user":
                    self.assertEqual(record["refresh_token"], f"r{held}", f"kill {kill}: torn tokens")
                last[kind] = held
                if saver.acked[kind] is not None:
                    saves_answered += 1
            leftovers = [f for f in os.listdir(STATE_DIR) if f not in ("config", "user", "state", "logs")
                         and not f.startswith("logs-")]
            self.assertLessEqual(len(leftovers), 8, f"temporary files pile up: {leftovers}")
        elapsed = time.monotonic() - started
        # Every start after a kill loaded the files it found.
        self.assertNotIn("failed to load state", self.daemon.log_file())
        print(f"\n[figure] {KILLS} kills during {n} saves ({saves_answered} kill rounds with a save answered) "
              f"in {elapsed:.0f} s: no torn or lost record", flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
