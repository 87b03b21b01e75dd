// On-demand hydration through pre-content events: real readers in child
// processes (running as the sync root's non-root owner), a test provider
// answering FETCH_DATA with CfExecute blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cf_test_support.h"
#include "platform/cldapi/testing.h"
#include "platform/win32/files.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"
#include "test_util.h"

namespace nimbrel::test {
namespace {

namespace state = platform::state;
using HydrationTest = CloudFilesTest;

const std::string kCat = "/bin/cat";

// Returns the stat fields of a path by value, so a test can compare st_mode or st_size inline. The
// return code of ::stat is not looked at.
struct stat Stat(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st;
}

// Each case makes a fresh placeholder and reads it once as kUserId, then checks the FETCH_DATA
// callback the provider recorded. A second read checks that a hydrated file no longer reaches the
// provider.
TEST_F(HydrationTest, ReaderGetsTheContentFetchedOnceInAnyBlockOrder) {
  struct Case {
    const char* name;
    std::size_t size;
    FetchMode mode;
  };
  // The sizes exercise one short block, several full blocks with a short tail, and reverse
  // delivery. 3 * 4096 + 7 = 12295 bytes is four blocks, the last holding 7 bytes, so ServeReverse
  // sends that 7-byte block first.
  const std::vector<Case> cases = {
      {"small.txt", 10, FetchMode::Serve},
      {"blocks.bin", 10000, FetchMode::Serve},  // 4096 + 4096 + 1808
      {"reverse.bin", 3 * 4096 + 7, FetchMode::ServeReverse},
  };
  ASSERT_EQ(Connect(), S_OK);
  // provider_ lives for the whole test, so its fetch counter adds up across cases. After case i it
  // must read i + 1.
  int expectedFetches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The case index is the seed, so each file's content differs from the others.
    const std::string data = Pattern(cases[i].size, static_cast<unsigned>(i));
    const std::string path = MakePlaceholder(cases[i].name, data);
    // The mode is set before the read starts, because the provider picks its behaviour when the
    // callback arrives.
    provider_.SetMode(cases[i].mode);
    ChildResult result = RunAs(kUserId, kGroupId, {kCat, path});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(result.output == data) << "content differs";
    EXPECT_EQ(provider_.fetches(), ++expectedFetches);
    EXPECT_EQ(Attr(path, state::kHydrated), "1");
    EXPECT_TRUE(HasData(path));

    const CF_CALLBACK_INFO info = provider_.lastFetchInfo();
    const CF_CALLBACK_PARAMETERS params = provider_.lastFetchParams();
    EXPECT_EQ(provider_.lastFetchPath(), path) << "volume name + normalized path = the file";
    EXPECT_EQ(info.ConnectionKey, key_);
    EXPECT_EQ(info.FileSize.QuadPart, static_cast<LONGLONG>(data.size()));
    // The low 32 bits of the request key tell who asked. A child reader must give 1, while a
    // hydration from this test process gives 0, as checked further down.
    EXPECT_EQ(info.RequestKey & 0xffffffff, 1) << "another process asked";
    // A plain cat of the whole file should produce an optional range of exactly the file, from
    // offset 0 to data.size(), and a required range starting at 0 that is not empty.
    EXPECT_EQ(params.FetchData.OptionalFileOffset.QuadPart, 0);
    EXPECT_EQ(params.FetchData.OptionalLength.QuadPart, static_cast<LONGLONG>(data.size()));
    EXPECT_EQ(params.FetchData.RequiredFileOffset.QuadPart, 0);
    EXPECT_GT(params.FetchData.RequiredLength.QuadPart, 0);

    // A hydrated file is read without the provider.
    result = RunAs(kUserId, kGroupId, {kCat, path});
    EXPECT_TRUE(result.output == data);
    EXPECT_EQ(provider_.fetches(), expectedFetches);
  }
  // Every CfExecute block the provider sent in any case must have been accepted.
  for (HRESULT hr : provider_.blockResults()) EXPECT_EQ(hr, S_OK);
}

// Hold keeps the first fetch open so that a second reader can arrive while it is under way. The
// second reader must wait in fanotify and must not start a fetch of its own. Sixteen files are
// then read at once to show that fetches run side by side.
TEST_F(HydrationTest, TwoReadersShareOneFetchAndSixteenFilesHydrateInParallel) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string data = Pattern(50000, 7);
  const std::string path = MakePlaceholder("shared.bin", data);
  provider_.SetMode(FetchMode::Hold);
  Child first = StartAs(kUserId, kGroupId, {kCat, path});
  // The second reader starts only after the first fetch has entered the provider. Otherwise both
  // could start fetches and the shared-fetch check would mean nothing.
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.fetches() == 1; }));
  Child second = StartAs(kUserId, kGroupId, {kCat, path});
  // WaitsInFanotify proves the second cat is blocked in the permission wait before Release lets
  // the held fetch go on.
  ASSERT_TRUE(provider_.WaitFor([&] { return WaitsInFanotify(second.pid()); }));
  provider_.Release();
  for (Child* child : {&first, &second}) {
    ChildResult result = Finish(*child);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(result.output == data);
  }
  // One fetch served both readers.
  EXPECT_EQ(provider_.fetches(), 1);

  provider_.SetMode(FetchMode::Serve);
  std::vector<std::string> contents, paths;
  for (int i = 0; i < 16; ++i) {
    // The sizes run from 20000 to 35000 bytes and the seeds from 100 to 115, so no two files
    // match.
    contents.push_back(Pattern(20000 + i * 1000, 100 + i));
    paths.push_back(MakePlaceholder("parallel-" + std::to_string(i), contents.back()));
  }
  std::vector<Child> readers;
  // All sixteen readers start before any is finished, so their fetches can overlap.
  for (const auto& p : paths) readers.push_back(StartAs(kUserId, kGroupId, {kCat, p}));
  for (int i = 0; i < 16; ++i) {
    ChildResult result = Finish(readers[i]);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(result.output == contents[i]) << "file " << i;
  }
  // 17 = the one shared fetch above + one for each of the sixteen parallel files.
  EXPECT_EQ(provider_.fetches(), 17);
}

// Fail refuses at once and FailHalfway sends one block and then fails. In both cases cat must see
// EIO, the file must stay marked not hydrated, and the block that did arrive must be removed. A
// later read with Serve then has to fetch again and succeed.
TEST_F(HydrationTest, FailedTransferGivesTheReaderEioAndLeavesTheFileDehydrated) {
  ASSERT_EQ(Connect(), S_OK);
  for (FetchMode mode : {FetchMode::Fail, FetchMode::FailHalfway}) {
    // The mode's integer value labels the trace and also names the file and seeds its content, so
    // the two passes use distinct files.
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string data = Pattern(3 * 4096, static_cast<unsigned>(mode));
    const std::string path = MakePlaceholder("fail-" + std::to_string(static_cast<int>(mode)), data);
    provider_.SetMode(mode);
    ChildResult result = RunAs(kUserId, kGroupId, {kCat, path});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.output.find("Input/output error"), std::string::npos) << result.output;
    EXPECT_EQ(Attr(path, state::kHydrated), "0");
    EXPECT_FALSE(HasData(path)) << "what arrived is punched out again";
    // The next access fetches again.
    provider_.SetMode(FetchMode::Serve);
    result = RunAs(kUserId, kGroupId, {kCat, path});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.output == data);
  }
}

// The reader is killed while the provider holds its fetch. The provider must see a cancel, its
// later block must be refused, and any partial data must be punched out again.
TEST_F(HydrationTest, KilledReaderCancelsTheFetchAndLaterBlocksAreRefused) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string path = MakePlaceholder("killed.bin", Pattern(5 * 4096, 3));
  provider_.SetMode(FetchMode::Hold);
  Child reader = StartAs(kUserId, kGroupId, {kCat, path});
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.fetches() == 1; }));
  reader.Kill();
  Finish(reader);
  // The cancel has to come before Release, so that the block sent after it meets an ended request.
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.cancels() == 1; }));
  provider_.Release();
  // Under Hold, the first block is the first result recorded once Release lets the callback go on.
  ASSERT_TRUE(provider_.WaitFor([&] { return !provider_.blockResults().empty(); }));
  EXPECT_NE(provider_.blockResults().front(), S_OK);
  // The punching out may happen after the refused block, so this waits for it rather than checking
  // once.
  ASSERT_TRUE(provider_.WaitFor([&] { return !HasData(path); }));
  EXPECT_EQ(Attr(path, state::kHydrated), "0");
}

// The first reader's fetch is cancelled, but its callback is still held. A second reader then
// waits for a new fetch, and only the disconnect may answer it; no second FETCH_DATA callback may
// start.
TEST_F(HydrationTest, DisconnectAnswersAReaderThatCameAfterACancel) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string path = MakePlaceholder("late.bin", Pattern(3 * 4096, 4));
  provider_.SetMode(FetchMode::Hold);
  Child first = StartAs(kUserId, kGroupId, {kCat, path});
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.fetches() == 1; }));
  first.Kill();
  Finish(first);
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.cancels() == 1; }));
  // The cancelled fetch's callback is still busy: this reader waits for a
  // fetch of its own, which the disconnect must answer.
  Child second = StartAs(kUserId, kGroupId, {kCat, path});
  ASSERT_TRUE(provider_.WaitFor([&] { return WaitsInFanotify(second.pid()); }));
  HRESULT disconnected = E_FAIL;
  // Disconnect runs on its own thread because it waits for the held callback. The main thread
  // first collects the second reader's error and only then calls Release, which lets the
  // disconnect finish.
  std::thread disconnect([&] { disconnected = Disconnect(); });
  ChildResult result = Finish(second);
  provider_.Release();
  disconnect.join();
  EXPECT_EQ(disconnected, S_OK);
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.output.find("Input/output error"), std::string::npos)
      << result.output.substr(0, 200);
  // The only fetch counted is the first one; the second reader never reached the provider.
  EXPECT_EQ(provider_.fetches(), 1) << "no new fetch once disconnecting";
  EXPECT_FALSE(HasData(path));
}

// A held delete callback stalls the notification thread. The folder "late" and a file inside it
// are created, and that file's fetch begins before the folder's creation event is handled. When
// the event is finally handled, the data already fetched must survive.
TEST_F(HydrationTest, ANewFolderSeenLateKeepsTheDataOfAFetchUnderWayInIt) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string first = MakePlaceholder("first.txt", "x");
  const std::string second = MakePlaceholder("second.txt", "y");
  // The notification thread is held up in a delete callback, so the new
  // folder's creation is handled only after a fetch inside it has begun.
  provider_.HoldDeletes(true);
  ASSERT_EQ(::unlink(first.c_str()), 0);
  // The test waits until the delete callback is really entered and holding the thread before it
  // makes the folder.
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.deletesEntered() == 1; }));
  MakeFolderPlaceholder("late");
  const std::string data = Pattern(3 * 4096, 21);
  const std::string path = MakePlaceholder("late/inside.bin", data);
  provider_.SetMode(FetchMode::HoldAfterFirstBlock);
  Child reader = StartAs(kUserId, kGroupId, {kCat, path});
  // One block has arrived and the rest wait for Release, so the fetch is under way while the
  // folder event is still queued.
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.blockResults().size() == 1; }));
  provider_.HoldDeletes(false);
  // Once the second delete is reported, the folder's creation has been
  // handled too (events are handled in order).
  ASSERT_EQ(::unlink(second.c_str()), 0);
  auto secondReported = [&] {
    for (const Notice& n : provider_.notices()) {
      if (n.type == CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION && n.path == second) return true;
    }
    return false;
  };
  // Release comes only after the second delete completion is seen, so the folder's creation is
  // handled while the fetch is still open.
  EXPECT_TRUE(provider_.WaitFor(secondReported)) << "the notification thread is stuck";
  provider_.Release();
  ChildResult result = Finish(reader);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(result.output == data);
  // This second wait gives back the same answer as before; it adds no new check before the content
  // is compared.
  provider_.WaitFor(secondReported);
  EXPECT_EQ(Attr(path, state::kHydrated), "1");
  // The file is read straight from this process to see what is on disk, apart from what cat saw.
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(content == data) << "the fetched data was punched out";
  EXPECT_EQ(provider_.fetches(), 1);
}

// The whole file is hydrated through a handle, and then dehydration is tried in three states. It
// is refused while another process has the file open and refused while not in sync. When in sync
// and unshared it succeeds, and the next read fetches again.
TEST_F(HydrationTest, HydrateAndDehydrateThroughHandles) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string data = Pattern(64 * 1024, 11);
  const std::string path = MakePlaceholder("pinned.bin", data);
  HANDLE handle = OpenItem(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  LARGE_INTEGER zero{}, all{};
  // The length is the largest signed 64-bit value, so the range from 0 reaches the end of any
  // file. The same value is used in every later test.
  all.QuadPart = 0x7fffffffffffffffLL;
  ASSERT_EQ(CfHydratePlaceholder(handle, zero, all, CF_HYDRATE_FLAG_NONE, nullptr), S_OK);
  EXPECT_EQ(provider_.fetches(), 1);
  // This process asked, so the low half of the request key is 0, unlike the 1 seen for child
  // readers.
  EXPECT_EQ(provider_.lastFetchInfo().RequestKey & 0xffffffff, 0) << "this process asked";
  EXPECT_EQ(Attr(path, state::kHydrated), "1");
  // The buffer holds 128 bytes, and its start is read as CF_PLACEHOLDER_STANDARD_INFO to get
  // OnDiskDataSize.
  std::vector<BYTE> buffer(128, 0);
  ASSERT_TRUE(SUCCEEDED(CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(),
                                             128, nullptr)));
  EXPECT_EQ(reinterpret_cast<CF_PLACEHOLDER_STANDARD_INFO*>(buffer.data())->OnDiskDataSize.QuadPart,
            static_cast<LONGLONG>(data.size()));

  // Another process holds the file open: refused, data stays.
  {
    // The forked child opens the file, reports whether that worked, and then blocks reading from
    // the parent. This keeps its descriptor open while the parent tries to dehydrate.
    Forked holder([&](int in, int out) {
      WriteLine(out, ::open(path.c_str(), O_RDONLY) >= 0 ? "open" : "failed");
      ReadLineFrom(in);  // holds it until the parent goes on
      return 0;
    });
    ASSERT_EQ(holder.ReadLine(), "open");
    EXPECT_EQ(CfDehydratePlaceholder(handle, zero, all, CF_DEHYDRATE_FLAG_NONE, nullptr),
              HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  }  // killed and reaped
  EXPECT_EQ(Attr(path, state::kHydrated), "1");
  EXPECT_TRUE(HasData(path));

  // Not in sync: refused.
  ASSERT_EQ(CfSetInSyncState(handle, CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE,
                             nullptr),
            S_OK);
  EXPECT_EQ(CfDehydratePlaceholder(handle, zero, all, CF_DEHYDRATE_FLAG_NONE, nullptr),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC));
  EXPECT_TRUE(HasData(path));

  // In sync and not open elsewhere: the blocks are freed, the next read fetches.
  ASSERT_EQ(CfSetInSyncState(handle, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, nullptr),
            S_OK);
  // After the two refusals the file is set back to in sync, so this third try differs from them
  // only in that no other process has the file open.
  EXPECT_EQ(CfDehydratePlaceholder(handle, zero, all, CF_DEHYDRATE_FLAG_NONE, nullptr), S_OK);
  EXPECT_EQ(provider_.fetches(), 1) << "dehydrating fetches nothing";
  EXPECT_FALSE(HasData(path));
  // Dehydrating frees the blocks but keeps the logical size.
  EXPECT_EQ(Stat(path).st_size, static_cast<off_t>(data.size()));
  EXPECT_EQ(Attr(path, state::kHydrated), "0");
  ChildResult result = RunAs(kUserId, kGroupId, {kCat, path});
  EXPECT_TRUE(result.output == data);
  EXPECT_EQ(provider_.fetches(), 2);
  CfCloseHandle(handle);
}

// A hydrated file of two full blocks plus a 100-byte tail is dehydrated through a plain read
// handle. The tail block must be freed too, so HasData has to turn false.
TEST_F(HydrationTest, DehydrateThroughAReadHandle) {
  ASSERT_EQ(Connect(), S_OK);
  // A partial last block: it is freed as well, not only zeroed.
  const std::string data = Pattern(2 * 4096 + 100, 12);
  const std::string path = MakePlaceholder("read-handle.bin", data);
  // The provider's callback is still busy after the last block: the
  // hydrated file is nonetheless open nowhere else.
  provider_.SetMode(FetchMode::ServeThenHold);
  ASSERT_EQ(RunAs(kUserId, kGroupId, {kCat, path}).exitCode, 0);
  ASSERT_EQ(Attr(path, state::kHydrated), "1");
  std::u16string wide = platform::Utf8ToWide(path);
  // The handle allows only FILE_SHARE_READ. It would fail with a sharing violation if the held
  // callback still counted as another opener.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
  provider_.Release();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "sharing violation";
  LARGE_INTEGER zero{}, all{};
  all.QuadPart = 0x7fffffffffffffffLL;
  EXPECT_EQ(CfDehydratePlaceholder(handle, zero, all, CF_DEHYDRATE_FLAG_NONE, nullptr), S_OK)
      << "the caller's own handle is no other program";
  EXPECT_FALSE(HasData(path));
  EXPECT_EQ(Attr(path, state::kHydrated), "0");
  CloseHandle(handle);
  ChildResult result = RunAs(kUserId, kGroupId, {kCat, path});
  EXPECT_TRUE(result.output == data);
}

// A write from another process must clear the in-sync attribute. For the dehydrated case the write
// must first fetch the server text, so the result keeps it ahead of the appended line.
TEST_F(HydrationTest, ContentChangedByAnotherProcessIsNoLongerInSync) {
  ASSERT_EQ(Connect(), S_OK);
  struct Case {
    const char* name;
    bool hydrateFirst;
  };
  for (const Case& c : {Case{"hydrated.txt", true}, Case{"dehydrated.txt", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = MakePlaceholder(c.name, "server text\n");
    if (c.hydrateFirst) {
      ASSERT_EQ(RunAs(kUserId, kGroupId, {kCat, path}).exitCode, 0);
    }
    ChildResult result =
        RunAs(kUserId, kGroupId, {"/bin/sh", "-c", "echo appended >> '" + path + "'"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The in-sync change may be recorded after the writer exits, hence the wait.
    EXPECT_TRUE(provider_.WaitFor([&] { return Attr(path, state::kInSync) == "0"; }));
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "server text\nappended\n") << "a write first fetches the content";
  }
}

// A placeholder with no provider connected must never give its sparse holes as zeros. This holds
// before the first connect and after a disconnect, for root as well, and through
// CfHydratePlaceholder. A mode the owner sets while connected must survive the disconnect and the
// reconnect.
TEST_F(HydrationTest, DehydratedFileIsUnreadableWithoutAProvider) {
  const std::string data = Pattern(9000, 5);
  const std::string before = MakePlaceholder("never-connected.bin", data);
  // Nothing is connected yet, so the read must fail. It must also not output a run of 100 NUL
  // bytes, which would be the sparse holes handed out as data.
  ChildResult result = RunAs(kUserId, kGroupId, {kCat, before});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_EQ(result.output.find(std::string(100, '\0')), std::string::npos)
      << "sparse zeros handed out as content";

  // Created while connected, readable while connected, unreadable after.
  ASSERT_EQ(Connect(), S_OK);
  const std::string during = MakePlaceholder("during.bin", data);
  // While connected, both placeholders show mode 0644, whether they were made before the connect
  // or during it.
  EXPECT_EQ(Stat(during).st_mode & 07777, 0644u);
  EXPECT_EQ(Stat(before).st_mode & 07777, 0644u);
  ASSERT_EQ(Disconnect(), S_OK);
  for (const auto& path : {before, during}) {
    result = RunAs(kUserId, kGroupId, {kCat, path});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.output.find("Input/output error"), std::string::npos) << result.output;
    // Root as well: the filter, not the mode, refuses the read.
    ProcessResult asRoot = RunProcess(kCat, {path});
    EXPECT_NE(asRoot.status, 0);
    EXPECT_TRUE(asRoot.out.empty());
  }
  HANDLE handle = OpenItem(during);
  LARGE_INTEGER zero{}, all{};
  all.QuadPart = 0x7fffffffffffffffLL;
  // Without a connection, hydrating reports that the provider is not running, and the provider is
  // never called.
  EXPECT_EQ(CfHydratePlaceholder(handle, zero, all, CF_HYDRATE_FLAG_NONE, nullptr),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING));
  CfCloseHandle(handle);
  EXPECT_EQ(provider_.fetches(), 0);

  // A mode the owner gave a dehydrated file stays its mode: the filter,
  // not the mode, keeps its holes from being read.
  ASSERT_EQ(Connect(), S_OK);
  // The chmod is done while connected, so it changes the file's real mode and not the one shown
  // while closed.
  ASSERT_EQ(::chmod(during.c_str(), 0600), 0);
  ASSERT_EQ(Disconnect(), S_OK);
  // The 0600 set by the owner still shows after the disconnect, yet root is still refused.
  EXPECT_EQ(Stat(during).st_mode & 07777, 0600u);
  EXPECT_NE(RunProcess(kCat, {during}).status, 0) << "root read a dehydrated file";
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_EQ(Stat(during).st_mode & 07777, 0600u);
  EXPECT_EQ(Stat(before).st_mode & 07777, 0644u);
}

// Disconnect must answer a reader whose fetch the provider is holding, and it must do so before
// the held callback ends. The blocks the provider sends after that are refused, and the file stays
// dehydrated with its normal mode.
TEST_F(HydrationTest, DisconnectAnswersAPendingReadWithAnError) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string path = MakePlaceholder("pending.bin", Pattern(8192, 9));
  provider_.SetMode(FetchMode::Hold);
  Child reader = StartAs(kUserId, kGroupId, {kCat, path});
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.fetches() == 1; }));
  HRESULT disconnected = E_FAIL;
  // Disconnect runs on its own thread because it returns only after the held callback ends. The
  // reader's EIO is collected while the callback is still held.
  std::thread disconnect([&] { disconnected = Disconnect(); });
  // The reader gets its error while the provider's callback is still busy.
  ChildResult result = Finish(reader);
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.output.find("Input/output error"), std::string::npos) << result.output;
  provider_.Release();
  disconnect.join();
  EXPECT_EQ(disconnected, S_OK);
  ASSERT_FALSE(provider_.blockResults().empty());
  // Under Hold, the first block goes out only after Release, which comes after the disconnect.
  EXPECT_NE(provider_.blockResults().front(), S_OK) << "blocks after the disconnect are refused";
  EXPECT_EQ(Attr(path, state::kHydrated), "0");
  EXPECT_FALSE(HasData(path));
  EXPECT_EQ(Stat(path).st_mode & 07777, 0644u) << "the filter, not the mode, refuses its reads";
  EXPECT_NE(RunProcess(kCat, {path}).status, 0);
}

// Failures of the marking step are injected with ENOMEM, which surfaces as
// ERROR_NOT_ENOUGH_MEMORY. The test covers three cases: a placeholder created while connected, a
// dehydration, and the walk during a connect. In each case the file must never become readable as
// zeros, and the caller must get the error.
TEST_F(HydrationTest, AFileThatCannotBeMarkedStaysClosedAndTheCallerLearnsIt) {
  struct ResetMarks {
    // The destructor turns injection off on every way out of the test, failed ASSERTs included, so
    // later tests are not affected.
    ~ResetMarks() { platform::cf::testing::FailNthMark(0, 0); }
  } reset;
  const std::string data = Pattern(9000, 51);
  auto readsNoZeros = [&](const std::string& path) {
    ChildResult result = RunAs(kUserId, kGroupId, {kCat, path});
    return result.exitCode != 0 && result.output.find(std::string(64, '\0')) == std::string::npos;
  };
  ASSERT_EQ(Connect(), S_OK);

  // A placeholder created while connected.
  platform::cf::testing::FailNthMark(1, ENOMEM);
  std::u16string base = platform::Utf8ToWide(root_);
  CF_PLACEHOLDER_CREATE_INFO info{};
  info.RelativeFileName = u"unmarked.bin";
  info.FsMetadata.FileSize.QuadPart = static_cast<LONGLONG>(data.size());
  info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  EXPECT_EQ(CfCreatePlaceholders(base.c_str(), &info, 1, CF_CREATE_FLAG_NONE, nullptr),
            HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  // The per-item result carries the same error as the call.
  EXPECT_EQ(info.Result, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  const std::string unmarked = root_ + "/unmarked.bin";
  // The failed placeholder may be left on disk or not. If it is there, it must have mode 0 and
  // give no zeros to a reader.
  if (::access(unmarked.c_str(), F_OK) == 0) {
    EXPECT_EQ(Stat(unmarked).st_mode & 07777, 0u);
    EXPECT_TRUE(readsNoZeros(unmarked));
  }

  // A dehydration: refused, the data stays.
  const std::string hydrated = MakePlaceholder("hydrated.bin", data);
  ASSERT_EQ(RunAs(kUserId, kGroupId, {kCat, hydrated}).exitCode, 0);
  // The failure is armed after the hydrating read, so it hits the dehydration's mark and not the
  // hydration's.
  platform::cf::testing::FailNthMark(1, ENOMEM);
  HANDLE handle = OpenItem(hydrated);
  LARGE_INTEGER zero{}, all{};
  all.QuadPart = 0x7fffffffffffffffLL;
  EXPECT_EQ(CfDehydratePlaceholder(handle, zero, all, CF_DEHYDRATE_FLAG_NONE, nullptr),
            HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  CfCloseHandle(handle);
  // The refused dehydration leaves the data and the hydrated attribute as they were.
  EXPECT_EQ(Attr(hydrated, state::kHydrated), "1");
  EXPECT_TRUE(RunAs(kUserId, kGroupId, {kCat, hydrated}).output == data);

  // The connect walk: the connect fails; the file whose mark failed is
  // closed, the other one is refused by the filter.
  ASSERT_EQ(Disconnect(), S_OK);
  const std::string first = MakePlaceholder("first.bin", data);
  const std::string second = MakePlaceholder("second.bin", data);
  // The second mark of the connect walk fails. Which of the two files is marked second is not
  // fixed, so either may be the one with mode 0.
  platform::cf::testing::FailNthMark(2, ENOMEM);
  EXPECT_EQ(Connect(), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE((Stat(first).st_mode & 07777) == 0 || (Stat(second).st_mode & 07777) == 0);
  for (const std::string& path : {first, second}) {
    EXPECT_TRUE(readsNoZeros(path)) << path;
  }
  // With injection off, a new connect succeeds and the file the filter refused is served normally.
  platform::cf::testing::FailNthMark(0, 0);
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_TRUE(RunAs(kUserId, kGroupId, {kCat, second}).output == data);
}

// The files of one call are marked in batches: across the batches' edges
// every file is guarded and served, and the one file the filter refuses is
// left out alone.
TEST_F(HydrationTest, ManyPlaceholdersOfOneCallAreMarkedInBatchesAndARefusedOneIsLeftOut) {
  // The same reset guard as above, so an early failure cannot leave the injected fault armed.
  struct ResetMarks {
    ~ResetMarks() { platform::cf::testing::FailNthMark(0, 0); }
  } reset;
  ASSERT_EQ(Connect(), S_OK);
  constexpr int kCount = 150;
  // FailNthMark counts from 1, so kRefused + 1 makes the mark of index 70, the 71st file, fail.
  constexpr int kRefused = 70;  // in the second batch
  std::vector<std::u16string> names, identities;
  // The names and identities are kept in vectors that outlive the call, because each info only
  // points into them.
  std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(kCount);
  for (int i = 0; i < kCount; ++i) {
    names.push_back(platform::Utf8ToWide("many-" + std::to_string(i) + ".bin"));
    identities.push_back(names.back());
  }
  for (int i = 0; i < kCount; ++i) {
    CF_PLACEHOLDER_CREATE_INFO& info = infos[i];
    info.RelativeFileName = names[i].c_str();
    info.FsMetadata.FileSize.QuadPart = 5000 + i;
    info.FileIdentity = identities[i].c_str();
    // The identity length is in bytes and includes the terminating NUL. For "many-0.bin" that is
    // (10 + 1) * sizeof(WCHAR).
    info.FileIdentityLength = static_cast<DWORD>((identities[i].size() + 1) * sizeof(WCHAR));
    info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    // The provider serves content by absolute path, so each entry is keyed with root_ and seeded
    // with its index, matching the size of 5000 + i.
    provider_.SetContent(root_ + "/many-" + std::to_string(i) + ".bin", Pattern(5000 + i, i));
  }
  platform::cf::testing::FailNthMark(kRefused + 1, ENOMEM);
  DWORD processed = 0;
  const std::u16string base = platform::Utf8ToWide(root_);
  EXPECT_EQ(CfCreatePlaceholders(base.c_str(), infos.data(), kCount, CF_CREATE_FLAG_NONE, &processed),
            HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  // The call goes on past the failed item, so all 150 are reported as processed, although the call
  // as a whole fails.
  EXPECT_EQ(processed, static_cast<DWORD>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string path = root_ + "/many-" + std::to_string(i) + ".bin";
    if (i == kRefused) {
      EXPECT_EQ(infos[i].Result, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
      // The refused file is removed instead of being left unguarded.
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a file the filter does not guard goes again";
      continue;
    }
    ASSERT_EQ(infos[i].Result, S_OK) << i;
    EXPECT_EQ(Stat(path).st_mode & 07777, 0644u) << i;
    EXPECT_EQ(Stat(path).st_size, 5000 + i) << i;
  }
  // The sampled indices sit on both sides of 64 and 128, the batch edges this test crosses, plus
  // the first and last file.
  for (int i : {0, 63, 64, 127, 128, kCount - 1}) {
    EXPECT_TRUE(RunAs(kUserId, kGroupId, {kCat, root_ + "/many-" + std::to_string(i) + ".bin"}).output ==
                Pattern(5000 + i, i))
        << i;
  }
}

// A failed data sync after the blocks arrive must fail the fetch. The reader gets EIO, the
// unsynced data is punched out, the provider sees a failed block result, and a later read
// succeeds.
TEST_F(HydrationTest, AFailedDataSyncFailsTheFetch) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string data = Pattern(3 * 4096 + 1, 52);
  const std::string path = MakePlaceholder("unsynced.bin", data);
  // Only one sync fails, and injection is turned off as soon as the reader is done, so the retry
  // below runs normally.
  platform::cf::testing::FailDataSyncs(1, EIO);
  ChildResult result = RunAs(kUserId, kGroupId, {kCat, path});
  platform::cf::testing::FailDataSyncs(0, 0);
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.output.find("Input/output error"), std::string::npos)
      << result.output.substr(0, 200);
  EXPECT_EQ(Attr(path, state::kHydrated), "0");
  EXPECT_FALSE(HasData(path)) << "unsynced data is punched out";
  // The failed result reaches the provider through its last recorded block result, perhaps after
  // the reader has exited.
  EXPECT_TRUE(provider_.WaitFor([&] {
    auto results = provider_.blockResults();
    return !results.empty() && FAILED(results.back());
  })) << "the provider learns it too";
  result = RunAs(kUserId, kGroupId, {kCat, path});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(result.output == data);
}

// With two workers both held, a third fetch waits in a queue and a fourth reader is killed while
// it waits. The held downloads hit the 1.5 s limit, while the queued request has no such limit.
// The killed request must never reach the provider.
TEST_F(HydrationTest, AFetchWaitingForAWorkerHasNoClockAndAnEndedOneNoCallback) {
  struct ResetLimits {
    // Passing 0 and 0 ms puts back the limits in force before the test, on every way out.
    ~ResetLimits() { platform::cf::testing::SetFetchLimits(0, std::chrono::milliseconds(0)); }
  } reset;
  // Two workers, each held by a download that sends nothing; the time-out
  // is short so that the test need not wait a minute.
  platform::cf::testing::SetFetchLimits(2, std::chrono::milliseconds(1500));
  ASSERT_EQ(Connect(), S_OK);
  std::vector<std::string> paths, contents;
  for (int i = 0; i < 4; ++i) {
    contents.push_back(Pattern(6000 + i, 60 + i));
    paths.push_back(MakePlaceholder("queued-" + std::to_string(i), contents.back()));
  }
  provider_.SetMode(FetchMode::Hold);
  Child first = StartAs(kUserId, kGroupId, {kCat, paths[0]});
  Child second = StartAs(kUserId, kGroupId, {kCat, paths[1]});
  // Both workers are busy before the next two readers start, so those two can only queue.
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.fetches() == 2; }));
  Child queued = StartAs(kUserId, kGroupId, {kCat, paths[2]});
  Child abandoned = StartAs(kUserId, kGroupId, {kCat, paths[3]});
  ASSERT_TRUE(provider_.WaitFor([&] {
    return WaitsInFanotify(queued.pid()) && WaitsInFanotify(abandoned.pid());
  }));
  // The abandoned reader ends while still queued; its fetch must never be delivered.
  abandoned.Kill();
  Finish(abandoned);
  // The held downloads time out; the queued one has not started.
  for (Child* child : {&first, &second}) {
    ChildResult result = Finish(*child);
    EXPECT_NE(result.output.find("Input/output error"), std::string::npos) << result.output;
  }
  // Waiting 2000 ms, longer than the 1500 ms limit, shows that the queued request has no time-out
  // running.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(WaitsInFanotify(queued.pid())) << "failed before the provider was asked";
  provider_.Release();
  ChildResult result = Finish(queued);
  EXPECT_EQ(result.exitCode, 0) << result.output.substr(0, 200);
  EXPECT_TRUE(result.output == contents[2]);
  // The 300 ms pause leaves time for a stray callback for the killed request to show up before the
  // count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Three fetches: the two timed-out downloads and the queued one.
  EXPECT_EQ(provider_.fetches(), 3) << "a callback ran for a request that had ended";
  EXPECT_NE(provider_.lastFetchPath(), paths[3]);
}

// Twelve held downloads must all start at once. None of them may wait for a worker behind the
// others, which holds only if the default limits allow at least twelve.
TEST_F(HydrationTest, LongDownloadsDoNotHoldUpTheFetchesBehindThem) {
  ASSERT_EQ(Connect(), S_OK);
  provider_.SetMode(FetchMode::Hold);
  std::vector<Child> readers;
  std::vector<std::string> contents;
  for (int i = 0; i < 12; ++i) {
    contents.push_back(Pattern(3000 + i, 70 + i));
    readers.push_back(
        StartAs(kUserId, kGroupId, {kCat, MakePlaceholder("long-" + std::to_string(i), contents[i])}));
  }
  // If fewer than 12 fetches start within the wait, the output shows how many did.
  EXPECT_TRUE(provider_.WaitFor([&] { return provider_.fetches() == 12; }))
      << provider_.fetches() << " of 12 downloads started";
  provider_.Release();
  for (int i = 0; i < 12; ++i) {
    ChildResult result = Finish(readers[i]);
    EXPECT_TRUE(result.output == contents[i]) << i;
  }
}

// A callback that calls CfDisconnectSyncRoot on its own connection must be refused with
// ERROR_CLOUD_FILE_INVALID_REQUEST. This must hold even while an outer Disconnect is waiting for
// that very callback; otherwise the two would wait for each other.
TEST_F(HydrationTest, DisconnectFromInsideACallbackIsRefusedEvenWhileAnotherDisconnectWaits) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string path = MakePlaceholder("held.bin", Pattern(8192, 53));
  std::atomic<HRESULT> inside{E_FAIL};
  std::atomic<bool> hookDone{false};
  // The hook runs at the end of the held callback, so it runs only after Release and while the
  // outer disconnect is waiting.
  provider_.SetFetchHook([&](const CF_CALLBACK_INFO* info) {
    inside = CfDisconnectSyncRoot(info->ConnectionKey);
    hookDone = true;
  });
  provider_.SetMode(FetchMode::Hold);
  Child reader = StartAs(kUserId, kGroupId, {kCat, path});
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.fetches() == 1; }));
  // This disconnect waits for the held callback, which then tries to
  // disconnect as well.
  std::atomic<bool> disconnected{false};
  std::thread disconnect([&] {
    Disconnect();
    disconnected = true;
  });
  Finish(reader);  // answered by the disconnect
  provider_.Release();
  // If the disconnect never finishes, join would hang, so the process exits at once with a
  // message.
  if (!provider_.WaitFor([&] { return disconnected.load(); })) {
    std::fprintf(stderr, "deadlock: the disconnects wait for each other\n");
    std::_Exit(1);
  }
  disconnect.join();
  EXPECT_TRUE(hookDone);
  EXPECT_EQ(inside.load(), HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
}

// The owner narrows a hydrated file to 0600. Dehydrating it, disconnecting and reconnecting must
// keep 0600, not widen it, and the file must still be served to its owner.
TEST_F(HydrationTest, DehydrationKeepsTheModeTheOwnerGaveTheHydratedFile) {
  ASSERT_EQ(Connect(), S_OK);
  const std::string data = Pattern(5000, 54);
  const std::string path = MakePlaceholder("private.bin", data);
  ASSERT_EQ(RunAs(kUserId, kGroupId, {kCat, path}).exitCode, 0);
  // The chmod runs as the owner, who is allowed to change the mode.
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/chmod", "600", path}).exitCode, 0);
  HANDLE handle = OpenItem(path);
  LARGE_INTEGER zero{}, all{};
  all.QuadPart = 0x7fffffffffffffffLL;
  ASSERT_EQ(CfDehydratePlaceholder(handle, zero, all, CF_DEHYDRATE_FLAG_NONE, nullptr), S_OK);
  CfCloseHandle(handle);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u) << "a private file became readable by others";
  ASSERT_EQ(Disconnect(), S_OK);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
  EXPECT_TRUE(RunAs(kUserId, kGroupId, {kCat, path}).output == data);
}

// An empty placeholder wrongly marked not hydrated must never be closed off or sent to the
// provider. Hydrating it succeeds with no fetch, and after a disconnect it keeps mode 0644 and
// reads as empty.
TEST_F(HydrationTest, AnEmptyFileHasNothingToFetchOnEveryPath) {
  // An empty placeholder marked "not hydrated" (by an older layer, or a
  // crash): no path may treat it as a file with content to fetch.
  const std::string path = MakePlaceholder("empty.txt", "");
  // The attribute is set before Connect, so the connect walk sees the wrong mark too.
  ASSERT_TRUE(platform::state::SetAttr(path, state::kHydrated, "0"));
  ASSERT_EQ(Connect(), S_OK);
  HANDLE handle = OpenItem(path);
  LARGE_INTEGER zero{}, all{};
  all.QuadPart = 0x7fffffffffffffffLL;
  EXPECT_EQ(CfHydratePlaceholder(handle, zero, all, CF_HYDRATE_FLAG_NONE, nullptr), S_OK);
  CfCloseHandle(handle);
  ASSERT_EQ(Disconnect(), S_OK);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0644u) << "closed as if it had data to fetch";
  ChildResult result = RunAs(kUserId, kGroupId, {kCat, path});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(provider_.fetches(), 0);
}

// CfHydratePlaceholder must return a failure when the provider fails, whether it fails at once or
// after one block. The file must be left not hydrated and with no data.
TEST_F(HydrationTest, HydratePlaceholderReportsAFailedTransfer) {
  ASSERT_EQ(Connect(), S_OK);
  LARGE_INTEGER zero{}, all{};
  all.QuadPart = 0x7fffffffffffffffLL;
  for (FetchMode mode : {FetchMode::Fail, FetchMode::FailHalfway}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The seed and the name come from the mode's value, so both passes use distinct files.
    const std::string data = Pattern(3 * 4096, 80 + static_cast<unsigned>(mode));
    const std::string path = MakePlaceholder("pin-fail-" + std::to_string(static_cast<int>(mode)), data);
    provider_.SetMode(mode);
    HANDLE handle = OpenItem(path);
    const HRESULT hr = CfHydratePlaceholder(handle, zero, all, CF_HYDRATE_FLAG_NONE, nullptr);
    CfCloseHandle(handle);
    EXPECT_TRUE(FAILED(hr)) << "a failed transfer reported as success";
    EXPECT_EQ(Attr(path, state::kHydrated), "0");
    EXPECT_FALSE(HasData(path));
  }
}

}  // namespace
}  // namespace nimbrel::test
