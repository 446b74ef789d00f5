"""The e-reader's software writing its library while the real daemon reads
it in place: every uploaded list is one the library held at some commit, a writer's
open transaction is never sent, and the e-reader's own files are left as
they were, with nothing of the library folder held open between passes.
Run as root inside scripts/sandbox.sh."""
import json
import os
import sqlite3
import threading
import time
import unittest

from blackbox_support import service
from blackbox_support.daemon import KOBO_DB, write_library
from blackbox_support.tokens import token_for
from blackbox_support.web_client import request

RECORD = "/tmp/library-writer-test-requests.jsonl"
KOBO_DIR = os.path.dirname(KOBO_DB)
VISIBLE = "SELECT Text FROM Bookmark WHERE VolumeID = ? AND Text != '' AND Hidden = 'false'"


def visible_lists(db):
    """Each book's visible highlight texts, sorted."""
    books = [row[0] for row in db.execute("SELECT DISTINCT VolumeID FROM Bookmark")]
    return {book: tuple(sorted(row[0] for row in db.execute(VISIBLE, (book,)))) for book in books}


def add_highlight(db, like_rowid, text, created):
    """A copy of an existing bookmark row under a new id and text."""
    columns = [row[1] for row in db.execute("PRAGMA table_info(Bookmark)")]
    values = {"BookmarkID": text, "Text": text, "DateCreated": created, "Hidden": "false"}
    select = ", ".join("?" if c in values else c for c in columns)
    db.execute(f"INSERT INTO Bookmark ({', '.join(columns)}) SELECT {select} FROM Bookmark WHERE rowid = ?",
               [values[c] for c in columns if c in values] + [like_rowid])


def kobo_files():
    """The library folder's files and their bytes (only the names of -shm
    files, where SQLite's readers keep their read marks)."""
    files = {}
    for name in sorted(os.listdir(KOBO_DIR)):
        with open(os.path.join(KOBO_DIR, name), "rb") as f:
            files[name] = b"" if name.endswith("-shm") else f.read()
    return files


class SnapshotTest(service.ServiceTestCase):
    def setUp(self):
        self.set_up_device()
        write_library("sample", KOBO_DB)
        db = sqlite3.connect(KOBO_DB)
        # Plain texts, so that lists compare as the service receives them.
        db.execute("UPDATE Bookmark SET Text = 'base-' || rowid WHERE Text != ''")
        db.commit()
        db.close()
        self.start_service(record=RECORD)

    def start_daemon(self):
        self.start_daemon_after_first_pass()

    def run_pass(self):
        before = service.passes(self.daemon)[0]
        self.assertEqual(request("GET", "/callback?access_token=" + token_for(3600) +
                                 "&refresh_token=r")[0], 200)
        service.wait_pass_over(self.daemon, before)
        return service.last_end(self.daemon)

    def open_files(self):
        fds = f"/proc/{self.daemon.proc.pid}/fd"
        names = []
        for fd in os.listdir(fds):
            try:
                names.append(os.readlink(os.path.join(fds, fd)))
            except FileNotFoundError:
                pass  # closed meanwhile
        return names

    def uploads(self):
        """The highlight texts of every createBook, sorted, in order sent."""
        try:
            with open(RECORD, encoding="utf-8") as f:
                records = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [tuple(sorted(a["highlight"] for a in json.loads(r["body"])["variables"]["annotations"]))
                for r in records if r["operation"] == "createBook"]

    def test_uploads_are_lists_of_committed_states(self):
        db = sqlite3.connect(KOBO_DB, isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA wal_autocheckpoint=8")  # checkpoints rewrite the main file during reads
        # Room between the first pages and the pages new rows take, so that a
        # read spends time between them.
        db.execute("CREATE TABLE filler (data BLOB)")
        db.execute("INSERT INTO filler SELECT randomblob(1048576) FROM (SELECT 1 UNION ALL SELECT 2) a, "
                   "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4) b, "
                   "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4) c")
        committed = set(visible_lists(db).values())
        books = sorted(visible_lists(db))
        stop = threading.Event()
        commits = 0

        def write():
            nonlocal commits
            while not stop.is_set():
                book = books[commits % len(books)]
                # One in, one out: the count stays, the list changes, as in a
                # torn read that lost one highlight and held another twice.
                db.execute("BEGIN IMMEDIATE")
                oldest = db.execute("SELECT rowid FROM Bookmark WHERE VolumeID = ? AND Hidden = 'false' "
                                    "AND Text != '' ORDER BY DateCreated LIMIT 1", (book,)).fetchone()[0]
                created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1_900_000_000 + commits))
                add_highlight(db, oldest, f"w{commits}", created)
                db.execute("UPDATE Bookmark SET Hidden = 'true' WHERE rowid = ?", (oldest,))
                db.execute("UPDATE filler SET data = randomblob(1000) WHERE rowid = ?", (1 + commits % 32,))
                db.execute("COMMIT")
                committed.add(tuple(sorted(row[0] for row in db.execute(VISIBLE, (book,)))))
                commits += 1
                time.sleep(0.002)

        self.start_daemon()
        writer = threading.Thread(target=write)
        writer.start()
        passes = 0
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                self.run_pass()
                passes += 1
        finally:
            stop.set()
            writer.join()
        self.run_pass()
        db.close()

        uploads = self.uploads()
        mixed = [u for u in uploads if u not in committed]
        outcomes = service.outcomes(self.daemon)
        print(f"\n[figure] {passes} passes, {commits} commits, {len(uploads)} uploads, {len(mixed)} mixed lists; "
              f"{outcomes}", flush=True)
        self.assertEqual(mixed, [])
        self.assertGreater(len(uploads), len(books))
        self.assertEqual(self.daemon.log_lines("sync book failed"), [])
        self.assertEqual(set(outcomes), {"sync complete"})

    def test_an_open_rollback_transaction_is_never_sent(self):
        db = sqlite3.connect(KOBO_DB, isolation_level=None)
        db.execute("PRAGMA journal_mode=DELETE")
        self.start_daemon()
        book = sorted(visible_lists(db))[0]
        db.execute("PRAGMA cache_size=2")  # the transaction spills into the main file
        db.execute("BEGIN EXCLUSIVE")
        rowid = db.execute("SELECT rowid FROM Bookmark WHERE VolumeID = ? AND Text != ''", (book,)).fetchone()[0]
        add_highlight(db, rowid, "uncommitted", "2030-01-01T00:00:00Z")
        db.execute("CREATE TABLE spill (data BLOB)")
        db.execute("INSERT INTO spill SELECT randomblob(1000) FROM Bookmark, (SELECT 1 UNION ALL SELECT 2)")
        self.assertTrue(os.path.exists(KOBO_DB + "-journal"))

        end = self.run_pass()
        self.assertEqual(end, "copy database failed")
        db.execute("ROLLBACK")
        db.close()
        self.assertEqual(self.run_pass(), "sync complete")
        self.assertFalse([u for u in self.uploads() if "uncommitted" in u])
        self.assertTrue(self.uploads())

    def test_the_e_readers_files_are_left_alone(self):
        cases = [("WAL, nobody has it open", "WAL", False), ("WAL, open with commits in its -wal", "WAL", True),
                 ("rollback journal, nobody has it open", "DELETE", False)]
        self.start_daemon()
        for name, mode, open_writer in cases:
            with self.subTest(name):
                db = sqlite3.connect(KOBO_DB, isolation_level=None)
                db.execute(f"PRAGMA journal_mode={mode}")
                if open_writer:
                    db.execute("PRAGMA wal_autocheckpoint=0")
                    db.execute("UPDATE Bookmark SET Annotation = 'changed' WHERE rowid = 1")
                else:
                    db.close()
                before = kobo_files()
                for _ in range(2):
                    self.assertEqual(self.run_pass(), "sync complete")
                    self.assertEqual([f for f in self.open_files() if f.startswith("/mnt/onboard")], [])
                self.assertEqual(kobo_files(), before)
                if open_writer:
                    db.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
