"""A phone on the device's Wi-Fi, for the black-box tests.

The daemon runs in the sandbox's network namespace, where its Wi-Fi is a
veth pair: the device's end is named WIFI (wlan0 unless BINDLE_TEST_WIFI
names another of the models' names), the other end (peer0) lives in a
namespace of the phone's own with 192.0.2.2/24. Switching Wi-Fi off deletes
the device's end, as the e-reader's driver does; switching it on creates it
anew, with a new interface index and the address given. The phone looks names up by mDNS
only (mdns_resolve.py, Debian's python3-zeroconf), as phones do.
"""
import os
import subprocess

from blackbox_support.polling import wait_until

PHONE_IP = "192.0.2.2"
WIFI = os.environ.get("BINDLE_TEST_WIFI", "wlan0")
DEBIAN_PYTHON = "/usr/bin/python3"
RESOLVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mdns_resolve.py")


def run(*args):
    subprocess.run(args, check=True)


class Phone:
    def __init__(self):
        if subprocess.run([DEBIAN_PYTHON, "-c", "import zeroconf"], capture_output=True).returncode:
            raise AssertionError("python3-zeroconf is missing: run scripts/deps.sh")
        # unshare execs sleep in place, so its process id names the namespace.
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"])
        pid = str(self.holder.pid)
        own_net = os.readlink("/proc/self/ns/net")
        wait_until(lambda: os.readlink(f"/proc/{pid}/ns/net") != own_net, 5, what="phone's namespace")
        self.pid = pid
        self.inside = ["nsenter", "-t", pid, "-n"]
        run(*self.inside, "ip", "link", "set", "lo", "up")

    def wifi_on(self, device_ip):
        """Creates the device's WIFI interface with `device_ip`/24, linked to the phone."""
        run("ip", "link", "add", WIFI, "type", "veth", "peer", "name", "peer0")
        run("ip", "link", "set", "peer0", "netns", self.pid)
        run(*self.inside, "ip", "link", "set", "peer0", "up")
        run(*self.inside, "ip", "addr", "add", f"{PHONE_IP}/24", "dev", "peer0")
        run(*self.inside, "ip", "route", "add", "224.0.0.0/4", "dev", "peer0")
        run("ip", "link", "set", WIFI, "up")
        run("ip", "addr", "add", f"{device_ip}/24", "dev", WIFI)

    def wifi_off(self):
        """Deletes the device's WIFI interface, and with it the phone's end."""
        run("ip", "link", "del", WIFI)

    def resolve(self, name):
        """The IPv4 address that an mDNS question for `name` gets, or None."""
        out = subprocess.run([*self.inside, DEBIAN_PYTHON, RESOLVER, PHONE_IP, name], capture_output=True,
                             text=True, timeout=30)
        return out.stdout.strip() or None

    def close(self):
        # Deleted here rather than with the phone's namespace, whose teardown
        # the kernel finishes later: the next test may create the name anew.
        subprocess.run(["ip", "link", "del", WIFI], capture_output=True)
        self.holder.kill()
        self.holder.wait()
