// Placeholder until the real encoder and sinks land: writes plain lines to
// standard error so the tree builds and links.
#include "logging/logger.h"

#include <unistd.h>

namespace bindle::logging {

class Core {
 public:
  explicit Core(Options options) : options_(std::move(options)) {}
  void Write(std::string_view level, const std::string& name, std::string_view message,
             std::initializer_list<Field> fields) {
    std::string line(level);
    if (!name.empty()) line += "\t" + name;
    line += "\t";
    line += message;
    for (const Field& f : fields) line += "\t" + f.key + "=" + f.value;
    line += "\n";
    if (options_.stderr_fd >= 0) (void)!::write(options_.stderr_fd, line.data(), line.size());
  }

 private:
  Options options_;
};

Field String(std::string_view key, std::string_view value) { return {std::string(key), std::string(value)}; }
Field Err(const bindle::Error& error) { return {"error", error.Text()}; }

void Logger::Info(std::string_view m, std::initializer_list<Field> f, const char*, int) const { core_->Write("INFO", name_, m, f); }
void Logger::Warn(std::string_view m, std::initializer_list<Field> f, const char*, int) const { core_->Write("WARN", name_, m, f); }
void Logger::Error(std::string_view m, std::initializer_list<Field> f, const char*, int) const { core_->Write("ERROR", name_, m, f); }
Logger Logger::Child(std::string name) const { return Logger(core_, std::move(name)); }

Result<Logger> New(Options options) { return Logger(std::make_shared<Core>(std::move(options)), ""); }

Result<std::string> ReadLogFile(std::int64_t, const std::string&) { return std::string(); }

}  // namespace bindle::logging
