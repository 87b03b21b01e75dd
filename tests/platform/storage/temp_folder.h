// A temporary folder under /var/tmp (the ext4 disk: extended attributes work
// there), removed with its contents at the end of the test, and the platform
// state folder pointed into it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace nimbrel_test {

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/var/tmp/nimbrel-storage-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  std::string MakeFolder(const std::string& relative) const {
    std::string p = *this / relative;
    std::filesystem::create_directories(p);
    return p;
  }
  std::string MakeFile(const std::string& relative, const std::string& content = "data") const {
    std::string p = *this / relative;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// A temporary folder that also holds the platform state folder ("state").
class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = temp_.path() + "/state";
    platform::SetPlatformStateFolder(state_);
  }
  void TearDown() override { platform::SetPlatformStateFolder(""); }

  static std::u16string W(const std::string& s) { return platform::Utf8ToWide(s); }

  TempFolder temp_;
  std::string state_;
};

}  // namespace nimbrel_test
