// The logger tree: every Logger shares one Core, which encodes each entry
// once and hands the line to the file sink, then to standard error.
#include "logging/logger.h"

#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "base/mutex.h"

#include "logging/fd_io.h"
#include "logging/line_encoder.h"
#include "logging/local_time.h"
#include "logging/rotating_file.h"

namespace bindle::logging {
namespace {

// Held lines are written once they reach the batch size; a line that takes
// them past it still fits in the room reserved beside the batch.
constexpr std::size_t kRoomForLastLine = 4096;

}  // namespace

class Core {
 public:
  explicit Core(Options options)
      : file_(options.dir, options.max_file_bytes, base::ClockOr(options.clock)),
        stderr_fd_(options.stderr_fd),
        clock_(base::ClockOr(options.clock)),
        secrets_(std::move(options.secrets)),
        max_file_bytes_(options.max_file_bytes),
        held_bytes_(options.held_bytes),
        held_time_(options.held_time) {}

  void Write(Level level, std::string_view name, std::string_view message, std::initializer_list<Field> fields,
             const char* file, int line) EXCLUDES(hold_mu_) {
    // Field values may quote what a service sent back, tokens included.
    std::vector<Field> hidden;
    std::span<const Field> shown(fields.begin(), fields.size());
    if (secrets_ && std::any_of(fields.begin(), fields.end(),
                                [&](const Field& field) { return secrets_->AppearIn(field.value); })) {
      hidden.reserve(fields.size());
      for (const Field& field : fields) hidden.push_back({field.key, secrets_->Redact(field.value)});
      shown = hidden;
    }
    Entry entry{.time = clock_.Wall(),
                .level = level,
                .logger_name = name,
                .file = file,
                .line = line,
                .message = message,
                .fields = shown};
    // A held line is encoded straight into the held lines; only this thread
    // starts or ends its own hold, so the answer stands once the lock is let go.
    {
      MutexLock lock(hold_mu_);
      if (holding_ && holder_ == std::this_thread::get_id() && level == Level::kInfo) {
        const auto now = clock_.Steady();
        if (held_.empty()) held_since_ = now;
        AppendLine(held_, entry);
        if (held_.size() >= held_bytes_ || now - held_since_ >= held_time_) WriteHeld(entry.time);
        return;
      }
    }
    const std::string text = EncodeLine(entry);
    MutexLock lock(hold_mu_);
    // Held lines go first, in the same write, so the file keeps the order
    // the lines were made in.
    if (!held_.empty()) {
      held_ += text;
      WriteHeld(entry.time);
      return;
    }
    WriteToSinks(text, entry.time);
  }

  bool StartHold() EXCLUDES(hold_mu_) {
    MutexLock lock(hold_mu_);
    if (holding_) return false;
    holding_ = true;
    holder_ = std::this_thread::get_id();
    // Room for a batch and the line that ends it, so that lines are added
    // without moving the ones before.
    held_.reserve(held_bytes_ + kRoomForLastLine);
    return true;
  }

  void EndHold() EXCLUDES(hold_mu_) {
    MutexLock lock(hold_mu_);
    holding_ = false;
    if (!held_.empty()) WriteHeld(clock_.Wall());
    std::string().swap(held_);  // nothing kept between holds
  }

  void WaitForCleanup() { file_.WaitForCleanup(); }

 private:
  void WriteHeld(base::Clock::WallTime time) REQUIRES(hold_mu_) {
    // The file refuses a write longer than itself may grow; then the lines
    // go one by one, each rotating the file as it would alone.
    if (held_.size() <= max_file_bytes_) {
      WriteToSinks(held_, time);
    } else {
      for (std::size_t start = 0; start < held_.size();) {
        const std::size_t end = std::min(held_.find('\n', start), held_.size() - 1) + 1;
        WriteToSinks(std::string_view(held_).substr(start, end - start), time);
        start = end;
      }
    }
    held_.clear();  // keeps its room for the next batch
  }

  void WriteToSinks(std::string_view text, base::Clock::WallTime time) REQUIRES(hold_mu_) {
    // A failing sink does not keep the line from the other; the failures are
    // reported together once both have had their turn.
    std::string failures;
    const auto note = [&failures](const bindle::Error& error) {
      if (!failures.empty()) failures += "; ";
      failures += error.Text();
    };
    if (Status status = file_.Write(text); !status) note(status.error());
    if (stderr_fd_ >= 0) {
      if (Status status = WriteAll(stderr_fd_, text, "standard error"); !status) note(status.error());
    }
    if (!failures.empty() && stderr_fd_ >= 0) {
      const std::string report = FormatLineTime(time) + " write error: " + failures + "\n";
      (void)WriteAll(stderr_fd_, report, "standard error");
    }
  }

  RotatingFile file_;
  const int stderr_fd_;
  const base::Clock& clock_;
  const std::shared_ptr<const Secrets> secrets_;
  const std::uint64_t max_file_bytes_;
  const std::size_t held_bytes_;
  const std::chrono::steady_clock::duration held_time_;

  // Serialises the sinks' writes with the held lines, so that a line never
  // overtakes one held before it.
  Mutex hold_mu_;
  bool holding_ GUARDED_BY(hold_mu_) = false;
  std::thread::id holder_ GUARDED_BY(hold_mu_);
  std::string held_ GUARDED_BY(hold_mu_);
  base::Clock::SteadyTime held_since_ GUARDED_BY(hold_mu_){};
};

LineHold::~LineHold() {
  if (core_) core_->EndHold();
}

Field String(std::string_view key, std::string_view value) { return {std::string(key), std::string(value)}; }
Field Err(const bindle::Error& error) { return {"error", error.Text()}; }

void Logger::Info(std::string_view message, std::initializer_list<Field> fields, const char* file,
                  int line) const {
  core_->Write(Level::kInfo, name_, message, fields, file, line);
}

void Logger::Warn(std::string_view message, std::initializer_list<Field> fields, const char* file,
                  int line) const {
  core_->Write(Level::kWarn, name_, message, fields, file, line);
}

void Logger::Error(std::string_view message, std::initializer_list<Field> fields, const char* file,
                   int line) const {
  core_->Write(Level::kError, name_, message, fields, file, line);
}

LineHold Logger::HoldLines() const {
  if (!core_->StartHold()) return LineHold();
  return LineHold(core_);
}

Logger Logger::Child(std::string name) const { return Logger(core_, std::move(name)); }

void Logger::WaitForCleanup() const { core_->WaitForCleanup(); }

Result<Logger> New(Options options) {
  if (options.dir.empty()) return Error(ErrorCode::kInvalidArgument, "logger: no log directory");
  return Logger(std::make_shared<Core>(std::move(options)), "");
}

}  // namespace bindle::logging
