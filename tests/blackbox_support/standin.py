"""bindle-standin, the stand-in service of the host build, and the record
of requests it writes: one JSON line per request."""
import json
import os
import subprocess

from blackbox_support.daemon import binary_dir
from blackbox_support.polling import port_open, wait_until


def start_standin(port, record=None, *args, output=None, host=None, inside=()):
    """bindle-standin of the host build on `port` (of `host` if given),
    appending each request it receives to `record` (emptied first) if given,
    its standard output to the file `output` if given, run through the
    command prefix `inside` (another namespace); returns the process once it
    serves."""
    command = [*inside, os.path.join(binary_dir(), "bindle-standin"), "--port", str(port), *args]
    if host:
        command += ["--host", host]
    if record:
        if os.path.exists(record):
            os.remove(record)
        command += ["--record", record]
    with open(output or os.devnull, "wb") as out:
        proc = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT if output else subprocess.DEVNULL)
    wait_until(lambda: port_open(port, host or "127.0.0.1") or proc.poll() is not None, what="stand-in")
    if proc.poll() is not None:
        raise AssertionError(f"the stand-in exited with {proc.returncode}")
    return proc


def stop(proc):
    if proc and proc.poll() is None:
        proc.kill()
        proc.wait()


def recorded_requests(record):
    """The requests the stand-in wrote to `record`, in order; none before it
    wrote anything."""
    try:
        with open(record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def uploaded_texts(record):
    """The texts of every highlight in the createBook requests the stand-in
    wrote to `record`, in order: what reached the service."""
    return [a["highlight"] for r in recorded_requests(record) if r["operation"] == "createBook"
            for a in json.loads(r["body"])["variables"]["annotations"]]
