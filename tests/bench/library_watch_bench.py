"""Figures of the pass that follows library changes, on a running daemon
whose Wi-Fi is a veth pair and whose library a writer process holds open in
WAL mode, as the reading software does.

    scripts/sandbox.sh python3 tests/bench/library_watch_bench.py BUILD_DIR [KIND] [MINUTES] [PARTS]

KIND is the fixture library (sample, medium or large; medium by default);
MINUTES (5 by default) is the length of the reading session and of the
offline stretch; PARTS (all of them by default) a comma-separated choice of
latency, session, session-cp and offline. Prints one row per figure:
  - a highlight's time to reach the stand-in with Wi-Fi on, median and worst
    of 5, on a quiet library and with the reading position written every 10 s;
  - a reading session (position every 10 s, no highlight): passes, uploads
    and the daemon's CPU time, beside one touched pass's CPU time;
  - the same session's CPU time in all, beside one cp of the library's
    (session-cp);
  - Wi-Fi down while the library is written every 10 s: passes and the
    daemon's voluntary context switches.
"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
KIND = sys.argv[2] if len(sys.argv) > 2 else "medium"
MINUTES = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
PARTS = (sys.argv[4] if len(sys.argv) > 4 else "latency,session,session-cp,offline").split(",")
os.environ["BINDLE_BINARY_DIR"] = BUILD

from blackbox_support.daemon import KOBO_DB, Daemon, link_device, reset_device  # noqa: E402
from blackbox_support.library_writer import Writer  # noqa: E402
from blackbox_support.phone import Phone  # noqa: E402
from blackbox_support.polling import wait_until  # noqa: E402
from blackbox_support.proc import thread_cpu  # noqa: E402
from blackbox_support.standin import start_standin, stop, uploaded_texts  # noqa: E402

STANDIN_PORT = 18081
RECORD = "/tmp/standin-watch-bench.jsonl"


def note(text):
    print(text, file=sys.stderr, flush=True)


def cpu_since(pid, before):
    """The CPU seconds each thread name spent since `before` (thread_cpu),
    the largest first, and their sum."""
    spent = {name: (ns - before.get(name, 0)) / 1e9 for name, ns in thread_cpu(pid).items()}
    spent = {name: t for name, t in sorted(spent.items(), key=lambda item: -item[1]) if t > 0}
    return sum(spent.values()), spent


def voluntary_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


class Bench:
    def __init__(self):
        reset_device()
        os.makedirs(os.path.dirname(KOBO_DB))
        fixture = os.path.join(BUILD, "tests", "kobo", "fixture", "kobo-fixture")
        subprocess.run([fixture, KIND, KOBO_DB], check=True)
        self.standin = start_standin(STANDIN_PORT, RECORD, "--keep-alive-max", "1000")
        link_device(f"http://127.0.0.1:{STANDIN_PORT}/graphql", token_lifetime=86400)
        self.writer = Writer(KOBO_DB)
        self.phone = Phone()
        self.daemon = Daemon().start().wait_serving()
        self.daemon.wait_log("sync complete", timeout=600)
        self.pid = self.daemon.proc.pid
        self.turns = 0
        self.wifi = False

    def close(self):
        self.daemon.stop()
        self.writer.close()
        self.phone.close()
        stop(self.standin)

    # Passes are counted by the daemon's /status, not from its log: a pass of
    # a large library logs two lines a book, so the log rotates every few
    # passes and counts of its lines go back to nought mid-session.
    def status(self):
        return wait_until(self.daemon.status, 30, interval=0.2, what="/status")

    def completed(self):
        return self.status()["passes"]

    def library_passes(self):
        """Passes ended so far; one that asked for a library pass is checked
        where it matters (the touched pass)."""
        return self.completed()

    def last_reason(self):
        last = self.status()["lastPass"]
        return last["reason"] if last else None

    def uploads(self):
        return sum(1 for _ in uploaded_texts(RECORD))

    def wifi_on(self):
        if self.wifi:
            return
        done = self.completed()
        self.phone.wifi_on("192.0.2.1")
        self.wifi = True
        wait_until(lambda: self.completed() > done, 600, interval=0.2, what="the Wi-Fi-up pass")

    def wifi_off(self):
        if self.wifi:
            self.phone.wifi_off()
            self.wifi = False

    def read_for(self, seconds, stop=lambda: False):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not stop():
            self.writer.position(self.turns)
            self.turns += 1
            due = time.monotonic() + 10
            while time.monotonic() < min(due, end) and not stop():
                time.sleep(0.2)

    def between_passes(self):
        document = self.status()
        return document["running"] is None and not document["pending"]

    def settle(self):
        """Waits out any library pass still due (quiet time and spacing)."""
        time.sleep(62)
        wait_until(self.between_passes, 600, interval=0.5, what="no pass under way")

    def highlight_latency(self, n, reading):
        self.settle()
        text = f"Bench highlight {n} {'reading' if reading else 'quiet'}."
        if reading:
            self.read_for(20)
        made = time.monotonic()
        self.writer.highlight(text)
        arrived = lambda: text in uploaded_texts(RECORD)  # noqa: E731
        if reading:
            self.read_for(120, stop=arrived)
        wait_until(arrived, 120, interval=0.1, what=text)
        return time.monotonic() - made

    def touched_pass_cpu(self):
        self.settle()
        passes = self.library_passes()
        before = thread_cpu(self.pid)
        self.writer.position(self.turns)
        self.turns += 1
        wait_until(lambda: self.library_passes() > passes, 120, interval=0.2, what="the touched pass")
        wait_until(self.between_passes, 600, interval=0.2, what="its end")
        if self.last_reason() != "library changed":
            raise SystemExit(f"the touched pass ran for {self.last_reason()!r}, not for the library's change")
        return cpu_since(self.pid, before)[0]

    def reading_session(self):
        """Passes, uploads, and the CPU seconds in all and by thread."""
        self.settle()
        passes, uploads, cpu = self.library_passes(), self.uploads(), thread_cpu(self.pid)
        self.read_for(MINUTES * 60)
        time.sleep(25)  # the pass after the last page turn
        total, by_thread = cpu_since(self.pid, cpu)
        return self.library_passes() - passes, self.uploads() - uploads, total, by_thread

    def offline(self):
        self.wifi_off()
        time.sleep(2)
        passes, switches = self.completed(), voluntary_switches(self.pid)
        self.read_for(MINUTES * 60)
        return self.completed() - passes, voluntary_switches(self.pid) - switches

    def idle_offline_baseline(self):
        """The same stretch offline with nothing written, to set the figure above beside."""
        self.wifi_off()
        switches = voluntary_switches(self.pid)
        time.sleep(MINUTES * 60)
        return voluntary_switches(self.pid) - switches


def cp_cpu_seconds(source, runs=3):
    """The CPU time (user and system) of one cp of `source`, each run's."""
    target = "/mnt/bench-cp-session.sqlite"
    samples = []
    for _ in range(runs):
        proc = subprocess.Popen(["cp", source, target])
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise SystemExit("cp failed")
        samples.append(usage.ru_utime + usage.ru_stime)
        os.remove(target)
    return samples


def session_beside_cp(bench):
    """The daemon's CPU time over a whole reading session (position every
    10 s, no highlight), beside the CPU time of one cp of the library: the
    median of cp runs made just before and just after the session."""
    cps = cp_cpu_seconds(KOBO_DB)
    passes, uploads, cpu, by_thread = bench.reading_session()
    cps += cp_cpu_seconds(KOBO_DB)
    cp = statistics.median(cps)
    size = os.path.getsize(KOBO_DB) / 1e6
    threads = ", ".join(f"{name} {t * 1000:.1f} ms" for name, t in by_thread.items())
    return (f"reading session, {MINUTES:g} min, position every 10 s, {size:.0f} MB library: the daemon's CPU in all "
            f"({passes} passes, {uploads} uploads; {threads}), beside one cp's CPU (median of {len(cps)}, before "
            f"and after)", f"{cpu * 1000:.1f} ms against {cp * 1000:.1f} ms: {cpu / cp:.2f}x", "<= 0.5x one cp")


def main():
    bench = Bench()
    rows = []
    try:
        bench.wifi_on()
        if "latency" in PARTS:
            for reading in (False, True):
                runs = [bench.highlight_latency(i, reading) for i in range(5)]
                note(f"latencies ({'reading' if reading else 'quiet'}): {[round(r, 1) for r in runs]}")
                rows.append((f"highlight to stand-in, Wi-Fi on, "
                             f"{'position written every 10 s' if reading else 'quiet library'}",
                             f"median {statistics.median(runs):.1f} s, worst {max(runs):.1f} s",
                             "<= 90 s worst" if reading else "median <= 60 s, worst < 90 s"))
        if "session" in PARTS:
            touched = bench.touched_pass_cpu()
            passes, uploads, cpu, _ = bench.reading_session()
            rows.append((f"reading session, {MINUTES:g} min, position every 10 s",
                         f"{passes} passes, {uploads} uploads, CPU {cpu:.2f} s (one touched pass {touched:.2f} s)",
                         "<= 5 passes, 0 uploads"))
            note(rows[-1])
        if "session-cp" in PARTS:
            rows.append(session_beside_cp(bench))
            note(rows[-1])
        if "offline" in PARTS:
            offline_passes, switches = bench.offline()
            baseline = bench.idle_offline_baseline()
            rows.append((f"Wi-Fi down {MINUTES:g} min, library written every 10 s",
                         f"{offline_passes} passes, {switches} voluntary switches (idle, nothing written: {baseline})",
                         "0 passes, a handful of switches"))
    finally:
        bench.close()
    print(f"\nlibrary: {KIND}\n")
    print("| figure | value | target |")
    print("|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
