"""The packaged daemon on an emulated e-reader.

    scripts/device-test.sh [BUILD_DIR [HOST_BUILD_DIR]]

Unpacks BUILD_DIR/KoboRoot.tgz (the armhf build) into an empty root that
holds nothing else but /dev/null, /dev/zero, /dev/urandom, /dev/random, /proc
and an empty /tmp, and runs the packaged daemon there under qemu-arm,
linked and pointed at the stand-in service over HTTPS (bindle-standin and
kobo-fixture of HOST_BUILD_DIR). Each run must start, serve the home page on
port 5626 and complete one sync pass that uploads the sample library:
  - as built, on this machine's kernel;
  - on the readers' kernels (qemu-arm -r 3.0.35 and -r 2.6.35), with the
    system calls those kernels lack failing with ENOSYS, so that the C
    library, mbedTLS and the database copy take their fallbacks (getrandom
    among them: the only entropy then comes from /dev/urandom, once the
    daemon has seen /dev/random say the kernel's pool is ready);
  - with /dev/random not readable at first, as just after boot on such a
    kernel: the page is served meanwhile and the pass completes once it is.
Also checks that the launcher (shell, as on the reader) starts the daemon
once, restarts it, keeps its standard error and removes everything on
request.

Then plays firmware 5 with BUILD_DIR/update.tar: a BusyBox root file system
and a user partition in folders of their own, the update service's steps
(driver.sh extracted alone and run with stage1), the boot (/etc/rcS.d/S99*
start, the armhf daemon run through a binfmt_misc entry private to a user
namespace), damaged packages, a second install, stop, a firmware update
(the root emptied, the user partition kept) and the uninstall marker.

Runs as root inside scripts/sandbox.sh (private mount and network
namespaces); prints one line per check and a closing "N passed, N failed".
"""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

from blackbox_support import logs
from blackbox_support.daemon import Daemon, link_device, write_library
from blackbox_support.polling import wait_until
from blackbox_support.standin import recorded_requests, start_standin, stop
from blackbox_support.status import fetch as fetch_status

APP = "/usr/local/bin/bindle-daemon"
STATE = "/usr/local/bin/bindle"
STANDIN_PORT = 18443
DEVICE_NODES = ("null", "zero", "urandom", "random")
# The system calls that the readers' kernels (2.6.35, 3.0.35) lack and that
# the C library, mbedTLS or the daemon would use, failing as they do there.
# The filter applies to qemu's own calls on the host; qemu makes the same
# call for the daemon's (getrandom, copy_file_range, membarrier), so the
# daemon sees ENOSYS. rseq and clone3 are refused to the daemon by qemu
# itself. statx cannot be taken from it: qemu answers it with fstatat when
# the host refuses it.
MISSING = "getrandom,rseq,clone3,copy_file_range,statx,membarrier"
# Each run has its own System V IPC namespace: OpenSSL, which the daemon's
# libraries once used, left a mark there once the kernel's pool was ready,
# which would spare the next run the wait.
REFUSED = ["unshare", "--ipc", "strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", f"trace={MISSING}",
           "-e", f"inject={MISSING}:error=ENOSYS"]


def poll(seconds, predicate):
    """Tries `predicate` every tenth of a second until it holds, for at most
    `seconds`; whether it held."""
    try:
        wait_until(predicate, seconds, interval=0.1)
        return True
    except AssertionError:
        return False


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, name, ok):
        """One named result line; `ok` is a truth value or a function giving one."""
        try:
            ok = ok() if callable(ok) else ok
        except Exception as e:  # a check that cannot be made has failed
            print(f"  ({type(e).__name__}: {e})")
            ok = False
        print(f"{'ok  ' if ok else 'FAIL'} {name}", flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1


class Reader:
    """The emulated e-reader: the unpacked archive in `root`, the daemon run
    there under qemu-arm, and what it writes."""

    def __init__(self, root, out):
        self.root = root
        self.out = out
        self.api_host = "localhost"
        self.daemon = None
        self.started = 0.0

    def path(self, inside):
        return self.root + inside

    def log_path(self):
        return self.path(STATE + "/logs")

    def log_has(self, message):
        return bool(logs.lines_with(self.log_path(), message))

    def link(self):
        """A reader that was linked before it was switched off: tokens,
        developer settings naming the stand-in, the sample library, nothing else."""
        for gone in (STATE, "/mnt"):
            shutil.rmtree(self.path(gone), ignore_errors=True)
        for entry in os.listdir(self.path("/tmp")):
            full = os.path.join(self.path("/tmp"), entry)
            shutil.rmtree(full) if os.path.isdir(full) and not os.path.islink(full) else os.remove(full)
        write_library("sample", self.path("/mnt/onboard/.kobo/KoboReader.sqlite"))
        link_device(f"https://{self.api_host}:{STANDIN_PORT}/graphql", 86400, state_dir=self.path(STATE))
        os.chmod(self.path(STATE + "/user"), 0o600)

    def start(self, wrapper=(), qemu_options=()):
        """The packaged daemon under qemu-arm in the root, on a freshly linked reader."""
        self.link()
        self.started = time.monotonic()
        command = [*wrapper, "chroot", self.root, "/qemu-arm", *qemu_options, APP + "/bindle"]
        self.daemon = Daemon(command, state_dir=self.path(STATE), out_dir=self.out, env=dict(os.environ)).start()

    def stop(self):
        """Ends the emulator first: a wrapper (strace) may outlive its signal."""
        if not self.daemon:
            return
        pid = self.daemon.proc.pid
        children = []
        for task in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
            try:
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    children += [int(c) for c in f.read().split()]
            except OSError:
                pass
        for victim in (*children, pid):
            try:
                os.kill(victim, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.daemon.proc.wait()
        self.daemon = None

    def wait_for(self, seconds, predicate):
        """As poll, but gives up when the daemon ends."""
        poll(seconds, lambda: predicate() or not self.daemon.running())
        return predicate()

    def home_page(self):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", 5626, timeout=2)
            try:
                conn.request("GET", "/")
                return conn.getresponse().status == 200
            finally:
                conn.close()
        except (OSError, http.client.HTTPException):
            return False

    def uploaded(self):
        s = fetch_status()
        last = (s or {}).get("lastPass") or {}
        return (last.get("end") == "sync complete" and not last["failed"] and last["booksSent"] > 0
                and last["booksFailed"] == 0)

    def strace_text(self):
        with open(self.path("/tmp/qemu-strace"), "rb") as f:
            return f.read().decode("latin-1")

    def called(self, name):
        """Whether the daemon made system call `name`, as qemu-arm saw it. A
        call's result can land lines later when threads make calls at once,
        so what shows that a refused call was refused is the fallback after it."""
        return f" {name}(" in self.strace_text()

    def opened(self, pattern):
        return re.search(r' open(at)?\(.*"' + pattern + '"', self.strace_text()) is not None


def run(checks, reader, name, wrapper=(), qemu_options=()):
    """Start, home page, one HTTPS pass."""
    reader.start(wrapper, qemu_options)
    served = pass_done = None
    if reader.wait_for(60, reader.home_page):
        served = time.monotonic() - reader.started
    checks.check(f"{name}: serves the home page on port 5626", served is not None)
    if reader.wait_for(120, reader.uploaded):
        pass_done = time.monotonic() - reader.started
    checks.check(f"{name}: uploads the library over HTTPS in its first pass", pass_done is not None)
    if served is not None and pass_done is not None:
        print(f"figure: {name}: home page served after {served * 1000:.0f} ms, "
              f"first pass complete after {pass_done * 1000:.0f} ms")
    if pass_done is None:
        print("--- its standard error:")
        print("\n".join(reader.daemon.stderr().splitlines()[-20:]))


def unpack(archive, root, checks):
    """The reader's own files play no part: only the archive, the device
    nodes the C library and mbedTLS open, /proc, and the emulator (outside the archive)."""
    subprocess.run(["tar", "-xzf", archive, "-C", root], check=True)
    for folder in ("dev", "proc", "tmp"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    for node in DEVICE_NODES:
        open(f"{root}/dev/{node}", "a").close()
        subprocess.run(["mount", "--bind", f"/dev/{node}", f"{root}/dev/{node}"], check=True)
    subprocess.run(["mount", "-t", "proc", "proc", f"{root}/proc"], check=True)
    shutil.copy(shutil.which("qemu-arm-static"), f"{root}/qemu-arm")
    os.chmod(f"{root}/qemu-arm", 0o755)

    def holds(path):
        return os.path.isfile(root + path)
    checks.check("archive holds the daemon, its loader, the CA bundle, the launcher and the udev rule",
                 all(holds(p) for p in (APP + "/bindle", APP + "/lib/ld-linux-armhf.so.3", APP + "/ca-certificates.crt",
                                        APP + "/launch.sh", "/etc/udev/rules.d/98-bindle.rules")))
    names = subprocess.run(["tar", "-tzf", archive], capture_output=True, text=True, check=True).stdout.split()
    checks.check("archive touches nothing outside its own folder and rule",
                 all(n.startswith("usr/local/bin/bindle-daemon/") or n == "etc/udev/rules.d/98-bindle.rules"
                     for n in names))

    # Every library, the C library included, comes from the daemon's own folder.
    def own_libraries_only():
        listed = subprocess.run(["chroot", root, "/qemu-arm", APP + "/lib/ld-linux-armhf.so.3", "--list",
                                 APP + "/bindle"], capture_output=True, text=True)
        return listed.returncode == 0 and all(f"=> {APP}/lib/" in line for line in listed.stdout.splitlines()
                                              if "=>" in line)
    checks.check("every library loads from the daemon's own folder", own_libraries_only)


def standin_certificate(out):
    """The path of the stand-in's throw-away certificate, once it said it."""
    with open(os.path.join(out, "standin.out")) as f:
        return next((line.split(" ", 1)[1].strip() for line in f if line.startswith("certificate ")), None)


def trust_standin(root, out):
    """The stand-in's certificate added to the bundle the daemon installs
    (the reader has no other)."""
    with open(standin_certificate(out), "rb") as src, open(root + APP + "/ca-certificates.crt", "ab") as bundle:
        bundle.write(src.read())


def start_https_standin(root, out):
    """The stand-in service over HTTPS, its throw-away certificate trusted
    through the bundle the daemon installs (the reader has no other)."""
    output = os.path.join(out, "standin.out")
    proc = start_standin(STANDIN_PORT, os.path.join(out, "requests.jsonl"), "--https", output=output)
    cert = poll(10, lambda: standin_certificate(out)) and standin_certificate(out)
    if not cert or not os.path.isfile(cert):
        with open(output) as f:
            sys.exit(f"device-test: the stand-in did not start: {f.read()}")
    trust_standin(root, out)
    return proc


class Phone:
    """Wi-Fi for the daemon: a veth end named eth0, as most models name it,
    with 192.0.2.1; the other end in a namespace of its own stands for a phone."""

    def __init__(self):
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"])
        own = os.readlink("/proc/self/ns/net")
        poll(5, lambda: os.readlink(f"/proc/{self.proc.pid}/ns/net") != own)
        pid = str(self.proc.pid)
        for command in (["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"],
                        ["ip", "link", "set", "peer0", "netns", pid],
                        ["nsenter", "-t", pid, "-n", "ip", "link", "set", "peer0", "up"],
                        ["nsenter", "-t", pid, "-n", "ip", "addr", "add", "192.0.2.2/24", "dev", "peer0"],
                        ["ip", "link", "set", "eth0", "up"],
                        ["ip", "addr", "add", "192.0.2.1/24", "dev", "eth0"]):
            subprocess.run(command, check=True)

    def resolves(self):
        """The phone's question, from an ordinary port to the daemon's mDNS port."""
        answer = subprocess.run(["nsenter", "-t", str(self.proc.pid), "-n", "dig", "-p", "5353", "@192.0.2.1",
                                 "+time=1", "+tries=1", "+notcp", "+norecurse", "+short", "bindle-kobo.local", "A"],
                                capture_output=True, text=True)
        return answer.stdout.strip() == "192.0.2.1"

    def close(self):
        stop(self.proc)


class NameServer:
    """A name server on loopback that answers every A question with
    127.0.0.1 and notes each question's name."""

    def __init__(self):
        self.asked = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                q, peer = self.sock.recvfrom(512)
            except OSError:
                return
            end = q.index(b"\0", 12) + 5  # the question: name, type, class
            self.asked.append(q[12:end - 4])
            a = q[end - 4:end - 2] == b"\0\1"  # type A gets 127.0.0.1, others nothing
            head = q[:2] + b"\x81\x80" + q[4:6] + (b"\0\1" if a else b"\0\0") + b"\0\0\0\0"
            answer = b"\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0\1" if a else b""
            self.sock.sendto(head + q[12:end] + answer, peer)

    def close(self):
        self.sock.close()


def daemon_runs(checks, reader, phone):
    run(checks, reader, "as built")
    stdout, stderr = reader.daemon.stdout(), reader.daemon.stderr()
    checks.check("as built: writes its started line", "\tstarted\t" in stderr)
    checks.check("as built: stdout says it is active", "bindle sync active on :5626" in stdout.splitlines())
    checks.check("as built: log file lands in the state folder", "\tstarted\t" in logs.read(reader.log_path()))
    # qemu-user refuses the multicast-all socket option; the name is answered all the same.
    checks.check("as built: advertises its name on eth0 under emulation",
                 lambda: reader.wait_for(10, lambda: reader.log_has("advertising hostname")) and
                 re.search(r"\tadvertising hostname\t.*eth0", logs.read(reader.log_path())) is not None)
    checks.check("as built: a phone resolves the name by mDNS", lambda: reader.wait_for(10, phone.resolves))
    checks.check("as built: no mDNS failure", not reader.log_has("mDNS failed"))
    reader.stop()

    strace = ["-strace", "-D", "/tmp/qemu-strace"]
    run(checks, reader, "kernel 3.0.35, newer system calls refused", REFUSED, ["-r", "3.0.35", *strace])
    checks.check("kernel 3.0.35: getrandom refused, mbedTLS read /dev/urandom",
                 lambda: reader.called("getrandom") and reader.opened("/dev/urandom"))
    checks.check("kernel 3.0.35: the library is read where it lies, and no file in /tmp is opened",
                 lambda: reader.opened("/mnt/onboard/.kobo/KoboReader.sqlite") and not reader.opened('/tmp/[^"]*'))
    # qemu-arm names the arm calls it does not know by number: 398 is rseq.
    checks.check("kernel 3.0.35: the C library was refused rseq",
                 lambda: re.search(r" Unknown syscall 398$", reader.strace_text(), re.M) is not None)
    reader.stop()

    run(checks, reader, "kernel 2.6.35, newer system calls refused", REFUSED, ["-r", "2.6.35"])
    reader.stop()

    # 2.6.35 also lacks sendmmsg, which qemu makes of sendmsg calls and so
    # cannot be refused here. The launcher tells the resolver not to use it
    # on such kernels; this run looks the service's name up through a name
    # server on loopback and checks that the daemon asked it without
    # sendmmsg. (The stand-in's certificate does not name standin.test: the
    # pass goes no further, and curl answers "localhost" itself.)
    names = NameServer()
    os.makedirs(reader.path("/etc"), exist_ok=True)
    with open(reader.path("/etc/resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\n")
    reader.api_host = "standin.test"
    reader.start([*REFUSED, "env", "RES_OPTIONS=single-request"], ["-r", "2.6.35", *strace])
    checks.check("kernel 2.6.35: the daemon looks the service up through the name server",
                 lambda: reader.wait_for(60, lambda: any(b"standin" in q for q in names.asked)))
    checks.check("kernel 2.6.35: the resolver asks one query at a time, without sendmmsg",
                 lambda: not reader.called("sendmmsg"))
    reader.stop()
    names.close()
    reader.api_host = "localhost"
    os.remove(reader.path("/etc/resolv.conf"))

    # Just after boot on such a kernel, /dev/random blocks until the kernel's
    # pool is seeded, and the daemon (with no getrandom) waits for that once
    # before its first TLS connection, since /dev/urandom answers anyway. A
    # named pipe stands in for it: it opens once something writes to it.
    random = reader.path("/dev/random")
    subprocess.run(["umount", random], check=True)
    os.remove(random)
    os.mkfifo(random)
    reader.start(REFUSED, ["-r", "3.0.35"])
    checks.check("entropy late: serves the home page while the TLS connection waits",
                 lambda: reader.wait_for(60, reader.home_page))
    time.sleep(3)
    checks.check("entropy late: no pass has ended before the pool is ready",
                 lambda: (fetch_status() or {}).get("passes") == 0)
    seeded = os.open(random, os.O_RDWR)
    os.write(seeded, b"x")
    checks.check("entropy late: the pass completes once the pool is ready", lambda: reader.wait_for(60, reader.uploaded))
    os.close(seeded)
    reader.stop()


class Launcher:
    """The launcher, under BusyBox sh as on the reader, with a stand-in
    daemon (a shell script) in a folder of its own."""

    def __init__(self, launch_sh, folder):
        self.dir = folder
        self.shell = ["busybox", "sh"] if shutil.which("busybox") else ["sh"]
        for sub in ("app", "state", "onboard", "rules"):
            os.makedirs(os.path.join(folder, sub))
        shutil.copy(launch_sh, self.file("app/launch.sh"))
        open(self.file("rules/98-bindle.rules"), "w").close()
        self.env = dict(os.environ, BINDLE_LAUNCH_DIR=self.file("app"), BINDLE_LAUNCH_STATE=self.file("state"),
                        BINDLE_LAUNCH_RULE=self.file("rules/98-bindle.rules"), BINDLE_LAUNCH_ONBOARD=self.file("onboard"),
                        BINDLE_LAUNCH_INIT=self.file("rules/bindle.init"),
                        BINDLE_LAUNCH_INIT_LINK=self.file("rules/S99bindle"), BINDLE_LAUNCH_ADDS=self.file("adds"),
                        BINDLE_LAUNCH_MARKER=self.file("onboard/bindle-uninstall"), BINDLE_LAUNCH_LOCK=self.file("lock"),
                        BINDLE_LAUNCH_EVENTS=self.file("events"))

    def file(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        try:
            with open(self.file(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def size(self, name):
        return os.path.getsize(self.file(name))

    def set_daemon(self, body):
        """The stand-in daemon: notes its pid in `starts`, then `body`."""
        with open(self.file("app/bindle"), "w") as f:
            f.write(f'#!/bin/sh\necho $$ >>"{self.dir}/starts"\n{body}exec sleep 600\n')
        os.chmod(self.file("app/bindle"), 0o755)

    def launch(self, **udev):
        subprocess.run([*self.shell, self.file("app/launch.sh")], env=dict(self.env, **udev), check=False)

    def starts(self):
        return [int(pid) for pid in self.read("starts").split()]

    def wait_starts(self, count):
        return poll(15, lambda: len(self.starts()) >= count)

    def end_watch(self):
        """Ends the watcher and its newest daemon. A watcher waiting out its
        delay before a restart ends once the delay is over."""
        watcher = int(self.read("lock/pid"))
        for pid in (watcher, self.starts()[-1]):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        poll(15, lambda: not alive(watcher))
        time.sleep(0.5)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def launcher_runs(checks, launch_sh, folder):
    """One watcher however often udev runs the launcher, a restart when the
    daemon ends, its standard error kept, and removal of everything when the
    uninstall marker is there."""
    launcher = Launcher(launch_sh, folder)
    launcher.set_daemon('echo "last words of $$" >&2\n')
    launcher.launch()
    launcher.launch()
    launcher.wait_starts(1)
    time.sleep(1)
    # udev again, as when Wi-Fi comes on and its interface is created anew
    # under whichever name the model gives it (udev's environment as it runs
    # the rule): the daemon follows the interface itself, so it is neither
    # doubled nor restarted.
    for wifi in ("wlan0", "eth0", "mlan0"):
        launcher.launch(ACTION="add", SUBSYSTEM="net", INTERFACE=wifi)
    time.sleep(1)
    checks.check("launcher run five times, for each Wi-Fi name, starts one daemon, detached",
                 len(launcher.starts()) == 1)
    kernel = re.escape(os.uname().release)
    checks.check("launcher notes the kernel release with each start",
                 re.search(rf"starting .* on kernel {kernel}$", launcher.read("events"), re.M) is not None)
    first = launcher.starts()[0]
    checks.check("a later udev event leaves the running daemon alone", alive(first))
    os.kill(first, signal.SIGTERM)
    checks.check("launcher starts the daemon again when it ends", launcher.wait_starts(2))
    checks.check("launcher keeps the ended daemon's standard error beside launch.log",
                 f"last words of {first}" in launcher.read("app/daemon-stderr.log").splitlines())
    checks.check("launcher notes how the daemon ended",
                 "daemon ended with status 143; starting again in 5s" in launcher.read("events"))
    launcher.end_watch()

    # A daemon that writes a lot: its output is read as it comes, without a
    # process or a write of its own per chunk, the daemon is never stopped
    # by it, and once it ends its newest standard error is kept, bounded.
    shutil.rmtree(launcher.file("lock"), ignore_errors=True)
    launcher.set_daemon('seq 1 20000 | sed "s/^/a line of the log, number /" >&2\n'
                        'echo "2024/06/03 21:14:09 listen tcp :5626: Address already in use" >&2\n')
    launcher.launch()
    launcher.wait_starts(3)
    busy = launcher.starts()[-1]
    time.sleep(2)
    checks.check("launcher's copy never stops the daemon", alive(busy))
    os.kill(busy, signal.SIGTERM)
    checks.check("launcher keeps the newest standard error of a busy daemon once it ends",
                 poll(30, lambda: "Address already in use" in launcher.read("app/daemon-stderr.log")))
    checks.check("launcher keeps at most 16 KiB of standard error a run, for two runs",
                 lambda: launcher.size("app/daemon-stderr.log") <= 16384 and
                 launcher.size("app/daemon-stderr.log.old") <= 16384)
    launcher.end_watch()

    open(launcher.file("onboard/bindle-uninstall"), "w").close()
    launcher.launch()
    checks.check("uninstall marker removes the daemon, its state, the rule and the marker",
                 poll(5, lambda: not any(os.path.exists(launcher.file(p)) for p in
                                         ("app", "state", "rules/98-bindle.rules", "onboard/bindle-uninstall"))))
    checks.check("uninstall starts no daemon", len(launcher.starts()) == 3)

# Firmware 5: its boot hook, the update's place and records on the user
# partition, and the most either package may weigh.
INIT = "/etc/init.d/bindle"
INIT_LINK = "/etc/rcS.d/S99bindle"
ADDS = "/.adds/bindle"  # on the user partition
PACKAGE_LIMIT = 3_000_000
FIRMWARE = "5.2.12345"
BOOT_PATH = "/sbin:/bin:/usr/sbin:/usr/bin"


class Firmware5:
    """A reader with firmware 5 or later: `root` holds its root file system,
    a BusyBox userland as the firmware flashes it; `user` its user
    partition, bound at /mnt/onboard in it, which a firmware update keeps."""

    def __init__(self, root, user, out):
        self.root = root
        self.user = user
        self.out = out
        self.mounts = []

    def path(self, inside):
        return self.root + inside

    def flash(self):
        """A fresh root file system, as a firmware update leaves it."""
        self.unmount()
        if os.path.ismount(self.path("/mnt/onboard")):
            raise RuntimeError("the user partition is still bound in the root folder")
        shutil.rmtree(self.root, ignore_errors=True)
        for folder in ("bin", "etc/init.d", "etc/rcS.d", "dev", "proc", "tmp", "mnt/onboard", "usr/local/bin"):
            os.makedirs(self.path("/" + folder), exist_ok=True)
        os.chmod(self.path("/tmp"), 0o1777)
        busybox = shutil.which("busybox")
        shutil.copy(busybox, self.path("/bin/busybox"))
        # Debian's busybox is linked to the C library: that comes along.
        for lib in re.findall(r"(/\S+) \(0x", subprocess.run(["ldd", busybox], capture_output=True,
                                                              text=True, check=True).stdout):
            os.makedirs(os.path.dirname(self.path(lib)), exist_ok=True)
            shutil.copy(lib, self.path(lib))
        applets = subprocess.run([busybox, "--list"], capture_output=True, text=True, check=True).stdout.split()
        for applet in applets:
            if not os.path.lexists(self.path("/bin/" + applet)):
                os.symlink("busybox", self.path("/bin/" + applet))
        for node in DEVICE_NODES:
            open(self.path(f"/dev/{node}"), "a").close()
            self.mount(["--bind", f"/dev/{node}"], f"/dev/{node}")
        self.mount(["-t", "proc", "proc"], "/proc")
        os.makedirs(self.user + "/.kobo", exist_ok=True)
        self.mount(["--bind", self.user], "/mnt/onboard")

    def mount(self, how, inside):
        subprocess.run(["mount", *how, self.path(inside)], check=True)
        self.mounts.append(self.path(inside))

    def unmount(self):
        for mounted in reversed(self.mounts):
            subprocess.run(["umount", "-l", mounted], stderr=subprocess.DEVNULL, check=False)
        self.mounts = []

    def shell(self, *command):
        """A command of the reader's BusyBox, in its root, with the boot's
        bare environment; its exit status."""
        return subprocess.run(["chroot", self.root, *command], env={"PATH": BOOT_PATH},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False).returncode

    def install(self, package, stage="stage1"):
        """The update service: update.tar in .kobo, driver.sh alone extracted
        to a scratch folder and run from the running system; its status."""
        shutil.copy(package, self.user + "/.kobo/update.tar")
        scratch = self.path("/tmp/update")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        # driver.sh comes first in the archive: even a truncated one holds it.
        with open(package, "rb") as f, tarfile.open(fileobj=f, mode="r|") as archive:
            member = archive.next()
            assert member.name == "driver.sh", member.name
            with open(scratch + "/driver.sh", "wb") as driver:
                driver.write(archive.extractfile(member).read())
        os.chmod(scratch + "/driver.sh", 0o755)
        return self.shell("/bin/sh", "/tmp/update/driver.sh", "/mnt/onboard/.kobo/update.tar", stage, "spaColour")

    def boot(self):
        """The boot's start scripts: each /etc/rcS.d/S99* with "start". The
        kernel runs the armhf daemon through qemu-arm, by a binfmt_misc entry
        registered in a user namespace of the boot's own, so that nothing of
        this machine changes."""
        with open("/usr/lib/binfmt.d/qemu-arm.conf") as f:
            magic_and_mask = f.read().strip().split(":")[1:6]
        register = ":".join(["", *magic_and_mask, shutil.which("qemu-arm-static"), "F"])
        script = ('mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && '
                  'printf "%s" "$REGISTER" >/proc/sys/fs/binfmt_misc/register && '
                  f'exec chroot "$ROOT" /bin/env -i PATH={BOOT_PATH} /bin/sh -c '
                  '\'for s in /etc/rcS.d/S99*; do [ -x "$s" ] && "$s" start; done\'')
        booted = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script],
                                env=dict(os.environ, REGISTER=register, ROOT=self.root), capture_output=True, text=True)
        if booted.returncode != 0:
            print(f"  (boot failed with status {booted.returncode}: {booted.stderr.strip()})")

    def stop(self):
        """/etc/init.d/bindle stop, as the firmware's shutdown would run it."""
        return self.shell("/bin/sh", INIT, "stop")

    def daemons(self):
        """The pids of the processes running the installed daemon."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if (APP + "/bindle").encode() in f.read().split(b"\0"):
                        found.append(int(entry))
            except (OSError, ValueError):
                pass
        return found

    def install_log(self):
        try:
            with open(self.user + ADDS + "/install.log", encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def read(self, inside):
        with open(self.path(inside), "rb") as f:
            return f.read()

    def snapshot(self):
        """Every installed file, link and folder outside the state folder,
        with its contents."""
        seen = {}
        for top in ("/usr/local/bin", "/etc"):
            for folder, dirs, files in os.walk(self.path(top)):
                if folder == self.path(STATE):
                    dirs[:] = []
                    continue
                for name in dirs + files:
                    full = os.path.join(folder, name)
                    if os.path.islink(full):
                        seen[full] = "-> " + os.readlink(full)
                    elif os.path.isfile(full):
                        seen[full] = self.read(full[len(self.root):])
                    else:
                        seen[full] = "folder"
        return seen


def serving_and_synced(reader, sent):
    """The home page served, then a completed pass that sent books (`sent`)
    or found every book up to date (not `sent`)."""
    def synced():
        last = (fetch_status() or {}).get("lastPass") or {}
        if last.get("end") != "sync complete" or last.get("failed") or last.get("booksFailed"):
            return False
        return last["booksSent"] > 0 if sent else (last["booksSent"] == 0 and last["booksUpToDate"] > 0)
    return poll(60, reader.home_page) and poll(120, synced)


def home_page_text():
    try:
        conn = http.client.HTTPConnection("127.0.0.1", 5626, timeout=5)
        conn.request("GET", "/")
        return conn.getresponse().read().decode("utf-8", "replace")
    except (OSError, http.client.HTTPException):
        return ""


def damaged_packages(package, folder):
    """update.tar cut short, and one whose daemon has one byte changed (its
    listed checksums as built)."""
    truncated = os.path.join(folder, "truncated.tar")
    with open(package, "rb") as src, open(truncated, "wb") as dst:
        dst.write(src.read()[:os.path.getsize(package) // 2])

    work = os.path.join(folder, "damaged")
    os.makedirs(work + "/payload")
    subprocess.run(["tar", "-xf", package, "-C", work], check=True)
    subprocess.run(["tar", "-xzf", work + "/bindle.tgz", "-C", work + "/payload"], check=True)
    daemon = work + "/payload" + APP + "/bindle"
    with open(daemon, "r+b") as f:
        f.seek(os.path.getsize(daemon) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))
    subprocess.run(["tar", "-czf", work + "/bindle.tgz", "-C", work + "/payload", "."], check=True)
    damaged = os.path.join(folder, "damaged.tar")
    subprocess.run(["tar", "-cf", damaged, "-C", work, "driver.sh", "SHA256SUMS", "MD5SUMS", "bindle.tgz"], check=True)
    return (("truncated", truncated), ("with a damaged daemon", damaged))


def firmware5_runs(checks, build, out):
    """update.tar on a reader with firmware 5: install, boot, damaged
    packages, a second install, stop, a firmware update, uninstall."""
    package = os.path.join(build, "update.tar")
    sizes = {name: os.path.getsize(os.path.join(build, name)) for name in ("KoboRoot.tgz", "update.tar")}
    print(f"figure: package sizes: {sizes}")
    checks.check("both packages stay under 3 MB", all(size < PACKAGE_LIMIT for size in sizes.values()))

    # Room for two roots' worth of files: /mnt is not limited as /tmp is.
    base = tempfile.mkdtemp(prefix="firmware5.", dir="/mnt")
    reader = Firmware5(base + "/root", base + "/user", out)
    requests = os.path.join(out, "requests.jsonl")
    try:
        reader.flash()
        with open(reader.user + "/.kobo/version", "w") as f:
            f.write(f"N000000000000,4.9.77,{FIRMWARE},4.9.77,4.9.77,00000000-0000-0000-0000-000000000390\n")
        write_library("sample", reader.user + "/.kobo/KoboReader.sqlite")

        status = reader.install(package, "stage2")
        checks.check("firmware 5: a stage other than stage1 installs nothing",
                     status == 0 and not os.path.exists(reader.path(APP)) and not reader.install_log())
        status = reader.install(package)
        checks.check("firmware 5: stage1 installs the daemon, the init script and its S99 link, and exits non-zero",
                     lambda: status != 0 and os.path.isfile(reader.path(APP + "/bindle")) and
                     os.path.realpath(reader.path(INIT_LINK)) == reader.path(INIT) and
                     b"### BEGIN INIT INFO" in reader.read(INIT) and os.access(reader.path(INIT), os.X_OK))
        checks.check("firmware 5: install.log on the user partition says what was installed",
                     lambda: re.search(r"installed bindle \w+: .*; no state folder yet", reader.install_log()))
        checks.check("firmware 5: nothing is left beside the daemon's folder",
                     lambda: sorted(os.listdir(reader.path("/usr/local/bin"))) == ["bindle-daemon"] and
                     sorted(os.listdir(reader.path("/etc/init.d"))) == ["bindle"])

        # Linked before the boot, as the firmware 4 runs are.
        trust_standin(reader.root, out)
        link_device(f"https://localhost:{STANDIN_PORT}/graphql", 86400, state_dir=reader.path(STATE))
        os.chmod(reader.path(STATE + "/user"), 0o600)
        reader.boot()
        web = Reader(reader.root, out)
        checks.check("firmware 5: at boot the daemon serves its page and uploads the library",
                     lambda: serving_and_synced(web, sent=True))
        kernel = re.escape(os.uname().release)
        checks.check("firmware 5: the launcher notes the firmware version and the kernel release",
                     lambda: re.search(rf"starting .* \(firmware {re.escape(FIRMWARE)}\) on kernel {kernel}$",
                                       reader.read(APP + "/launch.log").decode(), re.M))
        first = reader.daemons()
        reader.boot()
        time.sleep(2)
        checks.check("firmware 5: starting it again leaves the one daemon running", lambda: reader.daemons() == first
                     and len(first) == 1)

        # Over the running install: the state stays, nothing is restarted.
        kept = {name: reader.read(STATE + "/" + name) for name in ("user", "state")}
        status = reader.install(package)
        trust_standin(reader.root, out)
        checks.check("firmware 5: a second install keeps the state folder and leaves the running daemon alone",
                     lambda: status != 0 and reader.daemons() == first and
                     all(reader.read(STATE + "/" + name) == data for name, data in kept.items()) and
                     "state folder /usr/local/bin/bindle kept" in reader.install_log().splitlines()[-1])

        reader.stop()
        checks.check("firmware 5: stop ends the watcher and the daemon",
                     lambda: not reader.daemons() and not os.path.exists(reader.path("/tmp/bindle-launch.lock"))
                     and not web.home_page())

        for name, bad in damaged_packages(package, base):
            before = reader.snapshot()
            lines = len(reader.install_log().splitlines())
            status = reader.install(bad)
            checks.check(f"firmware 5: an update.tar {name} changes nothing and says so in install.log",
                         lambda: status != 0 and reader.snapshot() == before and
                         "update.tar is damaged or incomplete" in "".join(reader.install_log().splitlines()[lines:]))

        reader.boot()
        checks.check("firmware 5: after the second install the next boot finds every book up to date",
                     lambda: serving_and_synced(web, sent=False))
        checks.check("firmware 5: the daemon keeps a copy of its state on the user partition",
                     lambda: poll(30, lambda: os.path.isfile(reader.user + ADDS + "/state-copy")))
        reader.stop()

        # A firmware update: a new root file system, the user partition kept;
        # then the package copied again and the reader restarted.
        reader.flash()
        asked = len(recorded_requests(requests))
        reader.install(package)
        trust_standin(reader.root, out)
        reader.boot()
        checks.check("firmware 5: after a firmware update and the package again, still connected, nothing sent",
                     lambda: serving_and_synced(web, sent=False) and "Disconnect Device" in home_page_text())
        checks.check("firmware 5: ... and the service saw no upload and no token exchange",
                     lambda: not [r for r in recorded_requests(requests)[asked:]
                                  if r["operation"] in ("createBook", "refreshToken")])
        reader.stop()

        open(reader.user + "/.kobo/bindle-uninstall", "w").close()
        reader.boot()
        gone = (APP, STATE, INIT, INIT_LINK)
        checks.check("firmware 5: the uninstall marker removes the daemon, its state and copy, the init script and link",
                     lambda: poll(15, lambda: not any(os.path.lexists(reader.path(p)) for p in gone) and
                                  not os.path.exists(reader.user + ADDS + "/state-copy") and
                                  not os.path.exists(reader.user + "/.kobo/bindle-uninstall")) and not reader.daemons())
    finally:
        reader.stop()
        for pid in reader.daemons():
            os.kill(pid, signal.SIGKILL)
        reader.unmount()
        shutil.rmtree(base, ignore_errors=True)


def main(build, host):
    os.environ["BINDLE_BINARY_DIR"] = host  # the stand-in and the library fixture
    root = tempfile.mkdtemp(prefix="kobo-root.", dir="/tmp")
    out = tempfile.mkdtemp(prefix="device-test.", dir="/tmp")
    checks = Checks()
    reader = Reader(root, out)
    standin = phone = None
    try:
        unpack(os.path.join(build, "KoboRoot.tgz"), root, checks)
        standin = start_https_standin(root, out)
        phone = Phone()
        daemon_runs(checks, reader, phone)
        launcher_runs(checks, root + APP + "/launch.sh", os.path.join(out, "launch"))
        reader.stop()
        firmware5_runs(checks, build, out)
    finally:
        reader.stop()
        stop(standin)
        if phone:
            phone.close()
        for mount in ("proc", *(f"dev/{node}" for node in DEVICE_NODES)):
            subprocess.run(["umount", os.path.join(root, mount)], stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main(os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])))
