"""The rows of `make bench` on what a pass costs the reading software: the
reading stand-in beside a touched pass on one core, the no-change pass and
its write calls on both libraries, and, given the e-reader build, its
footprint (idle, first link, touched pass) and the first link's writes to
the state folder. Each row beside its reference in the same run.

    scripts/sandbox.sh python3 tests/bench/quiet_bench.py BUILD_DIR [DEVICE_LIBS_BUILD_DIR]

Runs as root in the sandbox, from the top of the tree.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (reads BUILD_DIR from the command line)


def main():
    dev_build = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    for path in (bench.BINDLE, bench.STANDIN, bench.FIXTURE):
        if not os.path.exists(path):
            raise SystemExit(f"quiet_bench: missing {path}; build it first")
    bench.write_library("large")
    bench.first_link_writes()
    if dev_build:
        bench.device_library_set(dev_build)
        bench.device_set_passes(dev_build)
        bench.device_set_touched_peak(dev_build)
    bench.reading_beside_pass()
    bench.no_change_floor()
    bench.write_library("medium")
    bench.no_change_floor()
    bench.print_table()


if __name__ == "__main__":
    main()
