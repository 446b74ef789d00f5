"""Waiting for what another process does: a condition polled until it holds,
a TCP port that accepts."""
import socket
import time

from blackbox_support.status import PORT


def wait_until(predicate, timeout=10.0, interval=0.02, what="condition"):
    """The first true value of `predicate()`; AssertionError after `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    # Once more after the deadline: a stall of this process can let the
    # deadline pass while the awaited event happened meanwhile.
    value = predicate()
    if value:
        return value
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def port_open(port=PORT, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False
