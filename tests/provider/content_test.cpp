// Names in both server encodings, metadata columns, requests that start
// past the beginning, and many readers at once.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "config/connection.h"
#include "naming/metadata.h"
#include "platform/storage/item_properties.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"
#include "provider/callbacks.h"
#include "provider/download.h"
#include "provider_fixture.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

// The same Cyrillic tree is served in each wire encoding. The partition's encoding number is
// paired with the server's encoding, and the file must keep its name and content either way.
TEST_F(ProviderTest, CyrillicNamesInBothServerEncodings) {
  struct Case {
    const char* wire;
    int encoding;
  };
  for (const Case& c : {Case{"utf8", 65001}, Case{"cp1251", 1251}}) {
    SCOPED_TRACE(c.wire);
    fs::remove_all(server_);
    temp_->WriteFile("server/Папка/файл.txt", std::string("содержимое ") + c.wire);
    StartServer({.encoding = c.wire});
    StartPartition(Partition{.encoding = c.encoding});
    // The identity is the path relative to the root, with backslash separators.
    EXPECT_EQ(platform::state::GetAttr(LocalPath("Папка/файл.txt"), platform::state::kIdentity),
              IdentityBytes(u"Папка\\файл.txt"));
    ChildResult read = Run({"/bin/cat", LocalPath("Папка/файл.txt")});
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.output, std::string("содержимое ") + c.wire);
    // Tears the partition down and recreates an empty local root owned by the test user, so the
    // next case starts from nothing.
    StopAllConnections(0);
    ResetConnectionTableForTests();
    fs::remove_all(local_);
    fs::create_directory(local_);
    ASSERT_EQ(::chown(local_.c_str(), kUserId, kGroupId), 0);
  }
}

// "P1-S_001.pdf" splits on "_" into groups and on "-" into fields. Group 1, field 1 is "P1" (PRJ)
// and field 2 is "S" (STAGE), which give properties 1 and 2.
TEST_F(ProviderTest, NamingConventionFilesGetTheirProperties) {
  temp_->WriteFile("app/Naming/rules.json", R"({
    "DELIMS": {"FIELD_DELIMS": ["-"], "GROUP_DELIMS": ["_"], "FIELD_ZONES": []},
    "METADATA": {"PRJ": {"GROUP_NUM": 1, "FIELD_NUM": 1, "VALUES": [["P1", "Проект 1", "p1.ico"]]},
                 "STAGE": {"GROUP_NUM": 1, "FIELD_NUM": 2, "VALUES": [["S", "Стадия С", "none.ico"]]}},
    "SHOW_EMPTY_ICON": 0, "DEFAULT_ICON": "default.ico", "DISPLAY": ["Проект", "Стадия"]})");
  temp_->WriteFile("app/Naming/p1.ico", "icon");
  temp_->WriteFile("server/P1-S_001.pdf", "pdf");
  temp_->WriteFile("server/other.txt", "txt");
  StartServer();
  StartPartition(Partition{.naming = "rules.json"});
  const NamingRules& rules = Connection().config.naming;
  ASSERT_TRUE(rules.loaded);

  const auto properties = platform::storage::ReadItemProperties(LocalPath("P1-S_001.pdf"));
  const std::vector<platform::storage::StoredItemProperty> expected = {
      {1, "Проект 1", app_ + "/Naming/p1.ico"},
      // The value's icon is missing and so is the default: the system icon.
      {2, "Стадия С", "shell32.dll,-44"}};
  EXPECT_EQ(properties, expected);
  // The comment attribute carries the display text of the values found.
  const std::string comment =
      platform::state::GetAttr(LocalPath("P1-S_001.pdf"), platform::storage::kXdgComment).value_or("");
  EXPECT_NE(comment.find("Проект 1"), std::string::npos) << comment;
  // A name without values gets nothing (SHOW_EMPTY_ICON 0); a folder neither.
  EXPECT_TRUE(platform::storage::ReadItemProperties(LocalPath("other.txt")).empty());

  // An empty name gives the Naming directory itself with its trailing slash. An absolute path is
  // returned unchanged.
  EXPECT_EQ(platform::WideToUtf8(ResolveNamingIcon(rules, u"")), app_ + "/Naming/");
  EXPECT_EQ(platform::WideToUtf8(ResolveNamingIcon(rules, u"/abs/x.ico")), "/abs/x.ico");
}

// The platform asks for whole files from offset 0; a request whose data
// is to start further in (here the first block is already in) is served
// from that offset by the server, so every block lands where it belongs.
std::string gFirstBlock;

// Transfers the first block itself, then passes OnFetchData a copy of the request with its offset
// moved past that block. The block observer therefore sees only what the server sends from then
// on.
void FetchFromSecondBlock(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  CF_OPERATION_INFO operation{};
  operation.StructSize = sizeof operation;
  operation.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
  operation.ConnectionKey = info->ConnectionKey;
  operation.TransferKey = info->TransferKey;
  CF_OPERATION_PARAMETERS first{};
  first.ParamSize = sizeof first;
  first.TransferData.Buffer = gFirstBlock.data();
  first.TransferData.Offset.QuadPart = 0;
  first.TransferData.Length.QuadPart = static_cast<LONGLONG>(gFirstBlock.size());
  CfExecute(&operation, &first);
  // A copy, so the platform's own parameters stay unchanged.
  CF_CALLBACK_PARAMETERS rest = *params;
  rest.FetchData.OptionalFileOffset.QuadPart = static_cast<LONGLONG>(gFirstBlock.size());
  OnFetchData(info, &rest);
}

// Handles only fetch-data; the NONE entry ends the table.
const CF_CALLBACK_REGISTRATION kOffsetTable[] = {
    {CF_CALLBACK_TYPE_FETCH_DATA, FetchFromSecondBlock},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

// 10000 bytes: the hook supplies bytes 0 to 4095. The server then sends 4096 bytes from offset
// 4096 and the last 10000 - 8192 = 1808 bytes from offset 8192.
TEST_F(ProviderTest, RequestPastTheBeginningIsServedFromItsOffset) {
  const std::string content = Pattern(10000, 9);
  gFirstBlock = content.substr(0, 4096);
  temp_->WriteFile("server/a.bin", content);
  StartServer();
  std::vector<std::pair<LONGLONG, LONGLONG>> blocks;
  SetBlockObserverForTests([&](LONGLONG offset, LONGLONG length) { blocks.emplace_back(offset, length); });
  StartPartition();
  Tarnwell_Connection& connection = Connection();
  // The fixture's connection is replaced by one using the offset table. Its key is stored back
  // into the connection, so teardown disconnects this one.
  DisconnectSyncRoot(connection.connectionKey);
  ASSERT_EQ(CfConnectSyncRoot(platform::Utf8ToWide(local_).c_str(), kOffsetTable, nullptr,
                              CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &connection.connectionKey),
            S_OK);
  ChildResult read = Run({"/bin/cat", LocalPath("a.bin")});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_TRUE(read.output == content);
  const std::vector<std::pair<LONGLONG, LONGLONG>> expected = {{4096, 4096}, {8192, 1808}};
  EXPECT_EQ(blocks, expected);
  EXPECT_TRUE(Eventually([] { return downloadCount.load() == 1u; }));  // counted just after the last block
}

// Sixteen readers, two per file (i % 8), all started before any is finished, so the reads overlap.
// Sizes differ by 4099 bytes per file, so a block delivered to the wrong file would show. Two
// readers of one file count as one download: eight in all.
TEST_F(ProviderTest, SixteenReadersOfEightPlaceholders) {
  for (int i = 0; i < 8; ++i) {
    temp_->WriteFile("server/f" + std::to_string(i) + ".bin", Pattern(300000 + i * 4099, 20 + i));
  }
  StartServer();
  StartPartition();
  std::vector<Child> children;
  for (int i = 0; i < 16; ++i) {
// GCC 12 takes "literal" + std::string&& for an overlapping copy (a false -Wrestrict).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    children.push_back(StartAs(kUserId, kGroupId, {"/bin/cat", LocalPath("f" + std::to_string(i % 8) + ".bin")}));
#pragma GCC diagnostic pop
  }
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // Children are finished in start order. Each must get exactly its own file's pattern.
    ChildResult read = Finish(children[i]);
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_TRUE(read.output == Pattern(300000 + (i % 8) * 4099, 20 + i % 8));
  }
  EXPECT_TRUE(Eventually([] { return downloadCount.load() == 8u; }));  // counted just after the last block
}

}  // namespace
}  // namespace nimbrel::test
