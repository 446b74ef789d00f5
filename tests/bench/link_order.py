"""Writes the order in which the daemon first runs its functions, for the
linker to lay them out in that order (cmake/link-order/, CMakeLists.txt).

    scripts/sandbox.sh python3 tests/bench/link_order.py HOST_BUILD DAEMON_BUILD OUT

HOST_BUILD gives the stand-in service and the library fixture; DAEMON_BUILD
holds the daemon linked with the e-reader's library set, for x86-64 or for
ARMv7. It runs under qemu-user, whose log of the code blocks it translates
(each once, just before it first runs) names the function of each. The daemon goes through a reader's day, in this
order: it starts and idles unlinked, is linked (a first pass uploads every
book of a library nothing else holds open), the reading software opens the
library and writes a reading position (a touched pass), a pass finds
nothing new, and its pages are read; then it starts again, linked. The
code that a kernel maps 64 KiB at a time around each page fault then lies
together, the idle daemon's first: the pages resident at idle and during a
pass are few instead of strewn over the whole binary. The order only moves
code; a function it does not name is laid out after the named ones.

`make link-order` builds both daemons and writes both files.
"""
import os
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.request

import bench
from blackbox_support import records, tokens
from blackbox_support.daemon import KOBO_DB, PORT, STATE_DIR
from blackbox_support.polling import port_open, wait_until

TRACE = "/mnt/link-order-trace"
LIBRARY = "medium"  # large enough to fill SQLite's page cache and split the saves
QEMU = {0x3e: "qemu-x86_64-static", 0x28: "qemu-arm-static"}  # by ELF machine


def qemu_for(binary):
    with open(binary, "rb") as f:
        machine = int.from_bytes(f.read(20)[18:20], "little")
    return QEMU[machine]


def provide_loader(binary):
    """The device build names its own loader, under the daemon's install
    folder; inside the sandbox (a tmpfs over /usr/local/bin) that folder
    becomes the host's armhf libraries."""
    text = subprocess.run(["readelf", "-l", binary], capture_output=True, text=True, check=True).stdout
    interp = text.split("Requesting program interpreter: ", 1)[1].split("]", 1)[0]
    if os.path.exists(interp):
        return
    if not os.environ.get("BINDLE_SANDBOXED"):
        raise SystemExit(f"{interp} is missing; run this inside scripts/sandbox.sh")
    os.makedirs(os.path.dirname(os.path.dirname(interp)), exist_ok=True)
    os.symlink("/usr/lib/arm-linux-gnueabihf", os.path.dirname(interp))


def run_day(binary):
    """The daemon under qemu through the day above, then started again
    linked (its records read back, a pass at start); qemu's logs of the two
    runs, in order."""
    bench.write_library(LIBRARY)
    bench.clear_device()
    standin, cert = bench.start_standin()
    bench.trust_standin(cert)
    # Pointed at the stand-in, and unlinked.
    os.makedirs(STATE_DIR, exist_ok=True)
    with open(os.path.join(STATE_DIR, "config"), "wb") as f:
        api_url = f"https://localhost:{bench.STANDIN_PORT}/graphql"
        f.write(records.encode("DevConfig", f'dev_mode: true api_url: "{api_url}"'))
    traces = [TRACE + "-day", TRACE + "-restart"]
    daemon = start_logged(binary, traces[0])
    wait_until(port_open, 120, what="port 5626")
    time.sleep(5)
    token = tokens.token_for(24 * 3600)
    # The first pass reads the library while nothing holds it open; then
    # the reading software opens it, as on the reader.
    bench.trigger_pass(token)
    bench.pass_seconds(nth=1)
    writer = sqlite3.connect(KOBO_DB, isolation_level=None)
    writer.execute("PRAGMA journal_mode=WAL")
    bench.touch_reading_position(writer, 1)
    bench.trigger_pass(token)
    bench.pass_seconds(nth=2)
    bench.trigger_pass(token)
    bench.pass_seconds(nth=3)
    for page in ("/", "/logs"):
        urllib.request.urlopen(f"http://127.0.0.1:{PORT}{page}", timeout=60).read()
    stop(daemon)
    daemon = start_logged(binary, traces[1])
    bench.pass_seconds(nth=4)
    stop(daemon)
    bench.stop_standin(standin)
    writer.close()
    return traces


def start_logged(binary, trace):
    """The daemon under qemu, which logs each block of code it translates to `trace`."""
    qemu = [qemu_for(binary), "-d", "in_asm", "-D", trace]
    if qemu[0] == "qemu-x86_64-static":
        qemu += ["-cpu", "max"]  # the processor features a bench machine has (AES-NI, say)
    return bench.Daemon(binary, qemu).start()


def stop(daemon):
    """Ends the daemon as the device ends it, so that qemu writes out its log."""
    os.killpg(daemon.proc.pid, signal.SIGTERM)
    daemon.proc.wait(timeout=60)


def first_run_order(traces):
    """The daemon's functions in the order they first ran. qemu translates
    each block of code once, just before it first runs, and logs it under
    the name of its function when it is the daemon's own code (never the C
    library's): `IN: NAME`."""
    seen = {}
    for trace in traces:
        with open(trace, errors="replace") as f:
            for line in f:
                if line.startswith("IN: "):
                    name = line[4:].strip()
                    if name:
                        seen.setdefault(name, None)
    return list(seen)


def main():
    binary = os.path.join(os.path.abspath(sys.argv[2]), "bindle")
    out = os.path.abspath(sys.argv[3])
    provide_loader(binary)
    names = first_run_order(run_day(binary))
    with open(out, "w") as f:
        f.write("# The daemon's functions in the order they first run; written by\n"
                "# tests/bench/link_order.py (make link-order). Read by the linker.\n")
        f.writelines(name + "\n" for name in names)
    print(f"{out}: {len(names)} functions", file=sys.stderr)


if __name__ == "__main__":
    main()
