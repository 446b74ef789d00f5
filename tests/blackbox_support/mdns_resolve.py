"""Looks a .local name up the way a phone does: a multicast mDNS question
from port 5353 on one interface, asked again each second for up to ten
seconds, with python3-zeroconf's own sender, parser and cache.

Usage: mdns_resolve.py [--all] INTERFACE_IP NAME. Prints the IPv4 address,
or nothing (exit status 1) when no answer came. With --all it goes on
listening for two seconds after the first answer and prints every address
that answered, one a line: two hosts that answer one name both show.
"""
import socket
import sys
import time

from zeroconf import DNSOutgoing, DNSQuestion, IPVersion, Zeroconf, const


def resolve(interface_ip, name, linger=0.0):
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
                time.sleep(linger)
                records = zc.cache.get_all_by_details(fqdn, const._TYPE_A, const._CLASS_IN)
                return "\n".join(sorted({socket.inet_ntoa(r.address) for r in records}))
            time.sleep(0.05)
        return None
    finally:
        zc.close()


if __name__ == "__main__":
    args = sys.argv[1:]
    linger = 0.0
    if args and args[0] == "--all":
        args, linger = args[1:], 2.0
    address = resolve(args[0], args[1], linger)
    if address:
        print(address)
    sys.exit(0 if address else 1)
