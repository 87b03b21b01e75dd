// Shared set-up of the window tests: one offscreen QApplication per process,
// a temporary program folder that the layer takes for the executable's
// folder (configuration, "Log", platform state), and a configuration writer.
#pragma once

#include <QApplication>
#include <memory>
#include <optional>
#include <string>

#include "ftp_fixture.h"
#include "offscreen_app.h"

namespace nimbrel::test {

// A program folder: the executable's path is reported as <dir>/nimbrel, the
// platform keeps its state below it, and $XDG_RUNTIME_DIR names a private
// folder below it for the object's life (the program's session).
class ProgramFolder {
 public:
  ProgramFolder();
  ~ProgramFolder();
  TempDir& dir() { return dir_; }
  std::string path() const { return dir_.path(); }
  // Writes nimbrel_cfg.json with the given PARTITIONS array text.
  void WriteConfiguration(const std::string& partitionsJson) const;

 private:
  TempDir dir_{"nimbrel-window"};
  std::optional<std::string> previousRuntime_;
};

// JSON of one partition.
std::string FsPartition(const std::string& name, const std::string& localPath);
std::string FtpPartition(const std::string& name, const std::string& localPath, int port);

}  // namespace nimbrel::test

// Readable QStrings in failure messages.
#include <QString>
#include <ostream>
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
