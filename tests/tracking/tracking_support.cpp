/*
 * Implements the helpers shared by the tracking and upload tests. Holder starts a shell as the
 * given user that opens the file on descriptor 3, prints a marker and sleeps, so the file stays
 * open while its Child lives. InSync reads a placeholder's standard record, and LogMessages reads
 * a connection's log back. TrackingTest adds to the cloud-files fixture an executable path inside
 * the temp folder and status_ as mainDialog. TearDown undoes both after the connection table is
 * reset, and AddConnection needs SetUp to have run, since it uses root_.
 */
#include "tracking_support.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "log/log.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace nimbrel::test {

Holder::Holder(const std::string& path, uid_t uid, gid_t gid)
    : child_(StartAs(uid, gid, {"/bin/sh", "-c", "exec 3<\"$0\" && echo open && exec sleep 120", path})) {
  // The shell prints the marker only after the redirection succeeded, so any other first line, or
  // none, leaves opened_ false.
  opened_ = child_.ReadLine() == "open";
}

bool InSync(const std::string& path) {
  HANDLE handle = OpenItem(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::vector<BYTE> buffer(4096, 0);
  DWORD returned = 0;
  // The result code is not checked; returned starts at zero, so a call that writes no record makes
  // the function return false.
  CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &returned);
  CfCloseHandle(handle);
  CF_PLACEHOLDER_STANDARD_INFO info{};
  // Only the fixed part before FileIdentity is copied, since the identity that follows it in the
  // buffer varies in length.
  std::memcpy(&info, buffer.data(), offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity));
  return returned > 0 && info.InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
}

std::vector<std::string> LogMessages(const Tarnwell_Connection& connection) {
  // If the log cannot be opened, the first getline fails and the list comes back empty.
  std::ifstream in(platform::ToLinuxPath(connection.logFilePath), std::ios::binary);
  std::vector<std::string> messages;
  std::string line;
  while (std::getline(in, line)) {
    // Drops the carriage return of CRLF endings so the messages compare equal to plain strings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "[HH:MM:SS] " comes first.
    messages.push_back(line.size() > 11 ? line.substr(11) : line);
  }
  return messages;
}

void TrackingTest::SetUp() {
  CloudFilesTest::SetUp();
  // After a skip or fatal failure in the base fixture, nothing below is installed.
  if (IsSkipped() || HasFatalFailure()) return;
  platform::SetExecutablePathOverride(platform::Utf8ToWide(temp_->Path("bin/nimbrel")));
  uploadCount = 0;
  downloadCount = 0;
  // status_ records the balloons and redraws the code under test sends to mainDialog; TearDown
  // clears the pointer before status_ goes.
  mainDialog = &status_;
}

void TrackingTest::TearDown() {
  // Watchers first: their batches may still be fetching through the provider.
  ResetConnectionTableForTests();
  mainDialog = nullptr;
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
  // A port of zero picks an unused one, so nothing listens for the connection.
  config.port = port != 0 ? port : UnusedPort();
  config.encoding = 65001;
  const std::int32_t id = createConnection(config);
  Tarnwell_Connection& connection = ConnectionTable.at(id);
  // A failed log open fails the test, but the connection is still returned.
  EXPECT_TRUE(OpenLog(connection));
  return connection;
}

}  // namespace nimbrel::test
