/*
 * Exercises the Win32 emulation layer on Linux: code page and UTF-8/UTF-16 conversion, the size
 * and last-error rules of MultiByteToWideChar and WideCharToMultiByte, HRESULT and errno mapping,
 * system message text, the module path and path separators. The item state tests go through
 * platform::state. One group encodes and decodes the binary StateRecord. The other goes through
 * the per-field GetAttr, SetAttr and RemoveAttr, which read fields from earlier
 * one-attribute-per-field items and fold them into the single user.nimbrel.state record at the
 * next write. Those tests need a TempDir on a disk that keeps extended attributes.
 */
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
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

// Each page must widen the 255 nonzero bytes one unit per byte. The size is an ASSERT so that a
// length mismatch stops the case before the round-trip comparison.
TEST(CodePages, EveryByteOfTheSingleBytePagesRoundTrips) {
  for (UINT cp : {1251u, 866u, CP_ACP, CP_OEMCP}) {
    std::string all;
    // Bytes 1 to 255 in order; byte 0 is left out.
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::u16string wide = platform::ToWide(all, cp);
    ASSERT_EQ(wide.size(), all.size()) << cp;
    EXPECT_EQ(platform::FromWide(wide, cp), all) << cp;
  }
}

// Spot checks one byte against one UTF-16 unit. The same letter sits at different bytes per page:
// 0xC0 in 1251 and 0x80 in 866 both give А. Byte 0x98 in 1251 must come out as U+0098, the byte
// value itself.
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
    // The byte is printed as an int so that a failure shows a number rather than a raw character.
    EXPECT_EQ(platform::ToWide(byte, c.cp), std::u16string(1, c.wide)) << c.cp << " " << int(c.byte);
  }
}

// Each UTF-8 byte of the name is widened as one CP_ACP character. The result differs from the
// name, yet narrowing it must give back the exact UTF-8 bytes, and decoding those bytes gives the
// name again. This holds only because every single byte round-trips, as the first test checks.
TEST(CodePages, Utf8BytesWidenedAsAnsiComeBackExactly) {
  // The wire form of a UTF-8 server: UTF-8 bytes travel as 1251 characters.
  const std::u16string name = u"Проект_План-01.pdf";
  std::string utf8 = platform::WideToUtf8(name);
  std::u16string wire = platform::ToWide(utf8, CP_ACP);
  EXPECT_NE(wire, name);
  EXPECT_EQ(platform::FromWide(wire, CP_ACP), utf8);
  EXPECT_EQ(platform::Utf8ToWide(platform::FromWide(wire, CP_ACP)), name);
}

// A four-byte sequence becomes a surrogate pair and back. A stray byte, an overlong form and a
// truncated sequence each become one U+FFFD. A lone high surrogate narrows to the UTF-8 form of
// U+FFFD. A character that 1251 cannot hold narrows to "?".
TEST(CodePages, Utf8EdgeCases) {
  EXPECT_EQ(platform::Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(platform::WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // The literal is split so that b is not read as a further hex digit of the escape.
  EXPECT_EQ(platform::Utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(platform::Utf8ToWide("\xC0\xAF"), u"\uFFFD");   // overlong
  EXPECT_EQ(platform::Utf8ToWide("\xE2\x82"), u"\uFFFD");   // truncated
  EXPECT_EQ(platform::WideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(platform::FromWide(u"日", 1251), "?");
}

TEST(MultiByteToWideChar, WindowsSizeAndTerminatorRules) {
  const char* text = "\xCF\xF0\xE8";  // "При" in 1251
  // With length -1 the terminator is converted and counted, so three characters give 4. The size
  // query with a null buffer returns the same count as the real call.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 4);  // with terminator
  WCHAR buf[8] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, buf, 8), 4);
  EXPECT_EQ(std::u16string(buf), u"При");
  // An output of 2 units for 3 input bytes fails as a whole with 0 rather than truncating.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, 3, buf, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // MB_ERR_INVALID_CHARS turns an invalid byte into a failure instead of U+FFFD.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, buf, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // Code page 1252 is not among the supported pages, so the call fails with
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, buf, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  char out[8] = {};
  BOOL usedDefault = FALSE;
  // With an explicit length of 2 no terminator is written. я maps to 0xFF, 日 falls back to the
  // default "?", and usedDefault reports that fallback.
  EXPECT_EQ(WideCharToMultiByte(1251, 0, u"я日", 2, out, 8, nullptr, &usedDefault), 2);
  EXPECT_EQ(std::string(out, 2), "\xFF?");
  EXPECT_TRUE(usedDefault);
  // я is two UTF-8 bytes; the terminator makes 3.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"я", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST(Errors, HResultsAndErrnoMapping) {
  // The Win32 code goes into the low word, with the Win32 facility (7) and the failure bit set: 2
  // becomes 0x80070002. Code 0 stays S_OK.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(platform::Win32ErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::Win32ErrorFromErrno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::Win32ErrorFromErrno(EAGAIN), ERROR_SHARING_VIOLATION);
  SetLastError(42);
  // The last error is per thread: a new thread starts at 0 while this thread keeps 42.
  std::thread([] { EXPECT_EQ(GetLastError(), 0u); }).join();
  EXPECT_EQ(GetLastError(), 42u);
  try {
    throw std::bad_alloc();
  } catch (...) {
    // HResultFromCurrentException is called inside the catch, where the current exception is
    // bad_alloc.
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
    // The return is the character count without the terminator, which equals the text length
    // including its trailing \r\n.
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, c.code, language, buffer, 1000, nullptr), c.text.size());
    EXPECT_EQ(std::u16string(buffer), c.text);
    LPWSTR allocated = nullptr;
    // With ALLOCATE_BUFFER, lpBuffer receives a pointer to a buffer the call allocates, hence
    // &allocated cast to LPWSTR and a size of 0.
    EXPECT_EQ(FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, c.code, 0,
                             reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
              c.text.size());
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::u16string(allocated), c.text);
    // LocalFree returns null on success.
    EXPECT_EQ(LocalFree(allocated), nullptr);
  }
  WCHAR small[8];
  // Eight characters cannot hold the text, so the call fails with 0 instead of truncating.
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, ERROR_FILE_NOT_FOUND, 0, small, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  WCHAR buffer[1000];
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, 12029, 0, buffer, 1000, nullptr), 0u)
      << "a WinINet code is in WinINet's table, not the system's";
  // A code that is missing from the system table fails with ERROR_MR_MID_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(Module, PathAndTruncation) {
  WCHAR buf[500];
  // The return is the length without the terminator. Its Linux form must equal the target of
  // /proc/self/exe.
  DWORD n = GetModuleFileNameW(nullptr, buf, 500);
  ASSERT_GT(n, 0u);
  std::string real = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(platform::ToLinuxPath(std::u16string(buf, n)), real);

  platform::SetExecutablePathOverride(u"/opt/app/nimbrel");
  WCHAR small[5];
  // The 16-character path in a 5-unit buffer: four characters plus a terminator are written, and
  // the call returns the full buffer size with ERROR_INSUFFICIENT_BUFFER, which is the Windows
  // truncation rule.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"/opt");
  platform::SetExecutablePathOverride(u"");
}

TEST(Paths, BackslashesAreSeparators) {
  // Backslashes become slashes and the Cyrillic part survives as UTF-8. The reverse conversion
  // keeps slashes as they are.
  EXPECT_EQ(platform::ToLinuxPath(u"/srv/Зеркало\\a\\b.txt"), "/srv/Зеркало/a/b.txt");
  EXPECT_EQ(platform::FromLinuxPath("/srv/Зеркало/a"), u"/srv/Зеркало/a");
}

// The attribute names of one item, in the order the file system lists them.
std::vector<std::string> AttributeNames(const std::string& path) {
  // The 1024 bytes are enough for the few names these tests write. When the list is larger,
  // llistxattr returns -1 and the loop yields nothing.
  char names[1024];
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> out;
  // Each step skips a name plus its NUL terminator. When n is 0 or -1 the loop does not run.
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1)
    out.emplace_back(names + i);
  return out;
}

TEST(ItemState, RecordRoundTripsAndRefusesEverythingElse) {
  namespace st = platform::state;
  std::u16string path = u"Папка\\d0001\\f01.txt";
  // The identity holds the raw UTF-16 bytes including the terminator: (size + 1) * 2 bytes.
  const std::string utf16(reinterpret_cast<const char*>(path.c_str()), (path.size() + 1) * 2);
  st::StateRecord full;
  full.placeholder = true;
  full.inSync = true;
  full.hydrated = false;
  full.pin = st::PinState::Unpinned;
  full.identity = utf16;
  full.creationTicks = 132223104000000000LL;
  full.realMode = 0644;
  full.synced = st::SyncRecord{123, 1577934245, 999999999};
  st::StateRecord odd;  // an identity that is no UTF-16 text stays as it is
  odd.identity = std::string("\x00\xD8\x41", 3);
  st::StateRecord lone;  // an unpaired surrogate
  lone.identity = std::string("\x00\xD8\x41\x00", 4);
  // The default record is included: even an empty record encodes to a non-empty string.
  for (const st::StateRecord& record : {full, odd, lone, st::StateRecord{}}) {
    const std::string bytes = st::EncodeStateRecord(record);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(st::DecodeStateRecord(bytes), record);
    // Every shorter or longer form is refused, never read past.
    for (std::size_t n = 0; n < bytes.size(); ++n)
      EXPECT_FALSE(st::DecodeStateRecord(std::string_view(bytes).substr(0, n))) << n;
    // One extra trailing byte is refused as well.
    EXPECT_FALSE(st::DecodeStateRecord(bytes + '\0'));
  }
  // A typical file placeholder stays small enough for the inode.
  st::StateRecord typical = full;
  typical.synced.reset();
  typical.pin = st::PinState::None;
  EXPECT_LT(st::EncodeStateRecord(typical).size(), 50u);
  // Bytes anyone could have written: flipped bits and random strings give a
  // record or nothing.
  const std::string bytes = st::EncodeStateRecord(full);
  // A fixed seed makes the mutations the same on every run.
  std::srand(7);
  for (int i = 0; i < 20000; ++i) {
    std::string mutated = bytes;
    // This flips one random bit at one random position.
    mutated[static_cast<std::size_t>(std::rand()) % mutated.size()] ^=
        static_cast<char>(1 << (std::rand() % 8));
    (void)st::DecodeStateRecord(mutated);
    std::string random(static_cast<std::size_t>(std::rand() % 40), '\0');
    for (char& c : random) c = static_cast<char>(std::rand());
    // The first byte is pinned to 1 so that random inputs are not all turned away at the first
    // byte. The check below shows that a leading 2 is refused as another version.
    if (!random.empty()) random[0] = 1;
    (void)st::DecodeStateRecord(random);
  }
  EXPECT_FALSE(st::DecodeStateRecord(std::string("\x02\x01\x00", 3))) << "another version";
}

TEST(ItemState, EarlierAttributesAreReadAndReplacedAtTheNextWrite) {
  nimbrel::test::TempDir dir("nimbrel-state");
  std::string file = dir / "f";
  std::ofstream(file) << "x";
  namespace st = platform::state;
  const std::vector<std::pair<const char*, std::string>> earlier = {
      {st::kPlaceholder, "1"},          {st::kInSync, "1"},
      {st::kIdentity, "id"},            {st::kHydrated, "0"},
      {st::kPin, "pinned"},             {st::kCreationTime, "132223104000000000"},
      {st::kRealMode, "640"},           {st::kSyncRecord, "1 1577934245 5"},
  };
  // Each field is written as its own attribute with a text value, the form in which state was kept
  // before the single record.
  for (const auto& [name, value] : earlier)
    ASSERT_EQ(::setxattr(file.c_str(), name, value.data(), value.size(), 0), 0);
  ::setxattr(file.c_str(), "user.other", "o", 1, 0);
  // With no record present, GetAttr reads each field from its own attribute.
  for (const auto& [name, value] : earlier) EXPECT_EQ(st::GetAttr(file, name), value) << name;
  // ReadState parses the text "pinned" into the enum.
  EXPECT_EQ(st::ReadState(file).pin, st::PinState::Pinned);

  ASSERT_TRUE(st::SetAttr(file, st::kHydrated, "1"));
  // After one write every field still reads back and only hydrated has changed.
  for (const auto& [name, value] : earlier)
    EXPECT_EQ(st::GetAttr(file, name), name == st::kHydrated ? "1" : value) << name;
  std::vector<std::string> names = AttributeNames(file);
  std::sort(names.begin(), names.end());
  // The list is sorted because the file system's listing order is not fixed. Only the record and
  // the foreign attribute remain, so the per-field attributes were removed in the same write.
  EXPECT_EQ(names, (std::vector<std::string>{"user.nimbrel.state", "user.other"}));

  // A record nobody can read counts as no state; the next write replaces it.
  ASSERT_EQ(::setxattr(file.c_str(), st::kStateRecord, "\x01\xff", 2, 0), 0);
  // The unreadable record counts as no state at all, so even the placeholder field reads empty.
  EXPECT_FALSE(st::GetAttr(file, st::kPlaceholder));
  ASSERT_TRUE(st::SetAttr(file, st::kInSync, "0"));
  EXPECT_EQ(st::GetAttr(file, st::kInSync), "0");
  // Values a field cannot hold are refused.
  EXPECT_FALSE(st::SetAttr(file, st::kPin, "sometimes"));
  EXPECT_FALSE(st::SetAttr(file, st::kInSync, "2"));
  // Removing the last field removes the record.
  ASSERT_TRUE(st::RemoveAttr(file, st::kInSync));
  EXPECT_EQ(AttributeNames(file), std::vector<std::string>{"user.other"});
}

TEST(ItemState, WritesOnlyWhatChanges) {
  nimbrel::test::TempDir dir("nimbrel-state");
  std::string file = dir / "f";
  std::ofstream(file) << "x";
  namespace st = platform::state;
  // A fresh file has no field.
  EXPECT_FALSE(st::GetAttr(file, st::kInSync));
  ASSERT_TRUE(st::SetAttr(file, st::kInSync, "1"));
  EXPECT_EQ(st::GetAttr(file, st::kInSync), "1");
  struct stat before {};
  ::stat(file.c_str(), &before);
  // The 20 ms gap lets any write move ctime past the earlier value. Only the nanosecond part is
  // compared.
  usleep(20000);
  ASSERT_TRUE(st::SetAttr(file, st::kInSync, "1"));  // unchanged: no write, ctime stays
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
  std::string big(300, 'i');
  // A 300-byte identity, far beyond the typical record size, still round-trips.
  ASSERT_TRUE(st::SetAttr(file, st::kIdentity, big));
  EXPECT_EQ(st::GetAttr(file, st::kIdentity), big);
  EXPECT_TRUE(st::RemoveAttr(file, st::kInSync));
  // Removing a field that is already gone still succeeds.
  EXPECT_TRUE(st::RemoveAttr(file, st::kInSync));
  EXPECT_FALSE(st::GetAttr(file, st::kInSync));
  // A missing file reads as no value rather than as an error.
  EXPECT_FALSE(st::GetAttr(dir / "missing", st::kInSync));

  // The deleted-item memory is keyed by path alone: /x/y never exists on disk.
  st::NoteDeletedItem("/x/y", FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(st::DeletedItemAttributes("/x/y"), FILE_ATTRIBUTE_DIRECTORY);
  st::ForgetDeletedItem("/x/y");
  EXPECT_FALSE(st::DeletedItemAttributes("/x/y"));
}

}  // namespace
