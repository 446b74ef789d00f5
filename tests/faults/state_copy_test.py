"""The copy of the state on the user partition, which a firmware update
that replaces the root file system (and the state folder) leaves alone: it
follows the link and the passes, waits while the partition is away as USB
storage, is ignored when damaged, goes with Disconnect, and brings a wiped
state folder back without a new link, an upload or a token exchange. Run as
root inside scripts/sandbox.sh."""
import os
import shutil
import struct
import subprocess
import unittest
import zlib

from blackbox_support import records, service
from blackbox_support.daemon import STATE_COPY as COPY, STATE_DIR, Daemon
from blackbox_support.polling import wait_until
from blackbox_support.standin import recorded_requests
from blackbox_support.tokens import token_for
from blackbox_support.web_client import request
from usb_storage_test import ONBOARD, mount_onboard

RECORD = "/tmp/state-copy-requests.jsonl"
NOTICE = b"The link was restored after a firmware update."
# The writer settles 2 s and writes at most every 10 s.
COPY_WAIT = 30


def read_copy(path=COPY):
    """The copy's payload as the schema's text, or None while there is no
    whole copy. Read from the bytes alone: magic, version, size, CRC-32."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    if len(data) < 20 or data[:8] != b"BNDLCOPY":
        return None
    version, size = struct.unpack_from("<II", data, 8)
    if version != 1 or len(data) != 16 + size + 4:
        return None
    if zlib.crc32(data[:-4]) != struct.unpack_from("<I", data, len(data) - 4)[0]:
        return None
    return subprocess.run(["protoc", f"--proto_path={records.SCHEMA_DIR}", "--decode=bindle.StateCopy",
                           "state.proto"], input=data[16:-4], capture_output=True, check=True).stdout.decode()


def wait_copy(predicate, what):
    return wait_until(lambda: (lambda text: text if text is not None and predicate(text) else None)(read_copy()),
                      timeout=COPY_WAIT, interval=0.2, what=what)


def write_dev_config():
    os.makedirs(STATE_DIR, mode=0o755, exist_ok=True)
    with open(os.path.join(STATE_DIR, "config"), "wb") as f:
        f.write(records.encode("DevConfig", f'dev_mode: true api_url: "{service.STANDIN_URL}"'))


class StateCopyTest(service.ServiceTestCase):
    def setUp(self):
        # The user partition as a file system of its own, as on the device.
        shutil.rmtree(STATE_DIR, ignore_errors=True)
        mount_onboard("sample")
        self.addCleanup(subprocess.run, ["umount", "-l", ONBOARD], check=False)
        self.start_service(record=RECORD)

    def link_by_callback(self, access):
        self.assertEqual(request("GET", f"/callback?access_token={access}&refresh_token=refresh-1")[0], 200)

    def operations(self):
        return [r["operation"] for r in recorded_requests(RECORD)]

    def test_written_after_a_link_and_a_pass_then_a_wiped_state_folder_is_restored(self):
        write_dev_config()
        self.daemon = Daemon().start().wait_serving()
        service.wait_pass_over(self.daemon, 0)
        self.assertFalse(os.path.exists(COPY), "nothing to keep before the link")

        access = token_for(3600)
        before = service.passes(self.daemon)[0]
        self.link_by_callback(access)
        sent = self.daemon.wait_pass(before)
        self.assertGreater(sent["booksSent"], 0)
        books = records.decode("DeviceState", os.path.join(STATE_DIR, "state")).count("books {")
        self.assertEqual(books, sent["booksSent"])
        text = wait_copy(lambda t: t.count("  books {") == books, "a copy with every book sent")
        self.assertIn(access, text)
        self.assertIn(service.STANDIN_URL, text)

        # A pass that sends nothing changes nothing: the copy is not rewritten.
        written = os.stat(COPY)
        before = service.passes(self.daemon)[0]
        self.assertEqual(request("POST", "/sync")[0], 303)
        self.assertEqual(self.daemon.wait_pass(before)["booksSent"], 0)
        subprocess.run(["sleep", "4"], check=True)  # past the writer's settling
        self.assertEqual((os.stat(COPY).st_ino, os.stat(COPY).st_mtime_ns), (written.st_ino, written.st_mtime_ns))

        # A firmware update: the root file system is new, the partition kept.
        self.daemon.stop()
        shutil.rmtree(STATE_DIR)
        os.remove(RECORD)
        self.daemon = Daemon().start().wait_serving()
        first = self.daemon.wait_pass(0)
        self.assertEqual(len(self.daemon.log_lines("state restored from copy")), 1)
        self.assertEqual((first["end"], first["booksSent"], first["booksUpToDate"]), ("sync complete", 0, books))
        self.assertNotIn("createBook", self.operations())
        self.assertNotIn("refreshToken", self.operations())
        home = request("GET", "/")[1]
        self.assertIn(b"Connected</p>", home)
        self.assertIn(NOTICE, home)
        self.assertNotIn(NOTICE, request("GET", "/")[1])

        # Disconnect removes it.
        self.assertEqual(request("GET", "/logout")[0], 303)
        wait_until(lambda: not os.path.exists(COPY), timeout=COPY_WAIT, what="the copy to go")

    def test_not_written_while_the_partition_is_away_and_written_on_its_return(self):
        service.link()
        self.daemon = Daemon().start().wait_serving()
        service.wait_pass_over(self.daemon, 0)
        wait_copy(lambda t: "refresh-1" in t, "the first copy")

        subprocess.run(["umount", "-l", ONBOARD], check=True)
        access = token_for(3600)
        self.link_by_callback(access)
        self.daemon.wait_log("device connected successfully")
        subprocess.run(["sleep", "14"], check=True)  # past the settle and the interval
        self.assertFalse(os.path.exists(os.path.dirname(COPY)), "written to the folder under the mount")
        self.assertEqual(self.daemon.log_lines("write state copy failed"), [])

        # Back as a new file system (a computer may have removed the copy).
        mount_onboard("sample")
        wait_copy(lambda t: access in t, "the copy on the return")

    def test_a_damaged_copy_is_ignored_at_start_and_left_alone(self):
        os.makedirs(os.path.dirname(COPY), exist_ok=True)
        damaged = b"BNDLCOPY\x01\x00\x00\x00\xff\x00\x00\x00cut short"
        with open(COPY, "wb") as f:
            f.write(damaged)
        self.daemon = Daemon().start().wait_serving()
        warnings = self.daemon.log_lines("state copy ignored")
        self.assertEqual(len(warnings), 1)
        self.assertIn(COPY, warnings[0][-1])
        self.assertEqual(self.daemon.log_lines("state restored from copy"), [])
        self.assertIn(b"Connect your Kobo", request("GET", "/")[1])
        subprocess.run(["sleep", "3"], check=True)
        with open(COPY, "rb") as f:
            self.assertEqual(f.read(), damaged)


if __name__ == "__main__":
    unittest.main(verbosity=2)
