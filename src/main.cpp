// The daemon's entry: builds every component once, in a fixed order, starts
// the background tasks and serves the web interface on the entry's thread.
// Nothing is ever torn down: the process ends by a signal or a fatal error.
// Each background thread still has an owner among main's locals, declared
// after what it uses, so a teardown would stop it before that goes.
#include <httplib.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/held_name.h"
#include "base/secrets.h"
#include "config/config.h"
#include "device.h"
#include "graphql/client.h"
#include "graphql/trusted_roots.h"
#include "kobo/mount_watch.h"
#include "logging/logger.h"
#include "mdns/mdns.h"
#include "schedule/library_trigger.h"
#include "state/copy_writer.h"
#include "state/manager.h"
#include "state/state_copy.h"
#include "sync/service.h"
#include "web/listener.h"
#include "web/server.h"

namespace {

// Start-up failures bypass the logger: one dated line on standard error,
// then exit status 1 with nothing flushed or shut down, so the background
// threads never race a teardown.
[[noreturn]] void Fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  _exit(1);
}

// Removes what an earlier version left in /tmp. The folder is
// world-writable and the daemon runs as root: only regular files of our own
// are removed, and unlink never follows a link.
void RemoveOldSnapshot() {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = std::string(bindle::device::kOldSnapshotPath) + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(path.c_str());
    }
  }
}

}  // namespace

int main() {
  using namespace bindle;

  // Few malloc arenas: the threads mostly wait (device.h says why).
  mallopt(M_ARENA_MAX, device::kMallocArenas);

  // The stored tokens, which the store keeps current and the logger hides.
  auto secrets = std::make_shared<Secrets>();
  auto root = logging::New({.dir = device::kStateDir, .secrets = secrets});
  if (!root) Fatal("failed to initialize logger: " + root.error().Text());
  const logging::Logger& log = *root;
  log.Info("started", {logging::String("version", kVersion)});

  // The copy of the state on the user partition, written by a thread of its
  // own (made below, once the sync service exists) after every change.
  std::atomic<state::CopyWriter*> copy_writer{nullptr};
  std::unique_ptr<state::Manager> store =
      state::NewManager(device::kStateDir, {.secrets = secrets, .on_change = [&copy_writer] {
                                              if (state::CopyWriter* writer = copy_writer.load()) writer->Changed();
                                            }});
  // A state folder with nothing in it (a firmware update replaced the root
  // file system) is rebuilt from the copy: the device stays linked and no
  // book is sent again.
  bool restored = false;
  if (Result<bool> restore = state::RestoreStateCopy(
          device::kStateCopyPath, {.dir = device::kStateDir,
                                   .user = store->user_path(),
                                   .device = store->device_path(),
                                   .config = store->config_path(),
                                   .host_name = device::kHostNameFile});
      !restore) {
    log.Warn("state copy ignored", {logging::Err(restore.error())});
  } else if (*restore) {
    restored = true;
    log.Info("state restored from copy", {logging::String("path", device::kStateCopyPath)});
  }
  if (auto loaded = store->Load(); !loaded) {
    log.Warn("failed to load state", {logging::Err(loaded.error())});
  }
  // The home page says it once.
  std::atomic<bool> restore_unseen{restored};

  // The mDNS host name held now: another device on the Wi-Fi may hold the
  // built-in one. The advertiser sets it; the connect link and the home page
  // read it.
  HeldName host_name(device::kHostName);
  const config::Config endpoints = config::New(*store, host_name, device::kWebPort);
  // The API endpoint is chosen once: developer settings saved later take
  // effect at the next start. The e-reader has no system trust store, so the
  // client falls back to the bundle installed beside the daemon.
  std::unique_ptr<graphql::Client> api = graphql::NewClient(
      endpoints.GetAPIURL(),
      {.timeout = device::kRequestTimeout,
       .ca_bundle = graphql::ChooseCaBundle(device::kSystemCaBundles, device::kInstalledCaBundle),
       .random_device = device::kRandomDevice});
  std::unique_ptr<sync::Service> syncer =
      sync::NewService(*store, *api, log, device::kSyncInterval,
                       {.wifi_settle = device::kWifiSettleDelay,
                        .clock_retry = device::kClockRetryWait,
                        .kobo_database_path = device::kKoboDatabasePath,
                        .library_folder = device::kLibraryFolder,
                        .max_read_hold = device::kMaxReadHold});
  sync::Service& service = *syncer;
  RemoveOldSnapshot();

  // The library watch, made below. Wi-Fi coming up and the library's
  // storage coming back set it again; Wi-Fi going down and the storage
  // leaving remove it.
  std::atomic<schedule::LibraryTrigger*> library_watch{nullptr};

  // Started before the mount watch, whose news it needs; it first looks a
  // few seconds from now, when the advertiser below holds the remembered
  // host name.
  std::unique_ptr<state::CopyWriter> state_copy = state::CopyWriter::Start(
      std::make_unique<state::CopyKeeper>(device::kStateCopyPath, *store, [&host_name] { return host_name.Get(); }),
      log, /*mounted=*/true,
      {.settle = device::kStateCopySettle, .interval = device::kStateCopyInterval});
  copy_writer.store(state_copy.get());

  // The user partition leaves while a computer has the reader as USB
  // storage: no pass touches it meanwhile, a read under way is cut short so
  // that nothing holds the old mount, and its return asks for a pass.
  Result<std::unique_ptr<kobo::MountWatcher>> storage = kobo::MountWatcher::Start(
      device::kMountTable, device::kLibraryFolder, [&service, &library_watch, &copy_writer](bool mounted) {
        if (state::CopyWriter* writer = copy_writer.load()) writer->Mounted(mounted);
        if (mounted) {
          service.Request(sync::PassReason::kLibraryBack);
          if (schedule::LibraryTrigger* watch = library_watch.load()) watch->Rearm();
        } else {
          service.LibraryGone();
        }
      });
  if (!storage) {
    log.Error("mount watch failed", {logging::Err(storage.error())});
  } else if (!(*storage)->mounted_at_start()) {
    service.LibraryGone();
    state_copy->Mounted(false);
  }

  // The advertisement follows the Wi-Fi interface on a thread of its own, and each time
  // Wi-Fi comes up it asks for a pass: a highlight made offline goes out
  // while Wi-Fi is on, not at whichever 15-minute tick happens to find it
  // on. Started once the sync service exists, which its callback reaches;
  // declared after it, so it would be stopped first.
  Result<std::unique_ptr<mdns::Advertiser>> responder =
      mdns::Start(log, {.interfaces = {std::begin(device::kWifiInterfaces), std::end(device::kWifiInterfaces)},
                        .sysfs_net = device::kSysfsNet,
                        .host_name = device::kHostName,
                        .name_file = device::kHostNameFile,
                        .held_name = &host_name,
                        .service_port = device::kWebPort,
                        .on_wifi_up = [&service, &library_watch] {
                          service.Request(sync::PassReason::kWifiUp);
                          if (schedule::LibraryTrigger* watch = library_watch.load()) watch->Rearm();
                        },
                        .on_name_remembered = [&copy_writer] {
                          if (state::CopyWriter* writer = copy_writer.load()) writer->Changed();
                        }});
  if (!responder) log.Error("mDNS failed", {logging::Err(responder.error())});
  // A highlight made while Wi-Fi is on goes out within a minute: the
  // library's commits ask for a pass once they settle. Wi-Fi is up while
  // its interface holds an IPv4 address, asked of the interface itself:
  // whether mDNS could listen there has no bearing on it.
  Result<std::unique_ptr<schedule::LibraryTrigger>> library_trigger = schedule::LibraryTrigger::Start(
      log, {.folder = device::kKoboFolder,
            .file = device::kKoboFile,
            .wifi_up = [interfaces = mdns::SystemAddresses(device::kSysfsNet)] {
              return mdns::HoldsIpv4(interfaces, {std::begin(device::kWifiInterfaces),
                                                  std::end(device::kWifiInterfaces)});
            },
            .on_due = [&service] { service.Request(sync::PassReason::kLibraryChanged); },
            .timing = {.quiet = device::kLibraryQuiet,
                       .longest = device::kLibraryLatest,
                       .spacing = device::kLibrarySpacing}});
  if (library_trigger) {
    library_watch.store(library_trigger->get());
  } else {
    log.Error("library watch failed", {logging::Err(library_trigger.error())});
  }
  // The sync task, on the service's own thread: a first pass at once, then
  // the timer and the triggers.
  service.StartThread();

  std::unique_ptr<web::Server> web_server =
      web::NewServer(kVersion, *store, endpoints, log,
                     {.log_dir = device::kStateDir,
                      .device_hosts = {device::kLocalHostName},
                      .port = device::kWebPort,
                      .request_pass = [&service](sync::PassReason reason) { service.Request(reason); },
                      .sync_status = [&service] { return service.GetStatus(); },
                      .restore_notice = [&restore_unseen] { return restore_unseen.exchange(false); }});
  // Its workers run the web server's handlers.
  web::BudgetedServer router;
  web::ConfigureListener(router);
  web_server->RegisterRoutes(router);

  const std::string address = ":" + std::to_string(device::kWebPort);
  std::printf("bindle sync active on %s\n", address.c_str());
  std::fflush(stdout);
  log.Info("HTTP server starting", {logging::String("addr", address)});
  if (Status bound = web::BindAllAddresses(router, device::kWebPort); !bound) Fatal(bound.error().Text());
  router.listen_after_bind();
  Fatal("http: server stopped serving");
}
