#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/files.h"
#include "platform/win32/process.h"
#include "test_util.h"

namespace {

TEST(Process, IdsAndPseudoHandles) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  DWORD main = GetCurrentThreadId();
  EXPECT_EQ(main, static_cast<DWORD>(::syscall(SYS_gettid)));
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, main);
  EXPECT_NE(other, 0u);
  EXPECT_FALSE(CloseHandle(GetCurrentThread()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(p, p + 64), std::vector<unsigned char>(64, 0));
  EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

std::u16string UniqueName(const char* tag) {
  return platform::Utf8ToWide(std::string("NimbrelTest-") + tag + "-" + std::to_string(::getpid()));
}

TEST(CreateMutexW, OneOwnerAcrossProcesses) {
  const std::u16string name = UniqueName("mutex");
  auto probe = [&name] {
    nimbrel::test::Forked child([&name](int, int) {
      HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
      if (h == nullptr) return 100;
      return static_cast<int>(GetLastError() == ERROR_ALREADY_EXISTS ? 1 : GetLastError() == 0 ? 0 : 2);
    });
    int status = child.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  EXPECT_EQ(probe(), 0);  // free: the child creates it, and its end releases it
  HANDLE first = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(probe(), 1);  // another process sees it
  HANDLE second = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);  // and so does this one
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(probe(), 1);
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_EQ(probe(), 0);

  // A holder killed without any clean-up releases it too.
  nimbrel::test::Forked holder([&name](int in, int out) {
    CreateMutexW(nullptr, FALSE, name.c_str());
    nimbrel::test::WriteLine(out, std::to_string(GetLastError()));
    nimbrel::test::ReadLineFrom(in);
    return 0;
  });
  EXPECT_EQ(holder.ReadLine(), "0");
  EXPECT_EQ(probe(), 1);
  holder.Signal(SIGKILL);
  holder.Wait();
  EXPECT_EQ(probe(), 0);
}

TEST(CreateMutexW, NamesAndScopes) {
  HANDLE unnamed = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE unnamed2 = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(unnamed);
  CloseHandle(unnamed2);

  // "Local\" is the plain name; "Global\" is another one (shared by users).
  const std::u16string name = UniqueName("scope");
  HANDLE plain = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(plain, nullptr);
  HANDLE local = CreateMutexW(nullptr, FALSE, (u"Local\\" + name).c_str());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE global = CreateMutexW(nullptr, FALSE, (u"Global\\" + name).c_str());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  for (HANDLE h : {plain, local, global}) EXPECT_TRUE(CloseHandle(h));

  // A shared name that happens to end in "-<uid>" is still another name than
  // the user's own one without that ending.
  plain = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(plain, nullptr);
// GCC 12 takes "literal" + std::string&& for an overlapping copy (a false -Wrestrict).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  global = CreateMutexW(nullptr, FALSE,
                        (u"Global\\" + name + platform::Utf8ToWide("-" + std::to_string(::geteuid()))).c_str());
#pragma GCC diagnostic pop
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  for (HANDLE h : {plain, global}) EXPECT_TRUE(CloseHandle(h));

  // A "/" in a name is no folder, and its escape is a name of its own.
  HANDLE slash = CreateMutexW(nullptr, FALSE, (name + u"/a").c_str());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE escaped = CreateMutexW(nullptr, FALSE, (name + u"%2Fa").c_str());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  for (HANDLE h : {slash, escaped}) EXPECT_TRUE(CloseHandle(h));

  // Longer than a file name (a session's name) or a socket address (a
  // shared one).
  for (const std::u16string& longName : {std::u16string(300, u'x'), u"Global\\" + std::u16string(120, u'x')}) {
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, longName.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  }
}

// A plain name belongs to the session, which is the user's runtime folder:
// programs of two sessions (two runtime folders) each hold their own
// instance name; a "Global\" name is one for both.
TEST(CreateMutexW, PlainNamesBelongToTheSessionsRuntimeFolder) {
  nimbrel::test::TempDir first("mutex-session"), second("mutex-session");
  const std::u16string name = UniqueName("session");
  // Exit status of a child in the runtime folder: 0 free, 1 taken.
  auto probe = [&name](const std::string& runtime, const std::u16string& probed) {
    nimbrel::test::Forked child([&](int, int) {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      HANDLE h = CreateMutexW(nullptr, FALSE, probed.c_str());
      if (h == nullptr) return 100;
      return static_cast<int>(GetLastError() == ERROR_ALREADY_EXISTS ? 1 : GetLastError() == 0 ? 0 : 2);
    });
    int status = child.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  nimbrel::test::Forked holder([&](int in, int out) {
    ::setenv("XDG_RUNTIME_DIR", first.path().c_str(), 1);
    CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD plain = GetLastError();
    CreateMutexW(nullptr, FALSE, (u"Global\\" + name).c_str());
    nimbrel::test::WriteLine(out, std::to_string(plain) + " " + std::to_string(GetLastError()));
    nimbrel::test::ReadLineFrom(in);
    return 0;
  });
  ASSERT_EQ(holder.ReadLine(), "0 0");
  EXPECT_EQ(probe(first.path(), name), 1);
  EXPECT_EQ(probe(first.path() + "/", u"Local\\" + name), 1);  // the same folder spelled otherwise
  EXPECT_EQ(probe(second.path(), name), 0);
  EXPECT_EQ(probe(second.path(), u"Global\\" + name), 1);
}

// Console control handlers in a child process: each handler reports
// "<handler>:<event>" to the parent and answers as the case says.
int g_out = -1;
BOOL g_answers[3] = {};
BOOL Report(int id, DWORD event) {
  nimbrel::test::WriteLine(g_out, std::to_string(id) + ":" + std::to_string(event));
  return g_answers[id];
}
BOOL Handler1(DWORD event) { return Report(1, event); }
BOOL Handler2(DWORD event) { return Report(2, event); }

TEST(SetConsoleCtrlHandler, SignalsReachTheHandlersLastAddedFirst) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    BOOL answer1, answer2;
    bool removeSecond;
    bool ignoreCtrlC;
    std::vector<std::string> calls;
    int endsBy;  // 0: keeps running
  };
  const Case cases[] = {
      {"ctrl-c handled by the last", {SIGINT}, FALSE, TRUE, false, false, {"2:0"}, 0},
      {"ctrl-c handled by the first", {SIGINT}, TRUE, FALSE, false, false, {"2:0", "1:0"}, 0},
      {"ctrl-c handled by none", {SIGINT}, FALSE, FALSE, false, false, {"2:0", "1:0"}, SIGINT},
      {"removed handler", {SIGINT}, TRUE, TRUE, true, false, {"1:0"}, 0},
      {"terminal closed", {SIGHUP}, FALSE, TRUE, false, false, {"2:2"}, SIGHUP},
      {"terminate", {SIGTERM}, TRUE, TRUE, false, false, {"2:6"}, SIGTERM},
      // The ignored ctrl-c comes first through the same queue; only the
      // termination reaches the handlers.
      {"ctrl-c ignored", {SIGINT, SIGTERM}, TRUE, TRUE, false, true, {"2:6"}, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::test::Forked child([&c](int in, int out) {
      g_out = out;
      g_answers[1] = c.answer1;
      g_answers[2] = c.answer2;
      if (!SetConsoleCtrlHandler(Handler1, TRUE) || !SetConsoleCtrlHandler(Handler2, TRUE)) return 10;
      if (c.removeSecond) {
        if (!SetConsoleCtrlHandler(Handler2, FALSE)) return 11;
        if (SetConsoleCtrlHandler(Handler2, FALSE) || GetLastError() != ERROR_INVALID_PARAMETER) return 12;
      }
      if (c.ignoreCtrlC) SetConsoleCtrlHandler(nullptr, TRUE);
      nimbrel::test::WriteLine(out, "ready");
      nimbrel::test::ReadLineFrom(in);  // the parent says when to end
      nimbrel::test::WriteLine(out, "alive");
      return 0;
    });
    ASSERT_EQ(child.ReadLine(), "ready");
    for (int sig : c.signals) child.Signal(sig);
    for (const std::string& call : c.calls) EXPECT_EQ(child.ReadLine(), call);
    if (c.endsBy) {
      EXPECT_EQ(child.ReadLine(), "");  // end of output: the process is gone
      int status = child.Wait();
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.endsBy);
    } else {
      child.Send("end\n");
      EXPECT_EQ(child.ReadLine(), "alive");
      int status = child.Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

}  // namespace
