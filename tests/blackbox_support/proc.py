"""What the kernel says of a running process."""

import os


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


def thread_cpu(pid):
    """Each thread's CPU time in nanoseconds (schedstat, to the nanosecond
    where the process's own count has 10 ms ticks), summed by thread name:
    the daemon names its threads, and a thread it starts keeps its name."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except FileNotFoundError:
            continue
        found[name] = found.get(name, 0) + ns
    return found


def watches_folder(pid, folder):
    """Whether process `pid` holds an inotify watch on `folder`, by the
    watches each of its inotify descriptors lists in /proc/PID/fdinfo. With
    none, no change in the folder can wake the process."""
    st = os.stat(folder)
    # fdinfo gives the inode and the device in hex, the device as the kernel
    # encodes it (major << 20 | minor).
    want = (f"ino:{st.st_ino:x}", f"sdev:{(os.major(st.st_dev) << 20) | os.minor(st.st_dev):x}")
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:inotify":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                for line in f:
                    fields = line.split()
                    if fields[:1] == ["inotify"] and want[0] in fields and want[1] in fields:
                        return True
        except FileNotFoundError:
            pass  # closed meanwhile
    return False
