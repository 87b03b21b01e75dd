// A partition on the test FTP server, started through the sync commands:
// a temporary folder holding the executable's folder ("Log", "Naming",
// "ICO"), the platform state folder, the server tree and the partition's
// local folder (owned by the test user, so that permission bits apply to
// the child processes that read placeholders).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/sync_commands.h"
#include "cf_test_support.h"
#include "ftp_fixture.h"
#include "notifications/notifications.h"
#include "test_util.h"

namespace nimbrel::test {

// Records what the notifications show.
class RecordingTarget : public NotificationSink {
 public:
  bool showBalloon(const std::u16string& title, const std::u16string& text) override;
  void setCountersText(const std::u16string& text) override;
  void setStatusText(const std::u16string& text) override;
  const AppSettings& settings() const override { return settings_; }

  std::vector<std::string> balloons() const;
  std::string counters() const;
  int statusRedraws() const;

 private:
  mutable std::mutex mutex_;
  AppSettings settings_;
  std::vector<std::string> balloons_;
  std::string counters_;
  int statusRedraws_ = 0;
};

// One partition of the configuration the fixture writes.
struct Partition {
  std::string name = "p";
  std::string transport = "ftp";
  std::string local;         // absolute; default: the fixture's local folder
  int port = 0;              // default: the fixture's server
  int encoding = 65001;
  int reuseConnections = 1;  // CONNECTION.REUSE_CONNECTIONS
  std::string login = "user";
  std::string password = "pass";
  std::string naming;        // NAMING, when not empty
  std::string partitionIcon; // DISPLAY.PARTITION_ICON, when not empty
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the FTP server over server(); options.root is filled in.
  void StartServer(FtpServerOptions options = {});
  // Writes the configuration and loads it (creating the connections).
  void Load(std::vector<Partition> partitions);
  // Load with one default partition, then Start.
  void StartPartition(Partition partition = {});

  // The one connection of a single-partition configuration.
  Tarnwell_Connection& Connection();
  // Points the connection at another server port (no download may run).
  void SetPort(int port);

  // Runs argv as the test user; the result of the child.
  static ChildResult Run(const std::vector<std::string>& argv);
  // The contents of the connection's log file ("" when there is none).
  std::string LogText();

  std::string ServerPath(const std::string& relative) const { return server_ + "/" + relative; }
  std::string LocalPath(const std::string& relative) const { return local_ + "/" + relative; }

  std::optional<TempDir> temp_;
  std::string parameters_ = "{}";  // the PARAMETERS object Load writes
  std::string app_, server_, local_;
  std::unique_ptr<FtpServer> ftp_;
  RecordingTarget target_;
  std::unique_ptr<SyncCommands> commands_;
};

// Polls pred for up to `limit`; false on time-out.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The UTF-16 identity bytes (with the terminator) of a relative path.
std::string IdentityBytes(const std::u16string& identity);

}  // namespace nimbrel::test
