/*
 * Supports the cloud-file tests. It decides whether the machine can run them, supplies
 * TestProvider, whose callbacks serve placeholder data in chosen ways and record what they saw,
 * and supplies the CloudFilesTest fixture, which registers a sync root in a temporary folder. The
 * callbacks and the test share state through mutex_, while cv_ wakes fetches and deletes that are
 * held until Release or HoldDeletes changes that state. SetUp stores the sync root before Connect
 * can be called. MakePlaceholder registers content under the same full path that OnFetch builds
 * from its callback info, and TearDown disconnects before removing the root record.
 */
#include "cf_test_support.h"

#include "platform/cldapi/filter_client.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/storage/sync_root_registry.h"
#include "platform/win32/files.h"
#include "platform/win32/item_state.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace nimbrel::test {

// Returns an empty string when the tests can run, otherwise the reason for skipping them. For
// example, a release of 5.15.x parses to 5 and 15 and is refused, while 6.1.x passes.
std::string CloudFilesUnsupportedReason() {
  if (::geteuid() != 0) return "cloud-file tests need root (fanotify permission events)";
  utsname name{};
  ::uname(&name);
  int major = 0, minor = 0;
  // If the release text does not parse, major stays 0 and the kernel is reported as too old.
  std::sscanf(name.release, "%d.%d", &major, &minor);
  // The service's floor (FAN_RENAME); below 6.14 it holds every root by
  // open-permission events.
  if (major < 5 || (major == 5 && minor < 17)) {
    return std::string("cloud-file tests need Linux 5.17 or later, this is ") + name.release;
  }
  const char* socket = std::getenv("NIMBREL_FILTER_SOCKET");
  if (socket == nullptr || *socket == '\0') return "cloud-file tests need nimbrel-filterd, which did not start";
  return {};
}

// Maps each handled callback type to its handler. The CF_CALLBACK_TYPE_NONE entry ends the table.
const CF_CALLBACK_REGISTRATION TestProvider::kTable[] = {
    {CF_CALLBACK_TYPE_FETCH_DATA, &TestProvider::OnFetch},
    {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &TestProvider::OnCancel},
    {CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, &TestProvider::OnRenameCompletion},
    {CF_CALLBACK_TYPE_NOTIFY_DELETE, &TestProvider::OnDelete},
    {CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, &TestProvider::OnDeleteCompletion},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

void TestProvider::SetContent(const std::string& path, std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_[path] = std::move(data);
}

// Clearing released_ here stops an earlier Release from letting the next held fetch straight
// through.
void TestProvider::SetMode(FetchMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
  released_ = false;
}

// The flag is set under the lock, so a waiting fetch rechecks it and sees true once notified.
void TestProvider::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

// While hold is true, OnDelete blocks for up to 60 seconds. Setting it to false wakes the waiting
// delete.
void TestProvider::HoldDeletes(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deletesHeld_ = hold;
  }
  cv_.notify_all();
}

// This accessor and the ones below return copies taken under the lock, so callers never read
// fields a callback is writing.
std::vector<HRESULT> TestProvider::blockResults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blockResults_;
}

std::vector<Notice> TestProvider::notices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

CF_CALLBACK_PARAMETERS TestProvider::lastFetchParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastParams_;
}

CF_CALLBACK_INFO TestProvider::lastFetchInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastInfo_;
}

std::string TestProvider::lastFetchPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastPath_;
}

void TestProvider::SetFetchHook(std::function<void(const CF_CALLBACK_INFO*)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  fetchHook_ = std::move(hook);
}

// Polls the predicate every 5 ms for up to 30 seconds and returns false once that time has passed.
// The predicate runs without the lock.
bool TestProvider::WaitFor(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

// Either part may be null. OnFetch looks content up by this path, so it has to match the full path
// MakePlaceholder registers with SetContent.
std::string FullPath(const CF_CALLBACK_INFO* info) {
  std::u16string wide = info->VolumeDosName ? info->VolumeDosName : u"";
  if (info->NormalizedPath) wide += info->NormalizedPath;
  return platform::WideToUtf8(wide);
}

// Sends one TRANSFER_DATA operation for the given range. With a null buffer and a failure status,
// it reports the whole range as failed.
HRESULT SendBlock(const CF_CALLBACK_INFO* info, NTSTATUS status, const void* data,
                  LONGLONG offset, LONGLONG length) {
  CF_OPERATION_INFO op{};
  op.StructSize = sizeof op;
  op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  op.RequestKey = CF_REQUEST_KEY_DEFAULT;
  CF_OPERATION_PARAMETERS params{};
  params.ParamSize = sizeof params;
  params.TransferData.CompletionStatus = status;
  params.TransferData.Buffer = data;
  params.TransferData.Offset.QuadPart = offset;
  params.TransferData.Length.QuadPart = length;
  return CfExecute(&op, &params);
}

}  // namespace

void TestProvider::OnFetch(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  auto* self = static_cast<TestProvider*>(info->CallbackContext);
  const std::string path = FullPath(info);
  std::string data;
  FetchMode mode;
  std::function<void(const CF_CALLBACK_INFO*)> hook;
  // runHook is declared after hook, so it is destroyed first, while hook is still alive. The
  // copied hook therefore runs on every return path, including the failures, and outside the lock.
  struct RunHook {
    std::function<void(const CF_CALLBACK_INFO*)>& hook;
    const CF_CALLBACK_INFO* info;
    ~RunHook() {
      if (hook) hook(info);
    }
  } runHook{hook, info};
  {
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->lastParams_ = *params;
    self->lastInfo_ = *info;
    self->lastPath_ = path;
    // The content is copied, so a SetContent during a fetch does not change the data being served.
    // An unknown path is inserted with empty data, so no blocks are sent.
    data = self->content_[path];
    mode = self->mode_;
    hook = self->fetchHook_;
  }
  ++self->fetches_;
  const LONGLONG required = params->FetchData.RequiredFileOffset.QuadPart;
  const LONGLONG requiredLength = params->FetchData.RequiredLength.QuadPart;
  // A failure always covers the whole requested range, not just the blocks still unsent.
  auto fail = [&](NTSTATUS status) { SendBlock(info, status, nullptr, required, requiredLength); };
  if (mode == FetchMode::Fail) return fail(STATUS_UNSUCCESSFUL);
  auto hold = [&] {
    std::unique_lock<std::mutex> lock(self->mutex_);
    // A hold lasts at most 60 seconds, after which the fetch carries on even if Release was never
    // called.
    self->cv_.wait_for(lock, std::chrono::seconds(60), [&] { return self->released_; });
  };
  if (mode == FetchMode::Hold) hold();
  std::vector<std::pair<LONGLONG, LONGLONG>> blocks;
  // Splits the data into 4096-byte blocks. For example, 10000 bytes give (0,4096), (4096,4096) and
  // (8192,1808).
  for (LONGLONG offset = 0; offset < static_cast<LONGLONG>(data.size()); offset += 4096) {
    blocks.emplace_back(offset, std::min<LONGLONG>(4096, data.size() - offset));
  }
  if (mode == FetchMode::ServeReverse) std::reverse(blocks.begin(), blocks.end());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    HRESULT hr = SendBlock(info, STATUS_SUCCESS, data.data() + blocks[i].first, blocks[i].first,
                           blocks[i].second);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->blockResults_.push_back(hr);
    }
    // A rejected transfer ends the fetch by cancelling the requested range.
    if (hr != S_OK) return fail(STATUS_CANCELLED);
    // FailHalfway fails only after the first block has been sent successfully.
    if (mode == FetchMode::FailHalfway) return fail(STATUS_UNSUCCESSFUL);
    if (mode == FetchMode::HoldAfterFirstBlock && i == 0) hold();
  }
  // ServeThenHold sends every block and then holds before the callback returns.
  if (mode == FetchMode::ServeThenHold) hold();
}

// Only counts the cancellations; the held fetch itself decides when it returns.
void TestProvider::OnCancel(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS*) {
  auto* self = static_cast<TestProvider*>(info->CallbackContext);
  ++self->cancels_;
}

// Records one notice per callback: the path, the request key, the identity bytes and the item's
// attributes. A delete is acknowledged with success and the result of that acknowledgement is
// kept. A rename completion also keeps its source path.
void TestProvider::OnNotify(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params,
                            CF_CALLBACK_TYPE type) {
  auto* self = static_cast<TestProvider*>(info->CallbackContext);
  Notice notice;
  notice.type = type;
  notice.path = FullPath(info);
  notice.requestKey = info->RequestKey;
  if (info->FileIdentity) {
    // The identity is copied as raw bytes of the given length. MakePlaceholder gives the relative
    // path in UTF-16, including its terminator.
    notice.identity.assign(static_cast<const char*>(info->FileIdentity), info->FileIdentityLength);
  }
  std::u16string wide = platform::Utf8ToWide(notice.path);
  // The attributes are read while the callback is still running, which shows the item's state in
  // the middle of the operation.
  notice.attributesDuringCallback = GetFileAttributesW(wide.c_str());
  if (type == CF_CALLBACK_TYPE_NOTIFY_DELETE) {
    notice.flags = params->Delete.Flags;
    CF_OPERATION_INFO op{};
    op.StructSize = sizeof op;
    op.Type = CF_OPERATION_TYPE_ACK_DELETE;
    op.ConnectionKey = info->ConnectionKey;
    op.TransferKey = info->TransferKey;
    CF_OPERATION_PARAMETERS ack{};
    ack.ParamSize = sizeof ack;
    ack.AckDelete.CompletionStatus = STATUS_SUCCESS;
    notice.ackResult = CfExecute(&op, &ack);
  }
  if (type == CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION && params->RenameCompletion.SourcePath) {
    notice.source = platform::WideToUtf8(params->RenameCompletion.SourcePath);
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->notices_.push_back(std::move(notice));
}

// The entry is counted before waiting, so a test can see that a delete is blocked. The delete is
// recorded and acknowledged only after the hold ends or 60 seconds pass.
void TestProvider::OnDelete(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  auto* self = static_cast<TestProvider*>(info->CallbackContext);
  ++self->deletesEntered_;
  {
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !self->deletesHeld_; });
  }
  OnNotify(info, params, CF_CALLBACK_TYPE_NOTIFY_DELETE);
}
void TestProvider::OnDeleteCompletion(const CF_CALLBACK_INFO* info,
                                      const CF_CALLBACK_PARAMETERS* params) {
  OnNotify(info, params, CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION);
}
void TestProvider::OnRenameCompletion(const CF_CALLBACK_INFO* info,
                                      const CF_CALLBACK_PARAMETERS* params) {
  OnNotify(info, params, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION);
}

// Reads the kernel wait channel of the process and reports true when its name contains fanotify.
// An unreadable file gives an empty line and false.
bool WaitsInFanotify(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string text;
  std::getline(wchan, text);
  return text.find("fanotify") != std::string::npos;
}

// Skips unless the machine is supported. The temporary folder is made 0755 and the root is owned
// by kUserId and kGroupId. The sync-root id combines the process id and the root path, and the
// record is stored before Connect.
void CloudFilesTest::SetUp() {
  NIMBREL_REQUIRE_CLOUD_FILES();
  temp_.emplace("nimbrel-cf");
  ASSERT_EQ(::chmod(temp_->path().c_str(), 0755), 0);
  platform::SetPlatformStateFolder(temp_->Path("state"));
  root_ = temp_->Path("root");
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(root_.c_str(), kUserId, kGroupId), 0);
  platform::storage::SyncRootRecord record;
  syncRootId_ = "TestProvider!" + std::to_string(::getpid()) + "!" + root_;
  record.id = syncRootId_;
  record.folder = root_;
  ASSERT_EQ(platform::storage::StoreSyncRoot(record), S_OK);
}

void CloudFilesTest::TearDown() {
  // Disconnects first, and only if the last Connect succeeded, then drops the root record and
  // finally the folder.
  if (connected_) Disconnect();
  if (!syncRootId_.empty()) platform::storage::RemoveSyncRoot(syncRootId_);
  temp_.reset();
}

// The full-path flag is why FullPath can rely on NormalizedPath. connected_ becomes true only on
// success.
HRESULT CloudFilesTest::Connect() {
  std::u16string wide = platform::Utf8ToWide(root_);
  HRESULT hr = CfConnectSyncRoot(wide.c_str(), TestProvider::kTable, &provider_,
                                 CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &key_);
  connected_ = SUCCEEDED(hr);
  return hr;
}

// connected_ is cleared before the call, so TearDown never retries a disconnect, even one that
// failed.
HRESULT CloudFilesTest::Disconnect() {
  connected_ = false;
  return CfDisconnectSyncRoot(key_);
}

// Splits the full path at the last slash. For example, relative "a.txt" gives parent root_, name
// "a.txt" and an identity of (5+1)*2 = 12 bytes. The placeholder is marked in sync with the data's
// size, and the data is registered under the full path for OnFetch.
std::string CloudFilesTest::MakePlaceholder(const std::string& relative, const std::string& data) {
  std::string full = root_ + "/" + relative;
  std::string parent = full.substr(0, full.rfind('/'));
  std::string name = full.substr(full.rfind('/') + 1);
  std::u16string wideParent = platform::Utf8ToWide(parent);
  std::u16string wideName = platform::Utf8ToWide(name);
  std::u16string identity = platform::Utf8ToWide(relative);
  CF_PLACEHOLDER_CREATE_INFO info{};
  info.RelativeFileName = wideName.c_str();
  info.FsMetadata.FileSize.QuadPart = static_cast<LONGLONG>(data.size());
  info.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  info.FileIdentity = identity.c_str();
  info.FileIdentityLength = static_cast<DWORD>((identity.size() + 1) * sizeof(WCHAR));
  info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  EXPECT_EQ(CfCreatePlaceholders(wideParent.c_str(), &info, 1, CF_CREATE_FLAG_NONE, nullptr), S_OK);
  EXPECT_EQ(info.Result, S_OK);
  provider_.SetContent(full, data);
  return full;
}

// Disabling on-demand population means listing the folder needs no callback. No identity or
// content is registered.
std::string CloudFilesTest::MakeFolderPlaceholder(const std::string& relative) {
  std::string full = root_ + "/" + relative;
  std::string parent = full.substr(0, full.rfind('/'));
  std::u16string wideParent = platform::Utf8ToWide(parent);
  std::u16string wideName = platform::Utf8ToWide(full.substr(full.rfind('/') + 1));
  CF_PLACEHOLDER_CREATE_INFO info{};
  info.RelativeFileName = wideName.c_str();
  info.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
               CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  EXPECT_EQ(CfCreatePlaceholders(wideParent.c_str(), &info, 1, CF_CREATE_FLAG_NONE, nullptr), S_OK);
  return full;
}

std::optional<std::string> CloudFilesTest::Attr(const std::string& path, const char* name) const {
  return platform::state::GetAttr(path, name);
}

// Fills size bytes deterministically: each byte is the top eight bits of the state after a
// multiply-add step, so the same size and seed always give the same data.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

HANDLE OpenItem(const std::string& path) {
  std::u16string wide = platform::Utf8ToWide(path);
  // Access 0 opens the item for attributes only, and FILE_FLAG_BACKUP_SEMANTICS lets folders open
  // as well.
  return CreateFileW(wide.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool HasData(const std::string& path) {
  // A process the service knows opens placeholders without fetching them
  // where the service holds them by open-permission events.
  platform::cf::BeKnownToFilter();
  // A path that cannot be opened reports no data.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // SEEK_DATA raises no pre-content event: it reads no data.
  bool data = ::lseek(fd, 0, SEEK_DATA) >= 0;
  ::close(fd);
  return data;
}

}  // namespace nimbrel::test
