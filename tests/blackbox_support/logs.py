"""The daemon's log file: one line per event, tab-separated as
time, level, message, then the event's fields."""


def read(path):
    """The log file's text; "" before the daemon wrote it."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def lines_with(path, message):
    """The lines (split at tabs) whose message part is exactly `message`."""
    return [parts for parts in (line.split("\t") for line in read(path).splitlines()) if message in parts]
