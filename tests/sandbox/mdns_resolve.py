"""Looks a .local name up the way a phone does: a multicast mDNS question
from port 5353 on one interface, asked again each second for up to ten
seconds, with python3-zeroconf's own sender, parser and cache.

Usage: mdns_resolve.py INTERFACE_IP NAME. Prints the IPv4 address, or
nothing (exit status 1) when no answer came.
"""
import socket
import sys
import time

from zeroconf import DNSOutgoing, DNSQuestion, IPVersion, Zeroconf, const


def resolve(interface_ip, name):
    fqdn = name.rstrip(".").lower() + "."
    zc = Zeroconf(interfaces=[interface_ip], ip_version=IPVersion.V4Only)
    try:
        deadline = time.monotonic() + 10
        ask_at = 0.0
        while time.monotonic() < deadline:
            if time.monotonic() >= ask_at:
                question = DNSOutgoing(const._FLAGS_QR_QUERY)
                question.add_question(DNSQuestion(fqdn, const._TYPE_A, const._CLASS_IN))
                zc.send(question)
                ask_at = time.monotonic() + 1
            records = zc.cache.get_all_by_details(fqdn, const._TYPE_A, const._CLASS_IN)
            if records:
                return socket.inet_ntoa(records[0].address)
            time.sleep(0.05)
        return None
    finally:
        zc.close()


if __name__ == "__main__":
    address = resolve(sys.argv[1], sys.argv[2])
    if address:
        print(address)
    sys.exit(0 if address else 1)
