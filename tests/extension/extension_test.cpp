// The extension program's registration and its pin / unpin commands, run as
// the real executable.
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "extension/extension.h"
#include "platform/shell/command_socket.h"
#include "run_process.h"
#include "session_bus.h"
#include "shellchannel/command_channel.h"
#include "test_util.h"
#include "platform/storage/sync_root_registry.h"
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

// How the file managers run an action, for the names test below.

// The text of key in group of a desktop-entry file, with the key file's
// escapes (\s \n \t \r \\) resolved.
std::string DesktopValue(const std::string& file, const std::string& group, const std::string& key) {
  std::istringstream in(nimbrel::test::ReadFile(file));
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') current = line.substr(1, line.find(']') - 1);
    if (current != group || line.rfind(key + "=", 0) != 0) continue;
    std::string value;
    for (std::size_t i = key.size() + 1; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        value += line[i];
        continue;
      }
      const char c = line[++i];
      value += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return value;
  }
  return {};
}

// A local file's URI as GIO writes it: every byte but letters, digits and
// "!$&'()*+,-./:=@_~" percent-encoded.
std::string FileUri(const std::string& path) {
  static const std::string kKept = "!$&'()*+,-./:=@_~";
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string::npos) {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

// The arguments of a command line split as GLib's g_shell_parse_argv does
// (the shell's quoting, no expansion): blanks and line breaks separate,
// '...' is literal, "..." takes a backslash before " \\ ` $ or a line break,
// a backslash outside quotes takes the next character, "#" at the start of
// a word begins a comment. Nothing when a quote is left open.
std::optional<std::vector<std::string>> ShellSplit(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '#' && !inWord) {
      while (i < line.size() && line[i] != '\n') ++i;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      word += line.substr(i + 1, close - i - 1);
      inWord = true;
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string("\"\\`$\n").find(line[i + 1]) != std::string::npos) {
          ++i;
          if (line[i] == '\n') continue;
        }
        word += line[i];
      }
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      if (line[++i] != '\n') word += line[i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// How Nemo runs an action, as its documentation describes it: the tokens of
// Exec replaced in the text ("%U" each selected file's URI, "%F" its path,
// in the quote of the Quote key when there is one, separated by blanks;
// "%%" a "%"), then the line split as above. A path it passes keeps a line
// break changed (a "Q" after it). Empty when the action would not run.
std::vector<std::string> NemoCommand(const std::string& actionFile, const std::vector<std::string>& selected) {
  const std::string exec = DesktopValue(actionFile, "Nemo Action", "Exec");
  const std::string quoteKey = DesktopValue(actionFile, "Nemo Action", "Quote");
  const std::string quote = quoteKey == "double" ? "\"" : quoteKey == "single" ? "'" : quoteKey == "backtick" ? "`" : "";
  std::string line;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%' || i + 1 == exec.size()) {
      line += exec[i];
      continue;
    }
    const char token = exec[++i];
    if (token == '%') {
      line += '%';
    } else if (token == 'U' || token == 'F') {
      for (std::size_t k = 0; k < selected.size(); ++k) {
        std::string item = token == 'U' ? FileUri(selected[k]) : selected[k];
        if (token == 'F') {
          for (std::size_t at = item.find('\n'); at != std::string::npos; at = item.find('\n', at + 2)) {
            item.insert(at + 1, "Q");
          }
        }
        line += (k ? " " : "") + quote + item + quote;
      }
    }
  }
  std::optional<std::vector<std::string>> argv = ShellSplit(line);
  return argv ? *argv : std::vector<std::string>{};
}

// The command line of an Exec value by freedesktop.org's desktop-entry rules:
// arguments separated by blanks, double-quoted ones with backslash escapes
// of the quote, backquote, dollar and backslash, "%%" a "%", and %f %F %u
// %U (standing alone) the selected files as paths or URIs; other field
// codes are dropped. `lookUpFirst` models
// Dolphin: it looks for the program (the first argument, before its "%%"
// is un-doubled) and refuses the action when that is no executable file;
// the program is then searched on PATH when its name has no "/". Empty when
// the action would not run.
struct FileManager {
  bool lookUpFirst = false;
};

std::vector<std::string> ExpandExec(const std::string& exec, const std::vector<std::string>& selected,
                                    const FileManager& manager) {
  struct Word {
    std::string text;
    bool quoted = false;
  };
  std::vector<Word> words;
  for (std::size_t i = 0; i < exec.size();) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    Word word;
    if (exec[i] == '"') {
      word.quoted = true;
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        word.text += exec[i];
      }
      ++i;
    } else {
      for (; i < exec.size() && exec[i] != ' '; ++i) word.text += exec[i];
    }
    words.push_back(word);
  }
  std::vector<std::string> argv;
  for (const Word& word : words) {
    if (!word.quoted && (word.text == "%F" || word.text == "%f" || word.text == "%U" || word.text == "%u")) {
      const bool uris = word.text == "%U" || word.text == "%u";
      for (const std::string& path : selected) {
        argv.push_back(uris ? FileUri(path) : path);
        if (word.text == "%f" || word.text == "%u") break;
      }
      continue;
    }
    std::string text;
    for (std::size_t i = 0; i < word.text.size(); ++i) {
      if (word.text[i] != '%' || i + 1 == word.text.size()) {
        text += word.text[i];
      } else if (word.text[++i] == '%') {
        text += '%';
      }
    }
    argv.push_back(text);
  }
  if (argv.empty()) return {};
  if (manager.lookUpFirst && ::access(words[0].text.c_str(), X_OK) != 0 &&
      words[0].text.find('/') != std::string::npos) {
    return {};
  }
  if (argv[0].find('/') == std::string::npos) {
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
      if (::access((std::string(folder) + "/" + argv[0]).c_str(), X_OK) == 0) {
        argv[0] = std::string(folder) + "/" + argv[0];
        break;
      }
    }
  }
  return argv;
}

// Nautilus passes the selection to a script as arguments after expanding
// "%" sequences in them ("%%" is "%", "%" and any other character are
// dropped); the exact names are in NAUTILUS_SCRIPT_SELECTED_URIS.
std::string NautilusArgument(const std::string& name) {
  std::string result;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      result += name[i];
    } else if (i + 1 < name.size() && name[++i] == '%') {
      result += '%';
    }
  }
  return result;
}

class ExtensionTest : public testing::Test {
 protected:
  // The programs run here keep their platform state (the registered sync
  // roots) in a folder of the test's own.
  ExtensionTest() {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    ::setenv("NIMBREL_STATE_DIR", state_.path().c_str(), 1);
  }
  ~ExtensionTest() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("NIMBREL_STATE_DIR");
  }

  // Registers folder as a sync root, as a started partition has it.
  void RegisterRoot(const std::string& folder) {
    platform::storage::SyncRootRecord record;
    record.id = "test!" + folder;
    record.folder = fs::canonical(folder).string();
    ASSERT_EQ(platform::storage::StoreSyncRoot(record), S_OK) << folder;
  }

  // A copy of the program in a folder whose name needs quoting everywhere
  // (and whose "%" the desktop-entry rules double).
  std::string InstallProgram() {
    const std::string folder = programs_.MakeDir("Nimbrel 1 \"$HOME\" it's 100%");
    const std::string program = folder + "/nimbrel-context-menu";
    fs::copy_file(NIMBREL_CONTEXT_MENU_PATH, program);
    return program;
  }

  TempDir data_{"extension-data"};
  TempDir programs_{"extension-programs"};
  TempDir state_{"extension-state"};
};

// Whether the item carries any attribute of the layer (user.nimbrel.*).
bool HasLayerAttribute(const std::string& path) {
  char names[4096];
  const ssize_t length = ::listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    if (std::string(names + at).rfind("user.nimbrel.", 0) == 0) return true;
  }
  return false;
}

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
      "\"" + programs_.path() + "/Nimbrel 1 \\\\\"\\\\$HOME\\\\\" it's 100%%/nimbrel-context-menu\"";
  EXPECT_NE(dolphin.find("Exec=env " + quoted + " info %F\n"), std::string::npos) << dolphin;
  for (const char* command : {"upload", "metadata", "pin", "unpin"}) {
    EXPECT_NE(dolphin.find(quoted + " " + command + " %F\n"), std::string::npos) << command;
  }
  EXPECT_NE(dolphin.find("Name=Освободить место"), std::string::npos);
  EXPECT_NE(nimbrel::test::ReadFile(data_.Path("nemo/actions/nimbrel-upload.nemo_action"))
                .find("Exec=" + quoted + " upload --uris %U\n"),
            std::string::npos);
  const std::string script = data_.Path("nautilus/scripts/Nimbrel - Информация о файле");
  EXPECT_NE(nimbrel::test::ReadFile(script).find("exec '" + programs_.path() +
                                            "/Nimbrel 1 \"$HOME\" it'\\''s 100%/nimbrel-context-menu'"
                                            " info --nautilus \"$@\"\n"),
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
  RegisterRoot(files.path());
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

  // Outside every registered sync root nothing is written, and the status
  // says so; the item inside is still pinned.
  TempDir elsewhere("extension-pin-outside");
  const std::string outside = elsewhere.WriteFile("mine.txt", "x");
  const std::string inside = files.WriteFile("b.txt", "x");
  for (const char* command : {"pin", "unpin"}) {
    const nimbrel::test::ProcessResult r =
        nimbrel::test::RunProcess(NIMBREL_CONTEXT_MENU_PATH, {command, outside, elsewhere.path(), inside});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find(outside + ": outside every started partition"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(HasLayerAttribute(outside));
  EXPECT_FALSE(HasLayerAttribute(elsewhere.path()));
  EXPECT_TRUE(GetFileAttributesW(platform::Utf8ToWide(inside).c_str()) & FILE_ATTRIBUTE_UNPINNED);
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

// Names that the file managers change on the way, each beside a file named
// as the changed name would read: the pin action of every installed form
// (the Nautilus script with the environment Nautilus sets; the Nemo and
// Dolphin Exec lines as their file managers expand them) pins exactly the
// selected files, from a program folder with a "%" in its path.
TEST_F(ExtensionTest, EveryActionActsOnTheSelectedNamesExactly) {
  const std::string program = InstallProgram();
  ASSERT_EQ(RunProgram(program, {"register"}), 0);
  // Beside each name a decoy as a mangled name would read: "%" sequences
  // expanded, a line break changed, quotes taken as the shell's, a blank
  // splitting the name.
  const std::vector<std::string> names = {"50%%off.txt", "a %f b.txt", "100%.txt", "new\nline.txt",
                                          "it's \"$HOME\" `x`.txt", "it's.txt", "a\"b.txt", "two words.txt",
                                          "a'b c'd.txt", "line\nbreak 100%.txt"};
  const std::vector<std::string> decoys = {"50%off.txt", "a  b.txt", "100txt", "new\nQline.txt", "its.txt",
                                           "ab.txt", "two", "words.txt", "ab cd.txt", "line\nQbreak 100%.txt"};
  const std::string pinAction = "Всегда сохранять на этом устройстве";
  for (const std::string manager : {"Nautilus", "Nemo", "Dolphin"}) {
    SCOPED_TRACE(manager);
    TempDir files("extension-names");
    RegisterRoot(files.path());
    std::vector<std::string> selected;
    for (const std::string& name : names) selected.push_back(files.WriteFile(name, "x"));
    for (const std::string& name : decoys) files.WriteFile(name, "x");
    int status = -1;
    if (manager == "Nautilus") {
      std::string uris;
      std::vector<std::string> argv = {"/bin/sh", data_.Path("nautilus/scripts/Nimbrel - " + pinAction)};
      for (const std::string& path : selected) {
        uris += FileUri(path) + "\n";
        argv.push_back(NautilusArgument(path));
      }
      nimbrel::test::Child script(argv, {.environment = {"NAUTILUS_SCRIPT_SELECTED_URIS=" + uris}});
      status = nimbrel::test::Finish(script).exitCode;
    } else {
      const bool dolphin = manager == "Dolphin";
      const std::vector<std::string> argv =
          dolphin ? ExpandExec(DesktopValue(data_.Path("kio/servicemenus/nimbrel.desktop"),
                                            "Desktop Action nimbrel_pin", "Exec"),
                               selected, {.lookUpFirst = true})
                  : NemoCommand(data_.Path("nemo/actions/nimbrel-pin.nemo_action"), selected);
      ASSERT_FALSE(argv.empty()) << "the action does not run";
      status = RunProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    }
    EXPECT_EQ(status, 0);
    for (const std::string& name : names) {
      EXPECT_TRUE(GetFileAttributesW(platform::Utf8ToWide(files.Path(name)).c_str()) & FILE_ATTRIBUTE_PINNED)
          << name;
    }
    for (const std::string& name : decoys) {
      EXPECT_FALSE(GetFileAttributesW(platform::Utf8ToWide(files.Path(name)).c_str()) & FILE_ATTRIBUTE_PINNED)
          << name;
    }
  }
}

// Dolphin starts a program with a "%" in its path through env, which would
// take a path with a "=" for a variable: from such a folder Dolphin gets no
// menu and register says so; the other file managers get theirs.
TEST_F(ExtensionTest, NoDolphinMenuThatCouldNotStartTheProgram) {
  const std::string folder = programs_.MakeDir("a=b 100%");
  const std::string program = folder + "/nimbrel-context-menu";
  fs::copy_file(NIMBREL_CONTEXT_MENU_PATH, program);
  const nimbrel::test::ProcessResult r = nimbrel::test::RunProcess(program, {"register"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Dolphin cannot start a program whose path holds both \"%\" and \"=\""),
            std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(data_.Path("kio/servicemenus/nimbrel.desktop")));
  EXPECT_TRUE(fs::exists(data_.Path("nemo/actions/nimbrel-pin.nemo_action")));
  EXPECT_EQ(RunProgram(program, {"unregister"}), 0);
}

// A URI that names no local file is refused with a line, never taken for a
// path; the other names of the selection are still served.
TEST_F(ExtensionTest, UrisOfNoLocalFileAreRefused) {
  TempDir files("extension-uris");
  RegisterRoot(files.path());
  const std::string file = files.WriteFile("a b.txt", "x");
  const std::vector<std::string> refused = {"sftp://host/a%20b.txt", "file://elsewhere" + file,
                                           "file://" + file + "?q", "file:///a%2", "file:///a%00b",
                                           "relative.txt"};
  for (const std::string& uri : refused) {
    SCOPED_TRACE(uri);
    const nimbrel::test::ProcessResult r =
        nimbrel::test::RunProcess(NIMBREL_CONTEXT_MENU_PATH, {"pin", "--uris", uri, FileUri(file)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(uri + ": not a local file's URI"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(GetFileAttributesW(platform::Utf8ToWide(file).c_str()) & FILE_ATTRIBUTE_PINNED);
  EXPECT_EQ(RunProgram(NIMBREL_CONTEXT_MENU_PATH, {"pin", "--uris", "file://localhost" + file}), 0);
  EXPECT_EQ(RunProgram(NIMBREL_CONTEXT_MENU_PATH, {"pin", "--uris"}), 2);
}

TEST_F(ExtensionTest, WrongCommandLinesAreRefused) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"info"}, {"register", "extra"}, {"send", "x1", "/"},
           {"send", "3"}}) {
    EXPECT_EQ(RunProgram(NIMBREL_CONTEXT_MENU_PATH, args), 2) << (args.empty() ? "" : args[0]);
  }
}

}  // namespace

namespace {

// The extension program as a file manager starts it on the desktop's
// session bus, without a display.
using nimbrel::test::NotificationService;
using nimbrel::test::SessionBus;

nimbrel::test::ChildResult RunOnBus(const SessionBus& bus, const std::vector<std::string>& args,
                                    const std::string& runtime) {
  std::vector<std::string> argv = {NIMBREL_CONTEXT_MENU_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  nimbrel::test::Child child(argv, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                                    "XDG_RUNTIME_DIR=" + runtime, "DISPLAY=",
                                                    "WAYLAND_DISPLAY=",
                                                    "LSAN_OPTIONS=suppressions=" NIMBREL_LSAN_SUPPRESSIONS}});
  return nimbrel::test::Finish(child);
}

// A failing action tells the user through the desktop's notification
// service: the program not running, an upload outside every partition or
// left not in sync, a name the program cannot take, a pin outside every
// started partition. One notification per action, titled after it, one line
// per failure; the exit status is not 0. A served action shows nothing.
TEST_F(ExtensionTest, FailuresReachTheNotificationServiceOfAPrivateBus) {
  ASSERT_TRUE(fs::exists("/usr/bin/dbus-daemon")) << "dbus-daemon (package dbus-daemon) is needed";
  int argc = 1;
  char name[] = "extension_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  SessionBus bus;
  NotificationService service(bus);
  ASSERT_TRUE(service.serving());

  TempDir runtime("extension-runtime");
  TempDir files("extension-notify");
  RegisterRoot(files.path());
  const std::string served = files.WriteFile("served.txt", "x");
  const std::string outside = files.WriteFile("outside.txt", "x");
  const std::string broken = files.WriteFile("broken.txt", "x");
  const std::string backslash = files.WriteFile("back\\slash.txt", "x");

  // Nimbrel is not running.
  nimbrel::test::ChildResult r = RunOnBus(bus, {"upload", served}, runtime.path());
  EXPECT_EQ(r.exitCode, 3);
  using Shown = NotificationService::Shown;
  EXPECT_EQ(service.Take(),
            (std::vector<Shown>{{"Nimbrel: Отправить на сервер", "Nimbrel не запущен: ничего не сделано."}}));

  // A program that answers each upload as the real one does.
  const char* previousRuntime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = previousRuntime != nullptr ? previousRuntime : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const std::string socket = platform::CommandSocketPath();
  if (previousRuntime != nullptr) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_FALSE(socket.empty());
  CommandChannel channel(
      [](std::function<void()> run) { std::thread(std::move(run)).detach(); },
      [](std::uint64_t, const std::u16string& path) -> std::uint32_t {
        const std::string name = fs::path(platform::WideToUtf8(path)).filename().string();
        return name == "outside.txt" ? kReplyOutside : name == "broken.txt" ? kReplyFailed : kReplyDone;
      },
      socket);
  ASSERT_TRUE(channel.Start());
  r = RunOnBus(bus, {"upload", served, outside, broken, backslash}, runtime.path());
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_EQ(service.Take(), (std::vector<Shown>{
                                {"Nimbrel: Отправить на сервер",
                                 "outside.txt: вне папок разделов Nimbrel\n"
                                 "broken.txt: не отправлен на сервер\n"
                                 "back\\slash.txt: такое имя программа не может принять (например, с «\\»)"}}));
  r = RunOnBus(bus, {"upload", served}, runtime.path());
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(service.Take().empty());
  channel.Stop();

  // A pin outside every started partition writes nothing and says so.
  TempDir elsewhere("extension-notify-outside");
  const std::string mine = elsewhere.WriteFile("mine.txt", "x");
  r = RunOnBus(bus, {"pin", "--uris", FileUri(mine), FileUri(served)}, runtime.path());
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_EQ(service.Take(), (std::vector<Shown>{{"Nimbrel: Всегда сохранять на этом устройстве",
                                                 "mine.txt: вне папок запущенных разделов Nimbrel"}}));
  EXPECT_FALSE(HasLayerAttribute(mine));
  EXPECT_TRUE(GetFileAttributesW(platform::Utf8ToWide(served).c_str()) & FILE_ATTRIBUTE_PINNED);
}

// The windows of a display whose name is exactly `name` (xdotool).
std::vector<std::string> WindowsNamed(const std::string& display, const std::string& name) {
  nimbrel::test::Child search({"/usr/bin/xdotool", "search", "--name", "^" + name + "$"},
                              {.environment = {"DISPLAY=" + display}});
  std::istringstream lines(nimbrel::test::Finish(search).output);
  std::vector<std::string> windows;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) windows.push_back(line);
  }
  return windows;
}

// Where no notification service answers, a display shows the failure in a
// message box titled after the action; the action ends, with its status,
// once the user closes it.
TEST_F(ExtensionTest, WithoutANotificationServiceAMessageBoxTellsTheFailure) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) {
    GTEST_SKIP() << "needs Xvfb and xdotool (packages xvfb, xdotool)";
  }
  nimbrel::test::Child xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
  const std::string display = ":" + xvfb.ReadLine();
  TempDir runtime("extension-box-runtime");
  TempDir files("extension-box");
  const std::string file = files.WriteFile("a.txt", "x");
  nimbrel::test::Child action(
      {NIMBREL_CONTEXT_MENU_PATH, "upload", file},
      {.environment = {"DISPLAY=" + display, "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=",
                       "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime.path(),
                       "LSAN_OPTIONS=suppressions=" NIMBREL_LSAN_SUPPRESSIONS}});
  const std::string title = "Nimbrel: Отправить на сервер";
  // Up to 90 s: a loaded machine is slow to start Qt under a display.
  std::vector<std::string> boxes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (boxes.empty() && std::chrono::steady_clock::now() < deadline) {
    boxes = WindowsNamed(display, title);
    if (boxes.empty()) ::usleep(100 * 1000);
  }
  ASSERT_EQ(boxes.size(), 1u) << "no message box " << title;
  nimbrel::test::Child close({"/usr/bin/xdotool", "windowfocus", "--sync", boxes[0], "key", "Return"},
                             {.environment = {"DISPLAY=" + display}});
  nimbrel::test::Finish(close);
  const nimbrel::test::ChildResult result = nimbrel::test::Finish(action);
  EXPECT_EQ(result.exitCode, 3) << result.output;
  EXPECT_NE(result.output.find("Nimbrel is not running"), std::string::npos) << result.output;
}

}  // namespace
