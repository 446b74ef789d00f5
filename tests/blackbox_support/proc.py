"""What the kernel says of a running process."""


def _fields(path, keys=None):
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            if keys is None or key in keys:
                fields[key] = value.strip()
    return fields


def process_status(pid, memory=False):
    """/proc/PID/status as a dict of strings ("VmRSS" -> "1234 kB"); with
    `memory`, also Pss, Private_Clean and Private_Dirty from smaps_rollup."""
    fields = _fields(f"/proc/{pid}/status")
    if memory:
        fields.update(_fields(f"/proc/{pid}/smaps_rollup", ("Pss", "Private_Clean", "Private_Dirty")))
    return fields
