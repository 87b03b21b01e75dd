// Shared pieces of the cloud-files tests: a temporary sync root on the ext4
// disk owned by a non-root user and registered in a private state folder, a
// small provider whose behaviour each test chooses, and child processes that
// read the placeholders as that user.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ftp_fixture.h"
#include "platform/cldapi/cldapi.h"
#include "run_process.h"

namespace nimbrel::test {

// The owner of the test sync roots: "nobody", so that permission bits apply.
constexpr uid_t kUserId = 65534;
constexpr gid_t kGroupId = 65534;

// Why cloud-file tests cannot run here, or "" when they can.
std::string CloudFilesUnsupportedReason();

#define NIMBREL_REQUIRE_CLOUD_FILES()                               \
  do {                                                              \
    std::string reason = ::nimbrel::test::CloudFilesUnsupportedReason(); \
    if (!reason.empty()) GTEST_SKIP() << reason;                    \
  } while (0)

// What the provider does with a fetch.
enum class FetchMode {
  Serve,        // all blocks, 4096 bytes each, in order
  ServeReverse, // all blocks, last one first
  Fail,         // STATUS_UNSUCCESSFUL at once
  FailHalfway,  // the first block, then STATUS_UNSUCCESSFUL
  Hold,         // waits for Release(), then serves (STATUS_CANCELLED after a refused block)
  HoldAfterFirstBlock,  // the first block, then waits for Release(), then the rest
  ServeThenHold,        // all blocks, then waits for Release() before returning
};

struct Notice {
  CF_CALLBACK_TYPE type;
  std::string path;        // VolumeDosName + NormalizedPath, UTF-8
  std::string source;      // rename: the source path
  std::string identity;    // the identity bytes the callback carried
  CF_REQUEST_KEY requestKey = 0;
  DWORD flags = 0;
  DWORD attributesDuringCallback = 0;  // GetFileAttributesW of the path, inside the callback
  HRESULT ackResult = E_FAIL;          // NOTIFY_DELETE: what CfExecute ACK_DELETE returned
};

class TestProvider {
 public:
  static const CF_CALLBACK_REGISTRATION kTable[];

  void SetContent(const std::string& path, std::string data);
  void SetMode(FetchMode mode);
  void Release();
  // While held, NOTIFY_DELETE callbacks wait (at most 60 s), which holds up
  // the notification thread.
  void HoldDeletes(bool hold);
  int deletesEntered() const { return deletesEntered_; }

  int fetches() const { return fetches_; }
  int cancels() const { return cancels_; }
  std::vector<HRESULT> blockResults() const;
  std::vector<Notice> notices() const;
  CF_CALLBACK_PARAMETERS lastFetchParams() const;
  CF_CALLBACK_INFO lastFetchInfo() const;
  std::string lastFetchPath() const;

  // Runs at the end of every FETCH_DATA callback, on its thread.
  void SetFetchHook(std::function<void(const CF_CALLBACK_INFO*)> hook);

  // Waits (at most 30 s) until pred() holds; false on time-out.
  bool WaitFor(const std::function<bool()>& pred);

 private:
  static void OnFetch(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
  static void OnCancel(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
  static void OnNotify(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params,
                       CF_CALLBACK_TYPE type);
  static void OnDelete(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
  static void OnDeleteCompletion(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
  static void OnRenameCompletion(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> content_;
  FetchMode mode_ = FetchMode::Serve;
  bool released_ = false;
  bool deletesHeld_ = false;
  std::atomic<int> deletesEntered_{0};
  std::atomic<int> fetches_{0};
  std::atomic<int> cancels_{0};
  std::vector<HRESULT> blockResults_;
  std::vector<Notice> notices_;
  CF_CALLBACK_PARAMETERS lastParams_{};
  CF_CALLBACK_INFO lastInfo_{};
  std::string lastPath_;
  std::function<void(const CF_CALLBACK_INFO*)> fetchHook_;
};

// Whether the process sits in a fanotify permission wait.
bool WaitsInFanotify(pid_t pid);

// A sync root under /var/tmp owned by kUserId, registered in a private
// platform state folder.
class CloudFilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  HRESULT Connect();
  HRESULT Disconnect();

  // Creates one placeholder file (in sync, identity = relative name) below
  // the root; the provider serves data for it.
  std::string MakePlaceholder(const std::string& relative, const std::string& data);
  // Same for a folder.
  std::string MakeFolderPlaceholder(const std::string& relative);

  std::optional<std::string> Attr(const std::string& path, const char* name) const;

  std::optional<TempDir> temp_;
  std::string root_;
  std::string syncRootId_;
  TestProvider provider_;
  CF_CONNECTION_KEY key_ = 0;
  bool connected_ = false;
};

std::string Pattern(std::size_t size, unsigned seed);
HANDLE OpenItem(const std::string& path);
// Whether the file has any data extent (SEEK_DATA). st_blocks is no guide:
// it also counts the block that holds the extended attributes.
bool HasData(const std::string& path);

}  // namespace nimbrel::test
