/*
 * Exercises SHGetSetFolderCustomSettings as used to set a folder icon, and checks the .directory
 * file it keeps in that folder. SetIcon writes a record shaped like the system's, and ReadIcon
 * reads the icon path back through the same call. Each test therefore drives writes and reads
 * through one entry point, then checks the file on disk with ReadFile, stat and access. The tests
 * cover setting, leaving unchanged, rewriting and resetting the icon, merging with other content
 * in an existing file, ownership, symlinks and argument errors.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/shell/folder_settings.h"
#include "test_util.h"

namespace {

using nimbrel::test::ReadFile;
using nimbrel::test::TempDir;
using nimbrel::test::W;
using nimbrel::test::WriteFile;

// A path to the standard system icon library; setting it as the icon resets the folder rather than
// storing it.
const std::u16string kSystemIcon = u"C:\\Windows\\System32\\SHELL32.dll";

// The record as the system fills it: size 104, icon file only, length 0.
HRESULT SetIcon(const std::string& folder, const std::u16string& icon, int index, DWORD mode = FCS_FORCEWRITE) {
  SHFOLDERCUSTOMSETTINGS fcs{};
  fcs.dwSize = 104;
  fcs.dwMask = FCSM_ICONFILE;
  // The icon is copied because pszIconFile takes a writable pointer; the copy lives until the call
  // returns.
  std::u16string copy = icon;
  fcs.pszIconFile = copy.data();
  // A write with length 0 is accepted, so the path's end is found from its NUL terminator.
  fcs.cchIconFile = 0;
  fcs.iIconIndex = index;
  return SHGetSetFolderCustomSettings(&fcs, W(folder).c_str(), mode);
}

std::u16string ReadIcon(const std::string& folder, HRESULT* hr = nullptr, DWORD size = 260) {
  SHFOLDERCUSTOMSETTINGS fcs{};
  fcs.dwSize = sizeof fcs;
  fcs.dwMask = FCSM_ICONFILE;
  // The buffer is pre-filled with '#' so that c_str() below stops at the terminator the read
  // writes; without one the result would carry '#' characters.
  std::u16string buf(size, u'#');
  fcs.pszIconFile = buf.data();
  fcs.cchIconFile = size;
  // Seeded with 7 so that the check below proves a read sets the index to 0 rather than leaving it
  // alone.
  fcs.iIconIndex = 7;
  HRESULT result = SHGetSetFolderCustomSettings(&fcs, W(folder).c_str(), FCS_READ);
  if (hr) *hr = result;
  // A failed read returns a marker string, so a caller that ignores hr still sees a mismatch.
  if (FAILED(result)) return u"<failed>";
  EXPECT_EQ(fcs.iIconIndex, 0);
  return std::u16string(buf.c_str());
}

ino_t Inode(const std::string& path) {
  // Uses lstat so a symlink reports itself, not its target; if the call fails, the zeroed stat
  // yields 0.
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

time_t ModificationTime(const std::string& path) {
  // Uses lstat like Inode; the seconds part of the modification time is enough for the 1000-second
  // stamp set below.
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

TEST(FolderIcon, SetAndResetWithTheSystemsRecords) {
  TempDir dir;
  const std::string folder = dir / "partition";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string file = folder + "/.directory";

  // A folder with no .directory reads back as an empty path, not as an error.
  EXPECT_EQ(ReadIcon(folder), u"");
  // The start: the partition's icon, with Windows separators.
  std::u16string icon = W(dir.path()) + u"\\ICO\\part.ico";
  // Backslashes become '/' on the way into the file, so the Windows-style path is stored as a
  // Linux path.
  EXPECT_EQ(SetIcon(folder, icon, 0), S_OK);
  EXPECT_EQ(ReadFile(file), "[Desktop Entry]\nIcon=" + dir.path() + "/ICO/part.ico\n");
  EXPECT_EQ(ReadIcon(folder), W(dir.path() + "/ICO/part.ico"));

  // The same icon again writes nothing: the file keeps an old time stamp.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  // Setting the modification time to 1000 seconds lets the next call show whether it rewrote the
  // file.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  EXPECT_EQ(SetIcon(folder, icon, 0), S_OK);
  EXPECT_EQ(ModificationTime(file), 1000);
  // Another icon rewrites the same file in place.
  const ino_t before = Inode(file);
  EXPECT_EQ(SetIcon(folder, u"/other/icon.svg", 0), S_OK);
  EXPECT_EQ(ReadFile(file), "[Desktop Entry]\nIcon=/other/icon.svg\n");
  // The same inode shows that the file was rewritten in place, not replaced by a new file.
  EXPECT_EQ(Inode(file), before);
  EXPECT_EQ(SetIcon(folder, icon, 0), S_OK);
  EXPECT_EQ(ReadFile(file), "[Desktop Entry]\nIcon=" + dir.path() + "/ICO/part.ico\n");
  // FCS_WRITE keeps an icon that is there.
  EXPECT_EQ(SetIcon(folder, u"/other.png", 0, FCS_WRITE), S_OK);
  EXPECT_EQ(ReadIcon(folder), W(dir.path() + "/ICO/part.ico"));

  // The stop: the standard folder icon; the file was only ours, so it goes.
  EXPECT_EQ(SetIcon(folder, kSystemIcon, 3), S_OK);
  // The file held only the Icon key, so resetting removes the file instead of leaving an empty
  // group.
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  EXPECT_EQ(ReadIcon(folder), u"");
  EXPECT_EQ(SetIcon(folder, kSystemIcon, 3), S_OK);  // nothing to reset
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  // With no icon present, FCS_WRITE does set one, and the read returns the path as given.
  EXPECT_EQ(SetIcon(folder, u"/other.png", 0, FCS_WRITE), S_OK);
  EXPECT_EQ(ReadIcon(folder), u"/other.png");
}

TEST(FolderIcon, OtherSettingsInTheFileAreKept) {
  TempDir dir;
  const std::string file = dir / ".directory";
  struct Case {
    const char* before;
    std::u16string icon;
    const char* after;  // nullptr: the file is removed
  };
  // In order: the Icon key is replaced and moved to the top of [Desktop Entry] while other groups
  // keep their own Icon; every Icon line, with or without spaces around '=', is dropped on reset;
  // a file without [Desktop Entry] gets the group appended after a blank line; an empty icon, or
  // the system library in any folder and any letter case, removes a file left with nothing else; a
  // newline is escaped as \n and a backslash becomes '/'.
  const Case cases[] = {
      {"[Desktop Entry]\nName=Docs\nIcon=old\n\n[Other]\nIcon=keep\n", u"/new.ico",
       "[Desktop Entry]\nIcon=/new.ico\nName=Docs\n\n[Other]\nIcon=keep\n"},
      {"[Desktop Entry]\nName=Docs\nIcon = old\nIcon=twice\n", kSystemIcon, "[Desktop Entry]\nName=Docs\n"},
      {"[Dolphin]\nTimestamp=1\n", u"/new.ico", "[Dolphin]\nTimestamp=1\n\n[Desktop Entry]\nIcon=/new.ico\n"},
      {"[Desktop Entry]\nIcon=old", u"", nullptr},
      {"[Desktop Entry]\nIcon=old\n", u"C:\\any\\where\\shell32.DLL", nullptr},
      {"", u"/with\nnewline\\and backslash.png", "[Desktop Entry]\nIcon=/with\\nnewline/and backslash.png\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // The same file is rewritten before each case, so every case starts from its own content.
    WriteFile(file, c.before);
    EXPECT_EQ(SetIcon(dir.path(), c.icon, 0), S_OK);
    if (c.after == nullptr) {
      EXPECT_NE(::access(file.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(ReadFile(file), c.after);
    }
  }
  // The escaped value reads back as written (with "\" as a separator).
  EXPECT_EQ(ReadIcon(dir.path()), u"/with\nnewline/and backslash.png");
}

TEST(FolderIcon, OwnerLinksAndErrors) {
  TempDir dir;
  const std::string folder = dir / "user-folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 1234, 1235), 0);
  EXPECT_EQ(SetIcon(folder, u"/i.ico", 0), S_OK);
  struct stat st;
  ASSERT_EQ(::stat((folder + "/.directory").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1235u);
  // The new file takes the folder's owner and group and the mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A link in place of the file is replaced, never written through.
  WriteFile(dir / "elsewhere", "[Desktop Entry]\nIcon=theirs\n");
  const std::string linked = dir / "linked";
  ASSERT_EQ(::mkdir(linked.c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (linked + "/.directory").c_str()), 0);
  EXPECT_EQ(SetIcon(linked, u"/mine.ico", 0), S_OK);
  // The link target keeps its content, and the link itself is replaced by a regular file holding
  // the new icon.
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "[Desktop Entry]\nIcon=theirs\n");
  EXPECT_EQ(ReadFile(linked + "/.directory"), "[Desktop Entry]\nIcon=/mine.ico\n");

  WriteFile(dir / "plain-file", "");
  SHFOLDERCUSTOMSETTINGS fcs{};
  fcs.dwSize = sizeof fcs;
  fcs.dwMask = FCSM_ICONFILE;
  EXPECT_EQ(SHGetSetFolderCustomSettings(nullptr, W(folder).c_str(), FCS_FORCEWRITE), E_INVALIDARG);
  EXPECT_EQ(SHGetSetFolderCustomSettings(&fcs, nullptr, FCS_FORCEWRITE), E_INVALIDARG);
  // 8 is not one of the accepted mode values.
  EXPECT_EQ(SHGetSetFolderCustomSettings(&fcs, W(folder).c_str(), 8), E_INVALIDARG);
  fcs.dwSize = 100;
  // A dwSize of 100 is refused, while SetIcon's 104 and sizeof fcs are both accepted.
  EXPECT_EQ(SHGetSetFolderCustomSettings(&fcs, W(folder).c_str(), FCS_FORCEWRITE), E_INVALIDARG);
  EXPECT_EQ(SetIcon(dir / "missing", u"/i.ico", 0), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(SetIcon(dir / "plain-file", u"/i.ico", 0), HRESULT_FROM_WIN32(ERROR_DIRECTORY));
  HRESULT hr = S_OK;
  // A 3-character buffer cannot hold "/i.ico" and its terminator, so the read fails with
  // ERROR_INSUFFICIENT_BUFFER.
  ReadIcon(folder, &hr, 3);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
