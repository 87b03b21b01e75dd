#include "tracking_support.h"

#include <cstring>
#include <fstream>
#include <thread>

#include "log/log.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace nimbrel::test {

RecordingStatus::RecordingStatus() { mainDialog = this; }

RecordingStatus::~RecordingStatus() { mainDialog = nullptr; }

bool RecordingStatus::showBalloon(const std::u16string& title, const std::u16string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  balloons_.push_back(platform::WideToUtf8(text));
  return true;
}

void RecordingStatus::setCountersText(const std::u16string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_.push_back(platform::WideToUtf8(text));
}

void RecordingStatus::setStatusText(const std::u16string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++statusRedraws_;
}

std::vector<std::string> RecordingStatus::balloons() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return balloons_;
}

int RecordingStatus::statusRedraws() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusRedraws_;
}

std::string RecordingStatus::lastCounters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_.empty() ? std::string() : counters_.back();
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool InSync(const std::string& path) {
  HANDLE handle = OpenItem(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::vector<BYTE> buffer(4096, 0);
  DWORD returned = 0;
  CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &returned);
  CfCloseHandle(handle);
  CF_PLACEHOLDER_STANDARD_INFO info{};
  std::memcpy(&info, buffer.data(), offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity));
  return returned > 0 && info.InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
}

std::vector<std::string> LogMessages(const Tarnwell_Connection& connection) {
  std::ifstream in(platform::ToLinuxPath(connection.logFilePath), std::ios::binary);
  std::vector<std::string> messages;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "[HH:MM:SS] " comes first.
    messages.push_back(line.size() > 11 ? line.substr(11) : line);
  }
  return messages;
}

void TrackingTest::SetUp() {
  CloudFilesTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  platform::SetExecutablePathOverride(platform::Utf8ToWide(temp_->Path("bin/nimbrel")));
  uploadCount = 0;
  downloadCount = 0;
}

void TrackingTest::TearDown() {
  // Watchers first: their batches may still be fetching through the provider.
  ResetConnectionTableForTests();
  platform::SetExecutablePathOverride(u"");
  CloudFilesTest::TearDown();
}

Tarnwell_Connection& TrackingTest::AddConnection(std::int32_t transport, std::uint16_t port) {
  PartitionConfig config;
  config.name = u"test";
  config.number = 1;
  config.transport = transport;
  config.applied = kAppliedFolders;
  config.localPath = platform::Utf8ToWide(root_);
  config.url = u"127.0.0.1";
  config.login = u"user";
  config.password = u"pass";
  config.port = port != 0 ? port : UnusedPort();
  config.encoding = 65001;
  const std::int32_t id = createConnection(config);
  Tarnwell_Connection& connection = ConnectionTable.at(id);
  EXPECT_TRUE(OpenLog(connection));
  return connection;
}

}  // namespace nimbrel::test
