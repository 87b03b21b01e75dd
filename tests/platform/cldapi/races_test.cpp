// Races between the layer and other processes (or other threads of this
// one) that open and read placeholders while the layer changes them. Each
// test runs real second processes in tight loops against a real sync root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "cf_test_support.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"

namespace nimbrel::test {
namespace {

using RaceTest = CloudFilesTest;

// The loop program runs as another user, from a copy that user can reach.
std::string OpenLoop(const TempDir& temp) { return CopyForOtherUsers(NIMBREL_OPEN_LOOP, temp.path()); }

struct LoopCounts {
  long opens = -1, reads = -1, wrong = -1, errors = -1;
};

LoopCounts ParseCounts(const std::string& output) {
  LoopCounts counts;
  std::sscanf(output.c_str(), "opens=%ld reads=%ld wrong=%ld errors=%ld", &counts.opens,
              &counts.reads, &counts.wrong, &counts.errors);
  return counts;
}

LARGE_INTEGER Zero() { return LARGE_INTEGER{}; }
LARGE_INTEGER All() {
  LARGE_INTEGER all{};
  all.QuadPart = 0x7fffffffffffffffLL;
  return all;
}

// One round of what change processing does to a pinned-then-unpinned file:
// a handle without access, hydrate, dehydrate. Returns the dehydrate result.
HRESULT HydrateThenDehydrate(const std::string& path) {
  HANDLE handle = OpenItem(path);
  if (handle == INVALID_HANDLE_VALUE) return E_HANDLE;
  CfHydratePlaceholder(handle, Zero(), All(), CF_HYDRATE_FLAG_NONE, nullptr);
  HRESULT hr = CfDehydratePlaceholder(handle, Zero(), All(), CF_DEHYDRATE_FLAG_NONE, nullptr);
  CfCloseHandle(handle);
  return hr;
}

TEST_F(RaceTest, LeaseBreaksByOtherOpenersNeverEndTheProcess) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string path = MakePlaceholder("busy.bin", Pattern(64 * 1024, 31));
  // Another process and a thread of this one open and close the file while
  // the layer takes its leases (dehydration, the sharing check of
  // CreateFileW). Each such open breaks a lease; the break signal must not
  // end this process.
  Child opener = StartAs(kUserId, kGroupId, {OpenLoop(*temp_), "open", path, "3"});
  std::atomic<bool> stop{false};
  std::atomic<long> ownOpens{0};
  std::thread own([&] {
    while (!stop) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ++ownOpens;
        ::close(fd);
      }
    }
  });
  const std::u16string wide = platform::Utf8ToWide(path);
  int dehydrated = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    HRESULT hr = HydrateThenDehydrate(path);
    if (hr == S_OK) ++dehydrated;
    if (hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) ++refused;
    HANDLE exclusive = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
  }
  stop = true;
  own.join();
  ChildResult result = Finish(opener);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_GT(ParseCounts(result.output).opens, 0) << result.output;
  EXPECT_GT(ownOpens.load(), 0);
  EXPECT_GT(dehydrated + refused, 0);
}

TEST_F(RaceTest, NoReaderEverGetsZerosWhileTheFileIsDehydratedAndFetchedAgain) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string data = Pattern(48 * 1024 + 5, 32);
  const std::string path = MakePlaceholder("contended.bin", data);
  const std::string expected = temp_->WriteFile("expected.bin", data);
  ASSERT_EQ(::chmod(expected.c_str(), 0644), 0);
  const std::string openLoop = OpenLoop(*temp_);
  std::vector<Child> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(StartAs(kUserId, kGroupId, {openLoop, "read", path, "3", expected}));
  }
  const std::u16string wide = platform::Utf8ToWide(path);
  int dehydrated = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2800);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    if (round % 2 == 0) {
      dehydrated += HydrateThenDehydrate(path) == S_OK;
    } else {
      // Through a read handle of the caller: the other dehydration path.
      HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
      if (handle == INVALID_HANDLE_VALUE) continue;
      CfHydratePlaceholder(handle, Zero(), All(), CF_HYDRATE_FLAG_NONE, nullptr);
      dehydrated += CfDehydratePlaceholder(handle, Zero(), All(), CF_DEHYDRATE_FLAG_NONE,
                                           nullptr) == S_OK;
      CloseHandle(handle);
    }
  }
  long reads = 0, wrong = 0;
  for (Child& reader : readers) {
    ChildResult result = Finish(reader);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    LoopCounts counts = ParseCounts(result.output);
    reads += counts.reads;
    wrong += counts.wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads, " << dehydrated << " dehydrations";
  EXPECT_GT(reads, 0);
  EXPECT_GT(dehydrated, 0);
}

}  // namespace
}  // namespace nimbrel::test
