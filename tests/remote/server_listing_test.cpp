#include "remote/server_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ftp_fixture.h"
#include "platform/win32/strings.h"
#include "remote/ftp_session.h"
#include "remote/path_mapping.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::FtpServerOptions;
using nimbrel::test::TempDir;

// An Internet handle and a logged-in FTP connection, closed in reverse order.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    internet_ = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (internet_ != nullptr)
      connection_ = InternetConnectW(internet_, u"127.0.0.1", port, u"user", u"pass",
                                     INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
  }
  ~Connection() {
    if (connection_ != nullptr) InternetCloseHandle(connection_);
    if (internet_ != nullptr) InternetCloseHandle(internet_);
  }
  HINTERNET get() const { return connection_; }

 private:
  HINTERNET internet_ = nullptr;
  HINTERNET connection_ = nullptr;
};

std::vector<std::u16string> Keys(const ServerListing& listing) {
  std::vector<std::u16string> keys;
  for (const auto& [key, entry] : listing) keys.push_back(key);
  return keys;
}

std::string Dump(const ServerListing& listing) {
  std::string out;
  for (const auto& [key, entry] : listing) out += platform::WideToUtf8(key) + "\n";
  return out;
}

std::u16string EntryNameOf(const WIN32_FIND_DATAW& entry) { return entry.cFileName; }

std::uint64_t Size(const WIN32_FIND_DATAW& entry) {
  return (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
}

ServerListing ListAll(std::uint16_t port, std::int32_t encoding,
                      ServerListingResult* result = nullptr) {
  Connection connection(port);
  EXPECT_NE(connection.get(), nullptr) << "no connection, error " << GetLastError();
  ServerListing listing;
  ServerListingResult outcome;
  if (connection.get() != nullptr) outcome = ListServerTree(connection.get(), listing, u"/", encoding);
  if (result != nullptr) *result = outcome;
  return listing;
}

TEST(ServerListing, EmptyServer) {
  TempDir root("remote-empty");
  for (bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
    FtpServer server({.root = root.path(), .mlsd = mlsd});
    ServerListingResult result;
    EXPECT_TRUE(ListAll(server.port(), 65001, &result).empty());
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.error, ERROR_SUCCESS);
  }
}

TEST(ServerListing, NestedTreeInKeyOrderWithEntries) {
  TempDir root("remote-tree");
  root.WriteFile("a/x", "12345");
  root.WriteFile("a b", "");
  root.WriteFile("a.txt", "abc");
  root.WriteFile("deep/er/still/f.bin", std::string(70000, 'z'));
  root.MakeDir("deep/empty");
  for (bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
    FtpServer server({.root = root.path(), .mlsd = mlsd});
    ServerListingResult result;
    const ServerListing listing = ListAll(server.port(), 65001, &result);
    EXPECT_TRUE(result.complete);
    const std::vector<std::u16string> expected = {
        u"/a",           u"/a b",          u"/a.txt",
        u"/a/x",         u"/deep",         u"/deep/empty",
        u"/deep/er",     u"/deep/er/still", u"/deep/er/still/f.bin"};
    EXPECT_EQ(Keys(listing), expected) << Dump(listing);
    if (listing.size() != expected.size()) continue;

    struct Want {
      std::u16string key;
      bool directory;
      std::uint64_t size;
      std::u16string name;
    };
    for (const Want& w : std::vector<Want>{{u"/a", true, 0, u"a"},
                                           {u"/a/x", false, 5, u"x"},
                                           {u"/a b", false, 0, u"a b"},
                                           {u"/a.txt", false, 3, u"a.txt"},
                                           {u"/deep/er/still/f.bin", false, 70000, u"f.bin"}}) {
      SCOPED_TRACE(platform::WideToUtf8(w.key));
      const WIN32_FIND_DATAW& entry = listing.at(w.key);
      EXPECT_EQ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, w.directory);
      if (!w.directory) {
        EXPECT_EQ(Size(entry), w.size);
      }
      EXPECT_EQ(std::u16string(entry.cFileName), w.name);
      EXPECT_NE(platform::FileTimeToTicks(entry.ftLastWriteTime), 0u);
    }
  }
}

// Cyrillic names on a UTF-8 server and on a cp1251 server: the keys read as
// the names, and the folders below Cyrillic folders are found again (their
// searches use the raw names as they came from the server).
TEST(ServerListing, CyrillicNamesInBothEncodings) {
  TempDir root("remote-cyr");
  root.WriteFile("Проекты/Раздел Ж/ПРЖ1-AR-PLN_001-01 план.pdf", "pdf");
  root.WriteFile("Проекты/readme.txt", "r");
  root.WriteFile("ёжик.txt", "ё");
  const std::vector<std::u16string> expected = {
      u"/Проекты", u"/Проекты/readme.txt", u"/Проекты/Раздел Ж",
      u"/Проекты/Раздел Ж/ПРЖ1-AR-PLN_001-01 план.pdf", u"/ёжик.txt"};
  struct Row {
    std::string wire;
    std::int32_t encoding;
    bool mlsd;
  };
  for (const Row& r : std::vector<Row>{
           {"utf8", 65001, true}, {"utf8", 65001, false}, {"cp1251", 1251, true},
           {"cp1251", 1251, false}}) {
    SCOPED_TRACE(r.wire + (r.mlsd ? " MLSD" : " LIST"));
    FtpServer server({.root = root.path(), .encoding = r.wire, .mlsd = r.mlsd});
    const ServerListing listing = ListAll(server.port(), r.encoding);
    EXPECT_EQ(Keys(listing), expected) << Dump(listing);
    // The record keeps the name as the server returned it, which for a UTF-8
    // server is the wire form of the decoded name.
    auto it = listing.find(u"/ёжик.txt");
    ASSERT_NE(it, listing.end());
    EXPECT_EQ(std::u16string(it->second.cFileName), ToWireForm(u"ёжик.txt", r.encoding));
  }
}

// The folder "broken" has a.txt, s1/, s2/ and z.txt; its listing sends a.txt
// and s1 and then fails. What was read stays, none of its folders is visited,
// and the folders after it are still listed.
TEST(ServerListing, BrokenListingKeepsEntriesButVisitsNoSubfolders) {
  TempDir root("remote-broken");
  root.WriteFile("broken/a.txt", "a");
  root.WriteFile("broken/s1/inner.txt", "i");
  root.WriteFile("broken/s2/inner.txt", "i");
  root.WriteFile("broken/z.txt", "z");
  root.WriteFile("c/d.txt", "d");
  root.WriteFile("c/sub/e.txt", "e");
  for (bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
    FtpServer server({.root = root.path(), .mlsd = mlsd, .breakListing = "broken"});
    ServerListingResult result;
    const ServerListing listing = ListAll(server.port(), 65001, &result);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.failedDirectory, u"/broken/");
    EXPECT_NE(result.error, ERROR_SUCCESS);
    EXPECT_NE(result.error, ERROR_NO_MORE_FILES);
    const std::vector<std::u16string> expected = {u"/broken", u"/broken/a.txt", u"/broken/s1",
                                                  u"/c",      u"/c/d.txt",      u"/c/sub",
                                                  u"/c/sub/e.txt"};
    EXPECT_EQ(Keys(listing), expected) << Dump(listing);
  }
}

// A server can report any name at all. Names that are not one element of the
// listed folder, or that do not decode losslessly, never become keys and are
// never descended into.
TEST(ServerListing, CannedListingsFromAMisbehavingServer) {
  struct Row {
    const char* what;
    std::string list;
    std::int32_t encoding;
    std::vector<std::pair<std::u16string, std::uint64_t>> expected;  // key, size
  };
  auto line = [](char type, std::uint64_t size, const std::string& name) {
    return std::string(1, type) + (type == 'd' ? "rwxr-xr-x" : "rw-r--r--") +
           "   1 owner    group " + std::to_string(size) + " Jan 01  2020 " + name + "\r\n";
  };
  const std::vector<Row> rows = {
      {"hostile names",
       line('d', 0, ".") + line('d', 0, "..") + line('-', 7, "../escape.txt") +
           line('-', 7, "a\\b.txt") + line('d', 0, "sub/../..") + line('d', 0, "..\\x") +
           line('-', 4, "good.txt"),
       65001,
       {{u"/good.txt", 4}}},
      // Bytes that are no UTF-8 would all read as U+FFFD: such names are
      // left out rather than merged into one key; a real U+FFFD stays.
      {"names that do not decode losslessly",
       line('-', 1, "dup\xFF.txt") + line('-', 2, "dup\xFE.txt") + line('d', 0, "bad\xC0\xAF") +
           line('-', 3, "ok.txt") + line('-', 4, "real\xEF\xBF\xBD.txt"),
       65001,
       {{u"/ok.txt", 3}, {u"/real\uFFFD.txt", 4}}},
      {"the same bytes under cp1251",
       line('-', 1, "dup\xFF.txt") + line('-', 2, "dup\xFE.txt"),
       1251,
       {{u"/dup\u044E.txt", 2}, {u"/dup\u044F.txt", 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir("remote-canned");
    const std::string canned = dir.WriteFile("list.txt", r.list);
    FtpServer server({.mode = "canned_list", .canned = canned});
    const ServerListing listing = ListAll(server.port(), r.encoding);
    std::vector<std::pair<std::u16string, std::uint64_t>> got;
    for (const auto& [key, entry] : listing) got.emplace_back(key, Size(entry));
    EXPECT_EQ(got, r.expected) << Dump(listing);
  }
}

// Every folder of this server holds a folder "loop" again (as a link to its
// parent would): the walk ends at the depth bound instead of running forever.
TEST(ServerListing, LoopingServerTreeEndsAtDepthBound) {
  TempDir dir("remote-loop");
  const std::string canned = dir.WriteFile(
      "list.txt",
      "drwxr-xr-x   1 owner    group 0 Jan 01  2020 loop\r\n"
      "-rw-r--r--   1 owner    group 1 Jan 01  2020 f\r\n");
  FtpServer server({.mode = "canned_list", .canned = canned});
  ServerListingResult result;
  const ServerListing listing = ListAll(server.port(), 65001, &result);
  // The folders below the bound are missing: the listing is incomplete.
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, ERROR_FILENAME_EXCED_RANGE);
  // Levels 0 to kMaxListingDepth are listed, two entries each.
  EXPECT_EQ(listing.size(), 2 * (kMaxListingDepth + 1));
  std::u16string deepest;
  for (std::size_t level = 0; level <= kMaxListingDepth; ++level) deepest += u"/loop";
  EXPECT_EQ(listing.count(deepest), 1u);
  EXPECT_EQ(listing.count(deepest + u"/loop"), 0u);
}

// Every folder holds a folder and a file with 250-byte names and a file with
// a 256-byte name. No local path can hold more than 4095 bytes nor a name
// more than 255, so such entries are left out and never descended into:
// the walk stops when the paths outgrow the limit, long before the depth
// bound, and its memory stays bounded.
TEST(ServerListing, NamesAndPathsBeyondTheLocalLimitsAreLeftOut) {
  TempDir dir("remote-long");
  const std::string folder(250, 'D'), file(250, 'f'), tooLong(256, 'n');
  auto line = [](char type, const std::string& name) {
    return std::string(1, type) + (type == 'd' ? "rwxr-xr-x" : "rw-r--r--") +
           "   1 owner    group 1 Jan 01  2020 " + name + "\r\n";
  };
  const std::string canned =
      dir.WriteFile("list.txt", line('d', folder) + line('-', file) + line('-', tooLong));
  FtpServer server({.mode = "canned_list", .canned = canned});
  Connection connection(server.port());
  ASSERT_NE(connection.get(), nullptr);
  ServerListing listing;
  // "/srv/mirror" is 11 bytes: a key of up to 4084 bytes fits.
  const ServerListingResult result =
      ListServerTree(connection.get(), listing, u"/", 65001, u"/srv/mirror");
  EXPECT_TRUE(result.complete);
  std::size_t folders = 0;
  for (const auto& [key, entry] : listing) {
    EXPECT_LE(11 + platform::WideToUtf8(key).size(), 4095u);
    EXPECT_LE(platform::WideToUtf8(std::u16string(entry.cFileName)).size(), 255u);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ++folders;
  }
  // Keys grow by 251 bytes a level: the folder and the file of 16 levels
  // fit (up to 4027 bytes with the root); those inside the 16th folder do
  // not (4278).
  EXPECT_EQ(folders, 16u);
  EXPECT_EQ(listing.size(), 32u);
  // Each of the 17 listings left out the 256-byte name; the last one also
  // the folder and the file that no longer fit.
  EXPECT_EQ(result.leftOut, 19u);
}

// A file "x" and then a folder "x", and a folder "d" reported twice, on
// every level: only the entries that were added are descended into, so no
// key lies below a file and each folder is listed once. (The server refuses
// listings after the twelfth; descending into the duplicates would have
// used them up on the first levels.)
TEST(ServerListing, DuplicatesAreNotDescendedInto) {
  TempDir dir("remote-dup");
  auto line = [](char type, const std::string& name) {
    return std::string(1, type) + (type == 'd' ? "rwxr-xr-x" : "rw-r--r--") +
           "   1 owner    group 1 Jan 01  2020 " + name + "\r\n";
  };
  const std::string canned = dir.WriteFile(
      "list.txt", line('-', "x") + line('d', "x") + line('d', "d") + line('d', "d"));
  FtpServer server({.mode = "canned_list", .canned = canned, .maxLists = 12});
  ServerListingResult result;
  const ServerListing listing = ListAll(server.port(), 65001, &result);
  std::vector<std::u16string> expected;
  std::u16string folder;
  for (int level = 0; level < 12; ++level) {
    expected.push_back(folder + u"/d");
    expected.push_back(folder + u"/x");
    folder += u"/d";
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Keys(listing), expected) << Dump(listing);
  for (const auto& [key, entry] : listing) {
    EXPECT_EQ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, key.back() == u'd')
        << platform::WideToUtf8(key);
  }
  // The thirteenth listing was refused.
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.failedDirectory, folder + u"/");
}

TEST(ServerListing, UnlistableDirectoryContributesNothing) {
  // No connection handle at all and a directory the server does not have:
  // both leave the listing as it was.
  TempDir root("remote-missing");
  root.WriteFile("only.txt", "x");
  FtpServer server({.root = root.path()});
  Connection connection(server.port());
  ASSERT_NE(connection.get(), nullptr);
  ServerListing listing;
  ServerListingResult result = ListServerTree(connection.get(), listing, u"/no/such/dir", 65001);
  EXPECT_TRUE(listing.empty());
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(result.failedDirectory, u"/no/such/dir/");
  result = ListServerTree(nullptr, listing, u"/", 65001);
  EXPECT_TRUE(listing.empty());
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, ERROR_INVALID_HANDLE);
  // Starting below the root with "\" separators works as "/" does.
  root.WriteFile("d/e.txt", "e");
  result = ListServerTree(connection.get(), listing, u"\\d", 65001);
  EXPECT_EQ(Keys(listing), std::vector<std::u16string>{u"/d/e.txt"});
  EXPECT_TRUE(result.complete);
}

// The root listing itself fails (a passive reply that names no port): the
// listing is empty, and the result says that this is not an empty server.
TEST(ServerListing, FailedRootListingIsIncompleteNotEmpty) {
  FtpServer server({.mode = "bad_passive"});
  ServerListingResult result;
  EXPECT_TRUE(ListAll(server.port(), 65001, &result).empty());
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, ERROR_FTP_NO_PASSIVE_MODE);
  EXPECT_EQ(result.failedDirectory, u"/");
}

}  // namespace

namespace {

// Lists the whole tree the way a partition does: a session of its own, and
// up to `connections` at once within a cap of `cap`.
ServerListing ListInParallel(std::uint16_t port, std::int32_t connections, std::int32_t cap,
                             ServerListingResult& result) {
  static int partition = 0;
  PartitionConfig config;
  config.url = u"127.0.0.1";
  config.port = port;
  config.login = u"user";
  config.password = u"pass";
  config.localPath = u"/var/tmp/listing-test-" + platform::Utf8ToWide(std::to_string(++partition));
  config.maxConnections = cap;
  config.listingConnections = connections;
  FtpSession session(config);
  EXPECT_TRUE(session) << "no connection, error " << GetLastError();
  ServerListing listing;
  if (session)
    result = ListServerTree(PartitionListingConnections(session.connection(), config), listing,
                            u"/", 65001, {}, session.loginFolder());
  return listing;
}

bool SameEntries(const ServerListing& a, const ServerListing& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && x.second.dwFileAttributes == y.second.dwFileAttributes &&
                  Size(x.second) == Size(y.second) &&
                  x.second.ftLastWriteTime.dwLowDateTime == y.second.ftLastWriteTime.dwLowDateTime &&
                  EntryNameOf(x.second) == EntryNameOf(y.second);
         });
}

}  // namespace

// 1,010 folders (10 x 10 x 9, a file in each) listed on one connection and
// on several at once, within caps that leave room for all or some of them:
// the same map every time.
TEST(ServerListing, ParallelWalkGivesTheSameMap) {
  TempDir root("remote-parallel");
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 10; ++b)
      for (int c = 0; c < 9; ++c)
        root.WriteFile("a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c) +
                           "/f.txt",
                       std::string(static_cast<std::size_t>(a + b + c), 'x'));
  FtpServer server({.root = root.path()});
  ServerListingResult sequentialResult;
  const ServerListing sequential = ListInParallel(server.port(), 1, 4, sequentialResult);
  EXPECT_TRUE(sequentialResult.complete);
  EXPECT_EQ(sequential.size(), 10u + 100u + 900u + 900u);
  struct Case {
    std::int32_t connections, cap;
  };
  for (const Case& c : {Case{4, 4}, Case{16, 2}}) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections, cap " + std::to_string(c.cap));
    ServerListingResult result;
    const ServerListing listing = ListInParallel(server.port(), c.connections, c.cap, result);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.leftOut, 0u);
    EXPECT_TRUE(SameEntries(listing, sequential)) << listing.size() << " entries";
  }
}

// One folder among many breaks off: the walk on several connections keeps
// what the walk on one keeps, names that folder and is not complete.
TEST(ServerListing, ParallelWalkWithOneFailingFolder) {
  TempDir root("remote-parallel-broken");
  for (int i = 0; i < 30; ++i) root.WriteFile("d" + std::to_string(i) + "/sub/f.txt", "f");
  root.WriteFile("d17/broken/a.txt", "a");
  root.WriteFile("d17/broken/deeper/b.txt", "b");
  root.WriteFile("d17/broken/z.txt", "z");
  FtpServer server({.root = root.path(), .breakListing = "broken"});
  ServerListingResult sequentialResult;
  const ServerListing sequential = ListInParallel(server.port(), 1, 8, sequentialResult);
  EXPECT_FALSE(sequentialResult.complete);
  EXPECT_EQ(sequential.count(u"/d17/broken/a.txt"), 1u);
  EXPECT_EQ(sequential.count(u"/d17/broken/deeper/b.txt"), 0u);
  for (std::int32_t connections : {4, 16}) {
    SCOPED_TRACE(connections);
    ServerListingResult result;
    const ServerListing listing = ListInParallel(server.port(), connections, 8, result);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.failedDirectory, u"/d17/broken/");
    EXPECT_NE(result.error, ERROR_SUCCESS);
    EXPECT_TRUE(SameEntries(listing, sequential)) << Dump(listing);
  }
}
