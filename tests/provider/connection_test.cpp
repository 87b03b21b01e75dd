// Registration, connection, the callbacks' own lines and the stop-all
// routine.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/connection.h"
#include "platform/shell/folder_settings.h"
#include "platform/storage/sync_root_manager.h"
#include "platform/search/search_manager.h"
#include "platform/win32/process.h"
#include "platform/win32/strings.h"
#include "provider/callbacks.h"
#include "provider/registration.h"
#include "provider_fixture.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;
using winrt::Windows::Storage::Provider::StorageProviderSyncRootManager;

// Reads back the icon file named in a folder's custom settings. A failed read returns "<error>",
// so a comparison can tell a failure apart from a folder with no icon (an empty string).
std::string FolderIcon(const std::string& folder) {
  WCHAR buffer[1024] = {};
  SHFOLDERCUSTOMSETTINGS settings{};
  settings.dwSize = sizeof settings;
  settings.dwMask = FCSM_ICONFILE;
  settings.pszIconFile = buffer;
  // This is the buffer's length in wide characters and must match the 1024 above, since the shell
  // writes the icon path into that buffer.
  settings.cchIconFile = 1024;
  if (FAILED(SHGetSetFolderCustomSettings(&settings, platform::Utf8ToWide(folder).c_str(),
                                          FCS_READ))) {
    return "<error>";
  }
  return platform::WideToUtf8(buffer);
}

// Each search resumes one character past the previous match, so overlapping matches count:
// Count("aaa", "aa") is 2. An empty pattern matches at every position including the end, giving
// text.size() + 1.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The id joins provider id, user SID and account with '!'. The SID is built from the effective
// uid, so with euid 1000 it is "S-1-22-1-1000".
TEST_F(ProviderTest, SyncRootIdAndRegistrationFollowTheConnection) {
  const std::string sid = "S-1-22-1-" + std::to_string(::geteuid());
  EXPECT_EQ(platform::WideToUtf8(MakeSyncRootId(u"TarnwellProviderId3", u"TarnwellProviderAccount3")),
            "TarnwellProviderId3!" + sid + "!TarnwellProviderAccount3");

  // Key B is listed before A here. The definitions checked below still come out as A then B.
  temp_->WriteFile("app/Naming/rules.json", R"({
    "DELIMS": {"FIELD_DELIMS": ["-"], "GROUP_DELIMS": ["_"], "FIELD_ZONES": []},
    "METADATA": {"B": {"GROUP_NUM": 1, "FIELD_NUM": 2, "VALUES": [["x", "Икс", ""]]},
                 "A": {"GROUP_NUM": 1, "FIELD_NUM": 1, "VALUES": [["y", "Игрек", ""]]}},
    "SHOW_EMPTY_ICON": 0, "DEFAULT_ICON": "", "DISPLAY": ["Первое", "Второе"]})");
  StartServer();
  // The partition's name becomes the sync root's display name.
  StartPartition(Partition{.name = "Раздел", .naming = "rules.json"});
  const auto roots = StorageProviderSyncRootManager::GetCurrentSyncRoots();
  ASSERT_EQ(roots.size(), 1u);
  const auto& info = roots[0];
  EXPECT_EQ(platform::WideToUtf8(info.Id()),
            "TarnwellProviderId0!" + sid + "!TarnwellProviderAccount0");
  EXPECT_EQ(platform::WideToUtf8(info.DisplayNameResource()), "Раздел");
  // The icon resource is the executable in the app folder, at index 0.
  EXPECT_EQ(platform::WideToUtf8(info.IconResource()), app_ + "/nimbrel,0");
  EXPECT_EQ(info.HydrationPolicy(), winrt::Windows::Storage::Provider::StorageProviderHydrationPolicy::Full);
  EXPECT_EQ(static_cast<int>(info.PopulationPolicy()), 2);
  EXPECT_EQ(static_cast<unsigned>(info.InSyncPolicy()), 0x11u);
  EXPECT_EQ(platform::WideToUtf8(info.Version()), "1.0.0");
  ASSERT_TRUE(info.RecycleBinUri().has_value());
  EXPECT_EQ(platform::WideToUtf8(info.RecycleBinUri()->Path()), "/recyclebin");
  const auto& context = info.Context().Bytes();
  // The context is compared as raw bytes: "/->" followed by the local folder's path.
  EXPECT_EQ(std::string(context.begin(), context.end()), "/->" + local_);
  // One definition per metadata field, numbered in key order.
  std::vector<std::pair<int, std::string>> definitions;
  for (const auto& d : info.StorageProviderItemPropertyDefinitions()) {
    definitions.emplace_back(d.Id(), platform::WideToUtf8(d.DisplayNameResource()));
  }
  const auto& fields = Connection().config.naming.fields;
  ASSERT_EQ(fields.size(), 2u);
  const std::vector<std::pair<int, std::string>> expected = {
      {1, platform::WideToUtf8(fields.at(u"A").display)},
      {2, platform::WideToUtf8(fields.at(u"B").display)}};
  EXPECT_EQ(definitions, expected);
  // Guards the equality above: two empty display names would match trivially.
  EXPECT_FALSE(expected[0].second.empty());
  // The search scope holds the folder as configured.
  const auto rules = platform::search::LoadScopeRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].url, "file:///" + local_);
}

TEST_F(ProviderTest, RegistrationAndIndexingFailuresAreReportedInOneLine) {
  StartServer();
  Load({Partition{}});
  Tarnwell_Connection& connection = Connection();
  // With the local folder gone, every call below fails. Each one still runs after the ones before
  // it failed, and each failure must appear in the captured output.
  fs::remove(local_);
  testing::internal::CaptureStdout();
  RegisterSyncRoot(connection);
  // The newline is printed as is inside the quotes, so the expected message spans two lines.
  AddFolderToSearchIndexer(u"bad\nfolder");
  // Nothing was registered, so unregistering reports its own failure.
  UnregisterSyncRoot(connection);
  ConnectSyncRoot(connection.config.localPath, connection);
  // Flushes stdout so text still buffered by printf is part of the captured output.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Could not register the sync root, hr 80070002\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed on call to AddFolderToSearchIndexer for \"file:///bad\nfolder\" with 80070057\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("Could not unregister the sync root, hr 80070490\n"), std::string::npos) << out;
  // Only the prefix of the code is pinned here; the rest of the code is not checked.
  EXPECT_NE(out.find("Could not connect to sync root, hr 8007"), std::string::npos) << out;
  // The failures leave no sync root registered.
  EXPECT_TRUE(StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());
}

TEST_F(ProviderTest, StopAllStopsEveryWatcherButDisconnectsOnlyConnectedOnes) {
  temp_->WriteFile("app/ICO/part.ico", "icon");
  const std::string other = temp_->MakeDir("other");
  StartServer();
  Load({Partition{.name = "a", .local = other, .partitionIcon = "part.ico"},
        Partition{.name = "b", .partitionIcon = "part.ico"}});
  Tarnwell_Connection& first = ConnectionTable.at(0);
  Tarnwell_Connection& second = ConnectionTable.at(1);
  for (Tarnwell_Connection* c : {&first, &second}) {
    // The flag must be false before the thread starts, or the loop would end at once.
    c->stopRequested = false;
    c->watcherThread = std::thread([c] {
      while (!c->stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Both folders get the icon. After the stop, the unconnected partition's folder (other) keeps
    // it, while the connected one's (local_) reads back empty.
    SyncCommands::ApplyFolderIcon(*c);
  }
  RegisterSyncRoot(second);
  ConnectSyncRoot(second.config.localPath, second);
  // Set by hand: stop-all uses this flag to choose which connections to disconnect.
  second.connected = true;
  // Nonzero counters show that stop-all resets them to zero.
  downloadCount = 5;
  uploadCount = 7;

  testing::internal::CaptureStdout();
  // Called the way a console control handler is called, and it must return TRUE.
  EXPECT_EQ(StopAllConnections(CTRL_C_EVENT), TRUE);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(first.watcherThread.joinable());
  EXPECT_FALSE(second.watcherThread.joinable());
  EXPECT_FALSE(second.connected);
  EXPECT_EQ(Count(out, "Shutting down\n"), 1u) << out;
  EXPECT_EQ(out.find("Could not"), std::string::npos) << out;
  EXPECT_TRUE(StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());
  EXPECT_EQ(FolderIcon(other), app_ + "/ICO/part.ico");
  EXPECT_EQ(FolderIcon(local_), "");
  EXPECT_EQ(downloadCount.load(), 0u);
  EXPECT_EQ(uploadCount.load(), 0u);

  // Again, now with nothing connected: only the counters.
  downloadCount = 1;
  // With nothing connected, no disconnect happens, yet the counter is still reset.
  EXPECT_EQ(StopAllConnections(CTRL_C_EVENT), TRUE);
  EXPECT_EQ(downloadCount.load(), 0u);
}

// Two concurrent stop-all calls on one connected partition. A single "Shutting down" line and no
// "Could not" line show the disconnect ran only once.
TEST_F(ProviderTest, OverlappingStopAllRunsDisconnectEachConnectionOnce) {
  StartServer();
  StartPartition();
  testing::internal::CaptureStdout();
  // This call overlaps the one on the next line.
  std::thread other([] { StopAllConnections(CTRL_C_EVENT); });
  StopAllConnections(CTRL_C_EVENT);
  other.join();
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "Shutting down\n"), 1u) << out;
  EXPECT_EQ(out.find("Could not"), std::string::npos) << out;
}

TEST(ProviderCallbacks, CancelLineAndRefusedAcknowledgment) {
  const std::u16string path = u"/mnt/x/файл.bin";
  CF_CALLBACK_INFO info{};
  info.VolumeDosName = u"";
  info.NormalizedPath = path.c_str();
  info.ConnectionKey = 0x7fffffff;  // no such connection
  info.RequestKey = 1;
  CF_CALLBACK_PARAMETERS params{};
  // The offset is 4 << 30 = 0x100000000, logged as two 32-bit halves joined by a backtick:
  // "00000001`00000000". The length 4096 = 0x1000 becomes "00000000`00001000".
  params.Cancel.FetchData.FileOffset.QuadPart = 4LL << 30;
  params.Cancel.FetchData.Length.QuadPart = 4096;

  testing::internal::CaptureStdout();
  OnCancelFetchData(&info, &params);
  // A deletion whose acknowledgment the platform refuses: a line, no crash.
  OnNotifyDelete(&info, &params);
  // Neither completion is checked for output; these two calls must only return without crashing on
  // an unknown connection.
  OnNotifyDeleteCompletion(&info, &params);
  OnNotifyRenameCompletion(&info, &params);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  char prefix[64];
  // Builds the "[pid:tid] - " prefix, with at least four hex digits each. The cancel line is
  // matched with this prefix; the delete line below is matched without it.
  std::snprintf(prefix, sizeof prefix, "[%04x:%04x] - ", static_cast<unsigned>(::getpid()),
                static_cast<unsigned>(::gettid()));
  EXPECT_NE(out.find(std::string(prefix) +
                     "Cancelling read for /mnt/x/файл.bin, offset 00000001`00000000 length "
                     "00000000`00001000\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("Could not acknowledge the delete of /mnt/x/файл.bin, hr 8007016a\n"),
            std::string::npos) << out;
}

}  // namespace
}  // namespace nimbrel::test
