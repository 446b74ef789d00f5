"""The daemon's priorities, started as the launcher starts it (a session of
its own, nice 10): the sync thread runs at nice 19 in the idle I/O class,
and every other thread keeps the process's nice 10."""
import os
import subprocess
import unittest

from blackbox_support.daemon import Daemon, binary_path, reset_device
from blackbox_support.polling import wait_until


def thread_nice(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        # The name in parentheses may hold blanks; fields count from after it.
        return int(f.read().rsplit(")", 1)[1].split()[16])


def io_class(tid):
    return subprocess.run(["ionice", "-p", str(tid)], capture_output=True, text=True, check=True).stdout.strip()


class PriorityTest(unittest.TestCase):
    def setUp(self):
        reset_device()
        self.daemon = Daemon(command=["setsid", "nice", "-n", "10", binary_path()])

    def tearDown(self):
        self.daemon.stop()

    def test_the_sync_thread_alone_runs_at_the_lowest_priority(self):
        d = self.daemon.start().wait_serving()
        d.wait_log("not authenticated, skipping")
        pid = d.proc.pid

        def threads():
            found = {int(t): thread_nice(pid, t) for t in os.listdir(f"/proc/{pid}/task")}
            return found if 19 in found.values() else None
        nices = wait_until(threads, 10, what="a thread at nice 19")
        lowest = [tid for tid, nice in nices.items() if nice == 19]
        self.assertEqual(len(lowest), 1, nices)
        self.assertEqual(io_class(lowest[0]), "idle")
        others = [tid for tid in nices if tid not in lowest]
        self.assertGreaterEqual(len(others), 2, "the web page and mDNS have threads of their own")
        for tid in others:
            self.assertEqual(nices[tid], 10, nices)
            self.assertNotEqual(io_class(tid), "idle")
        self.assertEqual(d.log_lines("failed to lower sync priority"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
