"""Passes over the large library while the e-reader's software holds it open
in WAL mode, each beside a `cp` of the library file timed next to it (the
two alternate which goes first), printed as medians of the pairs:

- no-change pass: nothing written since the last pass;
- touched pass: a reading position written to `content`, no highlight
  changed, as the reading software does constantly;
- the daemon's peak resident memory over these passes.

    scripts/sandbox.sh python3 tests/bench/snapshot_bench.py BUILD_DIR [PAIRS]

Runs as root in the sandbox; `make bench-snapshot` builds BUILD_DIR and runs it.
"""
import datetime
import os
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (reads BUILD_DIR from the command line)
from bench import KOBO_DB, STANDIN_PORT  # noqa: E402

PAIRS = int(sys.argv[2]) if len(sys.argv) > 2 else 7


def log_lines():
    """The log, its backup first: a pass logs a line per book, and the log
    rotates every few passes on this library."""
    names = sorted(n for n in os.listdir(bench.STATE_DIR) if n.startswith("logs-")) + ["logs"]
    lines = []
    for name in names:
        with open(os.path.join(bench.STATE_DIR, name), encoding="utf-8", errors="replace") as f:
            lines += [line.split("\t") for line in f.read().splitlines()]
    return lines


def log_seconds(text):
    return datetime.datetime.strptime(text[:23], "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def timed_pass(token):
    """Triggers a pass and waits for it; from the log, its length and the
    part before the first book (the copy, and the books query if it ran)."""
    since = time.time() - 0.002
    bench.trigger_pass(token)

    def done():
        start = first_book = None
        for parts in log_lines():
            if len(parts) < 4 or log_seconds(parts[0]) < since:
                continue
            if "running sync" in parts:
                start = log_seconds(parts[0])
            elif "syncing book" in parts and start is not None and first_book is None:
                first_book = log_seconds(parts[0])
            elif "sync complete" in parts and start is not None:
                return log_seconds(parts[0]) - start, (first_book or start) - start
        return None
    return bench.wait_until(done, 600, interval=0.05, what="sync complete")


def touch_reading_position(writer, n):
    """What the reading software writes while a book is read."""
    book = writer.execute("SELECT ContentID FROM content WHERE ContentType = '6' LIMIT 1 OFFSET ?",
                          (n % 100,)).fetchone()[0]
    writer.execute("UPDATE content SET ___PercentRead = ?, ChapterIDBookmarked = ? WHERE ContentID = ?",
                   (n % 100, f"chapter{n}", book))


def main():
    for path in (bench.BINDLE, bench.STANDIN, bench.FIXTURE):
        if not os.path.exists(path):
            raise SystemExit(f"snapshot_bench: missing {path}; build it first")
    bench.note("generating the large library ...")
    os.makedirs(os.path.dirname(KOBO_DB), exist_ok=True)
    subprocess.run([bench.FIXTURE, "large", KOBO_DB], check=True)
    size = os.path.getsize(KOBO_DB)

    # The reading software: the library open in WAL mode, autocommit, its
    # checkpoints at SQLite's default.
    writer = sqlite3.connect(KOBO_DB, isolation_level=None)
    writer.execute("PRAGMA journal_mode=WAL")
    writer.execute("SELECT count(*) FROM content").fetchone()

    bench.clear_device()
    standin, cert = bench.start_standin()
    bench.trust_standin(cert)
    token = bench.connect_device(f"https://localhost:{STANDIN_PORT}/graphql")
    daemon = bench.Daemon().start()
    bench.note("first pass: every book uploaded ...")
    bench.pass_seconds()
    # One pass to settle: the memo of the pass before is what a running
    # daemon has.
    timed_pass(token)
    results = {"no-change": [], "touched": []}
    heads = {"no-change": [], "touched": []}
    for i in range(PAIRS):
        bench.note(f"pair {i + 1} of {PAIRS} ...")
        for kind in ("no-change", "touched"):
            if kind == "touched":
                touch_reading_position(writer, i)
            if i % 2 == 0:
                cp = bench.cp_seconds(KOBO_DB)
                ours, head = timed_pass(token)
            else:
                ours, head = timed_pass(token)
                cp = bench.cp_seconds(KOBO_DB)
            results[kind].append((ours, cp))
            heads[kind].append(head)
    peak = bench.kib(bench.status(daemon.proc.pid), "VmHWM")
    wal = os.path.getsize(KOBO_DB + "-wal")
    daemon.stop()
    bench.stop_standin(standin)
    writer.close()

    print(f"\nlibrary {size / 1e6:.0f} MB, WAL mode, held open by a writer (its -wal {wal / 1e3:.0f} kB at the end); "
          f"medians of {PAIRS} pairs, ours and cp alternating")
    print("| pass | ours (median) | of which before the first book | cp (median) | ratio (median of pairs) | target |")
    print("|---|---|---|---|---|---|")
    for kind, target in (("no-change", "<= 1.3x"), ("touched", "<= 3x")):
        pairs = results[kind]
        print(f"| {kind} | {statistics.median(o for o, _ in pairs) * 1e3:.0f} ms "
              f"| {statistics.median(heads[kind]) * 1e3:.0f} ms "
              f"| {statistics.median(c for _, c in pairs) * 1e3:.0f} ms "
              f"| {statistics.median(o / c for o, c in pairs):.2f}x | {target} |")
    print(f"| peak RSS over all passes | {peak / 1024:.1f} MiB | | | | |")


if __name__ == "__main__":
    main()
