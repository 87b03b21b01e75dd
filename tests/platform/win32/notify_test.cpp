#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/files.h"
#include "platform/win32/item_state.h"
#include "platform/win32/notify.h"
#include "test_util.h"

namespace {

using nimbrel::test::TempDir;
using nimbrel::test::W;

using Record = std::pair<DWORD, std::u16string>;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Parses a completed buffer by the Windows rules, checking every offset.
std::vector<Record> Parse(const unsigned char* buf, DWORD bytes) {
  std::vector<Record> out;
  std::size_t pos = 0;
  while (bytes > 0) {
    EXPECT_EQ(pos % 4, 0u);
    EXPECT_LE(pos + 12, bytes);
    if (pos + 12 > bytes) break;
    DWORD next, action, length;
    std::memcpy(&next, buf + pos, 4);
    std::memcpy(&action, buf + pos + 4, 4);
    std::memcpy(&length, buf + pos + 8, 4);
    EXPECT_LE(pos + 12 + length, bytes);
    EXPECT_EQ(length % 2, 0u);
    std::u16string name(length / 2, u'\0');
    std::memcpy(name.data(), buf + pos + 12, length);
    out.emplace_back(action, name);
    if (next == 0) {
      EXPECT_EQ(pos + 12 + length, bytes);
      break;
    }
    EXPECT_GE(next, 12 + length);
    pos += next;
  }
  return out;
}

// The watcher's way of reading: a folder handle opened for overlapped reads,
// a 1600-byte buffer, subtree, attribute changes.
class Watcher {
 public:
  explicit Watcher(const std::string& folder, DWORD filter = FILE_NOTIFY_CHANGE_ATTRIBUTES,
                   DWORD bufferSize = 1600)
      : buffer_(bufferSize), filter_(filter) {
    handle_ = CreateFileW(W(folder).c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
    Issue();
  }
  ~Watcher() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  BOOL Issue() {
    return ReadDirectoryChangesW(handle_, buffer_.data(), static_cast<DWORD>(buffer_.size()), TRUE,
                                 filter_, nullptr, &ov_, nullptr);
  }
  // One wait; on completion the records, and a new request is issued.
  BOOL Wait(DWORD ms, std::vector<Record>* records, DWORD* bytes = nullptr) {
    DWORD n = 0;
    BOOL ok = GetOverlappedResultEx(handle_, &ov_, &n, ms, FALSE);
    if (ok) {
      *records = Parse(buffer_.data(), n);
      if (bytes) *bytes = n;
      EXPECT_TRUE(Issue());
    }
    return ok;
  }
  // Waits for the next completion (the 1000 ms cycles of the watcher loop).
  std::vector<Record> Next(DWORD* bytes = nullptr) {
    std::vector<Record> records;
    for (int cycle = 0; cycle < 30; ++cycle) {
      if (Wait(1000, &records, bytes)) return records;
      EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
      EXPECT_TRUE(Issue());  // the loop re-issues after every time-out
    }
    ADD_FAILURE() << "no completion";
    return records;
  }
  HANDLE handle() const { return handle_; }
  OVERLAPPED* overlapped() { return &ov_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::vector<unsigned char> buffer_;
  DWORD filter_;
  OVERLAPPED ov_{};
};

bool Pin(const std::string& path, DWORD bits = FILE_ATTRIBUTE_PINNED) {
  return SetFileAttributesW(W(path).c_str(), bits);
}

TEST(ReadDirectoryChangesW, PinDeepInTheTreeGivesOneBackslashJoinedRecord) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "a/b").c_str(), 0755), 0);
  nimbrel::test::WriteFile(dir / "a/b/file.txt", "x");
  Watcher w(dir.path());

  // Creating, renaming and deleting without attribute changes say nothing.
  nimbrel::test::WriteFile(dir / "a/new.txt", "y");
  ASSERT_EQ(::rename((dir / "a/new.txt").c_str(), (dir / "a/renamed.txt").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "a/renamed.txt").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "a/c").c_str(), 0755), 0);
  std::vector<Record> none;
  EXPECT_FALSE(w.Wait(0, &none));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  ASSERT_TRUE(Pin(dir / "a/b/file.txt"));
  EXPECT_EQ(w.Next(), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"a\\b\\file.txt"}}));

  // Several attribute writes to one item in a row come as one record; records
  // of different items keep their order.
  namespace state = platform::state;
  state::SetAttr(dir / "a/b/file.txt", state::kPlaceholder, "1");
  state::SetAttr(dir / "a/b/file.txt", state::kHydrated, "0");
  ASSERT_TRUE(Pin(dir / "a/b/file.txt", FILE_ATTRIBUTE_UNPINNED));
  ASSERT_TRUE(Pin(dir / "a"));
  EXPECT_EQ(w.Next(), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"a\\b\\file.txt"},
                                           {FILE_ACTION_MODIFIED, u"a"}}));
}

TEST(ReadDirectoryChangesW, NamesWithABackslashAreNotReported) {
  // "a\\b.txt" is one name on Linux; as a record it would stand for b.txt in
  // the folder a.
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  nimbrel::test::WriteFile(dir / "a/b.txt", "x");
  nimbrel::test::WriteFile(dir / "a\\b.txt", "y");
  nimbrel::test::WriteFile(dir / "c.txt", "z");
  Watcher w(dir.path());
  namespace state = platform::state;
  ASSERT_TRUE(state::SetAttr(dir / "a\\b.txt", state::kPin, "pinned"));
  ASSERT_TRUE(Pin(dir / "c.txt"));
  EXPECT_EQ(w.Next(), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"c.txt"}}));
}

TEST(ReadDirectoryChangesW, FoldersThatAppearLaterAreWatched) {
  TempDir outside;
  TempDir dir;
  Watcher w(dir.path());

  // Seen by a wait before anything happens inside it.
  ASSERT_EQ(::mkdir((dir / "later").c_str(), 0755), 0);
  std::vector<Record> records;
  EXPECT_FALSE(w.Wait(0, &records));
  nimbrel::test::WriteFile(dir / "later/f", "x");
  ASSERT_TRUE(Pin(dir / "later/f"));
  EXPECT_EQ(w.Next(), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"later\\f"}}));

  // Created, filled and pinned before any wait: the pinned item is found.
  ASSERT_EQ(::mkdir((dir / "quick").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "quick/inner").c_str(), 0755), 0);
  nimbrel::test::WriteFile(dir / "quick/inner/g", "x");
  nimbrel::test::WriteFile(dir / "quick/inner/unpinned-not", "x");
  ASSERT_TRUE(Pin(dir / "quick/inner/g"));
  EXPECT_EQ(w.Next(), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"quick\\inner\\g"}}));
  nimbrel::test::WriteFile(dir / "quick/inner/h", "x");
  ASSERT_TRUE(Pin(dir / "quick/inner/h", FILE_ATTRIBUTE_UNPINNED));
  EXPECT_EQ(w.Next(), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"quick\\inner\\h"}}));

  // Moved in from outside, then renamed inside: watched under its new name.
  // What it brought along is not reported, pinned or not.
  ASSERT_EQ(::mkdir((outside / "m").c_str(), 0755), 0);
  nimbrel::test::WriteFile(outside / "m/brought", "x");
  ASSERT_TRUE(Pin(outside / "m/brought"));
  ASSERT_EQ(::rename((outside / "m").c_str(), (dir / "m").c_str()), 0);
  ASSERT_EQ(::rename((dir / "m").c_str(), (dir / "later/moved").c_str()), 0);
  EXPECT_FALSE(w.Wait(0, &records));
  nimbrel::test::WriteFile(dir / "later/moved/k", "x");
  ASSERT_TRUE(Pin(dir / "later/moved/k"));
  EXPECT_EQ(w.Next(), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"later\\moved\\k"}}));

  // Moved out: no longer watched; changes there say nothing.
  ASSERT_EQ(::rename((dir / "later/moved").c_str(), (outside / "gone").c_str()), 0);
  EXPECT_FALSE(w.Wait(0, &records));
  ASSERT_TRUE(Pin(outside / "gone/k", FILE_ATTRIBUTE_UNPINNED));
  EXPECT_FALSE(w.Wait(0, &records));
}

TEST(ReadDirectoryChangesW, NameChangesWithTheNameFilters) {
  TempDir dir;
  Watcher w(dir.path(), FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  std::vector<Record> first = w.Next();
  EXPECT_EQ(first, (std::vector<Record>{{FILE_ACTION_ADDED, u"d"}}));
  nimbrel::test::WriteFile(dir / "d/f", "x");
  ASSERT_EQ(::rename((dir / "d/f").c_str(), (dir / "d/g").c_str()), 0);
  ASSERT_EQ(::rename((dir / "d").c_str(), (dir / "e").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "e/g").c_str()), 0);
  ASSERT_TRUE(Pin(dir / "e"));  // not a name change
  EXPECT_EQ(w.Next(), (std::vector<Record>{
                          {FILE_ACTION_ADDED, u"d\\f"},
                          {FILE_ACTION_RENAMED_OLD_NAME, u"d\\f"},
                          {FILE_ACTION_RENAMED_NEW_NAME, u"d\\g"},
                          {FILE_ACTION_RENAMED_OLD_NAME, u"d"},
                          {FILE_ACTION_RENAMED_NEW_NAME, u"e"},
                          {FILE_ACTION_REMOVED, u"e\\g"},
                      }));

  // A folder created and filled before anyone looked: its entries come as added.
  ASSERT_EQ(::mkdir((dir / "n").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "n/sub").c_str(), 0755), 0);
  nimbrel::test::WriteFile(dir / "n/sub/x", "x");
  EXPECT_EQ(w.Next(), (std::vector<Record>{{FILE_ACTION_ADDED, u"n"},
                                           {FILE_ACTION_ADDED, u"n\\sub"},
                                           {FILE_ACTION_ADDED, u"n\\sub\\x"}}));
}

TEST(ReadDirectoryChangesW, BurstLargerThanTheBufferCompletesWithZeroBytes) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back(dir / ("a-rather-long-file-name-" + std::to_string(i) + ".dat"));
    nimbrel::test::WriteFile(files.back(), "x");
  }
  Watcher w(dir.path());
  for (const auto& f : files) ASSERT_TRUE(Pin(f));
  DWORD bytes = 12345;
  EXPECT_TRUE(w.Next(&bytes).empty());
  EXPECT_EQ(bytes, 0u);
  // The lost changes are gone; the next change comes normally.
  ASSERT_TRUE(Pin(files[0], FILE_ATTRIBUTE_UNPINNED));
  EXPECT_EQ(w.Next(&bytes), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"a-rather-long-file-name-0.dat"}}));
  EXPECT_EQ(bytes, 12u + 2 * 29);

  // Exactly what fits is delivered (the last record unpadded).
  TempDir exact;
  nimbrel::test::WriteFile(exact / "abc", "x");   // 12 + 6 = 18, padded 20
  nimbrel::test::WriteFile(exact / "de", "x");    // 12 + 4 = 16
  Watcher small(exact.path(), FILE_NOTIFY_CHANGE_ATTRIBUTES, 36);
  ASSERT_TRUE(Pin(exact / "abc"));
  ASSERT_TRUE(Pin(exact / "de"));
  EXPECT_EQ(small.Next(&bytes), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"abc"}, {FILE_ACTION_MODIFIED, u"de"}}));
  EXPECT_EQ(bytes, 36u);
}

TEST(ReadDirectoryChangesW, TimeOutKeepsTheRequestAndCancelEndsIt) {
  TempDir dir;
  nimbrel::test::WriteFile(dir / "f", "x");
  Watcher w(dir.path());
  std::vector<Record> records;
  SetLastError(0);
  EXPECT_FALSE(w.Wait(50, &records));
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
  EXPECT_EQ(w.overlapped()->Internal, ERROR_IO_PENDING);

  // Cancelled from another thread while a wait without limit runs.
  std::thread canceller([&] {
    // Any moment will do: a cancel before the wait starts ends it just the same.
    EXPECT_TRUE(CancelIoEx(w.handle(), w.overlapped()));
  });
  DWORD bytes = 99;
  EXPECT_FALSE(GetOverlappedResultEx(w.handle(), w.overlapped(), &bytes, INFINITE, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  canceller.join();
  EXPECT_FALSE(CancelIoEx(w.handle(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  // A change made while nothing was pending waits for the next request.
  ASSERT_TRUE(Pin(dir / "f"));
  ASSERT_TRUE(w.Issue());
  EXPECT_EQ(w.Next(), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"f"}}));
}

TEST(ReadDirectoryChangesW, RefusedRequestsAndARemovedFolder) {
  TempDir dir;
  nimbrel::test::WriteFile(dir / "file", "x");
  std::vector<unsigned char> buf(1600);
  OVERLAPPED ov{};
  HANDLE file = CreateFileW(W(dir / "file").c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE noList = CreateFileW(W(dir.path()).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  HANDLE folder = CreateFileW(W(dir.path()).c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  struct Case {
    HANDLE handle;
    DWORD filter;
    DWORD error;
  };
  const Case cases[] = {
      {nullptr, FILE_NOTIFY_CHANGE_ATTRIBUTES, ERROR_INVALID_HANDLE},
      {INVALID_HANDLE_VALUE, FILE_NOTIFY_CHANGE_ATTRIBUTES, ERROR_INVALID_HANDLE},
      {file, FILE_NOTIFY_CHANGE_ATTRIBUTES, ERROR_DIRECTORY},
      {noList, FILE_NOTIFY_CHANGE_ATTRIBUTES, ERROR_ACCESS_DENIED},
      {folder, 0, ERROR_INVALID_PARAMETER},
      {folder, 0x80000000u, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_FALSE(ReadDirectoryChangesW(c.handle, buf.data(), 1600, TRUE, c.filter, nullptr, &ov, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(file);
  CloseHandle(noList);

  // The watched folder goes away: the pending request fails, later ones too.
  ASSERT_TRUE(ReadDirectoryChangesW(folder, buf.data(), 1600, TRUE, FILE_NOTIFY_CHANGE_ATTRIBUTES, nullptr, &ov, nullptr));
  std::string path = dir.path();
  ASSERT_EQ(::unlink((dir / "file").c_str()), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  DWORD bytes;
  EXPECT_FALSE(GetOverlappedResultEx(folder, &ov, &bytes, 5000, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadDirectoryChangesW(folder, buf.data(), 1600, TRUE, FILE_NOTIFY_CHANGE_ATTRIBUTES, nullptr, &ov, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Closing with a request pending is fine.
  EXPECT_TRUE(CloseHandle(folder));
  ::mkdir(path.c_str(), 0700);  // for the TempDir's removal
}

TEST(ReadDirectoryChangesW, WithoutOverlappedTheCallWaits) {
  TempDir dir;
  nimbrel::test::WriteFile(dir / "f", "x");
  Watcher w(dir.path());  // watching from here on
  ASSERT_TRUE(Pin(dir / "f"));
  std::vector<unsigned char> buf(1600);
  DWORD bytes = 0;
  // A request without OVERLAPPED replaces the pending one and finds the change.
  ASSERT_TRUE(ReadDirectoryChangesW(w.handle(), buf.data(), 1600, TRUE, FILE_NOTIFY_CHANGE_ATTRIBUTES, &bytes,
                                    nullptr, nullptr));
  EXPECT_EQ(Parse(buf.data(), bytes), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"f"}}));
  EXPECT_EQ(w.overlapped()->Internal, ERROR_OPERATION_ABORTED);

  // A waiting call ends when another thread cancels it.
  BOOL result = TRUE;
  DWORD error = 0;
  std::thread reader([&] {
    DWORD n;
    result = ReadDirectoryChangesW(w.handle(), buf.data(), 1600, TRUE, FILE_NOTIFY_CHANGE_ATTRIBUTES, &n, nullptr,
                                   nullptr);
    error = GetLastError();
  });
  while (!CancelIoEx(w.handle(), nullptr)) std::this_thread::yield();  // until the read is there
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(ReadDirectoryChangesW, ClosingReleasesTheWatchWithARequestPending) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  const std::size_t before = OpenDescriptors();
  auto w = std::make_unique<Watcher>(dir.path());
  EXPECT_GT(OpenDescriptors(), before);
  ASSERT_TRUE(Pin(dir / "sub"));
  w.reset();  // a request pending and a change queued
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
