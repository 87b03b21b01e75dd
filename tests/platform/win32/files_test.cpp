/*
 * Exercises CreateFileW, CloseHandle, GetFileAttributesW, SetFileAttributesW and _wremove as
 * emulated on Linux. Each test works in its own TempDir. A successful CreateFileW yields a handle
 * whose descriptor, directory flag and slash-separated path are reached through
 * platform::AsFileHandle. Share modes are checked against descriptors that child processes hold,
 * against a lease that a forked process holds, and against this process's own handles. File
 * attributes are derived from mode bits, size and the item state kept in extended attributes, plus
 * a per-path memory of just-deleted items.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/files.h"
#include "platform/win32/item_state.h"
#include "test_util.h"

namespace {

using nimbrel::test::TempDir;
using nimbrel::test::W;
namespace state = platform::state;

// The UTF-8 path is widened for the call, with no security attributes and no template file.
HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition,
            DWORD flags = 0) {
  return CreateFileW(W(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

TEST(CreateFileW, Dispositions) {
  struct Case {
    const char* name;
    DWORD disposition;
    DWORD access;
    bool existsBefore;
    bool opens;
    DWORD lastError;
    const char* contentAfter;  // nullptr: the file must not exist afterwards
  };
  // Rules to note: CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed but report
  // ERROR_ALREADY_EXISTS. CREATE_ALWAYS truncates even with read-only access. TRUNCATE_EXISTING
  // without write access fails and keeps the content. An access of 0 still opens or creates.
  const Case cases[] = {
      {"create-new-missing", CREATE_NEW, GENERIC_WRITE, false, true, 0, ""},
      {"create-new-existing", CREATE_NEW, GENERIC_WRITE, true, false, ERROR_FILE_EXISTS, "old"},
      {"create-always-missing", CREATE_ALWAYS, GENERIC_WRITE, false, true, 0, ""},
      {"create-always-existing", CREATE_ALWAYS, GENERIC_WRITE, true, true, ERROR_ALREADY_EXISTS, ""},
      {"create-always-read-only-access", CREATE_ALWAYS, GENERIC_READ, true, true, ERROR_ALREADY_EXISTS, ""},
      {"open-existing-existing", OPEN_EXISTING, GENERIC_READ, true, true, 0, "old"},
      {"open-existing-missing", OPEN_EXISTING, GENERIC_READ, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"open-always-missing", OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE, false, true, 0, ""},
      {"open-always-existing", OPEN_ALWAYS, GENERIC_READ, true, true, ERROR_ALREADY_EXISTS, "old"},
      {"truncate-existing", TRUNCATE_EXISTING, GENERIC_WRITE, true, true, 0, ""},
      {"truncate-missing", TRUNCATE_EXISTING, GENERIC_WRITE, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"truncate-without-write", TRUNCATE_EXISTING, GENERIC_READ, true, false, ERROR_INVALID_PARAMETER, "old"},
      {"no-access-open", OPEN_EXISTING, 0, true, true, 0, "old"},
      {"no-access-create", CREATE_NEW, 0, false, true, 0, ""},
      {"bad-disposition", 9, GENERIC_READ, true, false, ERROR_INVALID_PARAMETER, "old"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    if (c.existsBefore) nimbrel::test::WriteFile(path, "old");
    // This preset marker proves that a plain success sets the last error to 0 rather than leaving
    // it untouched.
    SetLastError(12345);
    HANDLE h = Open(path, c.access, FILE_SHARE_READ, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    if (h != INVALID_HANDLE_VALUE) {
      // The internals of a successful handle: a live descriptor, not a directory, and the path as
      // given.
      auto* fh = platform::AsFileHandle(h);
      ASSERT_NE(fh, nullptr);
      EXPECT_GE(fh->fd, 0);
      EXPECT_FALSE(fh->directory);
      EXPECT_EQ(fh->path, path);
      EXPECT_TRUE(CloseHandle(h));
    }
    // A failed open must not create the file.
    if (c.contentAfter == nullptr)
      EXPECT_NE(::access(path.c_str(), F_OK), 0);
    else
      EXPECT_EQ(nimbrel::test::ReadFile(path), c.contentAfter);
  }
}

TEST(CreateFileW, AccessModesGiveMatchingDescriptors) {
  TempDir dir;
  std::string path = dir / "f";
  nimbrel::test::WriteFile(path, "data");
  struct Case {
    DWORD access;
    int expectedMode;  // O_ACCMODE part, or -1 for O_PATH
  };
  // With no data access (0, or only FILE_READ_ATTRIBUTES) the descriptor is opened O_PATH. The
  // other accesses map onto the O_ACCMODE values.
  for (Case c : {Case{GENERIC_READ, O_RDONLY}, Case{GENERIC_WRITE, O_WRONLY},
                 Case{GENERIC_READ | GENERIC_WRITE, O_RDWR}, Case{0, -1},
                 Case{FILE_READ_ATTRIBUTES, -1}}) {
    SCOPED_TRACE(c.access);
    HANDLE h = Open(path, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int fl = ::fcntl(platform::AsFileHandle(h)->fd, F_GETFL);
    if (c.expectedMode < 0) {
      EXPECT_TRUE(fl & O_PATH);
    } else {
      EXPECT_FALSE(fl & O_PATH);
      EXPECT_EQ(fl & O_ACCMODE, c.expectedMode);
      // Data descriptors are blocking.
      EXPECT_FALSE(fl & O_NONBLOCK);
    }
    CloseHandle(h);
  }
}

TEST(CreateFileW, ReadOnlyAttributeCreatesWithoutWritePermission) {
  TempDir dir;
  std::string path = dir / "ro";
  HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The read-only attribute at creation clears all three write bits of the new file.
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST(CreateFileW, DirectoriesNeedBackupSemantics) {
  TempDir dir;
  std::string sub = dir / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  struct Case {
    DWORD access;
    DWORD disposition;
    DWORD flags;
    bool opens;
    DWORD lastError;
  };
  // Without FILE_FLAG_BACKUP_SEMANTICS even an existing folder is refused with access denied. With
  // it the folder opens, OPEN_ALWAYS reports ERROR_ALREADY_EXISTS, CREATE_NEW reports
  // ERROR_FILE_EXISTS, and CREATE_ALWAYS with write access is refused.
  const Case cases[] = {
      {GENERIC_READ, OPEN_EXISTING, 0, false, ERROR_ACCESS_DENIED},
      {FILE_LIST_DIRECTORY, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, true, 0},
      {0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true, 0},
      {0, OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, true, ERROR_ALREADY_EXISTS},
      {GENERIC_READ, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS, false, ERROR_FILE_EXISTS},
      {GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, false, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.access << "/" << c.disposition << "/" << c.flags);
    HANDLE h = Open(sub, c.access, shareAll, c.disposition, c.flags);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(platform::AsFileHandle(h)->directory);
      CloseHandle(h);
    }
  }
  // A path through a missing folder, and the empty path.
  EXPECT_EQ(Open(dir / "missing/f", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  // A missing intermediate folder reports ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CreateFileW(u"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  // A null name is a parameter error, while the empty name counts as a path that is not found.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CreateFileW, BackslashSeparatedPaths) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  nimbrel::test::WriteFile(dir / "a/b.txt", "x");
  std::u16string path = W(dir.path()) + u"\\a\\b.txt";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The stored path uses slashes, so it matches the slash form of the same file.
  EXPECT_EQ(platform::AsFileHandle(h)->path, dir / "a/b.txt");
  CloseHandle(h);
}

TEST(CreateFileW, NoWriteSharingWhileAnotherProcessHasTheFileOpen) {
  TempDir dir;
  std::string path = dir / "busy.bin";
  nimbrel::test::WriteFile(path, "content");
  struct Share {
    DWORD access;
    DWORD share;
    bool refusedWhileOpen;
  };
  // The holder opened read-only, yet every open with data access that does not share writing is
  // refused. Only the open without data access and the one that shares both reading and writing
  // succeed.
  const Share shares[] = {
      {0, 0, false},  // the MarkInSync open: no data access, never refused
      {GENERIC_READ, 0, true},  // the information dialog's open
      {GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, true},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  {
    // The child opens the file read-only on descriptor 3 before printing ready, so reading that
    // line guarantees the file is held before any open runs.
    nimbrel::test::Child child({"/bin/bash", "-c", "exec 3<\"$1\"; echo ready; exec sleep 60", "holder", path});
    ASSERT_EQ(child.ReadLine(), "ready");
    for (const Share& s : shares) {
      SCOPED_TRACE(testing::Message() << s.access << "/" << s.share);
      HANDLE h = Open(path, s.access, s.share, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
      if (s.refusedWhileOpen) {
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
      } else {
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
      }
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // The child is killed and reaped so that its descriptor is gone before the opens are repeated.
    child.Kill();
    child.Wait();
  }
  for (const Share& s : shares) {
    SCOPED_TRACE(testing::Message() << "after exit " << s.access << "/" << s.share);
    HANDLE h = Open(path, s.access, s.share, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A refused open truncates nothing.
  nimbrel::test::Child writer({"/bin/bash", "-c", "exec 3>>\"$1\"; echo ready; exec sleep 60", "w", path});
  ASSERT_EQ(writer.ReadLine(), "ready");
  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The content is unchanged: the sharing check comes before CREATE_ALWAYS would truncate.
  EXPECT_EQ(nimbrel::test::ReadFile(path), "content");
}

TEST(CreateFileW, FileUnderAnotherProcesssLeaseIsRefusedAtOnce) {
  TempDir dir;
  std::string path = dir / "leased";
  nimbrel::test::WriteFile(path, "x");
  nimbrel::test::Forked holder([&path](int in, int out) {
    ::signal(SIGIO, SIG_IGN);  // the break notice
    int fd = ::open(path.c_str(), O_RDONLY);
    // The kernel grants a write lease only while no other descriptor has the file open. Failure
    // exits with 1, which the final Wait would catch.
    if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return 1;
    nimbrel::test::WriteLine(out, "leased");
    nimbrel::test::ReadLineFrom(in);
    return 0;
  });
  ASSERT_EQ(holder.ReadLine(), "leased");
  // A plain open of a leased file would block until the lease is broken or times out. The expected
  // result here is an immediate sharing violation.
  EXPECT_EQ(Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Without data access the lease does not matter.
  HANDLE h = Open(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // The holder waits for one line, then exits with 0.
  holder.Send("end\n");
  EXPECT_EQ(holder.Wait(), 0);
}

TEST(CreateFileW, OwnHandlesCountAsOpenersButOpensWithoutAccessNeverConflict) {
  TempDir dir;
  std::string path = dir / "f";
  nimbrel::test::WriteFile(path, "x");
  HANDLE noAccess = Open(path, 0, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(noAccess, INVALID_HANDLE_VALUE);
  // Opens without data access neither conflict nor are conflicted: share mode 0 still succeeds
  // next to another handle.
  HANDLE exclusive = Open(path, 0, 0, OPEN_EXISTING);
  EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
  if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);

  HANDLE reader = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // This process's own reader counts as an opener, so an exclusive data open is refused.
  EXPECT_EQ(Open(path, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  exclusive = Open(path, 0, 0, OPEN_EXISTING);  // no data access: allowed
  EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
  if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
  CloseHandle(reader);
  // Once the reader is closed an exclusive read succeeds, even though the no-access handle is
  // still open.
  exclusive = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
  CloseHandle(exclusive);
  CloseHandle(noAccess);
}

TEST(CloseHandle, RefusesHandlesThatAreNotLive) {
  TempDir dir;
  nimbrel::test::WriteFile(dir / "f", "");
  HANDLE h = Open(dir / "f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  int notAHandle = 0;
  // The closed handle, null, INVALID_HANDLE_VALUE and a pointer to an arbitrary int are each
  // refused with ERROR_INVALID_HANDLE.
  for (HANDLE bad : {h, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                     static_cast<HANDLE>(&notAHandle)}) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(GetFileAttributesW, BitsFromModeSizeAndItemState) {
  TempDir dir;
  struct Case {
    const char* name;
    DWORD expected;
  };
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  // A folder without write bits still gets no READONLY attribute.
  ASSERT_EQ(::mkdir((dir / "ro-folder").c_str(), 0555), 0);
  nimbrel::test::WriteFile(dir / "plain", "x");
  nimbrel::test::WriteFile(dir / "readonly", "x");
  ::chmod((dir / "readonly").c_str(), 0444);

  // A dehydrated placeholder: full size, no blocks.
  std::string dehydrated = dir / "dehydrated";
  nimbrel::test::WriteFile(dehydrated, "");
  // Truncating to 1 MiB sets the size without allocating any block.
  ASSERT_EQ(::truncate(dehydrated.c_str(), 1 << 20), 0);
  state::SetAttr(dehydrated, state::kPlaceholder, "1");
  state::SetAttr(dehydrated, state::kHydrated, "0");
  state::SetAttr(dehydrated, state::kPin, "unpinned");

  std::string hydrated = dir / "hydrated";
  nimbrel::test::WriteFile(hydrated, std::string(8192, 'h'));
  state::SetAttr(hydrated, state::kPlaceholder, "1");
  state::SetAttr(hydrated, state::kHydrated, "1");
  state::SetAttr(hydrated, state::kPin, "pinned");

  // Without the placeholder mark the hydration state means nothing.
  std::string notPlaceholder = dir / "not-placeholder";
  nimbrel::test::WriteFile(notPlaceholder, "abc");
  state::SetAttr(notPlaceholder, state::kHydrated, "0");
  state::SetAttr(notPlaceholder, state::kPin, "something-else");

  std::string placeholderFolder = dir / "placeholder-folder";
  ASSERT_EQ(::mkdir(placeholderFolder.c_str(), 0755), 0);
  state::SetAttr(placeholderFolder, state::kPlaceholder, "1");
  state::SetAttr(placeholderFolder, state::kHydrated, "0");
  state::SetAttr(placeholderFolder, state::kPin, "pinned");

  ASSERT_EQ(::symlink("folder", (dir / "link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("plain", (dir / "link-to-file").c_str()), 0);

  // NORMAL appears only when no other bit is set. A symlink gets REPARSE_POINT, plus DIRECTORY
  // when its target is a folder.
  const Case cases[] = {
      {"folder", FILE_ATTRIBUTE_DIRECTORY},
      {"ro-folder", FILE_ATTRIBUTE_DIRECTORY},
      {"plain", FILE_ATTRIBUTE_NORMAL},
      {"readonly", FILE_ATTRIBUTE_READONLY},
      {"dehydrated", FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT |
                         FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_OFFLINE |
                         FILE_ATTRIBUTE_UNPINNED},
      {"hydrated", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_PINNED},
      {"not-placeholder", FILE_ATTRIBUTE_NORMAL},
      {"placeholder-folder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_PINNED},
      {"link-to-folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"link-to-file", FILE_ATTRIBUTE_REPARSE_POINT},
  };
  // The pin and hydration values stored above determine the PINNED, UNPINNED and offline-related
  // bits expected for each placeholder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFileAttributesW(W(dir / c.name).c_str()), c.expected);
  }
  // The watcher hands paths over as folder + "\" + name.
  std::u16string backslashed = W(dir.path()) + u"\\hydrated";
  EXPECT_EQ(GetFileAttributesW(backslashed.c_str()), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_PINNED);
}

TEST(GetFileAttributesW, MissingItemsAndJustDeletedOnes) {
  TempDir dir;
  struct Case {
    std::string path;
    DWORD error;
  };
  nimbrel::test::WriteFile(dir / "file", "");
  // A missing leaf reports FILE_NOT_FOUND. A missing parent, or a file used as a parent, reports
  // PATH_NOT_FOUND.
  const Case cases[] = {
      {dir / "missing", ERROR_FILE_NOT_FOUND},
      {dir / "missing-folder/child", ERROR_PATH_NOT_FOUND},
      {dir / "file/child", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(W(c.path).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), c.error);
  }

  std::string gone = dir / "gone.txt";
  const DWORD noted = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_PINNED;
  state::NoteDeletedItem(gone, noted);
  // The path does not exist, yet the noted attributes are returned for it.
  EXPECT_EQ(GetFileAttributesW(W(gone).c_str()), noted);
  // An item that exists again answers from the disk.
  nimbrel::test::WriteFile(gone, "x");
  EXPECT_EQ(GetFileAttributesW(W(gone).c_str()), FILE_ATTRIBUTE_NORMAL);
  ::unlink(gone.c_str());
  state::ForgetDeletedItem(gone);
  // With the file gone and the note forgotten, the path reports not found again.
  EXPECT_EQ(GetFileAttributesW(W(gone).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(SetFileAttributesW, PinStateAndReadOnlyRoundTrip) {
  TempDir dir;
  std::string file = dir / "f";
  nimbrel::test::WriteFile(file, "x");
  ::chmod(file.c_str(), 0640);
  std::string folder = dir / "d";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  struct Step {
    std::string path;
    DWORD set;
    DWORD expected;
    std::optional<std::string> pin;
  };
  // ARCHIVE is dropped. NORMAL and 0 clear both the pin field and read-only. On a folder READONLY
  // is ignored and not stored. The pin field holds "pinned" or "unpinned", or is absent when
  // neither bit is set.
  const Step steps[] = {
      {file, FILE_ATTRIBUTE_PINNED, FILE_ATTRIBUTE_PINNED, "pinned"},
      {file, FILE_ATTRIBUTE_UNPINNED | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_UNPINNED, "unpinned"},
      {file, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, std::nullopt},
      {file, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_PINNED, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_PINNED, "pinned"},
      {file, 0, FILE_ATTRIBUTE_NORMAL, std::nullopt},
      {folder, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_PINNED, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_PINNED, "pinned"},
      {folder, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_DIRECTORY, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.path << " " << std::hex << s.set);
    EXPECT_TRUE(SetFileAttributesW(W(s.path).c_str(), s.set));
    EXPECT_EQ(GetFileAttributesW(W(s.path).c_str()), s.expected);
    EXPECT_EQ(state::GetAttr(s.path, state::kPin), s.pin);
  }
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Read-only affects only the write bits, so the original 0640 comes back.
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // read-only came and went; other bits untouched

  // Pinned and unpinned together are contradictory and fail with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SetFileAttributesW(W(file).c_str(), FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetFileAttributesW(W(dir / "missing").c_str(), FILE_ATTRIBUTE_PINNED));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Writes that change nothing must not wake watchers: after a series of no-op
// calls, the first event the folder's inotify watch sees is a later marker.
TEST(SetFileAttributesW, NoOpWritesRaiseNoAttributeEvent) {
  TempDir dir;
  std::string file = dir / "f";
  nimbrel::test::WriteFile(file, "x");
  // This setup happens before the watch exists, so its events are not seen.
  ASSERT_TRUE(SetFileAttributesW(W(file).c_str(), FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_READONLY));
  std::string plain = dir / "plain";
  nimbrel::test::WriteFile(plain, "x");

  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir.path().c_str(), IN_ATTRIB | IN_CREATE), 0);
  // Four no-op calls: the same bits again; writing back the bits just read; and NORMAL and then 0
  // on a file that already has no state.
  EXPECT_TRUE(SetFileAttributesW(W(file).c_str(), FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(SetFileAttributesW(W(file).c_str(), GetFileAttributesW(W(file).c_str())));
  EXPECT_TRUE(SetFileAttributesW(W(plain).c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(SetFileAttributesW(W(plain).c_str(), 0));
  // Creating the marker acts as a fence. If the first queued event is its IN_CREATE, none of the
  // calls above raised IN_ATTRIB.
  nimbrel::test::WriteFile(dir / "marker", "");

  // The buffer is aligned for the int fields of inotify_event.
  alignas(inotify_event) char buf[4096];
  // The read is non-blocking, and the marker's event is already queued because the file creation
  // completed before this point.
  ssize_t n = ::read(in, buf, sizeof buf);
  ASSERT_GT(n, 0);
  auto* ev = reinterpret_cast<inotify_event*>(buf);
  EXPECT_TRUE(ev->mask & IN_CREATE) << std::hex << ev->mask << " " << ev->name;
  EXPECT_STREQ(ev->name, "marker");

  // A real change is seen.
  EXPECT_TRUE(SetFileAttributesW(W(file).c_str(), FILE_ATTRIBUTE_UNPINNED | FILE_ATTRIBUTE_READONLY));
  bool sawAttrib = false;
  // All queued events are drained until the non-blocking read returns -1. Each record is the
  // header plus len bytes of name.
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if ((e->mask & IN_ATTRIB) && std::string(e->name) == "f") sawAttrib = true;
      p += sizeof(inotify_event) + e->len;
    }
  }
  EXPECT_TRUE(sawAttrib);
  ::close(in);
}

TEST(WRemove, DeletesFilesOnly) {
  TempDir dir;
  nimbrel::test::WriteFile(dir / "gone.txt", "x");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  // A backslash before the name works as a separator too.
  EXPECT_EQ(_wremove(W(dir.path() + "\\gone.txt").c_str()), 0) << "either separator";
  EXPECT_NE(::access((dir / "gone.txt").c_str(), F_OK), 0);
  errno = 0;
  EXPECT_EQ(_wremove(W(dir / "gone.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // A folder is refused with EACCES and left in place, whereas a second removal of the deleted
  // file reports ENOENT.
  EXPECT_EQ(_wremove(W(dir / "folder").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(::access((dir / "folder").c_str(), F_OK), 0);
}

}  // namespace
