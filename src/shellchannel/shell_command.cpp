#include "shellchannel/shell_command.h"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "config/connection.h"
#include "naming/metadata.h"
#include "notifications/notifications.h"
#include "platform/cldapi/cldapi.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"
#include "remote/upload.h"

namespace fs = std::filesystem;

namespace {

// Uploads one file; whether it reached the server as it is (a completed
// upload counts itself; a failed, refused or overtaken one does not).
bool Uploaded(const Tarnwell_Connection& connection, const std::u16string& path) {
  const std::uint32_t before = uploadCount.load();
  UploadFile(connection, path);
  return uploadCount.load() != before;
}

// What an upload came to, over every partition.
struct UploadOutcome {
  bool owned = false;   // a partition folder holds the item
  bool failed = false;  // a file to send is still not in sync
};

std::uint32_t ReplyOf(const UploadOutcome& outcome) {
  if (!outcome.owned) return kReplyOutside;
  return outcome.failed ? kReplyFailed : kReplyDone;
}

UploadOutcome SendFileToOwners(const std::u16string& path) {
  UploadOutcome outcome;
  for (auto& [id, connection] : ConnectionTable) {
    try {
      if (!OwnsPath(connection, path)) continue;
      outcome.owned = true;
      if (!NeedsUpload(path)) continue;
      if (!Uploaded(connection, path)) outcome.failed = true;
      ApplyMetadataToPath(path, connection);
    } catch (const std::exception& error) {
      // The connection's folder could not be walked; the others still are.
      std::printf("Could not send %s: %s\n", platform::WideToUtf8(path).c_str(), error.what());
      std::fflush(stdout);
      outcome.failed = true;
    }
  }
  return outcome;
}

UploadOutcome SendFolderToOwners(const std::u16string& folder) {
  UploadOutcome outcome;
  for (auto& [id, connection] : ConnectionTable) {
    try {
      if (!OwnsPath(connection, folder)) continue;
      outcome.owned = true;
      if (RefuseItemOutsidePartition(connection, folder)) {
        outcome.failed = true;
        continue;
      }
      // Links are not descended into; a link among the entries is offered to
      // UploadFile, which refuses it and says so.
      for (fs::recursive_directory_iterator it(platform::ToLinuxPath(folder)), end; it != end; ++it) {
        // A name with a "\" would be sent to the server path of another item.
        if (platform::IsLinuxOnlyName(it->path().filename().string())) {
          it.disable_recursion_pending();
          outcome.failed = true;
          continue;
        }
        if (!it->is_symlink() && it->is_directory()) continue;
        const std::u16string entry = platform::FromLinuxPath(it->path().string());
        if (!it->is_symlink() && !NeedsUpload(entry)) continue;
        if (!Uploaded(connection, entry)) outcome.failed = true;
      }
    } catch (const std::exception& error) {
      std::printf("Could not send the folder %s: %s\n", platform::WideToUtf8(folder).c_str(),
                  error.what());
      std::fflush(stdout);
      outcome.failed = true;
    }
  }
  return outcome;
}

}  // namespace

bool NeedsUpload(const std::u16string& path) {
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // The 64-byte record holds the fixed part; an identity that does not fit
  // makes the call report ERROR_MORE_DATA with the fixed part filled in, so
  // what came back counts, not the result code.
  constexpr DWORD kFixed = offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
  CF_PLACEHOLDER_STANDARD_INFO info{};
  DWORD returned = 0;
  if (handle != INVALID_HANDLE_VALUE) {
    CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, &info, sizeof info, &returned);
    CfCloseHandle(handle);
  }
  return returned < kFixed || info.InSyncState != CF_IN_SYNC_STATE_IN_SYNC;
}

std::uint32_t OnShellCommand(std::uint64_t code, const std::u16string& path, ShellCommandUi& ui) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return kReplyNotFound;
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  switch (code) {
    case SendFile:
      if (!folder) return ReplyOf(SendFileToOwners(path));
      break;
    case SendFolder:
      if (folder) return ReplyOf(SendFolderToOwners(path));
      break;
    case ShowInfo:
      ui.showInfo(path);
      break;
    case ShowMetadata:
      ui.showMetadataNotice();
      break;
    default:
      break;
  }
  return kReplyDone;
}
