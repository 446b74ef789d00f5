// The logger tree: every Logger shares one Core, which encodes each entry
// once and hands the line to the file sink, then to standard error.
#include "logging/logger.h"

#include <span>
#include <vector>

#include "logging/fd_io.h"
#include "logging/line_encoder.h"
#include "logging/local_time.h"
#include "logging/rotating_file.h"

namespace bindle::logging {

class Core {
 public:
  explicit Core(Options options)
      : file_(options.dir, options.max_file_bytes, base::ClockOr(options.clock)),
        stderr_fd_(options.stderr_fd),
        clock_(base::ClockOr(options.clock)),
        secrets_(std::move(options.secrets)) {}

  void Write(Level level, std::string_view name, std::string_view message, std::initializer_list<Field> fields,
             const char* file, int line) {
    // Field values may quote what a service sent back, tokens included.
    std::vector<Field> hidden;
    std::span<const Field> shown(fields.begin(), fields.size());
    if (secrets_) {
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
    const std::string text = EncodeLine(entry);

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
      const std::string report = FormatLineTime(entry.time) + " write error: " + failures + "\n";
      (void)WriteAll(stderr_fd_, report, "standard error");
    }
  }

  void WaitForCleanup() { file_.WaitForCleanup(); }

 private:
  RotatingFile file_;
  const int stderr_fd_;
  const base::Clock& clock_;
  const std::shared_ptr<const Secrets> secrets_;
};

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

Logger Logger::Child(std::string name) const { return Logger(core_, std::move(name)); }

void Logger::WaitForCleanup() const { core_->WaitForCleanup(); }

Result<Logger> New(Options options) {
  if (options.dir.empty()) return Error(ErrorCode::kInvalidArgument, "logger: no log directory");
  return Logger(std::make_shared<Core>(std::move(options)), "");
}

}  // namespace bindle::logging
