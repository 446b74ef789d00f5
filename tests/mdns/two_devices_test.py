"""Two e-readers on one Wi-Fi: each daemon claims a host name of its own by
mDNS probing, answers only that name, and a link made through its connect
link stores the tokens on it alone; a restarted daemon keeps the name it won.

scripts/sandbox.sh runs this as root. Each daemon has network and mount
namespaces of its own (its own state folder, user partition, /tmp and
sysfs) and a veth pair whose daemon end is its wlan0; the other ends join a
bridge in the sandbox's namespace, where this test plays the phone at
192.0.2.2 and the stand-in service listens on loopback.
"""
import http.client
import os
import re
import shutil
import subprocess
import time
import unittest
import urllib.parse

from blackbox_support import records
from blackbox_support.daemon import binary_path
from blackbox_support.polling import wait_until
from blackbox_support.standin import start_standin, stop

BASE = os.environ.get("BINDLE_HOSTNAME", "bindle-kobo")
PHONE_IP = "192.0.2.2"
STANDIN_PORT = 18080
STANDIN = f"http://127.0.0.1:{STANDIN_PORT}"
RECORD = "/tmp/standin-two-devices.jsonl"
DEBIAN_PYTHON = "/usr/bin/python3"
RESOLVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox_support", "mdns_resolve.py")

# In the daemon's own mount namespace: its folders bound over the device's
# fixed paths, a /tmp of its own and a sysfs of its network namespace.
INSIDE = """set -e
mount --bind "$1/state" /usr/local/bin/bindle
mount --bind "$1/onboard" /mnt/onboard
mount -t tmpfs tmp /tmp
mount -t sysfs sysfs /sys
exec "$2"
"""


def run(*args):
    subprocess.run(args, check=True)


def resolve_all(label):
    """Every address that answers an mDNS question for "<label>.local", as a phone asks."""
    out = subprocess.run([DEBIAN_PYTHON, RESOLVER, "--all", PHONE_IP, f"{label}.local"], capture_output=True,
                         text=True, timeout=30)
    return out.stdout.split()


class Reader:
    """One e-reader: a daemon in namespaces of its own behind `veth`."""

    def __init__(self, tag, ip):
        self.tag, self.ip = tag, ip
        self.root = f"/tmp/reader-{tag}"
        self.proc = None

    def prepare(self):
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(f"{self.root}/state", mode=0o755)
        os.makedirs(f"{self.root}/onboard")
        with open(f"{self.root}/state/config", "wb") as f:
            f.write(records.encode("DevConfig", f'dev_mode: true connect_url: "{STANDIN}" '
                                                f'api_url: "http://{PHONE_IP}:{STANDIN_PORT}/graphql"'))

    def start(self):
        with open(f"{self.root}/stderr", "ab") as err:
            self.proc = subprocess.Popen(
                ["unshare", "--net", "--mount", "--", "sh", "-c", INSIDE, "sh", self.root, binary_path()],
                stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL, cwd="/",
                env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TZ": "UTC"})
        pid = str(self.proc.pid)
        own = os.readlink("/proc/self/ns/net")
        wait_until(lambda: os.readlink(f"/proc/{pid}/ns/net") != own, 5, what=f"reader {self.tag}'s namespace")
        inside = ["nsenter", "-t", pid, "-n"]
        run("ip", "link", "add", f"br-{self.tag}", "type", "veth", "peer", "name", "wlan0")
        run("ip", "link", "set", "wlan0", "netns", pid)
        run("ip", "link", "set", f"br-{self.tag}", "master", "br0", "up")
        run(*inside, "ip", "link", "set", "lo", "up")
        run(*inside, "ip", "link", "set", "wlan0", "up")
        self.inside = inside
        return self

    def wifi_on(self):
        run(*self.inside, "ip", "addr", "add", f"{self.ip}/24", "dev", "wlan0")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["ip", "link", "del", f"br-{self.tag}"], capture_output=True)

    def names(self):
        """The names logged as advertised, in order."""
        try:
            with open(f"{self.root}/state/logs", encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [re.search(r"fqdn\W+([\w-]+)\.local\.", line).group(1)
                for line in text.splitlines() if "\tadvertising hostname\t" in line]

    def linked(self):
        return os.path.exists(f"{self.root}/state/user")

    def get(self, name, target):
        """GET `target` from this reader as a phone that resolved `name` to it."""
        conn = http.client.HTTPConnection(self.ip, 5626, timeout=10)
        conn.request("GET", target, headers={"Host": f"{name}.local:5626"})
        response = conn.getresponse()
        body = response.read().decode(errors="replace")
        conn.close()
        return response.status, body


class TwoReadersTest(unittest.TestCase):
    def setUp(self):
        run("ip", "link", "add", "br0", "type", "bridge")
        run("ip", "addr", "add", f"{PHONE_IP}/24", "dev", "br0")
        run("ip", "link", "set", "br0", "up")
        run("ip", "route", "add", "224.0.0.0/4", "dev", "br0")
        os.makedirs("/usr/local/bin/bindle", exist_ok=True)
        os.makedirs("/mnt/onboard", exist_ok=True)
        self.standin = start_standin(STANDIN_PORT, RECORD)
        self.readers = [Reader("a", "192.0.2.11"), Reader("b", "192.0.2.12")]

    def tearDown(self):
        for r in self.readers:
            r.stop()
        stop(self.standin)
        subprocess.run(["ip", "link", "del", "br0"], capture_output=True)

    def test_each_reader_claims_answers_and_links_its_own_name(self):
        for r in self.readers:
            r.prepare()
            r.start()
        # Wi-Fi comes up on both at once: their probes meet.
        for r in self.readers:
            r.wifi_on()
        for r in self.readers:
            wait_until(r.names, 10, what=f"reader {r.tag} advertising")
        time.sleep(3)  # any late conflict would show as a second name
        held = {r.tag: r.names()[-1] for r in self.readers}
        self.assertEqual(sorted(held.values()), [BASE, BASE + "-2"])

        for r in self.readers:
            with self.subTest(reader=r.tag):
                name = held[r.tag]
                self.assertEqual(resolve_all(name), [r.ip])
                # The home page names the device and links back to it.
                status, page = r.get(name, "/")
                self.assertEqual(status, 200)
                self.assertIn(f"This device: {name}.local", page)
                connect = re.search(r'href="([^"]*/connect\?[^"]*)"', page).group(1).replace("&amp;", "&")
                self.assertEqual(connect, f"{STANDIN}/connect?callback=http%3A%2F%2F{name}.local%3A5626%2Fcallback")

        # Linking through each one's own connect link: the stand-in sends the
        # phone back to the name in the link, which the phone resolves anew.
        for i, r in enumerate(self.readers):
            name = held[r.tag]
            path = urllib.parse.urlsplit(f"{STANDIN}/connect?callback=http%3A%2F%2F{name}.local%3A5626%2Fcallback")
            conn = http.client.HTTPConnection("127.0.0.1", STANDIN_PORT, timeout=10)
            conn.request("GET", f"{path.path}?{path.query}")
            location = conn.getresponse().getheader("Location")
            conn.close()
            back = urllib.parse.urlsplit(location)
            self.assertEqual(back.hostname, f"{name}.local")
            [address] = resolve_all(name)
            owner = next(x for x in self.readers if x.ip == address)
            self.assertIs(owner, r)
            status, _ = owner.get(name, f"{back.path}?{back.query}")
            self.assertEqual(status, 200)
            self.assertTrue(r.linked())
            self.assertEqual([x.linked() for x in self.readers[i + 1:]], [False] * (len(self.readers) - i - 1))

        # A restart keeps the name won, even the second one.
        second = next(r for r in self.readers if held[r.tag] == BASE + "-2")
        with open(f"{second.root}/state/hostname", encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), BASE + "-2")
        second.stop()
        second.start()
        second.wifi_on()
        wait_until(lambda: len(second.names()) >= 2, 10, what="the restarted reader advertising")
        self.assertEqual(second.names()[-1], BASE + "-2")
        self.assertEqual(resolve_all(BASE + "-2"), [second.ip])
        self.assertEqual(resolve_all(BASE), [next(r for r in self.readers if r is not second).ip])


if __name__ == "__main__":
    unittest.main(verbosity=2)
