// Shared pieces of the tests of connection start, watching, refresh, upload
// and the extension's commands: a status target that records what the
// system shows, and a sync root (registered in a private platform state
// folder, connected to the cloud-files tests' provider) with one connection
// of the connection table on it and its log beside a fake executable.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/status.h"
#include "cf_test_support.h"
#include "config/connection.h"

namespace nimbrel::test {

// Records the notifications; installs itself as mainDialog while it lives.
class RecordingStatus : public StatusTarget {
 public:
  RecordingStatus();
  ~RecordingStatus() override;

  bool showBalloon(const std::u16string& title, const std::u16string& text) override;
  void setCountersText(const std::u16string& text) override;
  void setStatusText(const std::u16string& text) override;
  const AppSettings& settings() const override { return settings_; }

  std::vector<std::string> balloons() const;  // texts, UTF-8
  int statusRedraws() const;
  std::string lastCounters() const;

 private:
  mutable std::mutex mutex_;
  AppSettings settings_;
  std::vector<std::string> balloons_;
  std::vector<std::string> counters_;
  int statusRedraws_ = 0;
};

// Waits (at most `limit`) until pred() holds; false on time-out.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether a placeholder file is in sync (its standard record says so).
bool InSync(const std::string& path);

// The lines of the connection's log, without their time prefix.
std::vector<std::string> LogMessages(const Tarnwell_Connection& connection);

class TrackingTest : public CloudFilesTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A partition on root_, served by the FTP server on `port` (an unused port
  // when none is given); entered in ConnectionTable with its log opened.
  Tarnwell_Connection& AddConnection(std::int32_t transport, std::uint16_t port = 0);

  RecordingStatus status_;
};

}  // namespace nimbrel::test
