/*
 * Sets up and tears down a provider test: SetUp builds a temporary tree, points the platform state
 * folder and executable path into it and installs a RecordingTarget as mainDialog; Load writes a
 * JSON configuration into the app folder and loads it through a new SyncCommands; StartPartition
 * adds OnStart. StartServer must run before Load for an ftp partition whose port is 0, because
 * Load then asks ftp_ for its port. TearDown undoes SetUp's global settings, stopping connections
 * before the tree they use is removed.
 */
#include "provider_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/connection.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "provider/callbacks.h"
#include "provider/download.h"
#include "provider/registration.h"

namespace nimbrel::test {

namespace fs = std::filesystem;

bool RecordingTarget::showBalloon(const std::u16string&, const std::u16string& text) {
  // Each recorder and reader takes mutex_, so the getters below return whole copies even if a
  // notification arrives during a read.
  std::lock_guard<std::mutex> lock(mutex_);
  balloons_.push_back(platform::WideToUtf8(text));
  return true;
}

void RecordingTarget::setCountersText(const std::u16string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_ = platform::WideToUtf8(text);
}

void RecordingTarget::setStatusText(const std::u16string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++statusRedraws_;
}

std::vector<std::string> RecordingTarget::balloons() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return balloons_;
}

std::string RecordingTarget::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

int RecordingTarget::statusRedraws() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusRedraws_;
}

void ProviderTest::SetUp() {
  NIMBREL_REQUIRE_CLOUD_FILES();
  temp_.emplace("nimbrel-provider");
  // The test user's child processes must be able to pass through the temporary folder to reach the
  // local folder below it.
  ASSERT_EQ(::chmod(temp_->path().c_str(), 0755), 0);
  platform::SetPlatformStateFolder(temp_->Path("state"));
  app_ = temp_->MakeDir("app");
  temp_->MakeDir("app/Naming");
  temp_->MakeDir("app/ICO");
  platform::SetExecutablePathOverride(platform::Utf8ToWide(app_ + "/nimbrel"));
  server_ = temp_->MakeDir("server");
  local_ = temp_->MakeDir("local");
  ASSERT_EQ(::chown(local_.c_str(), kUserId, kGroupId), 0);
  // Registrations run without delay in tests; TearDown puts back 1000.
  SetRegistrationPauseForTests(0);
  downloadCount = 0;
  uploadCount = 0;
  mainDialog = &target_;
}

void ProviderTest::TearDown() {
  // When SetUp returned before creating the tree, none of its settings were made, so there is
  // nothing to undo.
  if (!temp_) return;
  // Connections stop before the table, commands and server they use are released; the tree goes
  // last because the state folder and server root live in it.
  StopAllConnections(0);
  ResetConnectionTableForTests();
  commands_.reset();
  mainDialog = nullptr;
  SetBlockObserverForTests({});
  SetRegistrationPauseForTests(1000);
  platform::SetExecutablePathOverride(u"");
  platform::SetPlatformStateFolder("");
  ftp_.reset();
  temp_.reset();
}

void ProviderTest::StartServer(FtpServerOptions options) {
  options.root = server_;
  ftp_ = std::make_unique<FtpServer>(options);
}

void ProviderTest::Load(std::vector<Partition> partitions) {
  std::ostringstream json;
  // parameters_ is written as raw text, so it must itself be a JSON object.
  json << "{\"PARAMETERS\": " << parameters_ << ", \"PARTITIONS\": [";
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const Partition& p = partitions[i];
    if (i) json << ",";
    json << "{\"NAME\": \"" << p.name << "\", \"PROTOCOL\": {\"TRANSPORT\": \"" << p.transport
         << "\", \"APPLIED\": \"folders\"}, \"LOCAL_PATH\": \""
         << (p.local.empty() ? local_ : p.local) << "\"";
    // Only ftp partitions get a CONNECTION block; an "fs" partition has no server settings at all.
    if (p.transport == "ftp") {
      json << ", \"CONNECTION\": {\"URL\": \"127.0.0.1\", \"LOGIN\": \"" << p.login
           << "\", \"PASSWORD\": \"" << p.password << "\", \"PORT\": " << (p.port ? p.port : ftp_->port())
           << ", \"ENCODING\": " << p.encoding
           << ", \"REUSE_CONNECTIONS\": " << p.reuseConnections << "}";
    }
    if (!p.naming.empty()) json << ", \"NAMING\": \"" << p.naming << "\"";
    if (!p.partitionIcon.empty()) {
      json << ", \"DISPLAY\": {\"PARTITION_ICON\": \"" << p.partitionIcon << "\"}";
    }
    json << "}";
  }
  json << "]}";
  const std::string path = temp_->WriteFile("app/nimbrel_cfg.json", json.str());
  commands_ = std::make_unique<SyncCommands>();
  ASSERT_TRUE(commands_->load(platform::Utf8ToWide(path)));
  // Each partition is expected to yield exactly one connection.
  ASSERT_EQ(ConnectionTable.size(), partitions.size()) << json.str();
}

void ProviderTest::StartPartition(Partition partition) {
  Load({partition});
  commands_->OnStart();
  ASSERT_TRUE(commands_->syncActive());
}

// Takes the first entry, so a configuration must have been loaded.
Tarnwell_Connection& ProviderTest::Connection() { return ConnectionTable.begin()->second; }

void ProviderTest::SetPort(int port) { Connection().config.port = port; }

ChildResult ProviderTest::Run(const std::vector<std::string>& argv) {
  return RunAs(kUserId, kGroupId, argv);
}

std::string ProviderTest::LogText() {
  const std::string path = platform::WideToUtf8(Connection().logFilePath);
  // With no log path the log reads as "".
  return path.empty() ? std::string() : ReadFile(path);
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is always tried at least once, and again every 50 ms, so a result can come up to
  // one sleep after the deadline.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string IdentityBytes(const std::u16string& identity) {
  // The size counts the terminator: u"/new" has 4 units, so (4 + 1) * 2 = 10 bytes, in native byte
  // order.
  std::string bytes(reinterpret_cast<const char*>(identity.c_str()),
                    (identity.size() + 1) * sizeof(char16_t));
  return bytes;
}

}  // namespace nimbrel::test
