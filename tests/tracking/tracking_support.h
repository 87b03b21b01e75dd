// Shared pieces of the tests of connection start, watching, refresh, upload
// and the extension's commands: a sync root (registered in a private
// platform state folder, connected to the cloud-files tests' provider) with
// one connection of the connection table on it, its log beside a fake
// executable, and the provider tests' recording status target installed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cf_test_support.h"
#include "config/connection.h"
#include "provider_fixture.h"

namespace nimbrel::test {

// Whether a placeholder file is in sync (its standard record says so).
bool InSync(const std::string& path);

// The lines of the connection's log, without their time prefix.
std::vector<std::string> LogMessages(const Tarnwell_Connection& connection);

// A process of the given user that holds the file open for reading until it
// is killed (when the object goes, with its Child).
class Holder {
 public:
  Holder(const std::string& path, uid_t uid = 0, gid_t gid = 0);
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Whether the file was open by the time the constructor returned.
  bool opened() const { return opened_; }

 private:
  Child child_;
  bool opened_ = false;
};

class TrackingTest : public CloudFilesTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A partition on root_, served by the FTP server on `port` (an unused port
  // when none is given); entered in ConnectionTable with its log opened.
  Tarnwell_Connection& AddConnection(std::int32_t transport, std::uint16_t port = 0);

  RecordingTarget status_;
};

}  // namespace nimbrel::test
