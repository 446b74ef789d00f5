"""The reading software in a process of its own: holds the e-reader's
library open in WAL mode, as the device does, and commits what it is told.

As a module, Writer starts this file as a program and sends it commands; as
a program it reads one command a line from standard input and answers "ok"
once the command is committed:
    position N        writes a reading position (no highlight changes)
    highlight TEXT    adds a highlight to the newest highlighted book
"""
import datetime
import os
import sqlite3
import subprocess
import sys
import uuid

DEBIAN_PYTHON = "/usr/bin/python3"


class Writer:
    def __init__(self, path):
        self.proc = subprocess.Popen([DEBIAN_PYTHON, os.path.abspath(__file__), path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self._expect_ok()

    def _expect_ok(self):
        line = self.proc.stdout.readline().strip()
        if line != "ok":
            raise AssertionError(f"library writer: {line or 'ended'}")

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        self._expect_ok()

    def position(self, n):
        self.send(f"position {n}")

    def highlight(self, text):
        self.send(f"highlight {text}")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()


def serve(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    # The device checkpoints on its own schedule; none here keeps every
    # commit in the log, where the daemon must find it.
    db.execute("PRAGMA wal_autocheckpoint=0")
    print("ok", flush=True)
    for line in sys.stdin:
        command, _, arg = line.rstrip("\n").partition(" ")
        if command == "position":
            n = int(arg)
            book = db.execute("SELECT ContentID FROM content WHERE ContentType = '6' LIMIT 1").fetchone()[0]
            db.execute("UPDATE content SET ___PercentRead = ?, ChapterIDBookmarked = ? WHERE ContentID = ?",
                       (n % 100, f"chapter{n}", book))
        elif command == "highlight":
            columns = [row[1] for row in db.execute("PRAGMA table_info(Bookmark)")]
            row = dict(zip(columns, db.execute(
                "SELECT * FROM Bookmark WHERE Hidden = 'false' ORDER BY DateCreated DESC LIMIT 1").fetchone()))
            now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000")
            row.update(BookmarkID=str(uuid.uuid4()), Text=arg, Annotation="", DateCreated=now, DateModified=now)
            db.execute(f"INSERT INTO Bookmark ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})",
                       list(row.values()))
        else:
            print(f"unknown command {command!r}", flush=True)
            continue
        print("ok", flush=True)


if __name__ == "__main__":
    serve(sys.argv[1])
