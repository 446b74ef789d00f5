"""The real daemon's mDNS advertisement, seen from another host.

scripts/sandbox.sh runs this as root in private namespaces. In the first
class the test is the peer: the daemon runs in a network namespace of its own
behind a veth pair whose daemon end is named WIFI (wlan0, or the name in
BINDLE_TEST_WIFI: the models also use eth0 and mlan0); the peer end carries
192.0.2.2/24. The daemon's namespace mounts a sysfs of its own, as the
device's /sys/class/net shows only its own interfaces. In the second the daemon runs in the sandbox's namespace and a
phone (tests/blackbox_support/phone.py) switches its Wi-Fi off and on. Addresses come
from the documentation range and exist only inside the namespaces.
"""
import json
import os
import re
import socket
import struct
import subprocess
import time
import unittest

from blackbox_support.daemon import Daemon, binary_path, reset_device
from blackbox_support.phone import WIFI, Phone
from blackbox_support.polling import wait_until

HOST = os.environ.get("BINDLE_HOSTNAME", "bindle-kobo") + ".local."
DAEMON_IP = "192.0.2.1"
PEER_IP = "192.0.2.2"
SERVICE = "_http._tcp.local."
INSTANCE = "kobo._http._tcp.local."
DEBIAN_PYTHON = "/usr/bin/python3"
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zeroconf_probe.py")

PTR_SERVICES = f"_services._dns-sd._udp.local. 120 IN PTR {SERVICE}"
PTR = f"{SERVICE} 120 IN PTR {INSTANCE}"
SRV = f"{INSTANCE} 120 IN SRV 10 1 5626 {HOST}"
TXT = f'{INSTANCE} 120 IN TXT "bindle-leafpost"'
A = f"{HOST} 120 IN A {DAEMON_IP}"


def run(*args):
    subprocess.run(args, check=True)


def stderr_lines(daemon):
    return [line.split("\t") for line in daemon.stderr().splitlines()]


def dig(name, rtype):
    """Asks the daemon's address on port 5353 from an ordinary port: a legacy
    unicast query. Returns the status and the answer and additional sections.
    dig would ask ANY over TCP, which mDNS does not serve: +notcp keeps UDP."""
    out = subprocess.run(
        ["dig", "-p", "5353", f"@{DAEMON_IP}", "+time=2", "+tries=2", "+notcp", "+norecurse", name, rtype],
        capture_output=True, text=True, check=False).stdout
    status = re.search(r"status: (\w+)", out)
    sections = {"ANSWER": [], "ADDITIONAL": []}
    current = None
    for line in out.splitlines():
        header = re.match(r";; (\w+) SECTION:", line)
        if header:
            current = header.group(1)
        elif not line.strip():
            current = None
        elif current in sections and not line.startswith(";"):
            sections[current].append(" ".join(line.split()))
    return (status.group(1) if status else out), sections["ANSWER"], sections["ADDITIONAL"]


def encode_name(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.rstrip(".").split(".")) + b"\0"


class MdnsAdvertisementTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("dig", DEBIAN_PYTHON):
            if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
                raise AssertionError(f"{tool} is missing: run scripts/deps.sh")
        if subprocess.run([DEBIAN_PYTHON, "-c", "import zeroconf"], capture_output=True).returncode:
            raise AssertionError("python3-zeroconf is missing: run scripts/deps.sh")
        reset_device()
        cls.daemon = Daemon()
        # The daemon gets its own network namespace; unshare execs it in place,
        # so the process id names that namespace.
        out = open(cls.daemon.out_path, "wb")
        err = open(cls.daemon.err_path, "wb")
        cls.daemon.proc = subprocess.Popen(["unshare", "--net", "--mount", "--", "sh", "-c",
                                            'mount -t sysfs sysfs /sys && exec "$0"', binary_path()],
                                           stdout=out, stderr=err,
                                           stdin=subprocess.DEVNULL, cwd="/",
                                           env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
        out.close()
        err.close()
        pid = str(cls.daemon.proc.pid)
        own_net = os.readlink("/proc/self/ns/net")
        wait_until(lambda: os.readlink(f"/proc/{pid}/ns/net") != own_net, 5, what="daemon's namespace")
        cls.in_daemon = ["nsenter", "-t", pid, "-n"]

        run("ip", "link", "add", "peer0", "type", "veth", "peer", "name", WIFI)
        run("ip", "link", "set", WIFI, "netns", pid)
        run(*cls.in_daemon, "ip", "link", "set", WIFI, "up")
        run("ip", "link", "set", "peer0", "up")
        run("ip", "addr", "add", f"{PEER_IP}/24", "dev", "peer0")
        run("ip", "route", "add", "224.0.0.0/4", "dev", "peer0")

        # WIFI is up with at most an IPv6 link-local address: no advertisement.
        wait_until(lambda: "HTTP server starting" in cls.daemon.stderr(), 10, what="start-up")
        time.sleep(3)
        cls.lines_before_address = stderr_lines(cls.daemon)

        run(*cls.in_daemon, "ip", "addr", "add", f"{DAEMON_IP}/24", "dev", WIFI)
        cls.advertised = wait_until(
            lambda: [p for p in stderr_lines(cls.daemon) if "advertising hostname" in p], 4,
            what="advertising hostname")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_waits_silently_then_logs_the_advertisement(self):
        self.assertEqual([p for p in self.lines_before_address if "mdns" in p], [])
        self.assertEqual(len(self.advertised), 1)
        line = self.advertised[0]
        self.assertIn("INFO", line)
        self.assertIn("mdns", line)
        fields = "\t".join(line[line.index("advertising hostname") + 1:])
        self.assertRegex(fields, r'fqdn\W+' + re.escape(HOST) + r'\W+ip\W+192\.0\.2\.1\W+iface\W+' + WIFI + r'\W*$')

    def test_zeroconf_browses_and_resolves_the_service(self):
        out = subprocess.run([DEBIAN_PYTHON, PROBE, PEER_IP, INSTANCE], capture_output=True, text=True,
                             timeout=60, check=True).stdout
        found = json.loads(out)
        self.assertIn(INSTANCE, found["browsed"])
        self.assertEqual(found["port"], 5626)
        self.assertEqual(found["server"], HOST)
        self.assertEqual((found["priority"], found["weight"]), (10, 1))
        self.assertEqual(found["addresses"], [DAEMON_IP])
        self.assertEqual(bytes.fromhex(found["text"]), b"\x0fbindle-leafpost")
        # zeroconf stores PTR records with at least 1125 s whatever they carry
        # (dig checks their 120 s); the instance's own records keep theirs.
        ttls = {record: ttl for record, ttl in found["ttls"].items() if not record.endswith(" 12")}
        self.assertEqual(set(ttls), {f"{INSTANCE} 33", f"{INSTANCE} 16", f"{HOST} 1"})
        self.assertEqual(set(ttls.values()), {120})

    def test_legacy_unicast_queries_get_the_records(self):
        cases = [
            ("_services._dns-sd._udp.local.", "PTR", [PTR_SERVICES], []),
            (SERVICE, "PTR", [PTR], [SRV, A, TXT]),
            (INSTANCE, "SRV", [SRV], [A]),
            (INSTANCE, "TXT", [TXT], []),
            (INSTANCE, "ANY", [SRV, A, TXT], []),
            (HOST, "A", [A], []),
            (INSTANCE, "A", [A], []),
            (HOST, "AAAA", [], []),
        ]
        for name, rtype, answers, additional in cases:
            with self.subTest(name=name, type=rtype):
                self.assertEqual(dig(name, rtype), ("NOERROR", answers, additional))

    def test_legacy_query_to_the_multicast_group_is_answered_by_unicast(self):
        # dig cannot take this answer (it connects its socket to the group
        # address), so the query is sent by hand.
        query = struct.pack(">6H", 0x5A5A, 0, 1, 0, 0, 0) + encode_name(INSTANCE) + struct.pack(">HH", 33, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(PEER_IP))
            s.settimeout(3)
            s.sendto(query, ("224.0.0.251", 5353))
            reply, source = s.recvfrom(9000)
        self.assertEqual(source, (DAEMON_IP, 5353))
        self.assertEqual(struct.unpack(">H", reply[:2])[0], 0x5A5A)
        self.assertEqual(struct.unpack(">4H", reply[4:12]), (1, 1, 0, 1))  # question echoed, SRV, A


class FollowsWifiTest(unittest.TestCase):
    """Wi-Fi on the e-reader comes and goes: the interface is deleted and
    created anew (a new index), its address changes, it goes down and up.
    After each change a phone's mDNS question gets the current address and
    the page answers there."""

    def setUp(self):
        reset_device()
        self.phone = Phone()
        self.daemon = Daemon().start().wait_serving()

    def tearDown(self):
        self.daemon.stop()
        self.phone.close()

    def advertised_ips(self):
        lines = ["\t".join(p) for p in stderr_lines(self.daemon) if "advertising hostname" in p]
        self.assertEqual([re.search(r"\biface\W+(\w+)", l).group(1) for l in lines], [WIFI] * len(lines))
        return [re.search(r"\bip\W+([0-9.]+)", l).group(1) for l in lines]

    def mdns_sockets(self):
        return subprocess.run(["ss", "-Huan", "sport = :5353"], capture_output=True, text=True,
                              check=True).stdout.strip()

    def assert_found_at(self, ip):
        wait_until(lambda: self.phone.resolve(HOST) == ip, 15, what=f"{HOST} answered with {ip}")
        status = subprocess.run([*self.phone.inside, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                 "--max-time", "5", f"http://{ip}:5626/"], capture_output=True, text=True).stdout
        self.assertEqual(status, "200")

    def test_follows_the_wifi_interface_as_it_comes_and_goes(self):
        self.phone.wifi_on("192.0.2.10")
        self.assert_found_at("192.0.2.10")

        # Deleted and created anew with another address.
        self.phone.wifi_off()
        self.phone.wifi_on("192.0.2.11")
        self.assert_found_at("192.0.2.11")

        # A second address beside the advertised one changes nothing; once
        # the advertised one goes, the other is advertised.
        run("sysctl", "-q", f"net.ipv4.conf.{WIFI}.promote_secondaries=1")
        run("ip", "addr", "add", "192.0.2.12/24", "dev", WIFI)
        time.sleep(1)
        self.assert_found_at("192.0.2.11")
        run("ip", "addr", "del", "192.0.2.11/24", "dev", WIFI)
        self.assert_found_at("192.0.2.12")

        # Down and up with the same address: still answering.
        run("ip", "link", "set", WIFI, "down")
        run("ip", "link", "set", WIFI, "up")
        self.assert_found_at("192.0.2.12")

        # Five quick cycles, each checked at once. With the interface gone,
        # its sockets are closed.
        for n in range(21, 26):
            self.phone.wifi_off()
            wait_until(lambda: not self.mdns_sockets(), 5, what="the mDNS sockets closed")
            self.phone.wifi_on(f"192.0.2.{n}")
            self.assert_found_at(f"192.0.2.{n}")

        self.assertEqual(self.advertised_ips(), ["192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.21", "192.0.2.22", "192.0.2.23",
                               "192.0.2.24", "192.0.2.25"])
        # An interface that is simply gone is no error.
        self.assertEqual([p for p in stderr_lines(self.daemon) if "ERROR" in p], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
