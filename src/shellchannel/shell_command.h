// The commands of the file-manager extension: upload a file, upload a
// folder, show the file information dialog, show the metadata notice.
//
// Thread-safety: OnShellCommand runs on the thread that owns the sync
// commands (the user-interface thread), one command at a time.
#pragma once

#include <cstdint>
#include <string>

// Command codes of the copy-data record.
enum ShellCommand : std::uint64_t {
  SendFile = 1,
  SendFolder = 2,
  ShowInfo = 3,
  ShowMetadata = 4,
};

// What the interactive commands show; the window implements it with its
// dialogs, nimbrel-inspect with printed lines, tests with recorders.
class ShellCommandUi {
 public:
  virtual ~ShellCommandUi() = default;
  // Opens the file information dialog for path and returns when it closes.
  virtual void showInfo(const std::u16string& path) = 0;
  // Shows the notice "Вывод метаданных не реализован" (caption
  // "Nimbrel - Метаданные") and returns when it closes.
  virtual void showMetadataNotice() = 0;
};

// Runs one command for path; returns the reply: 0 when the path's
// attributes cannot be read, 1 otherwise.
std::uint32_t OnShellCommand(std::uint64_t code, const std::u16string& path, ShellCommandUi& ui);

// Whether the local file is not in sync with the server (no placeholder, or
// the query fails, counts as not in sync).
bool NeedsUpload(const std::u16string& path);
