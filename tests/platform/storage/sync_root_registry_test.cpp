/*
 * Tests the sync root registry: StorageProviderSyncRootManager::Register and Unregister store and
 * remove one .syncroot record file per id in the syncroots folder under the fixture's state
 * folder. The storage Find and List functions read those files back. MakeInfo builds a fully
 * populated info, so a record can be checked field by field. The tests cover a round trip of every
 * field, updating by id, visibility to a forked process, and lookup by folder and by contained
 * path. They also cover refusing overlapping roots, skipping corrupt records, and record file
 * names that do not depend on the id.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/storage/sync_root_manager.h"
#include "platform/storage/sync_root_registry.h"
#include "platform/win32/errors.h"
#include "state_fixture.h"
#include "test_util.h"

using namespace winrt::Windows::Storage;
using namespace winrt::Windows::Storage::Provider;
using winrt::Windows::Foundation::Uri;
using winrt::Windows::Security::Cryptography::BinaryStringEncoding;
using winrt::Windows::Security::Cryptography::CryptographicBuffer;
namespace storage = platform::storage;

namespace {

class SyncRootRegistryTest : public nimbrel::test::StateFixture {
 protected:
  // The folder must exist when this is called, because Path is set through GetFolderFromPathAsync;
  // the context bytes are the UTF-8 of "/->" followed by the folder.
  StorageProviderSyncRootInfo MakeInfo(const std::string& id, const std::string& folder) {
    StorageProviderSyncRootInfo info;
    info.Id(W(id));
    info.Path(StorageFolder::GetFolderFromPathAsync(W(folder)).get());
    info.DisplayNameResource(u"Партиция");
    info.IconResource(u"/opt/nimbrel/nimbrel,0");
    info.HydrationPolicy(StorageProviderHydrationPolicy::Full);
    info.HydrationPolicyModifier(StorageProviderHydrationPolicyModifier::None);
    info.PopulationPolicy(StorageProviderPopulationPolicy::AlwaysFull);
    info.InSyncPolicy(StorageProviderInSyncPolicy::FileCreationTime |
                      StorageProviderInSyncPolicy::DirectoryCreationTime);
    info.Version(u"1.0.0");
    info.ShowSiblingsAsGroup(false);
    info.HardlinkPolicy(StorageProviderHardlinkPolicy::None);
    info.RecycleBinUri(Uri(storage::RecycleBinUriBase() + u"/recyclebin"));
    info.Context(CryptographicBuffer::ConvertStringToBinary(u"/->" + W(folder),
                                                            BinaryStringEncoding::Utf8));
    return info;
  }

  // Takes a std::function so that the table of cases below can hold its callables in one type.
  static HRESULT CodeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const platform::HResultError& e) {
      return e.code();
    }
    return S_OK;
  }

  // Counts the record files, picked out by the .syncroot extension, directly in the registry
  // folder.
  std::size_t RecordFiles() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(state_ + "/syncroots"))
      if (entry.path().extension() == ".syncroot") ++n;
    return n;
  }
};

TEST_F(SyncRootRegistryTest, RegisterStoresEverythingAndUnregisterRemovesIt) {
  std::string folder = temp_.MakeDir("Mirror\nline");  // a line feed survives the format
  auto info = MakeInfo("TarnwellProviderId0!S-1-22-1-1000!TarnwellProviderAccount0", folder);
  auto defs = info.StorageProviderItemPropertyDefinitions();  // shares the info's vector
  for (auto [id, name] : {std::pair{1, u"Автор"}, {2, u"Tab\there\\"}}) {
    StorageProviderItemPropertyDefinition def;
    def.Id(id);
    def.DisplayNameResource(name);
    defs.Append(def);
  }
  // The definitions appended to defs above are part of what Register stores.
  StorageProviderSyncRootManager::Register(info);

  auto record = storage::FindSyncRootByFolder(folder);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "TarnwellProviderId0!S-1-22-1-1000!TarnwellProviderAccount0");
  EXPECT_EQ(record->folder, folder);
  EXPECT_EQ(record->displayName, "Партиция");
  EXPECT_EQ(record->iconResource, "/opt/nimbrel/nimbrel,0");
  // Enum policies are stored as numbers; the in-sync policy keeps both flags set in MakeInfo as
  // one value, 17.
  EXPECT_EQ(record->hydrationPolicy, 2u);
  EXPECT_EQ(record->hydrationPolicyModifier, 0u);
  EXPECT_EQ(record->populationPolicy, 2u);
  EXPECT_EQ(record->inSyncPolicy, 17u);
  EXPECT_EQ(record->version, "1.0.0");
  EXPECT_FALSE(record->showSiblingsAsGroup);
  EXPECT_EQ(record->hardlinkPolicy, 0u);
  // The recycle bin address is stored in full, as RecycleBinUriBase plus /recyclebin.
  EXPECT_EQ(record->recycleBinUri, "https://nimbrel.invalid/recyclebin");
  std::string context = "/->" + folder;
  EXPECT_EQ(record->context, std::vector<std::uint8_t>(context.begin(), context.end()));
  EXPECT_EQ(record->protectionMode, 0u);
  // protectionMode is 0 and allowPinning true, although MakeInfo sets neither.
  EXPECT_TRUE(record->allowPinning);
  EXPECT_EQ(record->propertyDefinitions,
            (std::vector<storage::PropertyDefinitionRecord>{{1, "Автор"}, {2, "Tab\there\\"}}));

  // GetCurrentSyncRoots rebuilds infos from the records, including Path, the definitions and the
  // recycle bin Uri.
  auto roots = StorageProviderSyncRootManager::GetCurrentSyncRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Path().Path(), W(folder));
  EXPECT_EQ(roots[0].StorageProviderItemPropertyDefinitions().Size(), 2u);
  EXPECT_EQ(roots[0].RecycleBinUri()->Path(), u"/recyclebin");

  StorageProviderSyncRootManager::Unregister(info.Id());
  EXPECT_FALSE(storage::FindSyncRootByFolder(folder));
  EXPECT_EQ(RecordFiles(), 0u);
  // Unregistering an id that is no longer there is an error, ERROR_NOT_FOUND.
  EXPECT_EQ(CodeOf([&] { StorageProviderSyncRootManager::Unregister(info.Id()); }),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(SyncRootRegistryTest, RegisteringAnExistingIdUpdatesIt) {
  std::string first = temp_.MakeDir("first"), second = temp_.MakeDir("second");
  auto info = MakeInfo("root", first);
  StorageProviderSyncRootManager::Register(info);
  StorageProviderSyncRootManager::Register(info);  // every Start registers again

  auto moved = MakeInfo("root", second);
  moved.DisplayNameResource(u"renamed");
  // The same id with a new folder and name replaces the record: one file remains, and the first
  // folder is no longer a root.
  StorageProviderSyncRootManager::Register(moved);

  EXPECT_EQ(RecordFiles(), 1u);
  EXPECT_FALSE(storage::FindSyncRootByFolder(first));
  auto record = storage::FindSyncRootByFolder(second);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->displayName, "renamed");
}

TEST_F(SyncRootRegistryTest, RegistrationIsSeenByAFreshProcess) {
  std::string folder = temp_.MakeDir("mirror");
  StorageProviderSyncRootManager::Register(MakeInfo("persistent", folder));

  // The child reports through its exit status: 0 when a root containing the path is found under
  // the registered id.
  nimbrel::test::Forked child([&](int, int) {
    // Nothing is cached in memory; the child reads what is on disk.
    auto record = storage::FindSyncRootContaining(folder + "/sub/file.txt");
    return record && record->id == "persistent" ? 0 : 1;
  });
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SyncRootRegistryTest, FindsTheFolderAndWhatLiesInside) {
  std::string base = temp_.MakeDir("x");
  std::string folder = temp_.MakeDir("x/a");
  temp_.MakeDir("x/ab");
  StorageProviderSyncRootManager::Register(MakeInfo("a", folder));

  struct Case {
    std::string path;
    bool byFolder;
    bool containing;
  };
  // Only the root folder itself, however it is written, matches by folder, and anything under it
  // matches by containment. ab shares the prefix a but is a sibling, and a '..' that leaves the
  // root does not count. The parent, relative paths and empty paths match nothing.
  const Case cases[] = {
      {folder, true, true},
      {folder + "/", true, true},
      {base + "//a/.", true, true},
      {folder + "/deep/deeper/file.txt", false, true},
      {base + "/ab", false, false},         // common prefix, a sibling
      {base + "/ab/file.txt", false, false},
      {folder + "/../ab/file.txt", false, false},
      {base, false, false},                 // the parent
      {"x/a", false, false},                // relative
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storage::FindSyncRootByFolder(c.path).has_value(), c.byFolder);
    auto found = storage::FindSyncRootContaining(c.path);
    EXPECT_EQ(found.has_value(), c.containing);
    if (found) {
      // Every match returns the one registered id.
      EXPECT_EQ(found->id, "a");
    }
  }
}

TEST_F(SyncRootRegistryTest, RefusesWhatWouldMakeTheTableAmbiguous) {
  std::string folder = temp_.MakeDir("root");
  std::string inner = temp_.MakeDir("root/inner");
  std::string gone = temp_.MakeDir("gone");
  StorageProviderSyncRootManager::Register(MakeInfo("owner", folder));
  // goneInfo is built while its folder still exists, because MakeInfo needs it, and the folder is
  // removed so that Register finds it missing.
  auto goneInfo = MakeInfo("gone", gone);
  std::filesystem::remove(gone);

  StorageProviderSyncRootInfo noPath;
  noPath.Id(u"nopath");
  struct Case {
    const char* what;
    std::function<void()> call;
    HRESULT expected;
  };
  // A root may not share a folder with another id, lie inside another root or contain one; a
  // missing folder, no path and an empty id are refused as well.
  const Case cases[] = {
      {"same folder, other id", [&] { StorageProviderSyncRootManager::Register(MakeInfo("other", folder)); },
       HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)},
      {"nested inside", [&] { StorageProviderSyncRootManager::Register(MakeInfo("inner", inner)); },
       E_INVALIDARG},
      {"containing", [&] { StorageProviderSyncRootManager::Register(MakeInfo("outer", temp_.path())); },
       E_INVALIDARG},
      {"folder deleted", [&] { StorageProviderSyncRootManager::Register(goneInfo); },
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"no path", [&] { StorageProviderSyncRootManager::Register(noPath); }, E_INVALIDARG},
      {"empty id", [&] { StorageProviderSyncRootManager::Register(MakeInfo("", inner)); }, E_INVALIDARG},
      {"unregister unknown", [&] { StorageProviderSyncRootManager::Unregister(u"unknown"); },
       HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf(c.call), c.expected);
  }
  // Only the first registration stands, so no refused call left a record behind.
  auto roots = storage::ListSyncRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id, "owner");
}

TEST_F(SyncRootRegistryTest, CorruptRecordsAreSkipped) {
  std::string good = temp_.MakeDir("good");
  std::string other = temp_.MakeDir("other");
  StorageProviderSyncRootManager::Register(MakeInfo("good", good));

  // Most corrupt texts below start from the valid header and break one rule each, so each shows
  // one reason a record is skipped.
  const std::string header = "nimbrel-syncroot 1\n";
  // Among them are an id holding a NUL byte, built with length 6 to keep it, and a text of 2 << 20
  // = 2 MiB that is refused as too large.
  const std::string corrupt[] = {
      "",
      "garbage\n",
      header,                                                    // no id, no folder
      header + "id=x\n",                                         // no folder
      header + "id=x\nfolder=relative/path\n",
      header + "id=x\nfolder=" + other + "\nhydrationPolicy=two\n",
      header + "id=x\nfolder=" + other + "\nhydrationPolicy=99999999999\n",
      header + "id=x\nfolder=" + other + "\ncontext=abc\n",      // odd hex
      header + "id=x\nfolder=" + other + "\nversion=bad\\q\n",   // unknown escape
      header + "id=x\nfolder=" + other + "\nproperty=1\n",       // no tab
      header + "id=x\nid=y\nfolder=" + other + "\n",             // repeated key
      header + "id=x\nfolder=" + other + "\nno equals sign\n",
      header + "id=x\nfolder=" + other + "\nallowPinning=yes\n",
      header + std::string("id=x\0y", 6) + "\nfolder=" + other + "\nshowSiblingsAsGroup=2\n",
      std::string(2 << 20, 'a'),                                 // too large
  };
  int n = 0;
  for (const auto& text : corrupt)
    std::ofstream(state_ + "/syncroots/bad" + std::to_string(n++) + ".syncroot", std::ios::binary) << text;
  // A directory with the record extension is not read as a record.
  std::filesystem::create_directory(state_ + "/syncroots/dir.syncroot");

  auto roots = storage::ListSyncRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id, "good");
  // Several corrupt records name the folder other, yet none makes it a root.
  EXPECT_FALSE(storage::FindSyncRootContaining(other + "/f"));
  EXPECT_TRUE(storage::FindSyncRootContaining(good + "/f"));
  // A record edited in place (same file, no rename) is read again.
  std::string goodFile;
  // The good record is found by its second line, because the first line is the header.
  for (const auto& entry : std::filesystem::directory_iterator(state_ + "/syncroots")) {
    std::ifstream in(entry.path());
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    if (second == "id=good") goodFile = entry.path();
  }
  ASSERT_FALSE(goodFile.empty());
  // Truncating the same file to a record with no folder makes it corrupt at once, so nothing read
  // from it earlier is reused.
  std::ofstream(goodFile, std::ios::binary | std::ios::trunc) << header << "id=good\n";
  EXPECT_FALSE(storage::FindSyncRootContaining(good + "/f"));
  std::ofstream(goodFile, std::ios::binary | std::ios::trunc)
      << header << "id=good\nfolder=" << good << "\nversion=2\n";
  // Restoring the folder with a new version is picked up too.
  ASSERT_TRUE(storage::FindSyncRootContaining(good + "/f"));
  EXPECT_EQ(storage::FindSyncRootContaining(good + "/f")->version, "2");

  // A corrupt record does not hold its folder: registering it works.
  StorageProviderSyncRootManager::Register(MakeInfo("x", other));
  EXPECT_EQ(storage::FindSyncRootByFolder(other)->id, "x");
}

TEST_F(SyncRootRegistryTest, RecordNamesNeverComeFromTheIdText) {
  std::string folder = temp_.MakeDir("f");
  // An id holding '..' components and both kinds of separator.
  const std::string id = "../../escape/..\\x!/y";
  StorageProviderSyncRootManager::Register(MakeInfo(id, folder));
  EXPECT_EQ(RecordFiles(), 1u);
  // Every record file sits directly in the syncroots folder, so the id text did not shape any
  // path.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path())) {
    if (entry.is_regular_file() && entry.path().extension() == ".syncroot") {
      EXPECT_EQ(entry.path().parent_path().string(), state_ + "/syncroots");
    }
  }
  // The id is kept in full inside the record and read back unchanged.
  EXPECT_EQ(storage::FindSyncRootByFolder(folder)->id, id);
  StorageProviderSyncRootManager::Unregister(W(id));
  EXPECT_EQ(RecordFiles(), 0u);
}

}  // namespace
