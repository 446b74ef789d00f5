"""The passes of a running daemon over the medium (25 MB) and large (129 MB)
libraries while the e-reader's software holds each open in WAL mode (no
change; a reading position touched), each beside a `cp` of the library file
in the same run, as medians of pairs: the part of `make bench` that the
in-place reads decide, on its own.

    scripts/sandbox.sh python3 tests/bench/library_read_bench.py BUILD_DIR [PAIRS]

Runs as root in the sandbox; `make bench-read` builds BUILD_DIR and runs it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (reads BUILD_DIR from the command line)

PAIRS = int(sys.argv[2]) if len(sys.argv) > 2 else 7


def main():
    for path in (bench.BINDLE, bench.STANDIN, bench.FIXTURE):
        if not os.path.exists(path):
            raise SystemExit(f"library_read_bench: missing {path}; build it first")
    for kind in ("large", "medium"):
        bench.writer_passes(kind, PAIRS)
    for kind in ("large", "medium"):
        bench.touched_passes(kind, PAIRS)
    bench.print_table()


if __name__ == "__main__":
    main()
