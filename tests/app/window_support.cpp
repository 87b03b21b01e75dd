/*
 * Sets up and tears down a temporary program folder for the window tests, and writes partition
 * JSON. The constructor makes sure the offscreen application exists, clears the connection table,
 * reports the executable inside the folder, puts platform state below it and points
 * XDG_RUNTIME_DIR at a private folder. The destructor clears the table again, sets the path
 * override to empty and restores the variable.
 */
#include "window_support.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <cstdlib>
#include <fstream>

#include "config/connection.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace nimbrel::test {

ProgramFolder::ProgramFolder() {
  OffscreenApp();
  ResetConnectionTableForTests();
  platform::SetExecutablePathOverride(platform::Utf8ToWide(dir_.path() + "/nimbrel"));
  platform::SetPlatformStateFolder(dir_.MakeDir("state"));
  // A session of its own: the single-instance name and the command socket
  // derive from the runtime folder, so no other program on the machine
  // (the demo, another test) shares them.
  const std::string runtime = dir_.MakeDir("run");
  ::chmod(runtime.c_str(), 0700);
  // Kept so the destructor can restore the earlier value, or unset the variable when there was
  // none.
  if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previousRuntime_ = previous;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

ProgramFolder::~ProgramFolder() {
  ResetConnectionTableForTests();
  platform::SetExecutablePathOverride(u"");
  if (previousRuntime_) {
    ::setenv("XDG_RUNTIME_DIR", previousRuntime_->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

void ProgramFolder::WriteConfiguration(const std::string& partitionsJson) const {
  std::ofstream out(dir_.path() + "/nimbrel_cfg.json");
  out << "{\"PARAMETERS\": {\"AUTORUN\": 0}, \"PARTITIONS\": [" << partitionsJson << "]}";
}

std::string FsPartition(const std::string& name, const std::string& localPath) {
  return "{\"NAME\": \"" + name + "\", \"PROTOCOL\": {\"TRANSPORT\": \"fs\", \"APPLIED\": \"folders\"}, " +
         "\"LOCAL_PATH\": \"" + localPath + "\"}";
}

std::string FtpPartition(const std::string& name, const std::string& localPath, int port) {
  return "{\"NAME\": \"" + name + "\", \"PROTOCOL\": {\"TRANSPORT\": \"ftp\", \"APPLIED\": \"folders\"}, " +
         "\"LOCAL_PATH\": \"" + localPath + "\", \"CONNECTION\": {\"URL\": \"127.0.0.1\", \"LOGIN\": \"user\", " +
         "\"PASSWORD\": \"pass\", \"PORT\": " + std::to_string(port) + "}}";
}

}  // namespace nimbrel::test
