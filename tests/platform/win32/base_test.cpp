#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <string>

#include <gtest/gtest.h>

#include "ftp_fixture.h"
#include "platform/win32/errors.h"
#include "platform/win32/item_state.h"
#include "platform/win32/module.h"
#include "platform/win32/process.h"
#include "platform/win32/strings.h"

namespace {

TEST(CodePages, EveryByteOfTheSingleBytePagesRoundTrips) {
  for (UINT cp : {1251u, 866u, CP_ACP, CP_OEMCP}) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::u16string wide = platform::ToWide(all, cp);
    ASSERT_EQ(wide.size(), all.size()) << cp;
    EXPECT_EQ(platform::FromWide(wide, cp), all) << cp;
  }
}

TEST(CodePages, KnownCharacters) {
  struct Case {
    UINT cp;
    unsigned char byte;
    char16_t wide;
  };
  const Case cases[] = {
      {1251, 0xC0, u'А'}, {1251, 0xFF, u'я'}, {1251, 0xA8, u'Ё'}, {1251, 0xB8, u'ё'},
      {1251, 0x88, u'€'}, {1251, 0x98, 0x0098}, {866, 0x80, u'А'}, {866, 0xEF, u'я'},
      {866, 0xF0, u'Ё'},  {866, 0xB0, u'░'},
  };
  for (const Case& c : cases) {
    std::string byte(1, static_cast<char>(c.byte));
    EXPECT_EQ(platform::ToWide(byte, c.cp), std::u16string(1, c.wide)) << c.cp << " " << int(c.byte);
  }
}

TEST(CodePages, Utf8BytesWidenedAsAnsiComeBackExactly) {
  // The wire form of a UTF-8 server: UTF-8 bytes travel as 1251 characters.
  const std::u16string name = u"Проект_План-01.pdf";
  std::string utf8 = platform::WideToUtf8(name);
  std::u16string wire = platform::ToWide(utf8, CP_ACP);
  EXPECT_NE(wire, name);
  EXPECT_EQ(platform::FromWide(wire, CP_ACP), utf8);
  EXPECT_EQ(platform::Utf8ToWide(platform::FromWide(wire, CP_ACP)), name);
}

TEST(CodePages, Utf8EdgeCases) {
  EXPECT_EQ(platform::Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(platform::WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(platform::Utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(platform::Utf8ToWide("\xC0\xAF"), u"\uFFFD");   // overlong
  EXPECT_EQ(platform::Utf8ToWide("\xE2\x82"), u"\uFFFD");   // truncated
  EXPECT_EQ(platform::WideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(platform::FromWide(u"日", 1251), "?");
}

TEST(MultiByteToWideChar, WindowsSizeAndTerminatorRules) {
  const char* text = "\xCF\xF0\xE8";  // "При" in 1251
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 4);  // with terminator
  WCHAR buf[8] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, buf, 8), 4);
  EXPECT_EQ(std::u16string(buf), u"При");
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, 3, buf, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, buf, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, buf, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  char out[8] = {};
  BOOL usedDefault = FALSE;
  EXPECT_EQ(WideCharToMultiByte(1251, 0, u"я日", 2, out, 8, nullptr, &usedDefault), 2);
  EXPECT_EQ(std::string(out, 2), "\xFF?");
  EXPECT_TRUE(usedDefault);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"я", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST(Errors, HResultsAndErrnoMapping) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(platform::Win32ErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::Win32ErrorFromErrno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::Win32ErrorFromErrno(EAGAIN), ERROR_SHARING_VIOLATION);
  SetLastError(42);
  std::thread([] { EXPECT_EQ(GetLastError(), 0u); }).join();
  EXPECT_EQ(GetLastError(), 42u);
  try {
    throw std::bad_alloc();
  } catch (...) {
    EXPECT_EQ(platform::HResultFromCurrentException(), E_OUTOFMEMORY);
  }
}

TEST(Errors, FormatMessageGivesTheSystemText) {
  constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD language = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
  struct Case {
    DWORD code;
    std::u16string text;
  };
  for (const Case& c : {Case{ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
                        Case{ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
                        Case{static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)),
                             u"The process cannot access the file because it is being used by "
                             u"another process.\r\n"}}) {
    SCOPED_TRACE(c.code);
    WCHAR buffer[1000];
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, c.code, language, buffer, 1000, nullptr), c.text.size());
    EXPECT_EQ(std::u16string(buffer), c.text);
    LPWSTR allocated = nullptr;
    EXPECT_EQ(FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, c.code, 0,
                             reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
              c.text.size());
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::u16string(allocated), c.text);
    EXPECT_EQ(LocalFree(allocated), nullptr);
  }
  WCHAR small[8];
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, ERROR_FILE_NOT_FOUND, 0, small, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  WCHAR buffer[1000];
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, 12029, 0, buffer, 1000, nullptr), 0u)
      << "a WinINet code is in WinINet's table, not the system's";
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(Module, PathAndTruncation) {
  WCHAR buf[500];
  DWORD n = GetModuleFileNameW(nullptr, buf, 500);
  ASSERT_GT(n, 0u);
  std::string real = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(platform::ToLinuxPath(std::u16string(buf, n)), real);

  platform::SetExecutablePathOverride(u"/opt/app/nimbrel");
  WCHAR small[5];
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"/opt");
  platform::SetExecutablePathOverride(u"");
}

TEST(Paths, BackslashesAreSeparators) {
  EXPECT_EQ(platform::ToLinuxPath(u"/srv/Зеркало\\a\\b.txt"), "/srv/Зеркало/a/b.txt");
  EXPECT_EQ(platform::FromLinuxPath("/srv/Зеркало/a"), u"/srv/Зеркало/a");
}

TEST(ItemState, WritesOnlyWhatChanges) {
  nimbrel::test::TempDir dir("nimbrel-state");
  std::string file = dir / "f";
  std::ofstream(file) << "x";
  namespace st = platform::state;
  EXPECT_FALSE(st::GetAttr(file, st::kInSync));
  ASSERT_TRUE(st::SetAttr(file, st::kInSync, "1"));
  EXPECT_EQ(st::GetAttr(file, st::kInSync), "1");
  struct stat before {};
  ::stat(file.c_str(), &before);
  usleep(20000);
  ASSERT_TRUE(st::SetAttr(file, st::kInSync, "1"));  // unchanged: no write, ctime stays
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
  std::string big(300, 'i');
  ASSERT_TRUE(st::SetAttr(file, st::kIdentity, big));
  EXPECT_EQ(st::GetAttr(file, st::kIdentity), big);
  EXPECT_TRUE(st::RemoveAttr(file, st::kInSync));
  EXPECT_TRUE(st::RemoveAttr(file, st::kInSync));
  EXPECT_FALSE(st::GetAttr(file, st::kInSync));
  EXPECT_FALSE(st::GetAttr(dir / "missing", st::kInSync));

  st::NoteDeletedItem("/x/y", FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(st::DeletedItemAttributes("/x/y"), FILE_ATTRIBUTE_DIRECTORY);
  st::ForgetDeletedItem("/x/y");
  EXPECT_FALSE(st::DeletedItemAttributes("/x/y"));
}

}  // namespace
