// Placeholder creation, conversion, update and the standard record, on real
// files of a registered sync root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>

#include "cf_test_support.h"
#include "platform/win32/files.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"

namespace nimbrel::test {
namespace {

namespace state = platform::state;

// Each constant counts 100-nanosecond ticks since 1601, the FILETIME unit. Dividing by 10,000,000
// and subtracting 11,644,473,600 gives Unix seconds. For kTicks2020 that is 13,222,310,400 −
// 11,644,473,600 = 1,577,836,800, the value checked as st_mtim below.
constexpr LONGLONG kTicks2020 = 132223104000000000LL;  // 2020-01-01 00:00:00 UTC
constexpr LONGLONG kTicks2021 = 132539328000000000LL;  // 2021-01-01 00:00:00 UTC
constexpr LONGLONG kTicks2019 = 131907744000000000LL;  // 2019-01-01 00:00:00 UTC

using PlaceholderTest = CloudFilesTest;

// A single CfCreatePlaceholders call makes every case. Each case is then checked on disk with stat
// and through the item-state attributes.
TEST_F(PlaceholderTest, CreatesSparseFilesAndFoldersWithTheirMetadataAndOwner) {
  struct Case {
    std::u16string name;
    DWORD attributes;
    LONGLONG size;
    CF_PLACEHOLDER_CREATE_FLAGS flags;
  };
  // The cases cover an empty file, a one-byte file, a 5 GiB file (5 << 30 = 5,368,709,120 bytes)
  // with a non-ASCII name and no in-sync mark, and a folder. The large file shows that the size is
  // recorded without data being written.
  const std::vector<Case> cases = {
      {u"empty.txt", FILE_ATTRIBUTE_NORMAL, 0, CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC},
      {u"one.bin", FILE_ATTRIBUTE_ARCHIVE, 1, CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC},
      {u"Отчёт 5 GiB.iso", FILE_ATTRIBUTE_NORMAL, 5LL << 30, CF_PLACEHOLDER_CREATE_FLAG_NONE},
      {u"folder", FILE_ATTRIBUTE_DIRECTORY, 0,
       CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
           CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION},
  };
  std::vector<std::u16string> identities;
  std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(cases.size());
  // The identities are all built before any pointer into them is taken. Pushing a string during
  // the next loop could reallocate the vector and leave earlier FileIdentity pointers dangling.
  for (std::size_t i = 0; i < cases.size(); ++i) identities.push_back(u"\\" + cases[i].name);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& info = infos[i];
    info.RelativeFileName = cases[i].name.c_str();
    info.FsMetadata.BasicInfo.CreationTime.QuadPart = kTicks2019;
    info.FsMetadata.BasicInfo.LastAccessTime.QuadPart = kTicks2021;
    info.FsMetadata.BasicInfo.LastWriteTime.QuadPart = kTicks2020;
    info.FsMetadata.BasicInfo.ChangeTime.QuadPart = kTicks2020;
    info.FsMetadata.BasicInfo.FileAttributes = cases[i].attributes;
    info.FsMetadata.FileSize.QuadPart = cases[i].size;
    info.FileIdentity = identities[i].c_str();
    // The length is in bytes and counts the terminating UTF-16 null. For example, u"\\empty.txt"
    // has 10 characters, so it takes (10 + 1) * 2 = 22 bytes.
    info.FileIdentityLength = static_cast<DWORD>((identities[i].size() + 1) * 2);
    info.Flags = cases[i].flags;
    // Result is preset to a failure, so the S_OK check below proves the call wrote each entry's
    // result.
    info.Result = E_FAIL;
  }
  std::u16string base = platform::Utf8ToWide(root_) + u"\\";  // either separator is accepted
  DWORD processed = 0;
  ASSERT_EQ(CfCreatePlaceholders(base.c_str(), infos.data(), static_cast<DWORD>(infos.size()),
                                 CF_CREATE_FLAG_NONE, &processed),
            S_OK);
  EXPECT_EQ(processed, cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(platform::WideToUtf8(cases[i].name));
    EXPECT_EQ(infos[i].Result, S_OK);
    const std::string path = root_ + "/" + platform::WideToUtf8(cases[i].name);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const bool folder = cases[i].attributes & FILE_ATTRIBUTE_DIRECTORY;
    EXPECT_EQ(S_ISDIR(st.st_mode), folder);
    EXPECT_EQ(st.st_uid, kUserId);
    EXPECT_EQ(st.st_gid, kGroupId);
    // The last-write time (kTicks2020) becomes the Unix mtime and the access time (kTicks2021)
    // becomes atime. CreationTime has no stat field, so it is kept in an attribute, as checked
    // below.
    EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
    EXPECT_EQ(st.st_atim.tv_sec, 1609459200);
    if (!folder) {
      EXPECT_EQ(st.st_size, cases[i].size);
      EXPECT_FALSE(HasData(path)) << "a placeholder holds no data blocks";
      // No provider is connected: a file with content to fetch is unreadable.
      EXPECT_EQ(st.st_mode & 07777, cases[i].size ? 0u : 0644u);
    } else {
      // A folder placeholder is listable at once with mode 0755, whatever its content.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    EXPECT_EQ(Attr(path, state::kPlaceholder), "1");
    EXPECT_EQ(Attr(path, state::kCreationTime), std::to_string(kTicks2019));
    const auto& id = identities[i];
    // The stored identity is the raw UTF-16 bytes, including the null, exactly as
    // FileIdentityLength described them.
    EXPECT_EQ(Attr(path, state::kIdentity),
              std::string(reinterpret_cast<const char*>(id.c_str()), (id.size() + 1) * 2));
    EXPECT_EQ(Attr(path, state::kInSync),
              (cases[i].flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) ? "1" : "0");
  }
}

// Runs the same four entries with and without STOP_ON_ERROR. "taken" already exists as a directory
// and ".." would escape the parent.
TEST_F(PlaceholderTest, ReportsEachFailingEntryAndStopsOnlyWhenAsked) {
  ASSERT_EQ(::mkdir((root_ + "/taken").c_str(), 0755), 0);
  const std::vector<std::u16string> names = {u"ok1", u"taken", u"..", u"ok2"};
  for (CF_CREATE_FLAGS flags : {CF_CREATE_FLAG_NONE, CF_CREATE_FLAG_STOP_ON_ERROR}) {
    SCOPED_TRACE(flags);
    std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(names.size());
    std::vector<std::u16string> unique;
    for (const auto& name : names) {
      // The other names get a per-pass suffix, so the second pass does not collide with what the
      // first pass created. "taken" and ".." stay fixed because they are meant to fail both times.
      unique.push_back(name == u"taken" || name == u".." ? name
                                                         : name + (flags ? u"-stop" : u"-all"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      infos[i].RelativeFileName = unique[i].c_str();
      infos[i].FsMetadata.FileSize.QuadPart = 10;
      infos[i].Result = E_FAIL;
    }
    std::u16string base = platform::Utf8ToWide(root_);
    DWORD processed = 0;
    // processed reports how many entries were attempted. With stopping that is ok1 and taken (2);
    // otherwise it is all 4.
    HRESULT hr = CfCreatePlaceholders(base.c_str(), infos.data(), 4, flags, &processed);
    // The overall result is the first failing entry's error, even when later entries are still
    // processed and succeed.
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(infos[0].Result, S_OK);
    EXPECT_EQ(infos[1].Result, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    if (flags == CF_CREATE_FLAG_STOP_ON_ERROR) {
      EXPECT_EQ(processed, 2u);
      EXPECT_NE(::access((root_ + "/ok2-stop").c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(processed, 4u);
      EXPECT_TRUE(FAILED(infos[2].Result)) << "a name that leaves the folder is refused";
      EXPECT_EQ(infos[3].Result, S_OK);
    }
  }
  // A missing parent folder fails every entry.
  CF_PLACEHOLDER_CREATE_INFO info{};
  info.RelativeFileName = u"x";
  std::u16string missing = platform::Utf8ToWide(root_ + "/no/such");
  // A parent path that does not exist fails both the call and the entry's own Result.
  EXPECT_TRUE(FAILED(CfCreatePlaceholders(missing.c_str(), &info, 1, CF_CREATE_FLAG_NONE, nullptr)));
  EXPECT_TRUE(FAILED(info.Result));
}

// Converting an ordinary file keeps its bytes and marks it hydrated. A second conversion of the
// same handle fails because it is already a placeholder.
TEST_F(PlaceholderTest, ConvertsOnceThenUpdatesAndSetsInSyncState) {
  const std::string path = root_ + "/local.txt";
  { std::ofstream(path) << "local content"; }
  HANDLE handle = OpenItem(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // sizeof includes the null terminator: 10 characters plus 1, times 2, is 22 bytes.
  const char16_t first[] = u"\\local.txt";
  EXPECT_EQ(CfConvertToPlaceholder(handle, first, sizeof first, CF_CONVERT_FLAG_MARK_IN_SYNC,
                                   nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Attr(path, platform::state::kPlaceholder), "1");
  EXPECT_EQ(Attr(path, platform::state::kHydrated), "1") << "a converted file keeps its data";
  EXPECT_EQ(Attr(path, platform::state::kInSync), "1");
  EXPECT_TRUE(FAILED(CfConvertToPlaceholder(handle, first, sizeof first,
                                            CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr)));

  const char16_t second[] = u"\\renamed.txt";
  // The state is cleared first so that the later in-sync check proves CF_UPDATE_FLAG_MARK_IN_SYNC
  // set it again.
  EXPECT_EQ(CfSetInSyncState(handle, CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE,
                             nullptr),
            S_OK);
  EXPECT_EQ(Attr(path, platform::state::kInSync), "0");
  // The update only replaces the identity and marks the file in sync. The content check after it
  // shows the data is untouched.
  EXPECT_EQ(CfUpdatePlaceholder(handle, nullptr, second, sizeof second, nullptr, 0,
                                CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Attr(path, platform::state::kIdentity),
            std::string(reinterpret_cast<const char*>(second), sizeof second));
  EXPECT_EQ(Attr(path, platform::state::kInSync), "1");
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "local content");
  CfCloseHandle(handle);

  // A folder converts too; a plain file cannot be updated or given a state.
  HANDLE folder = OpenItem(temp_->MakeDir("root/plain"));
  EXPECT_EQ(CfConvertToPlaceholder(folder, first, sizeof first, CF_CONVERT_FLAG_MARK_IN_SYNC,
                                   nullptr, nullptr),
            S_OK);
  CfCloseHandle(folder);
  const std::string plain = root_ + "/plain.txt";
  { std::ofstream(plain) << "x"; }
  HANDLE plainHandle = OpenItem(plain);
  // Update and set-in-sync are refused on a file that is not a placeholder. A folder, by contrast,
  // is accepted for conversion just above.
  EXPECT_EQ(CfUpdatePlaceholder(plainHandle, nullptr, second, sizeof second, nullptr, 0,
                                CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE));
  EXPECT_EQ(CfSetInSyncState(plainHandle, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE,
                             nullptr),
            HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE));
  CfCloseHandle(plainHandle);

  // Outside any sync root nothing is converted.
  const std::string outside = temp_->WriteFile("outside.txt", "x");
  HANDLE outsideHandle = OpenItem(outside);
  EXPECT_EQ(CfConvertToPlaceholder(outsideHandle, first, sizeof first, CF_CONVERT_FLAG_NONE,
                                   nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));
  CfCloseHandle(outsideHandle);
}

// A 64-byte buffer is 4 bytes short of holding the 36-byte identity (17 characters plus the null,
// times 2). The call reports ERROR_MORE_DATA and returns 64. With 1024 bytes it succeeds and
// returns 60 + 36 = 96.
TEST_F(PlaceholderTest, StandardInfoFillsTheFixedPartAndAsMuchIdentityAsFits) {
  const std::string path = MakePlaceholder("dir-less-name.dat", Pattern(10000, 1));
  const std::u16string identity = u"dir-less-name.dat";
  const std::size_t identityBytes = (identity.size() + 1) * 2;
  constexpr DWORD kFixed = offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
  static_assert(kFixed == 60 && sizeof(CF_PLACEHOLDER_STANDARD_INFO) == 64);
  HANDLE handle = OpenItem(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  struct Case {
    DWORD size;
    HRESULT expected;
    DWORD returned;
  };
  for (const Case& c : {Case{64, HRESULT_FROM_WIN32(ERROR_MORE_DATA), 64},
                        Case{1024, S_OK, static_cast<DWORD>(kFixed + identityBytes)}}) {
    SCOPED_TRACE(c.size);
    std::vector<BYTE> buffer(c.size, 0);
    DWORD returned = 0;
    EXPECT_EQ(CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), c.size,
                                   &returned),
              c.expected);
    EXPECT_EQ(returned, c.returned);
    CF_PLACEHOLDER_STANDARD_INFO info;
    // Only the fixed part is copied into the struct; the identity bytes after offset 60 are
    // compared in place below.
    std::memcpy(&info, buffer.data(), kFixed);
    EXPECT_EQ(info.OnDiskDataSize.QuadPart, 0) << "dehydrated: no data on disk";
    EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
    EXPECT_EQ(info.PinState, CF_PIN_STATE_UNSPECIFIED);
    // The placeholder's FileId is the file's inode number.
    EXPECT_EQ(info.FileId.QuadPart, static_cast<LONGLONG>(st.st_ino));
    EXPECT_EQ(info.FileIdentityLength, identityBytes);
    // This is how much of the identity fits: min(36, 64 − 60) = 4 bytes in the short buffer, and
    // all 36 in the large one.
    const std::size_t shown = std::min<std::size_t>(identityBytes, c.size - kFixed);
    EXPECT_EQ(std::memcmp(buffer.data() + kFixed, identity.c_str(), shown), 0);
  }
  CfCloseHandle(handle);

  // Not a placeholder: an error and no data.
  const std::string plain = temp_->WriteFile("root/plain.txt", "data");
  HANDLE plainHandle = OpenItem(plain);
  std::vector<BYTE> buffer(64, 0);
  EXPECT_EQ(CfGetPlaceholderInfo(plainHandle, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), 64,
                                 nullptr),
            HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE));
  // On failure the buffer stays all zeros, so no partial record is written.
  EXPECT_EQ(buffer, std::vector<BYTE>(64, 0));
  CfCloseHandle(plainHandle);
}

// The return code is ignored on purpose. An identity longer than the 4 bytes left in a 64-byte
// struct yields ERROR_MORE_DATA, yet the fixed part with InSyncState is still filled, as the
// previous test shows.
CF_IN_SYNC_STATE InSyncState(HANDLE handle) {
  CF_PLACEHOLDER_STANDARD_INFO info{};
  DWORD returned = 0;
  CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, &info, sizeof info, &returned);
  return info.InSyncState;
}

// A file in sync is the content it had when it was marked: a change made
// while nothing watched it (no provider connected) counts, and a USN from
// before a change marks nothing.
TEST_F(PlaceholderTest, AChangeSinceMarkingOrSinceAUsnIsNotInSync) {
  const std::string path = root_ + "/local.txt";
  { std::ofstream(path) << "local content"; }
  HANDLE handle = OpenItem(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const char16_t identity[] = u"local.txt";
  // The conversion writes out the USN of the content it marked, which is checked to be nonzero.
  USN usn = 0;
  ASSERT_EQ(CfConvertToPlaceholder(handle, identity, sizeof identity, CF_CONVERT_FLAG_MARK_IN_SYNC,
                                   &usn, nullptr),
            S_OK);
  EXPECT_NE(usn, 0);
  EXPECT_EQ(InSyncState(handle), CF_IN_SYNC_STATE_IN_SYNC);

  { std::ofstream(path, std::ios::app) << " edited"; }
  // The stored flag still reads in sync, but the standard info reports not in sync. The state is
  // judged against the content that was marked, not against the flag alone.
  EXPECT_EQ(Attr(path, state::kInSync), "1") << "nothing saw the edit happen";
  EXPECT_EQ(InSyncState(handle), CF_IN_SYNC_STATE_NOT_IN_SYNC);
  // Offset zero and length −1 together ask to dehydrate the whole file. This is refused while the
  // file is not in sync.
  LARGE_INTEGER zero{}, all{};
  all.QuadPart = -1;
  EXPECT_EQ(CfDehydratePlaceholder(handle, zero, all, CF_DEHYDRATE_FLAG_NONE, nullptr),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC));

  // The USN of the converted content is stale now; a fresh one marks.
  USN stale = usn;
  // Both calls present the USN from before the edit and are rejected. The state remains not in
  // sync, so a stale USN has no effect.
  EXPECT_EQ(CfSetInSyncState(handle, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, &stale),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC));
  EXPECT_EQ(CfUpdatePlaceholder(handle, nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_MARK_IN_SYNC,
                                &usn, nullptr),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC));
  EXPECT_EQ(InSyncState(handle), CF_IN_SYNC_STATE_NOT_IN_SYNC);
  USN fresh = 0;
  // This call demands nothing, so it succeeds. The USN it hands back in fresh is the one the next
  // call presents to mark the file in sync.
  ASSERT_EQ(CfSetInSyncState(handle, CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, &fresh),
            S_OK);
  EXPECT_EQ(CfSetInSyncState(handle, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, &fresh), S_OK);
  EXPECT_EQ(InSyncState(handle), CF_IN_SYNC_STATE_IN_SYNC);
  // Once the file is in sync again, dehydration is allowed.
  EXPECT_EQ(CfDehydratePlaceholder(handle, zero, all, CF_DEHYDRATE_FLAG_NONE, nullptr), S_OK);
  CfCloseHandle(handle);
}

// Connecting is refused for a folder that is not a registered root, for a path that does not
// exist, and for a root that is already connected.
TEST_F(PlaceholderTest, ConnectRefusesUnregisteredAndAlreadyConnectedFolders) {
  const std::string other = temp_->MakeDir("unregistered");
  std::u16string wide = platform::Utf8ToWide(other);
  CF_CONNECTION_KEY key = 0;
  EXPECT_EQ(CfConnectSyncRoot(wide.c_str(), TestProvider::kTable, nullptr,
                              CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &key),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));
  std::u16string missing = platform::Utf8ToWide(temp_->Path("missing"));
  EXPECT_TRUE(FAILED(CfConnectSyncRoot(missing.c_str(), TestProvider::kTable, nullptr,
                                       CF_CONNECT_FLAG_NONE, &key)));
  ASSERT_EQ(Connect(), S_OK);
  std::u16string root = platform::Utf8ToWide(root_);
  EXPECT_EQ(CfConnectSyncRoot(root.c_str(), TestProvider::kTable, nullptr,
                              CF_CONNECT_FLAG_NONE, &key),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED));
  EXPECT_EQ(Disconnect(), S_OK);
  // Disconnect has already used key_, so presenting the same key again fails.
  EXPECT_TRUE(FAILED(CfDisconnectSyncRoot(key_))) << "a key is good for one connection";
}

TEST_F(PlaceholderTest, InSyncStateReadsBackAsItWasSetOrCleared) {
  const std::string path = MakePlaceholder("state.txt", "x");
  HANDLE handle = OpenItem(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  auto inSync = [&] {
    std::vector<BYTE> buffer(64, 0);
    CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), 64, nullptr);
    // The first 64 bytes of the record always hold the fixed fields, so the cast reads InSyncState
    // even when the identity did not fit.
    return reinterpret_cast<CF_PLACEHOLDER_STANDARD_INFO*>(buffer.data())->InSyncState;
  };
  // Each step runs in order on the same handle. Each expected state depends on the steps before
  // it; for example, an update without flags keeps the cleared state left by the previous step.
  struct Step {
    const char* name;
    std::function<HRESULT()> call;
    CF_IN_SYNC_STATE expected;
  };
  const std::vector<Step> steps = {
      {"set not in sync",
       [&] { return CfSetInSyncState(handle, CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, nullptr); },
       CF_IN_SYNC_STATE_NOT_IN_SYNC},
      {"set in sync",
       [&] { return CfSetInSyncState(handle, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, nullptr); },
       CF_IN_SYNC_STATE_IN_SYNC},
      {"update clearing",
       [&] {
         return CfUpdatePlaceholder(handle, nullptr, nullptr, 0, nullptr, 0,
                                    CF_UPDATE_FLAG_CLEAR_IN_SYNC, nullptr, nullptr);
       },
       CF_IN_SYNC_STATE_NOT_IN_SYNC},
      {"update without flags keeps it",
       [&] {
         return CfUpdatePlaceholder(handle, nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_NONE,
                                    nullptr, nullptr);
       },
       CF_IN_SYNC_STATE_NOT_IN_SYNC},
      {"update marking",
       [&] {
         return CfUpdatePlaceholder(handle, nullptr, nullptr, 0, nullptr, 0,
                                    CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr, nullptr);
       },
       CF_IN_SYNC_STATE_IN_SYNC},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.call(), S_OK);
    EXPECT_EQ(inSync(), step.expected);
    EXPECT_EQ(Attr(path, state::kInSync), step.expected == CF_IN_SYNC_STATE_IN_SYNC ? "1" : "0");
  }
  // 2 is outside the two defined states, so the call is rejected. The check after it shows the
  // earlier in-sync state survives.
  EXPECT_EQ(CfSetInSyncState(handle, static_cast<CF_IN_SYNC_STATE>(2), CF_SET_IN_SYNC_FLAG_NONE, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(inSync(), CF_IN_SYNC_STATE_IN_SYNC);
  CfCloseHandle(handle);
}

}  // namespace
}  // namespace nimbrel::test
