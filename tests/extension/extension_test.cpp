// The extension program's registration and its pin / unpin commands, run as
// the real executable.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "test_util.h"
#include "extension/extension.h"
#include "platform/win32/files.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test::TempDir;

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  return nimbrel::test::RunProcess(program, args).status;
}

// Every entry below root: relative path to its content ("<dir>" for folders).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries[fs::relative(entry.path(), root).string()] =
        entry.is_directory() ? "<dir>" : nimbrel::test::ReadFile(entry.path().string());
  }
  return entries;
}

class ExtensionTest : public testing::Test {
 protected:
  ExtensionTest() { ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1); }
  ~ExtensionTest() override { ::unsetenv("XDG_DATA_HOME"); }

  // A copy of the program in a folder whose name needs quoting everywhere.
  std::string InstallProgram() {
    const std::string folder = programs_.MakeDir("Nimbrel 1 \"$HOME\" it's");
    const std::string program = folder + "/nimbrel-context-menu";
    fs::copy_file(NIMBREL_CONTEXT_MENU_PATH, program);
    return program;
  }

  TempDir data_{"extension-data"};
  TempDir programs_{"extension-programs"};
};

TEST_F(ExtensionTest, RegisterInstallsEveryActionAndUnregisterLeavesTheFolderAsItWas) {
  // The user's own things: a script of theirs in a folder register also
  // uses, and a foreign file under one of the names register would write.
  data_.WriteFile("nautilus/scripts/My script", "#!/bin/sh\necho mine\n");
  data_.WriteFile("nemo/actions/nimbrel-pin.nemo_action", "[Nemo Action]\nName=someone else's\n");
  const auto before = Snapshot(data_.path());
  const std::string program = InstallProgram();

  ASSERT_EQ(RunProgram(program, {"register"}), 0);
  for (const fs::path& relative : extension::ActionFiles()) {
    const fs::path file = data_.path() / relative;
    ASSERT_TRUE(fs::is_regular_file(file)) << relative;
    if (relative == "nemo/actions/nimbrel-pin.nemo_action") {
      EXPECT_EQ(nimbrel::test::ReadFile(file), "[Nemo Action]\nName=someone else's\n");
      continue;
    }
    const std::string text = nimbrel::test::ReadFile(file);
    EXPECT_NE(text.find(extension::kInstalledMarker), std::string::npos) << relative;
  }
  EXPECT_EQ(extension::ActionFiles().size(), 11u);
  const std::string dolphin = nimbrel::test::ReadFile(data_.Path("kio/servicemenus/nimbrel.desktop"));
  // Desktop-entry quoting: ", $ and \ escaped inside double quotes, and the
  // key file's own escape doubles the backslashes.
  const std::string quoted =
      "\"" + programs_.path() + "/Nimbrel 1 \\\\\"\\\\$HOME\\\\\" it's/nimbrel-context-menu\"";
  EXPECT_NE(dolphin.find("Exec=" + quoted + " info %F\n"), std::string::npos) << dolphin;
  for (const char* command : {"upload", "metadata", "pin", "unpin"}) {
    EXPECT_NE(dolphin.find(quoted + " " + command + " %F\n"), std::string::npos) << command;
  }
  EXPECT_NE(dolphin.find("Name=Освободить место"), std::string::npos);
  EXPECT_NE(nimbrel::test::ReadFile(data_.Path("nemo/actions/nimbrel-upload.nemo_action"))
                .find("Exec=" + quoted + " upload %F\n"),
            std::string::npos);
  const std::string script = data_.Path("nautilus/scripts/Nimbrel - Информация о файле");
  EXPECT_NE(nimbrel::test::ReadFile(script).find("exec '" + programs_.path() +
                                            "/Nimbrel 1 \"$HOME\" it'\\''s/nimbrel-context-menu'"
                                            " info \"$@\"\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat(data_.Path("kio/servicemenus/nimbrel.desktop").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // The Nautilus script really reaches the program: without a running
  // Nimbrel it ends with the program's "not running" status.
  TempDir runtime("extension-runtime");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_EQ(RunProgram("/bin/sh", {script, data_.path()}), 3);
  ::unsetenv("XDG_RUNTIME_DIR");

  // Registering again (a newer program folder) keeps one copy of each.
  ASSERT_EQ(RunProgram(program, {"register"}), 0);
  // The user adds a file to a folder that register created.
  data_.WriteFile("kio/servicemenus/other.desktop", "[Desktop Entry]\n");

  ASSERT_EQ(RunProgram(program, {"unregister"}), 0);
  auto expected = before;
  expected["kio"] = "<dir>";
  expected["kio/servicemenus"] = "<dir>";
  expected["kio/servicemenus/other.desktop"] = "[Desktop Entry]\n";
  EXPECT_EQ(Snapshot(data_.path()), expected);
  // Unregistering twice is harmless.
  EXPECT_EQ(RunProgram(program, {"unregister"}), 0);
  EXPECT_EQ(Snapshot(data_.path()), expected);
}

TEST_F(ExtensionTest, PinAndUnpinSetTheAttributeTheProgramWatches) {
  TempDir files("extension-pin");
  const std::string file = files.WriteFile("a.txt", "x");
  const std::u16string wide = platform::Utf8ToWide(file);
  ASSERT_EQ(RunProgram(NIMBREL_CONTEXT_MENU_PATH, {"pin", file}), 0);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_PINNED);
  EXPECT_FALSE(attributes & FILE_ATTRIBUTE_UNPINNED);
  ASSERT_EQ(RunProgram(NIMBREL_CONTEXT_MENU_PATH, {"unpin", file}), 0);
  attributes = GetFileAttributesW(wide.c_str());
  EXPECT_FALSE(attributes & FILE_ATTRIBUTE_PINNED);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_UNPINNED);
  EXPECT_EQ(RunProgram(NIMBREL_CONTEXT_MENU_PATH, {"pin", files.Path("missing"), file}), 1);
  EXPECT_EQ(RunProgram(NIMBREL_CONTEXT_MENU_PATH, {"pin", files.WriteFile("back\\slash", "x")}), 1);
}

// A user who never had a ~/.local/share (a fresh account): register makes
// it, private to the user, and installs there; unregister removes what it
// installed and leaves the user's standard folders.
TEST_F(ExtensionTest, RegisterMakesAMissingDataHome) {
  TempDir home("extension-home");
  const char* previousHome = std::getenv("HOME");
  const std::string savedHome = previousHome != nullptr ? previousHome : "";
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  const fs::path dataHome = fs::path(home.path()) / ".local" / "share";
  const int registered = RunProgram(NIMBREL_CONTEXT_MENU_PATH, {"register"});
  const bool installed = fs::is_regular_file(dataHome / "kio/servicemenus/nimbrel.desktop");
  struct stat st {};
  const bool made = ::stat(dataHome.c_str(), &st) == 0;
  const int unregistered = RunProgram(NIMBREL_CONTEXT_MENU_PATH, {"unregister"});
  ::setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(registered, 0);
  EXPECT_TRUE(installed);
  ASSERT_TRUE(made);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(unregistered, 0);
  EXPECT_TRUE(fs::is_directory(dataHome));
  EXPECT_TRUE(fs::is_empty(dataHome));
}

TEST_F(ExtensionTest, WrongCommandLinesAreRefused) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"info"}, {"register", "extra"}, {"send", "x1", "/"},
           {"send", "3"}}) {
    EXPECT_EQ(RunProgram(NIMBREL_CONTEXT_MENU_PATH, args), 2) << (args.empty() ? "" : args[0]);
  }
}

}  // namespace
