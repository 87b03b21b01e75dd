// Reused connections through the kernel path: downloads by real child
// processes, renames and deletions by another program, counted in the test
// server's command log.
#include <algorithm>
#include <filesystem>
#include <string>

#include "provider/callbacks.h"
#include "provider_fixture.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

class ReuseTest : public ProviderTest {
 protected:
  void Start(FtpServerOptions options, int reuse) {
    for (int i = 0; i < 5; ++i) {
      temp_->WriteFile("server/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    }
    temp_->WriteFile("server/a.txt", "alpha");
    temp_->WriteFile("server/b.txt", "bravo");
    options.commandLog = temp_->Path("commands.log");
    StartServer(options);
    StartPartition({.reuseConnections = reuse});
  }

  // How often the server received the verb so far.
  int Count(const std::string& verb) {
    const std::string log = ReadFile(temp_->Path("commands.log"));
    int count = 0;
    std::size_t at = 0;
    while ((at = log.find(verb + "\n", at)) != std::string::npos) {
      if (at == 0 || log[at - 1] == '\n') ++count;
      at += verb.size() + 1;
    }
    return count;
  }

  // Reads the five files one after another; every read gets its content.
  void ReadAll() {
    for (int i = 0; i < 5; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      ChildResult read = Run({"/bin/cat", LocalPath(name)});
      EXPECT_EQ(read.exitCode, 0) << name;
      EXPECT_EQ(read.output, "file " + std::to_string(i)) << name;
    }
  }
};

// Downloads one after another log in once; with REUSE_CONNECTIONS 0 each
// has a connection of its own; a connection the server drops after every
// transfer (while it is idle) is replaced without a failed read.
TEST_F(ReuseTest, DownloadsShareOneLoginUnlessTheSettingOrTheServerSaysOtherwise) {
  struct Case {
    const char* what;
    int reuse;
    std::string dropAfterReply;
    int logins;
  };
  for (const Case& c : {Case{"reused", 1, "", 1}, Case{"one per request", 0, "", 5},
                        Case{"dropped while idle", 1, "RETR", 5}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Start({.dropAfterReply = c.dropAfterReply}, c.reuse);
    const int before = Count("USER");
    ReadAll();
    EXPECT_EQ(Count("USER") - before, c.logins);
    EXPECT_EQ(Count("RETR"), 5);
  }
}

// Stop lets go of the server: the connection kept for the next request says
// QUIT and closes.
TEST_F(ReuseTest, StopClosesTheKeptConnections) {
  Start({}, 1);
  ReadAll();
  EXPECT_LT(Count("QUIT"), Count("USER")) << "a connection is kept for the next request";
  StopAllConnections(0);
  EXPECT_TRUE(Eventually([&] { return Count("QUIT") == Count("USER"); }))
      << Count("QUIT") << " of " << Count("USER") << " logins ended";
}

// A rename or deletion whose connection breaks after the command went out
// is never sent again: the server may have carried it out (this one has).
TEST_F(ReuseTest, ACommandTheServerMayHaveCarriedOutIsSentOnce) {
  for (const std::string verb : {"RNTO", "DELE"}) {
    SCOPED_TRACE(verb);
    TearDown();
    SetUp();
    Start({.dropBeforeReply = verb}, 1);
    // A download leaves a connection in the pool for the change to take.
    ReadAll();
    if (verb == "RNTO") {
      ASSERT_EQ(Run({"/bin/mv", LocalPath("a.txt"), LocalPath("a2.txt")}).exitCode, 0);
      EXPECT_TRUE(Eventually([&] { return Exists(ServerPath("a2.txt")); }));
    } else {
      ASSERT_EQ(Run({"/bin/rm", LocalPath("a.txt")}).exitCode, 0);
      EXPECT_TRUE(Eventually([&] { return !Exists(ServerPath("a.txt")); }));
    }
    // A later change goes through on a connection of its own and shows that
    // the broken one was dealt with before it.
    ASSERT_EQ(Run({"/bin/mv", LocalPath("b.txt"), LocalPath("b2.txt")}).exitCode, 0);
    EXPECT_TRUE(Eventually([&] { return Count("RNFR") >= (verb == "RNTO" ? 2 : 1); }));
    EXPECT_TRUE(Eventually([&] { return Exists(ServerPath("b2.txt")); }));
    EXPECT_EQ(Count(verb), verb == "RNTO" ? 2 : 1);
  }
}

}  // namespace
}  // namespace nimbrel::test
