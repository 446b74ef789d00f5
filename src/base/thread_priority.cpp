#include "base/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace bindle {
namespace {

// <linux/ioprio.h> is missing from older kernel headers; these values are
// the kernel's ABI since 2.6.13.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kLowestBestEffortLevel = 7;
constexpr int kLowestNice = 19;

int IoPriority(int io_class, int level) { return (io_class << kIoprioClassShift) | level; }

long ThreadId() { return ::syscall(SYS_gettid); }

}  // namespace

Status LowerThisThreadPriority() {
  const long tid = ThreadId();
  std::string refused;
  // On Linux PRIO_PROCESS with a thread id sets that thread alone.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kLowestNice) != 0) {
    refused = ErrnoError("setpriority", errno).Text();
  }
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, IoPriority(kIoprioClassIdle, 0)) != 0 &&
      ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, IoPriority(kIoprioClassBestEffort, kLowestBestEffortLevel)) !=
          0) {
    if (!refused.empty()) refused += "; ";
    refused += ErrnoError("ioprio_set", errno).Text();
  }
  if (!refused.empty()) return Error(ErrorCode::kIo, "lower thread priority: " + refused);
  return OkStatus();
}

}  // namespace bindle
