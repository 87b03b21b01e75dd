// Where a program keeps its files: beside its executable, or in the user's
// XDG folders when it runs from a system program folder without a settings
// file beside it.
#include "platform/win32/user_folders.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets or unsets a variable for the test's lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserFoldersTest, BaseFoldersFollowTheXdgRules) {
  struct Case {
    const char* home;
    const char* config;
    const char* state;
    std::string configHome, stateHome;
  };
  const Case cases[] = {
      {"/home/u", nullptr, nullptr, "/home/u/.config", "/home/u/.local/state"},
      {"/home/u", "/x/cfg", "/x/st", "/x/cfg", "/x/st"},
      {"/home/u", "", "", "/home/u/.config", "/home/u/.local/state"},
      // Relative values are ignored.
      {"/home/u", "cfg", "st", "/home/u/.config", "/home/u/.local/state"},
      {nullptr, nullptr, nullptr, "", ""},
      {"relative", nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    ScopedVariable home("HOME", c.home), config("XDG_CONFIG_HOME", c.config), state("XDG_STATE_HOME", c.state);
    EXPECT_EQ(platform::UserConfigHome(), c.configHome) << (c.home ? c.home : "(no HOME)");
    EXPECT_EQ(platform::UserStateHome(), c.stateHome) << (c.home ? c.home : "(no HOME)");
  }
}

TEST(UserFoldersTest, OnlySystemProgramFoldersWithoutSettingsUseTheUsersFolders) {
  ScopedVariable home("HOME", "/home/u"), config("XDG_CONFIG_HOME", "/c"), state("XDG_STATE_HOME", nullptr);
  // A settings file name that no system folder holds, and one that /usr/bin
  // surely holds (anything at the name counts).
  const std::string none = "nimbrel-test-no-such-settings.json";
  struct Case {
    std::string folder, file;
    std::string settings, logs;
  };
  const Case cases[] = {
      {"/usr/bin", none, "/c/nimbrel", "/home/u/.local/state/nimbrel/Log"},
      {"/usr/local/bin", none, "/c/nimbrel", "/home/u/.local/state/nimbrel/Log"},
      {"/usr/bin", "env", "/usr/bin", "/usr/bin/Log"},
      {"/work/build/bin", none, "/work/build/bin", "/work/build/bin/Log"},
      {"/usr/bin/sub", none, "/usr/bin/sub", "/usr/bin/sub/Log"},
      {"/usr", none, "/usr", "/usr/Log"},
      {"/", none, "/", "/Log"},
      {"", none, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::SettingsFolder(c.folder, c.file, "nimbrel"), c.settings) << c.folder << " " << c.file;
    EXPECT_EQ(platform::LogFolder(c.folder, c.file, "nimbrel"), c.logs) << c.folder << " " << c.file;
  }
  // No HOME and no XDG folder: nothing to name, never the program's folder.
  ScopedVariable noHome("HOME", nullptr), noConfig("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(platform::SettingsFolder("/usr/bin", none, "nimbrel"), "");
  EXPECT_EQ(platform::LogFolder("/usr/bin", none, "nimbrel"), "");
}

}  // namespace
