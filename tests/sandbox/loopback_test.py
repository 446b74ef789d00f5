"""The device with its loopback interface down, as it may be at boot: the
daemon starts, a pass reaches the service across Wi-Fi, and the phone gets
the page at the device's Wi-Fi address and finds the device by name. The stand-in service lives in the
phone's network, as the real service lives off the device. Runs as root
inside scripts/sandbox.sh."""
import os
import subprocess
import unittest

from blackbox_support.daemon import PORT, Daemon, link_device, sample_device
from blackbox_support.phone import PHONE_IP, Phone
from blackbox_support.polling import port_open, wait_until
from blackbox_support.standin import recorded_requests, start_standin, stop

DEVICE_IP = "192.0.2.1"
STANDIN_PORT = 18080
RECORD = "/tmp/standin-loopback-record.jsonl"
DEVICE_NAME = os.environ.get("BINDLE_HOSTNAME", "bindle-kobo") + ".local"


class LoopbackDownTest(unittest.TestCase):
    def setUp(self):
        sample_device()
        self.phone = Phone()
        self.phone.wifi_on(DEVICE_IP)
        self.standin = start_standin(STANDIN_PORT, RECORD, host=PHONE_IP, inside=self.phone.inside)
        link_device(f"http://{PHONE_IP}:{STANDIN_PORT}/graphql")
        subprocess.run(["ip", "link", "set", "lo", "down"], check=True)
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.stop()
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        stop(self.standin)
        self.phone.close()

    def phone_fetch(self, url):
        """The body the phone gets for `url`, or None."""
        out = subprocess.run([*self.phone.inside, "curl", "-sf", "--max-time", "2", url], capture_output=True)
        return out.stdout.decode("utf-8", "replace") if out.returncode == 0 else None

    def requests(self):
        return recorded_requests(RECORD)

    def test_works_with_loopback_down(self):
        d = self.daemon.start()
        page = wait_until(lambda: self.phone_fetch(f"http://{DEVICE_IP}:{PORT}/") or d.proc.poll() is not None,
                          15, interval=0.2, what="the page at the Wi-Fi address")
        self.assertIsNone(d.proc.poll(), d.stderr())
        self.assertIn("<html", page.lower())
        self.assertFalse(port_open(), "loopback is up after all")
        self.assertEqual(self.phone.resolve(DEVICE_NAME), DEVICE_IP)
        d.wait_log("sync complete", timeout=30)
        self.assertTrue([r for r in self.requests() if r["operation"] == "createBook"])
        self.assertEqual(d.log_lines("sync book failed"), [])
        self.assertNotIn("\tERROR\t", d.log_file())


if __name__ == "__main__":
    unittest.main(verbosity=2)
