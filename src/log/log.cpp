#include "log/log.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/win32/strings.h"

namespace fs = std::filesystem;

namespace {

// One lock for all log files; it also guards the clock setting.
std::mutex g_logMutex;
std::function<std::time_t()> g_clock;

constexpr const char* kInvalidDateTime = "Invalid DateTime";

std::time_t now() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_clock ? g_clock() : std::time(nullptr);
}

// The local time of t in the given strftime format, or "Invalid DateTime"
// when it has no local calendar form.
std::string formatLocal(std::time_t t, const char* format) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return kInvalidDateTime;
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  if (n == 0) return kInvalidDateTime;
  return std::string(buffer, n);
}

// The day's log file "<dd-mm-yy>_<suffix>.log.txt" in the log folder ("Log"
// beside the executable, or the user's), made (empty) with its folder when
// missing. Empty when the folder cannot be made or named.
std::u16string PrepareLogFile(const std::string& suffix) {
  std::u16string folder = logFolder();
  if (folder.empty()) return {};
  while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  const fs::path folderPath(platform::ToLinuxPath(folder));

  if (!fs::exists(folderPath)) {  // throws when the test itself fails
    std::error_code ec;
    fs::create_directories(folderPath, ec);
    if (ec) return {};
  }

  const std::string name = formatLocal(now(), "%d-%m-%y_") + suffix + ".log.txt";
  const std::u16string path = folder + u'/' + platform::Utf8ToWide(name);
  const fs::path filePath(platform::ToLinuxPath(path));
  if (!fs::exists(filePath)) {
    // Created empty and closed at once; a failure shows later as dropped lines.
    if (std::FILE* file = std::fopen(filePath.c_str(), "ab")) std::fclose(file);
  }
  return path;
}

// Appends one time-stamped line to an existing log file; any failure drops
// it silently. Never throws.
void AppendLine(const std::u16string& logFilePath, const std::u16string& message) {
  try {
    std::string line;
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (logFilePath.empty()) return;
    const std::time_t t = g_clock ? g_clock() : std::time(nullptr);
    line = formatLocal(t, "[%H:%M:%S] ");
    line += platform::WideToUtf8(message);
    line += "\r\n";
    // Only OpenLog creates files: a log file deleted by the user stays
    // deleted and the line is lost.
    const std::string path = platform::ToLinuxPath(logFilePath);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return;
    // Appended (O_APPEND): every line lands at the end, even when another
    // program writes to the file too, and a file its user may write but not
    // read takes lines as well.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace

bool OpenLog(Tarnwell_Connection& connection) {
  const std::u16string path = PrepareLogFile(std::to_string(connection.id));
  if (path.empty()) return false;
  connection.logFilePath = path;
  return true;
}

void WriteLog(const Tarnwell_Connection& connection, std::u16string message) {
  AppendLine(connection.logFilePath, message);
}

void WriteLeftOutPartitionLog(std::int32_t number, const std::u16string& message) {
  try {
    AppendLine(PrepareLogFile("partition-" + std::to_string(number)), message);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void SetLogClockForTests(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_clock = std::move(clock);
}
