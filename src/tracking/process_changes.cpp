#include "tracking/process_changes.h"

#include <exception>

#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/cldapi/cldapi.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"
#include "provider/refresh.h"
#include "syncstate/in_sync.h"
#include "tracking/diagnostics.h"

namespace {

constexpr DWORD kPinBits = FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED;

LARGE_INTEGER Offset(long long value) {
  LARGE_INTEGER result;
  result.QuadPart = value;
  return result;
}

// The last element of a path ("/" or "\" separate).
std::u16string LastElement(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"/\\");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Opens a file without data access, as the cloud-files calls need it.
HANDLE OpenItem(const std::u16string& path) {
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Hydrates or dehydrates every file below a pinned or unpinned folder.
// Results are not looked at; folders themselves get no call. The lines
// name the folder, not the file.
void ProcessFolder(const std::u16string& folder, DWORD attributes) {
  const bool pinned = attributes & FILE_ATTRIBUTE_PINNED;
  const bool unpinned = !pinned && (attributes & FILE_ATTRIBUTE_UNPINNED);
  // Without either bit every file would be opened for no call at all.
  if (!pinned && !unpinned) return;
  ForEachLocalFile(folder, [&](const std::u16string& entry) {
    HANDLE handle = OpenItem(entry);
    if (handle == INVALID_HANDLE_VALUE) return;
    if (pinned) {
      WriteDiagnostic("Hydrating file %s\n", folder);
      CfHydratePlaceholder(handle, Offset(0), Offset(kWholeFileLength), CF_HYDRATE_FLAG_NONE, nullptr);
    } else if (unpinned) {
      WriteDiagnostic("Dehydrating file %s\n", folder);
      CfDehydratePlaceholder(handle, Offset(0), Offset(kWholeFileLength), CF_DEHYDRATE_FLAG_NONE,
                             nullptr);
    }
    CfCloseHandle(handle);
  });
}

void ProcessFile(const std::u16string& path, DWORD attributes, Tarnwell_Connection& connection) {
  if (!(attributes & kPinBits)) return;
  HANDLE handle = OpenItem(path);
  if (handle == INVALID_HANDLE_VALUE) return;
  if (attributes & FILE_ATTRIBUTE_PINNED) {
    WriteDiagnostic("Hydrating file %s\n", path);
    CfHydratePlaceholder(handle, Offset(0), Offset(kWholeFileLength), CF_HYDRATE_FLAG_NONE, nullptr);
  } else {
    WriteDiagnostic("Dehydrating file %s\n", path);
    const HRESULT hr = CfDehydratePlaceholder(handle, Offset(0), Offset(kWholeFileLength),
                                              CF_DEHYDRATE_FLAG_NONE, nullptr);
    if (hr != S_OK) {
      const std::u16string message = u"Не удалось освободить пространство занимаемое файлом " +
                                     LastElement(path) + u": Файл занят другой программой.";
      ShowBalloon(message);
      WriteLog(connection, message);
      // The file stays local; it should no longer show as unpinned.
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_UNPINNED);
    }
  }
  CfCloseHandle(handle);
}

}  // namespace

bool IsLocalFolderPartition(const PartitionConfig& config) {
  return config.transport == kTransportFs && config.applied == kAppliedFolders;
}

bool IsServerFolderPartition(const PartitionConfig& config) {
  return config.transport == kTransportFtp && config.applied == kAppliedFolders;
}

void ProcessChanges(std::vector<std::u16string> paths, Tarnwell_Connection* connection) {
  for (const std::u16string& path : paths) {
    WriteDiagnostic("Processing change for %s\n", path);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Gone before its turn: nothing is left to pin or unpin.
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    try {
      if (IsLocalFolderPartition(connection->config)) {
        if (attributes & FILE_ATTRIBUTE_PINNED) {
          SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_PINNED);
        } else if (attributes & FILE_ATTRIBUTE_UNPINNED) {
          SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_UNPINNED);
        }
        MarkInSync(path, path, *connection);
      } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ProcessFolder(path, attributes);
      } else {
        ProcessFile(path, attributes, *connection);
      }
    } catch (const std::exception& error) {
      // One item's failure (a folder that changed under the walk) does not
      // cost the rest of the batch.
      WriteDiagnostic("Change processing failed for " + platform::WideToUtf8(path) + ": " +
                      error.what() + "\n");
    }
  }
}
