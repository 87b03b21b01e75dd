// A test fixture with a temporary folder under /var/tmp (the ext4 disk:
// extended attributes work there) and the platform state folder pointed into
// it for the length of the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ftp_fixture.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace nimbrel::test {

// A temporary folder that also holds the platform state folder ("state").
class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = temp_.path() + "/state";
    platform::SetPlatformStateFolder(state_);
  }
  void TearDown() override { platform::SetPlatformStateFolder(""); }

  static std::u16string W(const std::string& s) { return platform::Utf8ToWide(s); }

  TempDir temp_;
  std::string state_;
};

}  // namespace nimbrel::test
