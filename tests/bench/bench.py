"""Figures of the daemon's cost on a large library, each beside a reference
measured in the same run, so that a busy machine still gives fair ratios.

    scripts/sandbox.sh python3 tests/bench/bench.py BUILD_DIR [DEVICE_LIBS_BUILD_DIR]

Runs as root in the sandbox (private mounts and network), where the daemon's
fixed paths are empty tmpfs folders. `make bench` builds BUILD_DIR and runs it.
DEVICE_LIBS_BUILD_DIR, when given, holds the same daemon linked with the
e-reader's library set, whose footprint is measured beside BUILD_DIR's.
"""
import collections
import datetime
import json
import os
import re
import resource
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from blackbox_support.daemon import KOBO_DB, PORT, STATE_COPY, STATE_DIR, link_device  # noqa: E402
from blackbox_support.polling import port_open, wait_until  # noqa: E402
from blackbox_support.proc import process_status, thread_cpu  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
BINDLE = os.path.join(BUILD, "bindle")
STANDIN = os.path.join(BUILD, "bindle-standin")
FIXTURE = os.path.join(BUILD, "tests", "kobo", "fixture", "kobo-fixture")
KOBO_BENCH = os.path.join(BUILD, "tests", "kobo", "kobo_bench")
CURL_FLOOR = os.path.join(BUILD, "tests", "bench", "bindle-curl-floor")
ARCHIVE = os.path.abspath("build-armhf/KoboRoot.tgz")
STANDIN_PORT = 18443
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
MB = 1e6

rows = []  # (item, figure, value, reference, ratio, target)


def row(item, figure, value, reference="", ratio="", target=""):
    rows.append((item, figure, value, reference, ratio, target))
    print(f"  {figure}: {value}  [{reference}] {ratio} {target}", flush=True)


def print_table():
    print()
    print("| # | figure | value | reference (same run) | ratio | target |")
    print("|---|---|---|---|---|---|")
    for r in sorted(rows, key=lambda r: r[0]):
        print("| " + " | ".join(str(c) for c in r) + " |")


def note(text):
    print(text, file=sys.stderr, flush=True)


# --- processes -------------------------------------------------------------

def kib(fields, key):
    return int(fields[key].split()[0])


def connect_device(api_url):
    """Stores a valid access token and points the daemon at `api_url`; the token."""
    return link_device(api_url, 24 * 3600)


def clear_device(keep_books=False):
    """Unlinks the device: its state folder emptied (the book records kept
    when asked) and the state copy, from which a start would restore the
    link, removed."""
    if os.path.exists(STATE_COPY):
        os.remove(STATE_COPY)
    if os.path.isdir(STATE_DIR):
        for name in os.listdir(STATE_DIR):
            if keep_books and name == "state":
                continue
            os.remove(os.path.join(STATE_DIR, name))


class Daemon:
    def __init__(self, binary=None, wrapper=()):
        self.binary = binary or BINDLE
        self.wrapper = list(wrapper)  # a command the daemon runs under, e.g. strace
        self.proc = None

    def start(self):
        # A session of its own, so that stop() ends a wrapper's children too:
        # a killed strace leaves the daemon it traced running, holding the port.
        self.proc = subprocess.Popen(self.wrapper + [self.binary], cwd="/", stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=open("/mnt/bench-daemon-stderr", "wb"),
                                     env={"PATH": "/usr/bin:/bin", "TZ": "UTC"}, start_new_session=True)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def log_entries():
    """The log's entries, its backup's first: a pass over the large library
    logs a line per book, and the log rotates every few passes."""
    if not os.path.isdir(STATE_DIR):
        return []
    names = sorted(n for n in os.listdir(STATE_DIR) if n.startswith("logs-")) + ["logs"]
    entries = []
    for name in names:
        try:
            with open(os.path.join(STATE_DIR, name), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            continue
        entries += [parts for parts in (line.split("\t") for line in lines) if len(parts) >= 4]
    return entries


def log_time(text):
    return datetime.datetime.strptime(text[:23], "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def pass_seconds(timeout=900, nth=1):
    """Waits for the nth pass's "sync complete"; its length from the log."""
    def done():
        entries = log_entries()
        starts = [e for e in entries if "running sync" in e]
        ends = [e for e in entries if "sync complete" in e]
        if len(starts) >= nth and len(ends) >= nth:
            return log_time(ends[nth - 1][0]) - log_time(starts[nth - 1][0]), entries
        return None
    return wait_until(done, timeout, interval=0.01, what="sync complete")


def trigger_pass(token):
    """Asks the running daemon for a pass, as linking the device does."""
    query = f"access_token={token}&refresh_token=refresh"
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(f"GET /callback?{query} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        while s.recv(65536):
            pass


def cp_seconds(source):
    """One cp of `source`: the reference each pass is paired with."""
    return cp_times(source)[0]


def cp_times(source):
    """One cp of `source`: (wall seconds, CPU seconds)."""
    target = "/mnt/bench-cp-copy.sqlite"
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    subprocess.run(["cp", source, target], check=True)
    seconds = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    os.remove(target)
    return seconds, (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)


def pass_cpu_seconds(pid):
    """The CPU time so far of the threads of `pid` that passes run on (the
    sync thread and any it started, which keep its name), to the
    nanosecond: a pass that takes a few milliseconds is below the log's
    resolution."""
    return thread_cpu(pid).get("sync", 0) / 1e9


def read_chars(pid):
    """Bytes the process has read through read() and its kin so far."""
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def daemon_tmp_bytes():
    """The bytes of the daemon's files in /tmp (everything there but the
    bench's own files)."""
    total = 0
    for name in os.listdir("/tmp"):
        path = os.path.join("/tmp", name)
        if name.startswith("bench-") or not os.path.isfile(path):
            continue
        total += os.lstat(path).st_size
    return total


def longest_hold():
    """kobo_bench's longest hold of one committed state over the library as
    it is now; empty when kobo_bench is not built."""
    if not os.path.exists(KOBO_BENCH):
        return ""
    out = subprocess.run([KOBO_BENCH, KOBO_DB, "/mnt"], check=True, capture_output=True, text=True).stdout
    line = next((l for l in out.splitlines() if l.startswith("longest hold")), "")
    return line.split(":", 1)[1].strip() if line else ""


def write_library(kind):
    """A fresh `kobo-fixture` library of `kind` (medium: 25 MB, large: 129 MB)
    at the e-reader's library path."""
    note(f"generating the {kind} library ...")
    os.makedirs(os.path.dirname(KOBO_DB), exist_ok=True)
    for path in (KOBO_DB, KOBO_DB + "-wal", KOBO_DB + "-shm"):
        if os.path.exists(path):
            os.remove(path)
    subprocess.run([FIXTURE, kind, KOBO_DB], check=True)


# --- the items -------------------------------------------------------------

def binary_size():
    note("binary size ...")
    stripped = "/mnt/bench-bindle-stripped"
    subprocess.run(["strip", "--strip-all", "-o", stripped, BINDLE], check=True)
    size = os.path.getsize(stripped)
    libs = subprocess.run(["ldd", BINDLE], capture_output=True, text=True).stdout.count("=>")
    row(4, "stripped binary (dynamic, native)", f"{size / MB:.2f} MB", "limit 3 MB", f"{size / 3e6:.2f}x",
        "< 3 MB")
    row(4, "shared libraries loaded (ldd)", f"{libs}", "", "", "")
    # The e-reader's install archive, when `make device` has built it.
    if os.path.exists(ARCHIVE):
        archive = os.path.getsize(ARCHIVE)
        row(4, "install archive KoboRoot.tgz, as `make device` last built it", f"{archive / MB:.2f} MB", "limit 3 MB",
            f"{archive / 3e6:.2f}x", "< 3 MB")
    else:
        note(f"no {ARCHIVE}: `make device` builds it; its size is left out")


def start_up_and_idle():
    note("start-up and idle memory (device not connected) ...")
    clear_device()
    starts, trues = [], []
    for _ in range(7):
        # The reference: the same dynamic libraries loaded, nothing else done.
        t = time.monotonic()
        floor = subprocess.Popen([CURL_FLOOR], stdout=subprocess.PIPE)
        floor.stdout.readline()
        trues.append(time.monotonic() - t)
        floor.kill()
        floor.wait()
        d = Daemon()
        t = time.monotonic()
        d.start()
        while not port_open():
            if d.proc.poll() is not None:
                raise SystemExit("daemon exited: " + open("/mnt/bench-daemon-stderr").read())
            time.sleep(0.0005)
        starts.append(time.monotonic() - t)
        if len(starts) < 7:
            d.stop()
            clear_device()
    start_ms, true_ms = statistics.median(starts) * 1e3, statistics.median(trues) * 1e3
    row(5, "start-up to port 5626 accepting (median of 7)", f"{start_ms:.1f} ms",
        f"empty program linking libcurl, to ready {true_ms:.1f} ms", f"{start_ms / true_ms:.1f}x")

    time.sleep(2)
    fields = process_status(d.proc.pid, memory=True)
    floor = subprocess.Popen([CURL_FLOOR], stdout=subprocess.PIPE)
    floor.stdout.readline()
    floor_fields = process_status(floor.pid, memory=True)
    floor.kill()
    floor.wait()
    rss, floor_rss = kib(fields, "VmRSS"), kib(floor_fields, "VmRSS")
    row(3, "idle RSS after start, not connected", f"{rss / 1024:.1f} MiB",
        f"empty program linking libcurl {floor_rss / 1024:.1f} MiB", f"{rss / floor_rss:.2f}x")
    private = kib(fields, "Private_Dirty") + kib(fields, "Private_Clean")
    row(3, "  of which private (anon + private file pages)", f"{private / 1024:.1f} MiB",
        f"floor {(kib(floor_fields, 'Private_Dirty') + kib(floor_fields, 'Private_Clean')) / 1024:.1f} MiB")
    row(3, "  PSS / shared library pages", f"{kib(fields, 'Pss') / 1024:.1f} MiB / "
        f"{kib(fields, 'RssFile') / 1024:.1f} MiB", f"floor {kib(floor_fields, 'RssFile') / 1024:.1f} MiB file")
    row(3, "threads when idle", fields["Threads"], "", "", "")
    d.stop()


def device_library_set(dev_build):
    """The same daemon linked with the e-reader's library set (everything but
    the C library static, libcurl on mbedTLS), beside the one linked with
    Debian's shared libraries, started alternately in the same loop."""
    note("the e-reader's library set: size, libraries, start-up, idle memory ...")
    dev_bindle = os.path.join(dev_build, "bindle")
    # An empty program linked with the very libraries of dev_bindle.
    dev_floor = os.path.join(dev_build, "tests", "bench", "bindle-libs-floor")
    binaries = (BINDLE, dev_bindle)

    sizes, libs = {}, {}
    for binary in binaries:
        stripped = "/mnt/bench-bindle-stripped"
        subprocess.run(["strip", "--strip-all", "-o", stripped, binary], check=True)
        sizes[binary] = os.path.getsize(stripped)
        libs[binary] = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout.count("=>")
    # Every library but the C library is inside it; the install archive
    # (its own row) is what the 3 MB limit is for.
    row(4, "stripped binary, e-reader library set (x86-64, libraries inside)", f"{sizes[dev_bindle] / MB:.2f} MB",
        f"with Debian's shared libraries {sizes[BINDLE] / MB:.2f} MB")
    row(4, "shared libraries loaded (ldd), e-reader library set", f"{libs[dev_bindle]}",
        f"with Debian's shared libraries {libs[BINDLE]}")

    def start(binary):
        clear_device()
        t = time.monotonic()
        proc = subprocess.Popen([binary], cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
        while not port_open():
            if proc.poll() is not None:
                raise SystemExit(f"{binary} exited at start")
            time.sleep(0.0005)
        return proc, time.monotonic() - t

    def stop(proc):
        proc.kill()
        proc.wait()

    def floor_ready():
        t = time.monotonic()
        proc = subprocess.Popen([dev_floor], stdout=subprocess.PIPE)
        proc.stdout.readline()
        return proc, time.monotonic() - t

    # Each round starts the floor and both daemons in turn; the memory rows
    # are the round whose idle RSS is the median of the seven.
    starts = {b: [] for b in binaries}
    floor_starts, floor_idles = [], []
    idles = {b: [] for b in binaries}
    for _ in range(7):
        proc, seconds = floor_ready()
        floor_starts.append(seconds)
        floor_idles.append(process_status(proc.pid, memory=True))
        stop(proc)
        for binary in binaries:
            proc, seconds = start(binary)
            starts[binary].append(seconds)
            time.sleep(2)
            idles[binary].append(process_status(proc.pid, memory=True))
            stop(proc)

    def median_sample(samples):
        return sorted(samples, key=lambda fields: kib(fields, "VmRSS"))[len(samples) // 2]

    floor_fields = median_sample(floor_idles)
    idle = {b: median_sample(idles[b]) for b in binaries}
    dev_ms, deb_ms = (statistics.median(starts[b]) * 1e3 for b in (dev_bindle, BINDLE))
    floor_ms = statistics.median(floor_starts) * 1e3
    row(5, "start-up to port 5626 accepting, e-reader library set (median of 7)", f"{dev_ms:.1f} ms",
        f"with Debian's shared libraries {deb_ms:.1f} ms; empty program linking the same libraries, to ready "
        f"{floor_ms:.1f} ms", f"{dev_ms / deb_ms:.2f}x", "< 20 ms")
    dev, deb = idle[dev_bindle], idle[BINDLE]

    def private(fields):
        return kib(fields, "Private_Dirty") + kib(fields, "Private_Clean")

    row(3, "idle RSS after start, e-reader library set (median of 7)", f"{kib(dev, 'VmRSS') / 1024:.1f} MiB",
        f"with Debian's shared libraries {kib(deb, 'VmRSS') / 1024:.1f} MiB; empty program linking the same libraries "
        f"{kib(floor_fields, 'VmRSS') / 1024:.1f} MiB", f"{kib(dev, 'VmRSS') / kib(deb, 'VmRSS'):.2f}x", "< 4 MiB")
    row(3, "  of which private / shared library pages, e-reader library set",
        f"{private(dev) / 1024:.1f} MiB / {kib(dev, 'RssFile') / 1024:.1f} MiB",
        f"with Debian's shared libraries {private(deb) / 1024:.1f} MiB / {kib(deb, 'RssFile') / 1024:.1f} MiB")
    row(3, "  PSS, e-reader library set", f"{kib(dev, 'Pss') / 1024:.1f} MiB",
        f"with Debian's shared libraries {kib(deb, 'Pss') / 1024:.1f} MiB")


def trust_standin(cert_path):
    """The machine's own roots and the stand-in's certificate, mounted over
    the machine's bundle."""
    bundle = "/mnt/bench-ca-bundle.crt"
    # Each stand-in makes a certificate of its own. The bundle an earlier call
    # mounted comes off first, or this one would be read from (and truncate)
    # that one, and the daemon would trust the stand-in alone: a smaller root
    # chain than the device loads, and a smaller memory figure.
    subprocess.run(["umount", CA_BUNDLE], stderr=subprocess.DEVNULL, check=False)
    with open(bundle, "wb") as out:
        for path in (CA_BUNDLE, cert_path):
            with open(path, "rb") as f:
                out.write(f.read())
    # A private mount namespace: the machine's own bundle is untouched.
    subprocess.run(["mount", "--bind", bundle, CA_BUNDLE], check=True)


def start_standin():
    proc = subprocess.Popen([STANDIN, "--https", "--port", str(STANDIN_PORT), "--keep-alive-max", "1000000"],
                            stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline()
    if not first.startswith("listening on"):
        raise SystemExit("stand-in did not start")
    cert = proc.stdout.readline().split(" ", 1)[1].strip()
    return proc, cert


def stop_standin(proc):
    proc.terminate()
    out, _ = proc.communicate(timeout=30)
    for line in out.splitlines():
        if line.startswith("traffic "):
            return json.loads(line[len("traffic "):])
    raise SystemExit("stand-in printed no traffic line")


def changed_pass():
    note("a pass where every book changed, over HTTPS ...")
    clear_device()
    standin, cert = start_standin()
    trust_standin(cert)
    connect_device(f"https://localhost:{STANDIN_PORT}/graphql")
    d = Daemon().start()
    seconds, entries = pass_seconds()
    fields = process_status(d.proc.pid, memory=True)
    d.stop()
    traffic = stop_standin(standin)
    created = sum(1 for e in entries if "book created" in e)
    failed = sum(1 for e in entries if "sync book failed" in e)
    requests = traffic["requests"]
    row(2, "requests sent (resolveBook + createBook)", f"{requests}",
        f"books uploaded {created}, failed {failed}", f"{requests / max(created, 1):.1f} per book", "2 per book")
    row(2, "bytes sent / received (bodies)", f"{traffic['request_bytes'] / MB:.1f} MB / "
        f"{traffic['response_bytes'] / MB:.2f} MB")
    row(2, "TCP connections / TLS handshakes", f"{traffic['connections']} / {traffic['tls_handshakes']}",
        "", "", "1 / 1 per pass")
    client_ms = seconds / max(requests, 1) * 1e3
    server_ms = traffic["handling_seconds"] / max(requests, 1) * 1e3
    row(2, "time per request: whole pass / requests", f"{client_ms:.2f} ms",
        f"stand-in's own handling {server_ms:.3f} ms", f"{client_ms / max(server_ms, 1e-6):.1f}x", "")
    row(3, "peak RSS, first link (every book uploaded)", f"{kib(fields, 'VmHWM') / 1024:.1f} MiB")


# One traced call: pid, name, first fd with its path (strace -y), result.
TRACED_CALL = re.compile(r"^\d+\s+(\w+)\(\d+<([^>]*)>.*\)\s+=\s+(-?\d+)")


def first_link_writes():
    """What a first link of the whole library writes to the state folder,
    traced system call by system call, against the final state file."""
    note("a first link of the whole library, its writes traced ...")
    clear_device()
    standin, cert = start_standin()
    trust_standin(cert)
    connect_device(f"https://localhost:{STANDIN_PORT}/graphql")
    trace = "/mnt/bench-first-link.strace"
    d = Daemon(wrapper=["strace", "-f", "-qq", "-y", "-o", trace,
                        "-e", "trace=write,writev,pwrite64,fsync,fdatasync", "-e", "signal=none"]).start()
    wait_until(lambda: port_open(), 30, what="port 5626")
    group_nice(d.proc.pid, 0)
    pass_seconds()
    d.stop()
    stop_standin(standin)
    state_bytes, log_bytes, fsyncs = 0, 0, 0
    with open(trace, errors="replace") as f:
        for line in f:
            m = TRACED_CALL.match(line)
            if not m or not (m[2] == STATE_DIR or m[2].startswith(STATE_DIR + "/")):
                continue
            call, path, result = m[1], m[2], int(m[3])
            if call in ("fsync", "fdatasync"):
                fsyncs += 1
            elif result > 0 and os.path.basename(path).startswith("logs"):
                log_bytes += result
            elif result > 0:
                state_bytes += result
    final = os.path.getsize(os.path.join(STATE_DIR, "state"))
    row(7, "first link: bytes written to the state files", f"{state_bytes / MB:.2f} MB",
        f"final state file {final / 1e3:.0f} kB", f"{state_bytes / final:.1f}x", "< 5x")
    row(7, "first link: bytes written to the log / fsyncs in the state folder", f"{log_bytes / MB:.2f} MB / {fsyncs}")


def unchanged_pass():
    note("passes where nothing changed, against cp of the same file ...")
    size = os.path.getsize(KOBO_DB)
    # Each pass is paired with a cp run right before it; the figures are the
    # medians of the passes, of the cp runs and of the per-pair ratios.
    firsts, laters, first_cps, later_cps, peaks, idles, threads = [], [], [], [], [], [], []
    for _ in range(5):
        first_cps.append(cp_seconds(KOBO_DB))
        clear_device(keep_books=True)
        token = connect_device(f"https://localhost:{STANDIN_PORT}/graphql")
        d = Daemon().start()
        # The first pass after start reads the whole library through the
        # queries; the passes after it find the same bytes and reuse them.
        seconds, entries = pass_seconds()
        fresh = sum(1 for e in entries if "book already up-to-date" in e)
        firsts.append(seconds)
        later_cps.append(cp_seconds(KOBO_DB))
        trigger_pass(token)
        seconds, entries = pass_seconds(nth=2)
        laters.append(seconds)
        fields = process_status(d.proc.pid, memory=True)
        peaks.append(kib(fields, "VmHWM"))
        time.sleep(1.5)
        idle = process_status(d.proc.pid, memory=True)
        idles.append(kib(idle, "VmRSS"))
        threads.append(idle["Threads"])
        d.stop()
    median = statistics.median
    for label, times, cps, target in (
            ("daemon running, library as at the last pass", laters, later_cps, "< 1.3x cp"),
            ("first after start", firsts, first_cps, "")):
        ratio = median([t / c for t, c in zip(times, cps)])
        row(1, f"no-change pass, {fresh} books, {size / MB:.0f} MB library: {label} (median of {len(times)} pairs)",
            f"{median(times) * 1e3:.0f} ms", f"cp of the same file {median(cps) * 1e3:.0f} ms", f"{ratio:.2f}x",
            target)
    row(3, "peak RSS, no-change passes", f"{max(peaks) / 1024:.1f} MiB")
    row(3, "idle RSS after a pass (connected)", f"{min(idles) / 1024:.1f} MiB", "", "", "")
    row(3, "threads after a pass", threads[-1], "", "", "")
    return median(laters)


FIRST_LINKS = 5


def device_set_passes(dev_build):
    """Peak memory of the two kinds of pass, for the daemon linked with the
    e-reader's library set: every book changed (the median of several first
    links, as the peak moves with where a batch save falls in the pass), then
    nothing changed."""
    note("the e-reader's library set: peak memory of the passes ...")
    dev_bindle = os.path.join(dev_build, "bindle")
    standin, cert = start_standin()
    trust_standin(cert)
    changed_peaks = []
    for _ in range(FIRST_LINKS):
        clear_device()
        connect_device(f"https://localhost:{STANDIN_PORT}/graphql")
        d = Daemon(dev_bindle).start()
        pass_seconds()
        changed_peaks.append(kib(process_status(d.proc.pid, memory=True), "VmHWM"))
        d.stop()
    stop_standin(standin)
    clear_device(keep_books=True)
    token = connect_device(f"https://localhost:{STANDIN_PORT}/graphql")
    d = Daemon(dev_bindle).start()
    pass_seconds()
    trigger_pass(token)
    pass_seconds(nth=2)
    unchanged = process_status(d.proc.pid, memory=True)
    time.sleep(1.5)
    idle = process_status(d.proc.pid, memory=True)
    d.stop()
    row(3, f"peak RSS, first link (every book uploaded), e-reader library set (median of {FIRST_LINKS})",
        f"{statistics.median(changed_peaks) / 1024:.1f} MiB",
        f"range {min(changed_peaks) / 1024:.1f}-{max(changed_peaks) / 1024:.1f} MiB", "", "< 8 MiB")
    row(3, "peak RSS, no-change passes, e-reader library set", f"{kib(unchanged, 'VmHWM') / 1024:.1f} MiB")
    row(3, "idle RSS after a pass (connected), e-reader library set", f"{kib(idle, 'VmRSS') / 1024:.1f} MiB")


# --- passes while the reading software holds the library open ----------------

def timed_pass(token):
    """Triggers a pass and waits for it; from the log, its length and the
    part before the first book (the copy, and the books query if it ran)."""
    since = time.time() - 0.002
    trigger_pass(token)

    def done():
        start = first_book = None
        for parts in log_entries():
            if log_time(parts[0]) < since:
                continue
            if "running sync" in parts:
                start = log_time(parts[0])
            elif "syncing book" in parts and start is not None and first_book is None:
                first_book = log_time(parts[0])
            elif "sync complete" in parts and start is not None:
                return log_time(parts[0]) - start, (first_book or start) - start
        return None
    return wait_until(done, 600, interval=0.05, what="sync complete")


def touch_reading_position(writer, n):
    """What the reading software writes while a book is read."""
    book = writer.execute("SELECT ContentID FROM content WHERE ContentType = '6' LIMIT 1 OFFSET ?",
                          (n % 100,)).fetchone()[0]
    writer.execute("UPDATE content SET ___PercentRead = ?, ChapterIDBookmarked = ? WHERE ContentID = ?",
                   (n % 100, f"chapter{n}", book))


PassPair = collections.namedtuple("PassPair", "ours head cp ours_cpu cp_cpu")


def pass_beside_cp(token, first, pid):
    """One pass of the daemon `pid` and one cp of the library, the pass first
    when `first`: the pass's seconds and its time before the first book (from
    the log), cp's seconds, and the CPU time of each (the pass's threads)."""
    def one_pass():
        before = pass_cpu_seconds(pid)
        ours, head = timed_pass(token)
        return ours, head, pass_cpu_seconds(pid) - before
    if first:
        ours, head, ours_cpu = one_pass()
        cp, cp_cpu = cp_times(KOBO_DB)
    else:
        cp, cp_cpu = cp_times(KOBO_DB)
        ours, head, ours_cpu = one_pass()
    return PassPair(ours, head, cp, ours_cpu, cp_cpu)


def linked_over_held_library(binary=None, wrapper=()):
    """What the pass rows run against: the library held open by the reading
    software (a writer in WAL mode, autocommit, SQLite's default
    checkpoints), a stand-in service, a device linked to it and a daemon
    started on it. Returns (writer, standin, token, daemon); end with
    end_linked()."""
    writer = sqlite3.connect(KOBO_DB, isolation_level=None)
    writer.execute("PRAGMA journal_mode=WAL")
    writer.execute("SELECT count(*) FROM content").fetchone()
    clear_device()
    standin, cert = start_standin()
    trust_standin(cert)
    token = connect_device(f"https://localhost:{STANDIN_PORT}/graphql")
    daemon = Daemon(binary, wrapper).start()
    wait_until(lambda: port_open(), 30, what="port 5626")
    pass_seconds()
    return writer, standin, token, daemon


def end_linked(writer, standin, daemon):
    daemon.stop()
    stop_standin(standin)
    writer.close()


def writer_passes(kind, pairs=7):
    """The passes of a running daemon over a `kind` library that a writer
    holds open in WAL mode, as the reading software does: nothing written
    since the last pass, then a reading position written and no highlight
    changed. Each pass is paired with a cp of the library file (the two
    alternating which goes first); the rows are medians of the pairs."""
    write_library(kind)
    size = os.path.getsize(KOBO_DB)
    note(f"passes over the {size / MB:.0f} MB library held open by a writer ({pairs} pairs) ...")
    writer, standin, token, daemon = linked_over_held_library()
    # One pass to settle: what the pass before left is what a running
    # daemon has.
    timed_pass(token)
    results = {"no-change": [], "touched": []}
    heads = {"no-change": [], "touched": []}
    no_change_read = []
    tmp_peak = daemon_tmp_bytes()
    for i in range(pairs):
        for label in ("no-change", "touched"):
            if label == "touched":
                touch_reading_position(writer, i)
            read_before = read_chars(daemon.proc.pid)
            ours, head, cp, _, _ = pass_beside_cp(token, i % 2 == 1, daemon.proc.pid)
            if label == "no-change":
                no_change_read.append(read_chars(daemon.proc.pid) - read_before)
            tmp_peak = max(tmp_peak, daemon_tmp_bytes())
            results[label].append((ours, cp))
            heads[label].append(head)
    peak = kib(process_status(daemon.proc.pid, memory=True), "VmHWM")
    daemon.stop()
    stop_standin(standin)
    hold = longest_hold()
    writer.close()

    median = statistics.median
    for label, what, target in (
            ("no-change", "nothing written since the last pass", "<= 0.2x cp"),
            ("touched", "a reading position written, no highlight changed", "<= 3x cp")):
        got = results[label]
        row(1, f"{label} pass, {size / MB:.0f} MB library held open by a WAL writer: {what} "
            f"(median of {pairs} pairs; before the first book {median(heads[label]) * 1e3:.0f} ms)",
            f"{median(o for o, _ in got) * 1e3:.0f} ms", f"cp of the same file {median(c for _, c in got) * 1e3:.0f} ms",
            f"{median(o / c for o, c in got):.2f}x", target)
    row(3, f"peak RSS over those passes, {size / MB:.0f} MB library", f"{peak / 1024:.1f} MiB")
    row(3, f"memory held over those passes, {size / MB:.0f} MB library: peak RSS plus the daemon's bytes in /tmp",
        f"{(peak * 1024 + tmp_peak) / 1048576:.1f} MiB", f"/tmp {tmp_peak} bytes", "", "/tmp < 1 MiB")
    read = median(no_change_read)
    row(1, f"bytes read by a no-change pass, {size / MB:.0f} MB library (rchar, the trigger's request included; "
        f"median of {pairs})", f"{read / 1024:.1f} KiB", f"library {size / MB:.0f} MB", f"{read / size * 100:.3f} %",
        "< 1 %")
    if hold:
        row(1, f"longest read hold of one committed state, {size / MB:.0f} MB library held open by a WAL writer "
            f"(kobo_bench, first read of a pass)", hold, "", "", "bounded between books")


# --- what a pass costs the reading software, its log and its footprint --------

# The stand-in for the reading software drawing a page: a fixed amount of
# CPU work, timed by itself once told to go, so that neither its start nor
# the trigger's request is in the figure.
READER_LOOP = """
import sys, time
n = int(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
t = time.perf_counter()
x = 0
for i in range(n):
    x += i * i
print(time.perf_counter() - t, flush=True)
"""
READER_CORE = "0"


def reader_seconds(work, during=None):
    """One run of the reading stand-in, pinned to READER_CORE; `during` is
    called once it is ready, right before it is told to go."""
    proc = subprocess.Popen(["taskset", "-c", READER_CORE, sys.executable, "-c", READER_LOOP, str(work)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()
    if during:
        during()
    proc.stdin.write("go\n")
    proc.stdin.flush()
    seconds = float(proc.stdout.readline())
    proc.wait()
    return seconds


def group_nice(pid, nice):
    """Sets the nice value of the scheduling group of `pid`'s session, where
    the kernel has such groups. On the reader the launcher puts its session
    at 19, behind every other session; the bench starts the daemon in a
    session of its own and sets it so for the stand-in's pairs alone: on a
    shared build machine the other sessions' work would starve the passes
    whose own cost the other rows measure."""
    path = f"/proc/{pid}/autogroup"
    if os.path.exists(path):
        with open(path, "w") as f:
            f.write(str(nice))


def reset_priorities(pid):
    """Puts every thread of `pid` back where a daemon that never lowered
    itself would be: nice 0, best-effort I/O, its session's group at 0."""
    with open(f"/proc/{pid}/autogroup", "w") as f:
        f.write("0")
    for tid in os.listdir(f"/proc/{pid}/task"):
        os.setpriority(os.PRIO_PROCESS, int(tid), 0)
        subprocess.run(["ionice", "-c", "2", "-n", "4", "-p", tid], check=True)


def reading_beside_pass(pairs=7):
    """The reading stand-in and the daemon pinned to one core, as on the
    one-core readers: the stand-in's time alone and with a touched pass of
    the library running beside it, in pairs alternating which goes first;
    then the same with the daemon's threads put back at the priority it had
    before (from outside), for comparison."""
    size = os.path.getsize(KOBO_DB)
    note(f"the reading stand-in beside a touched pass of the {size / MB:.0f} MB library, one core ({pairs} pairs) ...")
    writer, standin, token, daemon = linked_over_held_library(wrapper=["taskset", "-c", READER_CORE])
    timed_pass(token)
    # About as long as a touched pass of this library takes on its own.
    work, alone = 200_000, 0.0
    while alone < 0.3:
        work *= 2
        alone = reader_seconds(work)
    figures = {}
    for label in ("lowest", "former"):
        if label == "former":
            reset_priorities(daemon.proc.pid)
        got, passes, n = [], [], [0]

        def touched_pass():
            touch_reading_position(writer, 1000 + n[0])
            n[0] += 1
            trigger_pass(token)

        for i in range(pairs):
            runs = {}
            for which in (("alone", "beside") if i % 2 == 0 else ("beside", "alone")):
                if which == "alone":
                    runs[which] = reader_seconds(work)
                else:
                    since = time.time()
                    if label == "lowest":
                        group_nice(daemon.proc.pid, 19)
                    runs[which] = reader_seconds(work, during=touched_pass)
                    # The rest of the pass at the shared machine's pace.
                    group_nice(daemon.proc.pid, 0)
                    passes.append(wait_pass_since(since))
            got.append((runs["beside"], runs["alone"]))
        figures[label] = (got, passes)
    end_linked(writer, standin, daemon)
    median = statistics.median
    for label, what, target in (
            ("lowest", "sync thread at nice 19 and idle I/O, its session's group at nice 19 as the launcher sets it",
             "<= 1.1x"),
            ("former", "the same daemon put back at nice 0, best-effort I/O, its group at 0", "")):
        got, passes = figures[label]
        row(8, f"reading stand-in (CPU loop pinned to the daemon's core) beside a touched pass, {size / MB:.0f} MB "
            f"library: {what} (median of {pairs} pairs; pass started to end {median(passes) * 1e3:.0f} ms)",
            f"{median(b for b, _ in got) * 1e3:.0f} ms", f"the same loop alone {median(a for _, a in got) * 1e3:.0f} ms",
            f"{median(b / a for b, a in got):.2f}x", target)


def wait_pass_since(since):
    """The length of the first pass that started after `since` (Unix
    seconds), once it has ended."""
    def done():
        start = None
        for parts in log_entries():
            if log_time(parts[0]) < since:
                continue
            if "running sync" in parts:
                start = log_time(parts[0])
            elif "sync complete" in parts and start is not None:
                return log_time(parts[0]) - start
        return None
    return wait_until(done, 600, interval=0.05, what="sync complete")


def write_calls(pid):
    """Write calls the process has made so far."""
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("syscw:")).split()[1])


def no_change_floor(pairs=7):
    """No-change passes of a running daemon over the library as it is now,
    held open by a WAL writer, each paired with a cp of the file (alternating
    which goes first), with the write calls each pass made."""
    size = os.path.getsize(KOBO_DB)
    note(f"no-change passes over the {size / MB:.0f} MB library, their write calls ({pairs} pairs) ...")
    writer, standin, token, daemon = linked_over_held_library()
    timed_pass(token)
    got, writes, lines = [], [], []
    for i in range(pairs):
        before_lines = len(log_entries())
        before = write_calls(daemon.proc.pid)
        got.append(pass_beside_cp(token, i % 2 == 1, daemon.proc.pid))
        writes.append(write_calls(daemon.proc.pid) - before)
        lines.append(len(log_entries()) - before_lines)
    end_linked(writer, standin, daemon)
    median = statistics.median
    row(1, f"no-change pass, {size / MB:.0f} MB library held open by a WAL writer, log lines held for a few writes "
        f"(median of {pairs} pairs; from the log, to the millisecond)", f"{median(p.ours for p in got) * 1e3:.1f} ms",
        f"cp of the same file {median(p.cp for p in got) * 1e3:.0f} ms", f"{median(p.ours / p.cp for p in got):.3f}x",
        "<= 0.05x cp")
    cpu_row(f"no-change pass, {size / MB:.0f} MB library", got, "<= 0.05x cp")
    row(1, f"write calls of a no-change pass, {size / MB:.0f} MB library (the trigger's own included)",
        f"{median(writes):.0f}", f"log lines written {median(lines):.0f}, two sinks",
        f"{median(writes) / max(2 * median(lines), 1):.3f} per line and sink", "")


def device_set_touched_peak(dev_build):
    """Peak memory of a touched pass alone, for the daemon linked with the
    e-reader's library set: the library held open by a WAL writer, the peak
    reset after the first passes, a reading position written, one pass."""
    note("the e-reader's library set: peak memory of a touched pass ...")
    dev_bindle = os.path.join(dev_build, "bindle")
    writer, standin, token, d = linked_over_held_library(dev_bindle)
    peaks = []
    timed_pass(token)
    for i in range(3):
        time.sleep(1)
        with open(f"/proc/{d.proc.pid}/clear_refs", "w") as f:
            f.write("5")  # resets the peak to what is resident now
        touch_reading_position(writer, 2000 + i)
        timed_pass(token)
        peaks.append(kib(process_status(d.proc.pid), "VmHWM"))
    end_linked(writer, standin, d)
    row(3, f"peak RSS, touched pass, {os.path.getsize(KOBO_DB) / MB:.0f} MB library, e-reader library set "
        f"(median of {len(peaks)})", f"{statistics.median(peaks) / 1024:.1f} MiB",
        f"range {min(peaks) / 1024:.1f}-{max(peaks) / 1024:.1f} MiB", "", "< 8 MiB")


def touched_passes(kind, pairs=7):
    """Passes after a commit that changed no highlight, on a running daemon
    whose library a writer holds open in WAL mode: each pass follows one
    reading position written, and is paired with a cp of the library (the
    two alternating which goes first); the row is the median of the pairs.
    The pass before the pairs read the library in full. Then one pass after
    a commit that holds a new highlight among page turns, which must read
    the library in full again, beside its own cp."""
    write_library(kind)
    size = os.path.getsize(KOBO_DB)
    note(f"touched passes over the {size / MB:.0f} MB library held open by a writer ({pairs} pairs) ...")
    writer, standin, token, daemon = linked_over_held_library()
    touch_reading_position(writer, 0)
    timed_pass(token)
    got = []
    for i in range(pairs):
        touch_reading_position(writer, i + 1)
        got.append(pass_beside_cp(token, i % 2 == 1, daemon.proc.pid))
    # A highlight among page turns, in one commit: copied from the newest
    # visible one, with a text of its own.
    writer.execute("BEGIN")
    touch_reading_position(writer, pairs + 1)
    writer.execute("CREATE TEMP TABLE h AS SELECT * FROM Bookmark WHERE Hidden = 'false' LIMIT 1")
    writer.execute("UPDATE temp.h SET BookmarkID = 'bench-new', Text = 'A new passage.', "
                   "DateCreated = strftime('%Y-%m-%dT%H:%M:%S.000', 'now')")
    writer.execute("INSERT INTO main.Bookmark SELECT * FROM temp.h")
    writer.execute("DROP TABLE temp.h")
    touch_reading_position(writer, pairs + 2)
    writer.execute("COMMIT")
    created = sum(1 for e in log_entries() if "book created" in e)
    cp = cp_seconds(KOBO_DB)
    full, _ = timed_pass(token)
    sent = sum(1 for e in log_entries() if "book created" in e) - created
    end_linked(writer, standin, daemon)

    median = statistics.median
    row(1, f"touched pass, {size / MB:.0f} MB library held open by a WAL writer: a reading position written, "
        f"judged from the -wal's new frames (median of {pairs} pairs; from the log, to the millisecond; before "
        f"the first book, where the frames are checked and the books on the pages written listed again, "
        f"{median(p.head for p in got) * 1e3:.1f} ms; the rest logs every book)",
        f"{median(p.ours for p in got) * 1e3:.1f} ms", f"cp of the same file {median(p.cp for p in got) * 1e3:.0f} ms",
        f"{median(p.ours / p.cp for p in got):.3f}x", "<= 0.1x cp")
    cpu_row(f"touched pass, {size / MB:.0f} MB library", got, "<= 0.1x cp")
    row(1, f"pass after a highlight committed among page turns, {size / MB:.0f} MB library: read in full "
        f"(one run; books uploaded {sent})", f"{full * 1e3:.0f} ms", f"cp of the same file {cp * 1e3:.0f} ms",
        f"{full / cp:.2f}x", "a full read")


def cpu_row(what, pairs, target):
    """The CPU time of the passes of `pairs` beside cp's, the ratio the
    median of the pairs' ratios."""
    median = statistics.median
    row(1, f"{what}: CPU time of the pass's thread (schedstat) beside cp's (median of {len(pairs)} pairs)",
        f"{median(p.ours_cpu for p in pairs) * 1e3:.2f} ms", f"cp {median(p.cp_cpu for p in pairs) * 1e3:.1f} ms",
        f"{median(p.ours_cpu / p.cp_cpu for p in pairs):.3f}x", target)


def wrk(url, threads, connections, seconds=3):
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    latency_ms, rate = None, None
    for line in out.splitlines():
        words = line.split()
        if words[:1] == ["Latency"] and latency_ms is None:
            latency_ms = to_ms(words[1])
        if line.startswith("Requests/sec:"):
            rate = float(words[1])
    return latency_ms, rate


def to_ms(text):
    for suffix, scale in (("us", 1e-3), ("ms", 1.0), ("s", 1e3)):
        if text.endswith(suffix):
            return float(text[: -len(suffix)]) * scale
    return float(text)


def home_page():
    note("the home page with the synced books, under wrk ...")
    clear_device(keep_books=True)
    connect_device(f"https://localhost:{STANDIN_PORT}/graphql")
    d = Daemon().start()
    pass_seconds()
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        page = b""
        while chunk := s.recv(65536):
            page += chunk
    books = page.count(b"<li>")
    home = f"http://127.0.0.1:{PORT}/"
    missing = f"http://127.0.0.1:{PORT}/no-such-page"
    lat, _ = wrk(home, 1, 1)
    ref_lat, _ = wrk(missing, 1, 1)
    row(6, f"home page, {books} books listed, {len(page) / 1e3:.0f} kB: time per request (1 connection)",
        f"{lat:.2f} ms", f"404 page of the same server {ref_lat:.2f} ms", f"{lat / ref_lat:.1f}x", "< 20 ms")
    _, rate = wrk(home, 2, 8)
    _, ref_rate = wrk(missing, 2, 8)
    row(6, "home page throughput (wrk -t2 -c8)", f"{rate:.0f} req/s", f"404 page {ref_rate:.0f} req/s",
        f"{rate / ref_rate:.2f}x", "")
    fields = process_status(d.proc.pid, memory=True)
    row(3, "peak RSS, serving the home page under load", f"{kib(fields, 'VmHWM') / 1024:.1f} MiB",
        f"threads {fields['Threads']}", "", "")
    d.stop()


def main():
    # Optional: a second build of the daemon with the e-reader's library set.
    dev_build = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    dev_paths = [os.path.join(dev_build, "bindle"), os.path.join(dev_build, "tests", "bench", "bindle-libs-floor")] \
        if dev_build else []
    for path in [BINDLE, STANDIN, FIXTURE, CURL_FLOOR] + dev_paths:
        if not os.path.exists(path):
            raise SystemExit(f"bench: missing {path}; build it first")
    if shutil.which("wrk") is None:
        raise SystemExit("bench: wrk is not installed")
    write_library("large")

    binary_size()
    start_up_and_idle()
    if dev_build:
        device_library_set(dev_build)
    changed_pass()
    first_link_writes()
    unchanged_pass()
    if dev_build:
        device_set_passes(dev_build)
    home_page()
    for kind in ("large", "medium"):
        writer_passes(kind)
        no_change_floor()
        if kind == "large":
            reading_beside_pass()
            if dev_build:
                device_set_touched_peak(dev_build)
    for kind in ("large", "medium"):
        touched_passes(kind)

    print_table()


if __name__ == "__main__":
    main()
