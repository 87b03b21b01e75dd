#include "remote/path_mapping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32/strings.h"

namespace {

std::string Utf8(const std::u16string& s) { return platform::WideToUtf8(s); }

struct TextCase {
  std::u16string input;
  std::u16string expected;
};

TEST(PathMapping, SeparatorFunctions) {
  // Each row: input, then the results of CollapseSeparators("/"),
  // CollapseSeparators("\"), NormalizeServerDir, NormalizeServerFile,
  // RootedServerPath.
  struct Row {
    std::u16string in, slash, backslash, dir, file, rooted;
  };
  const std::vector<Row> rows = {
      {u"", u"", u"", u"", u"", u"/"},
      {u"a\\\\//b", u"a/b", u"a\\b", u"a/b/", u"/a/b", u"/a/b"},
      {u"/x", u"/x", u"\\x", u"/x/", u"/x", u"/x"},
      {u"\\x\\", u"/x/", u"\\x\\", u"/x/", u"/x/", u"/x/"},
      {u"//", u"/", u"\\", u"/", u"/", u"/"},
      {u"a", u"a", u"a", u"a/", u"/a", u"/a"},
      {u"\\\\srv\\\\share/dir//", u"/srv/share/dir/", u"\\srv\\share\\dir\\",
       u"/srv/share/dir/", u"/srv/share/dir/", u"/srv/share/dir/"},
      {u"Проект//план.pdf", u"Проект/план.pdf", u"Проект\\план.pdf", u"Проект/план.pdf/",
       u"/Проект/план.pdf", u"/Проект/план.pdf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf8(r.in));
    EXPECT_EQ(CollapseSeparators(r.in, u'/'), r.slash);
    EXPECT_EQ(CollapseSeparators(r.in, u'\\'), r.backslash);
    EXPECT_EQ(NormalizeServerDir(r.in), r.dir);
    EXPECT_EQ(NormalizeServerFile(r.in), r.file);
    EXPECT_EQ(RootedServerPath(r.in), r.rooted);
  }
}

TEST(PathMapping, ToServerPathTable) {
  const std::u16string root = u"/var/tmp/Mirror/Site";
  struct Row {
    std::u16string local, config, server, relative;
  };
  const std::vector<Row> rows = {
      {u"/var/tmp/Mirror/Site/Projects/plan.pdf", root, u"/Projects/plan.pdf",
       u"Projects/plan.pdf"},
      // Both separators, runs of them, "." and ".." folded before comparing.
      {u"\\var\\tmp\\Mirror\\Site\\Projects\\\\plan.pdf", root, u"/Projects/plan.pdf",
       u"Projects/plan.pdf"},
      {u"/var/tmp/Mirror/Site/./a/../b/./c.txt", root, u"/b/c.txt", u"b/c.txt"},
      {u"/var/tmp/Mirror/Site/Projects/plan.pdf", u"/var/tmp/Mirror/x/../Site/", u"/Projects/plan.pdf",
       u"Projects/plan.pdf"},
      // The partition folder itself.
      {root, root, u"/", u""},
      {u"/var/tmp/Mirror/Site/", root + u"//", u"/", u""},
      // Another root: outside the partition folder the absolute path is taken
      // whole, never a path with "..".
      {u"/home/user/other/x.txt", root, u"/home/user/other/x.txt", u"/home/user/other/x.txt"},
      {u"/var/tmp/Mirror/x.txt", root, u"/var/tmp/Mirror/x.txt", u"/var/tmp/Mirror/x.txt"},
      {u"/var/tmp/Mirror/Site/../Sitex/y", root, u"/var/tmp/Mirror/Sitex/y",
       u"/var/tmp/Mirror/Sitex/y"},
      // Elements compare code unit by code unit: a folder spelt in another
      // case is another place.
      {u"/var/tmp/mirror/Site/x.txt", root, u"/var/tmp/mirror/Site/x.txt",
       u"/var/tmp/mirror/Site/x.txt"},
      // ".." above the root stays at the root.
      {u"/../../var/tmp/Mirror/Site/a", root, u"/a", u"a"},
      // A partition folder at the root of the file system.
      {u"/a/b", u"/", u"/a/b", u"a/b"},
      {u"/var/tmp/Mirror/Site/Папка/файл.txt", root, u"/Папка/файл.txt", u"Папка/файл.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf8(r.local) + " in " + Utf8(r.config));
    EXPECT_EQ(ToServerPath(r.local, r.config), r.server);
    EXPECT_EQ(RelativeLocalPath(r.local, r.config), r.relative);
    // The rename form: NormalizeServerFile of the relative path.
    EXPECT_EQ(NormalizeServerFile(RelativeLocalPath(r.local, r.config)),
              r.relative.empty() ? u"" : r.server);
  }
}

TEST(PathMapping, RelativePathsResolveAgainstCurrentDirectory) {
  char buffer[4096];
  ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
  const std::u16string cwd = platform::FromLinuxPath(buffer);
  EXPECT_EQ(FullLocalPath(u"sub/./x/../f.txt"), (cwd == u"/" ? u"" : cwd) + u"/sub/f.txt");
  EXPECT_EQ(ToServerPath(u"sub\\f.txt", cwd), u"/sub/f.txt");
  EXPECT_EQ(ToServerPath(u".", cwd), u"/");
}

TEST(PathMapping, WireFormAndListedNameRoundTrip) {
  const std::u16string path = u"/Проекты/ПРЖ1-AR-PLN_001-01 план.pdf";
  const std::u16string wire = ToWireForm(path, 65001);
  // Every code unit of the wire form is one byte of the UTF-8 name as an
  // ANSI (1251) character, so the FTP layer sends exactly those bytes.
  const std::string utf8 = platform::WideToUtf8(path);
  ASSERT_EQ(wire.size(), utf8.size());
  EXPECT_EQ(platform::FromWide(wire, CP_ACP), utf8);
  EXPECT_NE(wire, path);
  // Listed back: the same bytes widened as ANSI read as the name again.
  EXPECT_EQ(DecodeListedName(wire, 65001), path);
  // Any other code page: the path travels unchanged and is read unchanged.
  EXPECT_EQ(ToWireForm(path, 1251), path);
  EXPECT_EQ(ToWireForm(path, 0), path);
  EXPECT_EQ(DecodeListedName(path, 1251), path);
  EXPECT_EQ(DecodeListedName(path, 0), path);
  // ASCII is the same in every form.
  EXPECT_EQ(ToWireForm(u"/a/b.txt", 65001), u"/a/b.txt");
}

TEST(PathMapping, DecodeListedNameTable) {
  struct Row {
    std::string bytes;  // as the server sent them
    std::int32_t encoding;
    std::u16string expected;
  };
  const std::vector<Row> rows = {
      {"\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", 65001, u"Папка"},
      {"\xCF\xE0\xEF\xEA\xE0", 1251, u"Папка"},
      {"\xCF\xE0\xEF\xEA\xE0", 0, u"Папка"},
      // Invalid UTF-8 from a server that claims UTF-8.
      {"a\xCF\xE0z", 65001, u"a\uFFFD\uFFFDz"},
      // Separators in a listed path collapse to single "/".
      {"//dir\\\\sub//f", 65001, u"/dir/sub/f"},
      // Every 1251 byte survives the trip through the wide form.
      {"\x98\xAD\xFF", 1251, u"\u0098\u00AD\u044F"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes);
    const std::u16string listed = platform::ToWide(r.bytes, CP_ACP);
    EXPECT_EQ(DecodeListedName(listed, r.encoding), r.expected);
  }
}

TEST(PathMapping, ToLocalPathTable) {
  struct Row {
    std::u16string server, config, local, parent, name, identity;
  };
  const std::vector<Row> rows = {
      {u"/Projects/plan.pdf", u"/var/tmp/Mirror/Site", u"/var/tmp/Mirror/Site/Projects/plan.pdf",
       u"/var/tmp/Mirror/Site/Projects", u"plan.pdf", u"Projects\\plan.pdf"},
      {u"/a", u"/var/tmp/M/", u"/var/tmp/M/a", u"/var/tmp/M", u"a", u"a"},
      {u"/a//b", u"\\var\\tmp\\\\M", u"/var/tmp/M/a/b", u"/var/tmp/M/a", u"b", u"a\\b"},
      {u"/Папка/файл 1.txt", u"/m", u"/m/Папка/файл 1.txt", u"/m/Папка", u"файл 1.txt",
       u"Папка\\файл 1.txt"},
      {u"/x", u"/", u"/x", u"/", u"x", u"x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf8(r.server) + " in " + Utf8(r.config));
    const LocalNames names = ToLocalPath(r.server, r.config);
    EXPECT_EQ(names.localPath, r.local);
    EXPECT_EQ(names.parentDirectory, r.parent);
    EXPECT_EQ(names.name, r.name);
    EXPECT_EQ(names.fileIdentity, r.identity);
    // The local path maps back to the same server path.
    EXPECT_EQ(ToServerPath(names.localPath, r.config), CollapseSeparators(r.server, u'/'));
  }
  EXPECT_EQ(LocalRoot(u"\\var\\tmp\\M"), u"/var/tmp/M/");
}

TEST(PathMapping, PartitionDisplayName) {
  struct Row {
    std::u16string name;
    std::u16string expected;
  };
  const std::u16string ascii259(259, u'a');
  // 129 Cyrillic letters are 258 bytes; one more would end at byte 260.
  const std::u16string cyr129(129, u'Ж');
  const std::vector<Row> rows = {
      {u"", u""},
      {u"Объект 1", u"Объект 1"},
      {ascii259, ascii259},
      {ascii259 + u"b", ascii259},
      // The cut falls inside the two bytes of the 130th letter: it goes.
      {u"" + cyr129 + u"ЖЖ", cyr129},
      // One ASCII letter makes 259 bytes: the next letter is cut whole.
      {u"a" + cyr129 + u"Ж", u"a" + cyr129},
      // A four-byte character (surrogate pair) across the limit is dropped whole.
      {std::u16string(257, u'a') + u"\U0001F600", std::u16string(257, u'a')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name.size());
    const std::u16string shown = PartitionDisplayName(r.name);
    EXPECT_EQ(shown, r.expected);
    EXPECT_LE(platform::WideToUtf8(shown).size(), kPartitionDisplayNameMaxBytes);
  }
}

}  // namespace
