"""Browses and resolves the daemon's service with python3-zeroconf.

Run by mdns_blackbox_test.py with Debian's own interpreter, in the peer's
network namespace; prints what it found as one JSON object.
"""
import json
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE = "_http._tcp.local."


def main(interface_ip, instance):
    zc = Zeroconf(interfaces=[interface_ip], ip_version=IPVersion.V4Only)
    try:
        seen = []

        def on_change(zeroconf, service_type, name, state_change):
            if state_change is ServiceStateChange.Added:
                seen.append(name)

        browser = ServiceBrowser(zc, SERVICE, handlers=[on_change])
        deadline = time.monotonic() + 10
        while instance not in seen and time.monotonic() < deadline:
            time.sleep(0.05)
        browser.cancel()
        info = zc.get_service_info(SERVICE, instance, timeout=5000)
        result = {"browsed": seen}
        if info is not None:
            ttls = {}
            for name in (SERVICE, instance, info.server):
                for record in zc.cache.entries_with_name(name):
                    ttls[f"{record.name} {record.type}"] = record.ttl
            result.update(port=info.port, server=info.server, priority=info.priority,
                          weight=info.weight, addresses=info.parsed_addresses(),
                          text=info.text.hex(), ttls=ttls)
        print(json.dumps(result))
    finally:
        zc.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
