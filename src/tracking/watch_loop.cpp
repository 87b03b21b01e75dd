#include "tracking/watch_loop.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <stop_token>
#include <system_error>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/notify.h"
#include "platform/win32/strings.h"
#include "tracking/diagnostics.h"
#include "tracking/process_changes.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kWaitMilliseconds = 1000;
constexpr auto kPollInterval = std::chrono::milliseconds(1000);
constexpr std::size_t kRecordHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);

std::u16string JoinPath(const std::u16string& folder, std::u16string name) {
  for (char16_t& c : name) {
    if (c == u'\\') c = u'/';
  }
  if (!folder.empty() && (folder.back() == u'/' || folder.back() == u'\\')) return folder + name;
  return folder + u"/" + name;
}

// The paths of the records in the first `bytes` bytes of the buffer, in
// record order. A record that would reach past the data ends the list.
std::vector<std::u16string> ReadRecords(const DirectoryWatcher& watcher, DWORD bytes) {
  std::vector<std::u16string> paths;
  const BYTE* data = watcher.notifyBuffer.data();
  std::size_t offset = 0;
  while (offset + kRecordHeader <= bytes) {
    FILE_NOTIFY_INFORMATION header;
    std::memcpy(&header, data + offset, kRecordHeader);
    if (offset + kRecordHeader + header.FileNameLength > bytes) break;
    std::u16string name(header.FileNameLength / sizeof(char16_t), u'\0');
    std::memcpy(name.data(), data + offset + kRecordHeader, name.size() * sizeof(char16_t));
    paths.push_back(JoinPath(watcher.path, std::move(name)));
    if (header.NextEntryOffset == 0) break;
    offset += header.NextEntryOffset;
  }
  return paths;
}

// One read cycle: requests changes and waits for them in 1000 ms steps until
// they come (they are then handed to the callback) or the token is cancelled.
// A refused request or failed wait is thrown.
void ReadCycle(DirectoryWatcher& watcher, std::stop_token token) {
  for (;;) {
    if (!ReadDirectoryChangesW(watcher.directory, watcher.notifyBuffer.data(),
                               static_cast<DWORD>(watcher.notifyBuffer.size()), TRUE,
                               FILE_NOTIFY_CHANGE_ATTRIBUTES, nullptr, &watcher.overlapped,
                               nullptr)) {
      throw platform::HResultError(HRESULT_FROM_WIN32(GetLastError()), "ReadDirectoryChangesW");
    }
    DWORD bytes = 0;
    if (GetOverlappedResultEx(watcher.directory, &watcher.overlapped, &bytes, kWaitMilliseconds,
                              FALSE)) {
      // 0 bytes: the changes did not fit and are lost; the items they were
      // about are found again by their attributes.
      std::vector<std::u16string> paths =
          bytes == 0 ? ItemsWithPinState(watcher.path) : ReadRecords(watcher, bytes);
      if (watcher.callback) watcher.callback(std::move(paths), watcher.owner);
      return;
    }
    const DWORD error = GetLastError();
    if (error != WAIT_TIMEOUT) {
      throw platform::HResultError(HRESULT_FROM_WIN32(error), "GetOverlappedResultEx");
    }
    if (token.stop_requested()) {
      WriteDiagnostic("watcher cancel received\n");
      return;
    }
  }
}

}  // namespace

std::vector<std::u16string> ItemsWithPinState(const std::u16string& folder) {
  std::vector<std::u16string> items;
  std::error_code error;
  fs::recursive_directory_iterator it(platform::ToLinuxPath(folder), error), end;
  while (!error && it != end) {
    const std::u16string path = platform::FromLinuxPath(it->path().string());
    // A name with a "\" has no wide path: its own would read another item's state.
    const bool linuxOnly = platform::IsLinuxOnlyName(it->path().filename().string());
    if (linuxOnly) it.disable_recursion_pending();
    const DWORD attributes = linuxOnly ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED))) {
      items.push_back(path);
    }
    it.increment(error);
  }
  return items;
}

void RunReadCycles(DirectoryWatcher& watcher, const std::atomic<bool>& stopRequested) {
  const std::stop_token token = watcher.cancellation.get_token();
  for (;;) {
    std::future<void> cycle = std::async(std::launch::async, ReadCycle, std::ref(watcher), token);
    while (cycle.wait_for(kPollInterval) != std::future_status::ready) {
      if (!stopRequested) continue;
      WriteDiagnostic("Canceling watcher\n");
      watcher.cancellation.request_stop();
      try {
        cycle.get();
      } catch (...) {
        WriteDiagnostic("CloudProviderSyncRootWatcher watcher failed.\n");
      }
      return;
    }
    bool failed = false;
    try {
      cycle.get();
    } catch (...) {
      // A failed cycle is dropped; the next one starts.
      failed = true;
    }
    if (stopRequested) return;
    // A cycle that fails at once (the folder was removed) would otherwise be
    // repeated without a pause.
    if (failed) std::this_thread::sleep_for(kPollInterval);
  }
}

void WatchLoop(Tarnwell_Connection* connection) {
  DirectoryWatcher& watcher = connection->watcher;
  watcher.owner = connection;
  watcher.path = connection->config.localPath;
  watcher.notifyBuffer.assign(kNotifyBufferSize, 0);
  watcher.callback = ProcessChanges;
  watcher.directory = CreateFileW(
      watcher.path.c_str(), FILE_LIST_DIRECTORY,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (!watcher.directory.valid()) {
    WriteDiagnostic("Could not init directory watcher.\n");
    return;
  }
  RunReadCycles(watcher, connection->stopRequested);
}
