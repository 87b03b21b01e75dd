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

// Replies of OnShellCommand: the extension tells the user of every reply but
// kReplyDone.
enum ShellReply : std::uint32_t {
  kReplyNotFound = 0,  // the path's attributes cannot be read
  kReplyDone = 1,
  kReplyOutside = 2,   // an upload of an item outside every partition folder
  kReplyFailed = 3,    // a file was not uploaded (failed, refused or overtaken)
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

// Runs one command for path; returns the reply: kReplyNotFound when the
// path's attributes cannot be read; for the uploads kReplyOutside when no
// partition folder holds the item and kReplyFailed when a file it was to
// send was not uploaded; kReplyDone otherwise (a command of
// the wrong kind for the item does nothing and is done).
std::uint32_t OnShellCommand(std::uint64_t code, const std::u16string& path, ShellCommandUi& ui);

// Whether the local file is not in sync with the server (no placeholder, or
// the query fails, counts as not in sync).
bool NeedsUpload(const std::u16string& path);
