// The e-reader the daemon runs on: every fixed place and value of the device,
// in one list that only the entry (main.cpp) reads. Components take each of
// them as a constructor or options argument, so tests run in temporary
// folders, on free ports and with times of their own.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/build_info.h"

namespace bindle::device {

// The daemon's own folder: the state files, the log and the host name won.
inline constexpr char kStateDir[] = "/usr/local/bin/bindle";
// Where the mDNS host name last won is remembered, inside kStateDir.
inline constexpr char kHostNameFile[] = "/usr/local/bin/bindle/hostname";
// The trusted roots the install archive puts beside the daemon.
inline constexpr char kInstalledCaBundle[] = "/usr/local/bin/bindle-daemon/ca-certificates.crt";
// The places the common Linux distributions keep their PEM bundle, in the
// order they are tried before the installed one (the e-reader has none; a
// desktop running the daemon does).
inline constexpr const char* kSystemCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, BSD layouts
};

// The kernel's blocking random device: the first request waits until it
// answers, so that no TLS key is drawn from an unseeded pool after boot.
inline constexpr char kRandomDevice[] = "/dev/random";

// The storage the library lives on; it leaves while a computer has it as USB
// storage.
inline constexpr char kLibraryFolder[] = "/mnt/onboard";
// The library itself, and its folder and file name, which the library watch
// follows.
inline constexpr char kKoboDatabasePath[] = "/mnt/onboard/.kobo/KoboReader.sqlite";
inline constexpr char kKoboFolder[] = "/mnt/onboard/.kobo";
inline constexpr char kKoboFile[] = "KoboReader.sqlite";
// A copy of the state files on the library's storage, which a firmware
// update that replaces the root file system (and kStateDir) leaves alone.
// No extension: the reader would import a file it takes for a book. The
// install package's uninstall removes "state-copy*" beside it.
inline constexpr char kStateCopyPath[] = "/mnt/onboard/.adds/bindle/state-copy";
// The copy is brought in line this long after the first change of a burst,
// and written at most once per interval: a first pass that stores two
// thousand book records rewrites it a few times, not two thousand.
inline constexpr std::chrono::seconds kStateCopySettle{2};
inline constexpr std::chrono::seconds kStateCopyInterval{10};
// The mount table the storage watch polls.
inline constexpr char kMountTable[] = "/proc/self/mounts";
// Where earlier versions kept a copy of the library, in the device's small
// RAM-backed /tmp: removed at start.
inline constexpr char kOldSnapshotPath[] = "/tmp/bindle_kobo.db";

// The names the models give their Wi-Fi interface, in order of preference
// (the kernel's wireless mark, read under kSysfsNet, comes first).
inline constexpr const char* kWifiInterfaces[] = {"wlan0", "eth0", "mlan0"};
inline constexpr char kSysfsNet[] = "/sys/class/net";
// The mDNS host name, one label, set at build time (BINDLE_HOSTNAME), and
// the name phones and computers look it up by.
inline constexpr const char* kHostName = bindle::kHostName;
inline constexpr const char* kLocalHostName = bindle::kLocalHostName;
// The port the web interface serves on, which the callback URL and the
// advertised service name.
inline constexpr std::uint16_t kWebPort = 5626;

// Time between timer-driven passes.
inline constexpr std::chrono::minutes kSyncInterval{15};
// How long after Wi-Fi comes up its pass waits: the address arrives just
// before the routes and the name servers are set.
inline constexpr std::chrono::seconds kWifiSettleDelay{5};
// A pass for the library's changes once no change came for kLibraryQuiet, or
// kLibraryLatest after the first change not yet covered, whichever is
// sooner, but never within kLibrarySpacing of the previous one it asked for.
inline constexpr std::chrono::seconds kLibraryQuiet{20};
inline constexpr std::chrono::seconds kLibraryLatest{60};
inline constexpr std::chrono::seconds kLibrarySpacing{60};
// The longest a read of the library holds one committed state before it is
// ended and begun again between two books: a read mark held long keeps the
// reading software's checkpoints back, and in rollback mode a shared lock
// blocks its commits.
inline constexpr std::chrono::milliseconds kMaxReadHold{200};
// The longest a pass that found the wall clock before the build date waits
// for the clock to be set before it runs again.
inline constexpr std::chrono::minutes kClockRetryWait{1};
// The longest one request to the service may take, over the device's Wi-Fi.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
// glibc's malloc arenas: glibc gives each thread that meets contention an
// arena of its own, and freed memory stays in whichever arena held it; with
// the web workers and the sync task that kept several megabytes resident
// after a busy minute. Two serve a daemon whose threads mostly wait.
inline constexpr int kMallocArenas = 2;

}  // namespace bindle::device
