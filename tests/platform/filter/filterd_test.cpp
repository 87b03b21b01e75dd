// nimbrel-filterd with real processes and a real second user: another
// user's files and folders stay out of a user's reach (folders watched in a
// batch too), a dehydrated placeholder fails for root once its provider is
// gone, readers waiting on a provider that dies are refused at once, a
// client that floods the service leaves it serving others, and a provider's
// list of programs whose reads are refused stays within its bounds. Each
// test runs a service of its own.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cf_test_support.h"
#include "filter_fixture.h"
#include "platform/cldapi/download_policy.h"
#include "platform/cldapi/filter_client.h"
#include "platform/storage/sync_root_registry.h"
#include "platform/win32/item_state.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "test_util.h"

namespace nimbrel::test {
namespace {

using platform::filter::Type;

struct User {
  uid_t uid;
  gid_t gid;
};

const User kUser{kUserId, kGroupId};

// A second ordinary user, made once on this machine when it is missing.
User OtherUser() {
  static const char* const kName = "nimbrel-filter-test";
  if (::getpwnam(kName) == nullptr) {
    RunProcess("/usr/sbin/useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kName});
  }
  const passwd* entry = ::getpwnam(kName);
  return entry != nullptr ? User{entry->pw_uid, entry->pw_gid} : User{65533, 65533};
}

// In a forked copy: becomes the user for good (no groups, no capabilities).
bool BecomeUser(const User& user) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
         ::setresuid(user.uid, user.uid, user.uid) == 0;
}

// Gives a file the state of a dehydrated placeholder (a read of it fetches).
void MakeDehydrated(const std::string& path) {
  ASSERT_EQ(::setxattr(path.c_str(), platform::state::kPlaceholder, "1", 1, 0), 0);
  ASSERT_EQ(::setxattr(path.c_str(), platform::state::kHydrated, "0", 1, 0), 0);
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMBREL_REQUIRE_CLOUD_FILES();
    temp_.emplace("nimbrel-filter");
    ASSERT_EQ(::chmod(temp_->path().c_str(), 0755), 0);
    if (const char* previous = std::getenv("NIMBREL_FILTER_SOCKET")) previousSocket_ = previous;
    StartService({});
    other_ = OtherUser();
    mine_ = MakeFolder("mine", kUser);
    root_ = MakeFolder("mine/root", kUser);
    theirs_ = MakeFolder("theirs", other_);
    secret_ = temp_->WriteFile("theirs/secret.bin", "their data");
    ASSERT_EQ(::chown(secret_.c_str(), other_.uid, other_.gid), 0);
    MakeDehydrated(secret_);
  }

  void TearDown() override {
    if (previousSocket_) ::setenv("NIMBREL_FILTER_SOCKET", previousSocket_->c_str(), 1);
    service_.reset();
    temp_.reset();
  }

  void StartService(std::vector<std::string> extraArgs) {
    service_.reset();
    service_.emplace(temp_->Path("service"), std::move(extraArgs));
    ::mkdir(temp_->Path("service").c_str(), 0755);
    ASSERT_EQ(service_->Start(), "");
    ::setenv("NIMBREL_FILTER_SOCKET", service_->socket().c_str(), 1);
  }

  void RestartService() {
    ASSERT_EQ(service_->Stop(SIGTERM), 0) << "SIGTERM ends the service cleanly";
    ASSERT_EQ(service_->Start(), "");
  }

  std::string MakeFolder(const std::string& relative, const User& user) {
    std::string path = temp_->MakeDir(relative);
    EXPECT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
    return path;
  }

  // A file of the user with the state of a dehydrated placeholder.
  std::string MakeUserPlaceholder(const std::string& relative, const User& user) {
    std::string path = temp_->WriteFile(relative, std::string(5000, 'x'));
    EXPECT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
    MakeDehydrated(path);
    return path;
  }

  // One request of the user's process on the item at path (opened as that
  // user, links followed): 0 or the errno the service answered.
  int RequestAs(const User& user, Type type, const std::string& path) {
    Forked child([&](int, int) {
      if (!BecomeUser(user)) return 200;
      const int flags = type == Type::Mark ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY;
      int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      if (fd < 0) return 201;
      return type == Type::Mark ? platform::cf::FilterMark(fd) : platform::cf::FilterRegister(fd);
    });
    const int status = child.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::optional<TempDir> temp_;
  std::optional<FilterService> service_;
  std::optional<std::string> previousSocket_;
  User other_{};
  std::string mine_, root_, theirs_, secret_;
};

// root's cat of a file: its exit status and output.
ProcessResult RootCat(const std::string& path) { return RunProcess("/bin/cat", {path}); }

TEST_F(FilterTest, AUserGetsNoOtherUsersFileOrFolderMarkedOrRegistered) {
  ASSERT_EQ(RequestAs(kUser, Type::Register, root_), 0) << "the user's own folder";
  const std::string own = MakeUserPlaceholder("mine/root/own.bin", kUser);
  const std::string outside = MakeUserPlaceholder("mine/outside.bin", kUser);
  ASSERT_EQ(::symlink(theirs_.c_str(), (mine_ + "/link-to-theirs").c_str()), 0);
  ASSERT_EQ(::symlink(secret_.c_str(), (root_ + "/link-to-secret").c_str()), 0);
  ASSERT_EQ(::link(secret_.c_str(), (root_ + "/hard-link-to-secret").c_str()), 0);
  struct Case {
    const char* what;
    Type type;
    std::string path;
    int expected;
  };
  const Case cases[] = {
      {"their folder", Type::Register, theirs_, EPERM},
      {"their folder through a link in my folder", Type::Register, mine_ + "/link-to-theirs", EPERM},
      {"their file through a link in my root", Type::Mark, root_ + "/link-to-secret", EPERM},
      {"their file through a hard link in my root", Type::Mark, root_ + "/hard-link-to-secret", EPERM},
      {"my file outside my roots", Type::Mark, outside, ENOENT},
      {"my file in my root", Type::Mark, own, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestAs(kUser, c.type, c.path), c.expected) << c.what;
  }
  // Their file was never marked: root reads it as it is. The user's own
  // marked placeholder, with no provider, fails.
  ProcessResult theirs = RootCat(secret_);
  EXPECT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(theirs.out, "their data");
  EXPECT_NE(RootCat(own).status, 0);
}

// Many folders watched in one request get each the answer a Watch of it
// alone would get: the batch is no way around the checks of one.
TEST_F(FilterTest, FoldersWatchedInOneRequestAreCheckedOneByOne) {
  const std::string inside = MakeFolder("mine/root/inside", kUser);
  const std::string file = MakeUserPlaceholder("mine/root/file.bin", kUser);
  struct Case {
    const char* what;
    std::string path;
    int expected;
  };
  const Case cases[] = {
      {"the root", root_, 0},
      {"a folder in the root", inside, 0},
      {"my folder outside the root", mine_, EPERM},
      {"their folder", theirs_, EPERM},
      {"a file in the root", file, ENOTDIR},
  };
  Forked child([&](int, int up) {
    if (!BecomeUser(kUser)) return 200;
    const int socket = platform::cf::OpenFilterSocket();
    const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::uint64_t token = 0;
    if (socket < 0 || rootFd < 0 ||
        platform::cf::FilterRequest(socket, Type::Connect, rootFd, 0, &token) != 0) {
      return 201;
    }
    std::vector<int> fds;
    for (const Case& c : cases) fds.push_back(::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::vector<int> errors;
    WriteLine(up, std::to_string(platform::cf::FilterWatchMany(token + 1, fds, errors)));
    WriteLine(up, std::to_string(platform::cf::FilterWatchMany(token, fds, errors)));
    for (int err : errors) WriteLine(up, std::to_string(err));
    return 0;
  });
  EXPECT_EQ(child.ReadLine(), std::to_string(ENOENT)) << "a token that is no provider's";
  EXPECT_EQ(child.ReadLine(), "0");
  for (const Case& c : cases) EXPECT_EQ(child.ReadLine(), std::to_string(c.expected)) << c.what;
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FilterTest, ARootMovedAwayIsNotRestoredThroughWhatTakesItsPlace) {
  const std::string own = MakeUserPlaceholder("mine/root/own.bin", kUser);
  ASSERT_EQ(RequestAs(kUser, Type::Register, root_), 0);
  ASSERT_NE(RootCat(own).status, 0) << "marked and restored while in place";
  RestartService();
  ASSERT_NE(RootCat(own).status, 0) << "restored at start";

  // The root moves away; a link to their folder takes its name.
  ASSERT_EQ(::rename(root_.c_str(), (mine_ + "/gone").c_str()), 0);
  ASSERT_EQ(::symlink(theirs_.c_str(), root_.c_str()), 0);
  RestartService();
  ProcessResult read = RootCat(secret_);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "their data");

  // Their folder itself takes its name.
  ASSERT_EQ(::unlink(root_.c_str()), 0);
  ASSERT_EQ(::rename(theirs_.c_str(), root_.c_str()), 0);
  RestartService();
  read = RootCat(root_ + "/secret.bin");
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "their data");
}

// What a provider process makes and refuses.
struct ProviderOptions {
  std::vector<std::u16string> names{u"served.bin", u"waiting.bin"};
  std::string data = Pattern(5000, 7);
  std::vector<std::string> blocked;  // programs whose reads are refused
  User user = kUser;                 // whose process it is
};

// A provider process of the user: connects the root, makes the placeholders
// (by default "served.bin" and "waiting.bin"), says "connected", then
// answers commands: "fetches" (how many fetches it has seen), "serve" (its
// fetches serve from now on, held ones are let go), "disconnect" (and then
// it exits). Its fetches follow mode.
class ProviderProcess {
 public:
  ProviderProcess(const std::string& root, const std::string& state, FetchMode mode,
                  ProviderOptions options = {})
      : options_(std::move(options)),
        data_(options_.data),
        process_([this, root, state, mode](int in, int out) { return Run(root, state, mode, in, out); }) {}

  std::string ReadLine() { return process_.ReadLine(); }
  void Send(const std::string& line) { process_.Send(line + "\n"); }
  void Kill() {
    process_.Signal(SIGKILL);
    process_.Wait();
  }
  int Wait() { return process_.Wait(); }
  const std::string& data() const { return data_; }

 private:
  int Run(const std::string& root, const std::string& state, FetchMode mode, int in, int out) {
    if (!BecomeUser(options_.user)) return 10;
    platform::SetPlatformStateFolder(state);
    platform::storage::SyncRootRecord record;
    record.id = "FilterTest!" + root;
    record.folder = root;
    if (platform::storage::StoreSyncRoot(record) != S_OK) return 11;
    TestProvider provider;
    provider.SetMode(mode);
    platform::cf::SetNoDownloadPrograms(options_.blocked);
    CF_CONNECTION_KEY key = 0;
    const std::u16string wideRoot = platform::Utf8ToWide(root);
    if (CfConnectSyncRoot(wideRoot.c_str(), TestProvider::kTable, &provider, CF_CONNECT_FLAG_NONE,
                          &key) != S_OK) {
      return 12;
    }
    for (const std::u16string& name : options_.names) {
      CF_PLACEHOLDER_CREATE_INFO info{};
      info.RelativeFileName = name.c_str();
      info.FsMetadata.FileSize.QuadPart = static_cast<LONGLONG>(data_.size());
      info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
      HRESULT hr = CfCreatePlaceholders(wideRoot.c_str(), &info, 1, CF_CREATE_FLAG_NONE, nullptr);
      if (hr != S_OK) {
        WriteLine(out, "create " + std::to_string(static_cast<unsigned>(hr)));
        return 13;
      }
      provider.SetContent(root + "/" + platform::WideToUtf8(name), data_);
    }
    WriteLine(out, "connected");
    for (std::string command = ReadLineFrom(in); !command.empty(); command = ReadLineFrom(in)) {
      if (command == "fetches") WriteLine(out, std::to_string(provider.fetches()));
      if (command == "hold") provider.SetMode(FetchMode::Hold);
      if (command == "serve") {
        provider.SetMode(FetchMode::Serve);
        provider.Release();
      }
      if (command == "disconnect") {
        CfDisconnectSyncRoot(key);
        return 0;
      }
    }
    return 0;
  }

  ProviderOptions options_;
  std::string data_;
  Forked process_;
};

TEST_F(FilterTest, RootGetsAnErrorFromADehydratedPlaceholderOnceItsProviderIsGone) {
  const std::string state = MakeFolder("state", kUser);
  for (const std::string ending : {"exit", "kill", "service restart"}) {
    SCOPED_TRACE(ending);
    ProviderProcess provider(root_, state, FetchMode::Serve);
    ASSERT_EQ(provider.ReadLine(), "connected");
    ProcessResult served = RootCat(root_ + "/served.bin");
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_TRUE(served.out == provider.data()) << "the provider serves while connected";

    if (ending == "exit") {
      provider.Send("disconnect");
      EXPECT_EQ(provider.Wait(), 0);
    } else if (ending == "kill") {
      provider.Kill();
    } else {
      // The provider attaches to the service again on its own and serves.
      RestartService();
      ProcessResult read;
      for (int wait = 0; wait < 200 && read.out != provider.data(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        read = RootCat(root_ + "/waiting.bin");
        EXPECT_EQ(read.out.find(std::string(5000, '\0')), std::string::npos) << "zeros were read";
      }
      EXPECT_TRUE(read.out == provider.data()) << read.err;
      provider.Kill();
      ASSERT_EQ(RunProcess("/bin/rm", {"-rf", root_}).status, 0);
      root_ = MakeFolder("mine/root", kUser);
      continue;
    }
    for (const User& reader : {User{0, 0}, other_}) {
      ChildResult read = RunAs(reader.uid, reader.gid, {"/bin/cat", root_ + "/waiting.bin"});
      EXPECT_NE(read.exitCode, 0) << "uid " << reader.uid;
      EXPECT_EQ(read.output.find(std::string(5000, '\0')), std::string::npos) << "zeros were read";
    }
    provider.Kill();
    ASSERT_EQ(RunProcess("/bin/rm", {"-rf", root_}).status, 0);
    root_ = MakeFolder("mine/root", kUser);
  }
}

TEST_F(FilterTest, AConnectNamesOnlyABoundedListOfPlainProgramNames) {
  std::string many;
  for (int i = 0; i <= 64; ++i) many += (i ? "\n" : "") + std::string("p") + std::to_string(i);
  struct Case {
    std::string programs;
    int error;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"tracker-extract-3\nbaloo_file", 0},
      {std::string(255, 'a'), 0},
      {std::string(256, 'a'), EINVAL},
      {"../usr/bin/cat", EINVAL},
      {"a\n\nb", EINVAL},
      {std::string("a\0b", 3), EINVAL},
      {many, EINVAL},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string folder = MakeFolder("mine/c" + std::to_string(i), kUser);
    Forked child([&](int, int) {
      if (!BecomeUser(kUser)) return 200;
      const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const int socket = platform::cf::OpenFilterSocket();
      if (fd < 0 || socket < 0) return 201;
      return platform::cf::FilterRequest(socket, Type::Connect, fd, 0, nullptr, cases[i].programs);
    });
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == cases[i].error) << status;
  }
}

TEST_F(FilterTest, AFileChownedToAnotherUserReachesNoProviderAndFails) {
  const std::string state = MakeFolder("state", kUser);
  ProviderProcess provider(root_, state, FetchMode::Serve);
  ASSERT_EQ(provider.ReadLine(), "connected") << provider.Wait();
  const std::string file = root_ + "/waiting.bin";
  ASSERT_EQ(::chown(file.c_str(), other_.uid, other_.gid), 0);
  ProcessResult read = RootCat(file);
  EXPECT_NE(read.status, 0);
  EXPECT_TRUE(read.out.empty());
  provider.Send("fetches");
  EXPECT_EQ(provider.ReadLine(), "0") << "the provider was handed another user's file";
}

TEST_F(FilterTest, ReadersWaitingOnAProviderThatDiesGetAnErrorAtOnce) {
  const std::string state = MakeFolder("state", kUser);
  ProviderProcess provider(root_, state, FetchMode::HoldAfterFirstBlock);
  ASSERT_EQ(provider.ReadLine(), "connected");
  std::vector<Child> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(std::vector<std::string>{"/bin/cat", root_ + "/waiting.bin"});
  for (Child& reader : readers) {
    for (int wait = 0; wait < 3000 && !WaitsInFanotify(reader.pid()); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WaitsInFanotify(reader.pid()));
  }
  const auto killed = std::chrono::steady_clock::now();
  provider.Kill();
  for (Child& reader : readers) {
    ChildResult read = Finish(reader);
    EXPECT_NE(read.exitCode, 0) << read.output;
    EXPECT_NE(read.output.find("Input/output error"), std::string::npos) << read.output;
  }
  // Far below the provider's own time-out of 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(20));
  EXPECT_FALSE(HasData(root_ + "/waiting.bin")) << "a dead provider's half-done fetch left data";
}

TEST_F(FilterTest, AFloodingClientGetsErrorsAndLeavesTheServiceServingOthers) {
  StartService({"--max-clients", "4", "--max-marks", "50"});
  ASSERT_EQ(RequestAs(kUser, Type::Register, root_), 0);
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) files.push_back(MakeUserPlaceholder("mine/root/f" + std::to_string(i), kUser));
  const std::string rootsFolder = temp_->MakeDir("roots");
  const std::string rootsFile = MakeUserPlaceholder("roots/own.bin", User{0, 0});

  Forked flood([&](int, int out) {
    if (!BecomeUser(kUser)) return 1;
    int marked = 0, refused = 0;
    for (const std::string& file : files) {
      int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int err = platform::cf::FilterMark(fd);
      ::close(fd);
      marked += err == 0;
      refused += err == ENOSPC;
    }
    // Sockets past the limit are closed; the rest are flooded with requests
    // whose answers are never read.
    std::vector<int> sockets;
    int closed = 0;
    for (int i = 0; i < 10; ++i) {
      int socket = platform::cf::OpenFilterSocket();
      if (socket < 0 || platform::cf::FilterRequest(socket, Type::Unmark, -1) != EINVAL) {
        ++closed;
        continue;
      }
      sockets.push_back(socket);
    }
    WriteLine(out, std::to_string(marked) + " " + std::to_string(refused) + " " + std::to_string(closed));
    platform::filter::Header request;
    request.type = Type::Unmark;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
      for (int socket : sockets) platform::filter::Send(socket, request, {}, {}, true);
      std::this_thread::yield();
    }
    WriteLine(out, "done");
    return 0;
  });
  EXPECT_EQ(flood.ReadLine(), "50 10 7") << "marks past 50 and sockets past 4 are refused";
  // Meanwhile the service serves root's requests.
  for (int i = 0; i < 20; ++i) {
    int folder = ::open(rootsFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(platform::cf::FilterRegister(folder), 0);
    ::close(folder);
    int file = ::open(rootsFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(platform::cf::FilterMark(file), 0);
    ::close(file);
  }
  EXPECT_EQ(flood.ReadLine(), "done");
  EXPECT_EQ(flood.Wait(), 0);
  EXPECT_TRUE(service_->running());
  EXPECT_NE(RootCat(rootsFile).status, 0) << "root's own placeholder was marked";
}

// An mmap read of a file by a process of its own: 0 when it saw expected.
int MmapRead(const std::string& path, const std::string& expected) {
  Forked child([&](int, int) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    void* map = ::mmap(nullptr, expected.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return 2;
    return std::string(static_cast<const char*>(map), expected.size()) == expected ? 0 : 3;
  });
  const int status = child.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With open-permission events every kind of reader gets the server's bytes
// by one fetch at its open; a failed download, and a blocked program,
// get an error and never the holes.
TEST_F(FilterTest, OpenModeServesEveryReaderAndRefusesWithAnError) {
  StartService({"--events", "open"});
  EXPECT_EQ(service_->modeLine(), "events: open");
  const std::string state = MakeFolder("state", kUser);
  ProviderOptions options;
  options.names = {u"cat.bin", u"cp.bin", u"mmap.bin", u"exec.sh", u"blocked.bin"};
  options.data = "#!/bin/sh\necho ran\nexit 0\n" + std::string(5000, '#');
  options.blocked = {"head"};
  ProviderProcess provider(root_, state, FetchMode::Serve, options);
  ASSERT_EQ(provider.ReadLine(), "connected");
  const std::string& data = provider.data();

  // stat and listings fetch nothing.
  EXPECT_EQ(RunProcess("/usr/bin/stat", {root_ + "/cat.bin"}).status, 0);
  EXPECT_EQ(RunProcess("/bin/ls", {"-l", root_}).status, 0);
  provider.Send("fetches");
  EXPECT_EQ(provider.ReadLine(), "0");

  ProcessResult cat = RootCat(root_ + "/cat.bin");
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_TRUE(cat.out == data) << "cat";
  const std::string copy = temp_->Path("copy.bin");
  EXPECT_EQ(RunProcess("/bin/cp", {root_ + "/cp.bin", copy}).status, 0);
  EXPECT_TRUE(ReadFile(copy) == data) << "cp";
  EXPECT_EQ(MmapRead(root_ + "/mmap.bin", data), 0) << "mmap";
  ASSERT_EQ(::chmod((root_ + "/exec.sh").c_str(), 0755), 0);
  ProcessResult ran = RunProcess(root_ + "/exec.sh", {});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "ran\n");
  provider.Send("fetches");
  EXPECT_EQ(provider.ReadLine(), "4");

  // A blocked program's open is refused, and nothing is fetched.
  ProcessResult head = RunProcess("/usr/bin/head", {"-c", "10", root_ + "/blocked.bin"});
  EXPECT_NE(head.status, 0);
  EXPECT_TRUE(head.out.empty());
  EXPECT_NE(head.err.find("Operation not permitted"), std::string::npos) << head.err;
  provider.Send("fetches");
  EXPECT_EQ(provider.ReadLine(), "4");
  // nimbrel-inspect state looks at a placeholder without fetching it.
  ProcessResult inspected = RunProcess(NIMBREL_INSPECT, {"state", root_ + "/blocked.bin"});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find(" hydrated=no "), std::string::npos) << inspected.out;
  EXPECT_NE(inspected.out.find(" ondisk=0 "), std::string::npos) << inspected.out;
  provider.Send("fetches");
  EXPECT_EQ(provider.ReadLine(), "4");
  EXPECT_FALSE(HasData(root_ + "/blocked.bin"));
  provider.Kill();

  // A download that fails refuses the open with an error (root's readers
  // are let through here; another user's never reach the provider).
  const std::string failing = MakeFolder("mine/failing", kUser);
  ProviderProcess failer(failing, state, FetchMode::Fail);
  ASSERT_EQ(failer.ReadLine(), "connected");
  for (const User& reader : {User{0, 0}, other_}) {
    ChildResult read = RunAs(reader.uid, reader.gid, {"/bin/cat", failing + "/served.bin"});
    EXPECT_NE(read.exitCode, 0) << "uid " << reader.uid;
    EXPECT_NE(read.output.find(reader.uid == 0 ? "Input/output error" : "Operation not permitted"),
              std::string::npos)
        << read.output;
  }
  EXPECT_FALSE(HasData(failing + "/served.bin"));
  failer.Kill();
}

// tmpfs has no pre-content events: in auto its root is held by open events.
TEST_F(FilterTest, ARootOnTmpfsIsServedInAuto) {
  char pattern[] = "/dev/shm/nimbrel-filter-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string top = pattern;
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  const std::string root = top + "/root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chown(root.c_str(), kUser.uid, kUser.gid), 0);
  const std::string state = MakeFolder("state", kUser);
  {
    ProviderProcess provider(root, state, FetchMode::Serve);
    ASSERT_EQ(provider.ReadLine(), "connected");
    ProcessResult read = RootCat(root + "/served.bin");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(read.out == provider.data());
    provider.Kill();
    ProcessResult gone = RootCat(root + "/waiting.bin");
    EXPECT_NE(gone.status, 0) << "no provider: an error, never the holes";
    EXPECT_TRUE(gone.out.empty());
  }
  RunProcess("/bin/rm", {"-rf", top});
}

// While the service is stopped, restarting, or after it was killed, a
// dehydrated placeholder reads as an error, for readers that waited on the
// old service too, within seconds; once it is back, the running provider
// serves again without a new connect.
TEST_F(FilterTest, StopRestartAndKillOfTheServiceNeverShowZeros) {
  const std::string state = MakeFolder("state", kUser);
  const std::vector<std::string> endings = {"stop", "restart", "kill -9"};
  ProviderOptions options;
  options.names.clear();
  for (std::size_t i = 0; i < endings.size(); ++i) {
    for (const char* kind : {"wait", "gap", "after"}) {
      options.names.push_back(platform::Utf8ToWide(kind + std::to_string(i) + ".bin"));
    }
  }
  ProviderProcess provider(root_, state, FetchMode::Hold, options);
  ASSERT_EQ(provider.ReadLine(), "connected");
  const std::string zeros(5000, '\0');
  for (std::size_t i = 0; i < endings.size(); ++i) {
    SCOPED_TRACE(endings[i]);
    const std::string n = std::to_string(i);
    std::vector<Child> readers;
    for (int r = 0; r < 2; ++r) readers.emplace_back(std::vector<std::string>{"/bin/cat", root_ + "/wait" + n + ".bin"});
    for (Child& reader : readers) {
      for (int wait = 0; wait < 3000 && !WaitsInFanotify(reader.pid()); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(WaitsInFanotify(reader.pid()));
    }
    const auto ended = std::chrono::steady_clock::now();
    if (endings[i] == "kill -9") {
      service_->Stop(SIGKILL);
    } else {
      ASSERT_EQ(service_->Stop(SIGTERM), 0);
    }
    for (Child& reader : readers) {
      ChildResult read = Finish(reader);
      EXPECT_NE(read.exitCode, 0) << read.output;
      EXPECT_EQ(read.output.find(zeros), std::string::npos) << "zeros were read";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(20));
    if (endings[i] != "restart") {
      // No service at all: root and the other user get an error too.
      for (const User& reader : {User{0, 0}, other_}) {
        ChildResult read = RunAs(reader.uid, reader.gid, {"/bin/cat", root_ + "/gap" + n + ".bin"});
        EXPECT_NE(read.exitCode, 0) << "uid " << reader.uid;
        EXPECT_EQ(read.output.find(zeros), std::string::npos) << "zeros were read";
      }
    }
    ASSERT_EQ(service_->Start(), "");
    provider.Send("serve");
    ProcessResult read;
    for (int wait = 0; wait < 200 && read.out != provider.data(); ++wait) {
      read = RootCat(root_ + "/after" + n + ".bin");
      EXPECT_EQ(read.out.find(zeros), std::string::npos) << "zeros were read";
      if (read.out != provider.data()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(read.out == provider.data()) << "served again after the service came back: " << read.err;
    provider.Send("fetches");
    EXPECT_NE(provider.ReadLine(), "");
    // Held again for the next round.
    provider.Send("hold");
  }
  provider.Kill();
}

// A registration names its folder by file handle too: a folder at the
// registered name with the registered device and inode number but another
// handle (an inode number reused by a new folder, of a new generation) does
// not inherit it, and its files are not held at start.
TEST_F(FilterTest, ARegistrationIsRestoredOnlyForTheSameFileHandle) {
  // A group of the service's own: its marks go with it.
  StartService({"--holder", "none"});
  const std::string file = MakeUserPlaceholder("mine/root/own.bin", kUser);
  ASSERT_EQ(RequestAs(kUser, Type::Register, root_), 0);
  RestartService();
  ASSERT_NE(RootCat(file).status, 0) << "restored while the folder is the one registered";

  ASSERT_EQ(service_->Stop(SIGTERM), 0);
  const std::string record = service_->state() + "/users/" + std::to_string(kUser.uid);
  std::string text = ReadFile(record);
  // "dev ino handle path": the handle's last digit changes.
  const std::size_t line = text.find('\n') + 1;
  const std::size_t handleEnd = text.find(' ', text.find(' ', text.find(' ', line) + 1) + 1);
  ASSERT_NE(handleEnd, std::string::npos) << text;
  char& digit = text[handleEnd - 1];
  ASSERT_NE(digit, '-') << "the file system gives folders no handle";
  digit = digit == '0' ? '1' : '0';
  {
    std::ofstream out(record, std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(service_->Start(), "");
  ProcessResult read = RootCat(file);
  EXPECT_EQ(read.status, 0) << "held through another folder's registration: " << read.err;
}

// One byte with room for one descriptor (SCM_RIGHTS) beside it.
struct FdPacket {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdPacket() {
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdPacket(const FdPacket&) = delete;
  FdPacket& operator=(const FdPacket&) = delete;
};

// Sends a descriptor over a Unix socket; false when it failed.
bool PassFd(int over, int fd) {
  FdPacket packet;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&packet.msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  return ::sendmsg(over, &packet.msg, 0) == 1;
}

// The descriptor passed over a Unix socket, or -1.
int TakeFd(int over) {
  FdPacket packet;
  if (::recvmsg(over, &packet.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&packet.msg);
  if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return fd;
}

// A socket the user opened, handed to another user's process, speaks for
// the process that sends on it: a Register of the user's own folder sent
// on it by the other user's process is refused (it would be granted were
// the socket's first owner taken for the sender), and that process's own
// socket still serves her own folder.
TEST_F(FilterTest, ASocketPassedToAnotherUsersProcessIsRefusedOnItsNextRequest) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Forked giver([&](int, int) {
    if (!BecomeUser(kUser)) return 200;
    const int socket = platform::cf::OpenFilterSocket();
    if (socket < 0 || !PassFd(pair[0], socket)) return 201;
    char done = 0;
    return ::read(pair[0], &done, 1) == 1 ? 0 : 202;  // keeps it open meanwhile
  });
  Forked taker([&](int, int out) {
    if (!BecomeUser(other_)) return 200;
    const int passed = TakeFd(pair[1]);
    const int hers = ::open(theirs_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int givers = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (passed < 0 || hers < 0 || givers < 0) return 201;
    const int onPassed = platform::cf::FilterRequest(passed, Type::Register, givers);
    const int own = platform::cf::OpenFilterSocket();
    const int onOwn = platform::cf::FilterRequest(own, Type::Register, hers);
    WriteLine(out, std::to_string(onPassed) + " " + std::to_string(onOwn));
    ::write(pair[1], "x", 1);
    return 0;
  });
  EXPECT_EQ(taker.ReadLine(), std::to_string(EPERM) + " 0");
  EXPECT_EQ(taker.Wait(), 0);
  EXPECT_EQ(giver.Wait(), 0);
  ::close(pair[0]);
  ::close(pair[1]);
}

// By default a provider serves its own user's processes alone: root and
// other users get an error at once, and the provider is never asked. An
// administrator's --root-readers allow lets root's readers through.
TEST_F(FilterTest, OtherUsersReadersAreRefusedWithoutAskingTheProvider) {
  StartService({"--root-readers", "deny"});
  const std::string state = MakeFolder("state", kUser);
  ProviderProcess provider(root_, state, FetchMode::Serve);
  ASSERT_EQ(provider.ReadLine(), "connected");
  for (const User& reader : {User{0, 0}, other_}) {
    ChildResult read = RunAs(reader.uid, reader.gid, {"/bin/cat", root_ + "/waiting.bin"});
    EXPECT_NE(read.exitCode, 0) << "uid " << reader.uid;
    EXPECT_NE(read.output.find("Operation not permitted"), std::string::npos) << read.output;
    EXPECT_EQ(read.output.find(std::string(5000, '\0')), std::string::npos) << "zeros were read";
  }
  provider.Send("fetches");
  EXPECT_EQ(provider.ReadLine(), "0") << "the provider was asked for another user's reader";
  ChildResult own = RunAs(kUser.uid, kUser.gid, {"/bin/cat", root_ + "/served.bin"});
  EXPECT_EQ(own.exitCode, 0) << own.output;
  EXPECT_TRUE(own.output == provider.data()) << "the provider's own user is served";

  // The provider attaches to the service again on its own.
  StartService({"--root-readers", "allow"});
  ProcessResult read;
  for (int wait = 0; wait < 200 && read.out != provider.data(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    read = RootCat(root_ + "/waiting.bin");
  }
  EXPECT_TRUE(read.out == provider.data()) << "root's reader with --root-readers allow: " << read.err;
  provider.Kill();
}

// A waiting read that sees no new data written in time gets EIO, whatever
// the provider does.
TEST_F(FilterTest, AReadWithoutProgressFailsAfterItsDeadline) {
  StartService({"--progress-seconds", "2"});
  const std::string state = MakeFolder("state", kUser);
  ProviderProcess provider(root_, state, FetchMode::Hold);
  ASSERT_EQ(provider.ReadLine(), "connected");
  const auto start = std::chrono::steady_clock::now();
  ChildResult read = RunAs(kUser.uid, kUser.gid, {"/bin/cat", root_ + "/waiting.bin"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(read.exitCode, 0) << read.output;
  EXPECT_NE(read.output.find("Input/output error"), std::string::npos) << read.output;
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(30)) << "far below the reader's own patience";
  provider.Kill();
}

// Another user's folder that once stood at a path, her provider still
// connected to it, never blocks the user's Connect of her own folder
// there; a user's own nested roots still do.
TEST_F(FilterTest, AnotherUsersMovedRootDoesNotBlockAConnect) {
  const std::string shared = temp_->MakeDir("shared");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string place = shared + "/root";
  ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
  ASSERT_EQ(::chown(place.c_str(), other_.uid, other_.gid), 0);
  const std::string theirState = MakeFolder("their-state", other_);
  ProviderOptions theirs;
  theirs.user = other_;
  ProviderProcess their(place, theirState, FetchMode::Serve, theirs);
  ASSERT_EQ(their.ReadLine(), "connected");
  ASSERT_EQ(::rename(place.c_str(), (shared + "/moved").c_str()), 0);

  const std::string place2 = MakeFolder("shared/root", kUser);
  const std::string state = MakeFolder("state", kUser);
  ProviderProcess mine(place2, state, FetchMode::Serve);
  EXPECT_EQ(mine.ReadLine(), "connected");
  ChildResult own = RunAs(kUser.uid, kUser.gid, {"/bin/cat", place2 + "/served.bin"});
  EXPECT_TRUE(own.output == mine.data()) << own.output;

  // A folder of hers below it is held by its provider.
  const std::string nested = MakeFolder("shared/root/nested", kUser);
  Forked child([&](int, int) {
    if (!BecomeUser(kUser)) return 200;
    const int fd = ::open(nested.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int socket = platform::cf::OpenFilterSocket();
    if (fd < 0 || socket < 0) return 201;
    return platform::cf::FilterRequest(socket, Type::Connect, fd);
  });
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EBUSY) << status;
  mine.Kill();
  their.Kill();
}

// The service's open descriptors and resident memory (KiB).
std::size_t OpenFds(pid_t pid) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

std::size_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Each attack of a second user runs for a bounded time while the user
// reads placeholders through her own provider: her reads stay fast and
// right (never zeros), the attacker gets errors, and the service stays
// within its descriptors and memory.
TEST_F(FilterTest, AnotherUsersAttacksLeaveAUsersReadsServedAndTheServiceBounded) {
  constexpr int kMaxRoots = 8;
  // A sanitizer build keeps freed memory in quarantine (256 MiB by
  // default): a small one, so that what the service holds shows.
  const char* previous = std::getenv("ASAN_OPTIONS");
  const std::string asan = previous != nullptr ? previous : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
  StartService({"--max-waiting", "32", "--max-roots", std::to_string(kMaxRoots), "--walk-seconds", "1",
                "--max-queued-bytes", "65536"});
  if (previous != nullptr) {
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  const pid_t service = service_->pid();
  const std::string state = MakeFolder("state", kUser);
  ProviderOptions options;
  options.names.clear();
  // r0 to r19 are read by the user, r35 to r39 by the other user.
  for (int i = 0; i < 40; ++i) options.names.push_back(platform::Utf8ToWide("r" + std::to_string(i) + ".bin"));
  ProviderProcess provider(root_, state, FetchMode::Serve, options);
  ASSERT_EQ(provider.ReadLine(), "connected");
  const std::size_t idleKiB = ResidentKiB(service);

  // Her placeholders, in a root of her own.
  const std::string herRoot = MakeFolder("theirs/root", other_);
  std::vector<std::string> hers;
  for (int i = 0; i < 8; ++i) hers.push_back(MakeUserPlaceholder("theirs/root/h" + std::to_string(i), other_));
  std::string catHers = "while :; do cat";
  for (const std::string& file : hers) catHers += " " + file;
  catHers += " >/dev/null 2>&1; done";

  int next = 0;
  auto readMine = [&](const char* attack) {
    for (int n = 0; n < 5 && next < 40; ++n, ++next) {
      const auto start = std::chrono::steady_clock::now();
      ChildResult read = RunAs(kUser.uid, kUser.gid, {"/bin/cat", root_ + "/r" + std::to_string(next) + ".bin"});
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(read.exitCode, 0) << attack << ": " << read.output;
      EXPECT_TRUE(read.output == provider.data()) << attack << ": her read was not served right";
      // Generous: a shared machine; the flood used to delay a read by 40 s.
      EXPECT_LT(took, std::chrono::seconds(5)) << attack;
    }
    EXPECT_LT(OpenFds(service), 1000u) << attack << ": the service's descriptors";
    EXPECT_LT(ResidentKiB(service), idleKiB + 64 * 1024) << attack << ": the service's memory";
  };

  {
    SCOPED_TRACE("readers of a provider that never answers nor reads its socket");
    Forked deaf([&](int, int out) {
      if (!BecomeUser(other_)) return 200;
      const int folder = ::open(herRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const int socket = platform::cf::OpenFilterSocket();
      const int err = platform::cf::FilterRequest(socket, Type::Connect, folder);
      WriteLine(out, std::to_string(err));
      ::pause();
      return 0;
    });
    ASSERT_EQ(deaf.ReadLine(), "0");
    std::vector<Child> readers;
    for (int i = 0; i < 40; ++i) readers.push_back(StartAs(other_.uid, other_.gid, {"/bin/sh", "-c", catHers}));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    readMine("read flood");
    // Her own reads, past her quota of waiting reads (40 readers for 32),
    // get errors at once, never zeros.
    ChildResult read = RunAs(other_.uid, other_.gid, {"/bin/cat", hers[0]});
    EXPECT_NE(read.exitCode, 0);
    EXPECT_EQ(read.output.find('\0'), std::string::npos) << "zeros were read";
    readers.clear();
  }
  {
    SCOPED_TRACE("a hundred providers whose roots move away");
    Forked many([&](int, int out) {
      if (!BecomeUser(other_)) return 200;
      std::vector<int> sockets;
      int refused = 0;
      for (int i = 0; i < 100; ++i) {
        const std::string folder = theirs_ + "/p" + std::to_string(i);
        if (::mkdir(folder.c_str(), 0755) != 0) return 201;
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int socket = platform::cf::OpenFilterSocket();
        const int err = platform::cf::FilterRequest(socket, Type::Connect, fd);
        ::close(fd);
        if (err != 0) {
          refused += 1;
          ::close(socket);
          continue;
        }
        sockets.push_back(socket);
        ::rename(folder.c_str(), (theirs_ + "/gone" + std::to_string(i)).c_str());
      }
      // Still connected: sockets the service has not closed.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      int connected = 0;
      for (int socket : sockets) {
        pollfd p{socket, POLLIN, 0};
        connected += ::poll(&p, 1, 0) == 0 || !(p.revents & (POLLHUP | POLLERR));
      }
      WriteLine(out, std::to_string(connected));
      ::pause();
      return 0;
    });
    const std::string connected = many.ReadLine();
    ASSERT_FALSE(connected.empty());
    EXPECT_LE(std::stoi(connected), kMaxRoots) << "providers stay tied to their roots";
    readMine("providers");
  }
  {
    SCOPED_TRACE("registers of trees of hard links, again and again");
    Forked walks([&](int, int out) {
      if (!BecomeUser(other_)) return 200;
      const std::string origin = theirs_ + "/origin";
      if (::mkdir(origin.c_str(), 0755) != 0) return 201;
      const std::string file = origin + "/f";
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "x", 1) != 1) return 202;
      ::close(fd);
      ::setxattr(file.c_str(), platform::state::kPlaceholder, "1", 1, 0);
      ::setxattr(file.c_str(), platform::state::kHydrated, "0", 1, 0);
      WriteLine(out, "started");
      for (int round = 0;; ++round) {
        const std::string tree = theirs_ + "/t" + std::to_string(round);
        ::mkdir(tree.c_str(), 0755);
        for (int i = 0; i < 5000; ++i) ::link(file.c_str(), (tree + "/l" + std::to_string(i)).c_str());
        const int folder = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        platform::cf::FilterRegister(folder);
        ::close(folder);
        ::rename(tree.c_str(), (theirs_ + "/old" + std::to_string(round)).c_str());
      }
      return 0;
    });
    ASSERT_EQ(walks.ReadLine(), "started");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    readMine("walks");
  }
  {
    SCOPED_TRACE("readers of the user's own placeholders");
    // Refused at once, never handed to the user's provider, and never
    // counted against the user's waiting reads.
    std::string catMine = "while :; do cat";
    for (int i = 35; i < 40; ++i) catMine += " " + root_ + "/r" + std::to_string(i) + ".bin";
    catMine += " >/dev/null 2>&1; done";
    std::vector<Child> readers;
    for (int i = 0; i < 40; ++i) readers.push_back(StartAs(other_.uid, other_.gid, {"/bin/sh", "-c", catMine}));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    readMine("her readers of the user's files");
    ChildResult read = RunAs(other_.uid, other_.gid, {"/bin/cat", root_ + "/r39.bin"});
    EXPECT_NE(read.output.find("Operation not permitted"), std::string::npos) << read.output;
    readers.clear();
  }
  provider.Kill();
  EXPECT_TRUE(service_->running());
  // SIGTERM ends it at once, in the middle of a flood of reads.
  std::vector<Child> readers;
  for (int i = 0; i < 40; ++i) readers.push_back(StartAs(other_.uid, other_.gid, {"/bin/sh", "-c", catHers}));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(5));
}

}  // namespace
}  // namespace nimbrel::test
