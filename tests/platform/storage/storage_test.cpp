/*
 * Tests the platform storage layer that provides the Windows Storage API here: async operations on
 * a thread pool, file and folder lookups by path, Uri parsing, CryptographicBuffer string
 * conversions, and item properties stored on files inside a registered sync root. Every API
 * failure surfaces as a platform::HResultError, which CodeOf turns into the HRESULT a case
 * expects, so success and failure are checked from one table. The item-property tests register a
 * sync root in SetUp, using StateFixture's state folder. They then read the stored attributes back
 * directly to check what SetAsync wrote.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/storage/async.h"
#include "platform/storage/buffer.h"
#include "platform/storage/item_properties.h"
#include "platform/storage/storage_item.h"
#include "platform/storage/sync_root_manager.h"
#include "platform/storage/uri.h"
#include "platform/win32/errors.h"
#include "platform/win32/item_state.h"
#include "state_fixture.h"

using namespace winrt::Windows::Storage;
using namespace winrt::Windows::Storage::Provider;
using winrt::Windows::Foundation::IAsyncOperation;
using winrt::Windows::Foundation::Uri;
using winrt::Windows::Security::Cryptography::BinaryStringEncoding;
using winrt::Windows::Security::Cryptography::CryptographicBuffer;
namespace storage = platform::storage;

namespace {

// Runs call and returns the code of a thrown HResultError, or S_OK if nothing was thrown; any
// other exception passes through and fails the test.
template <typename F>
HRESULT CodeOf(F&& call) {
  try {
    call();
  } catch (const platform::HResultError& e) {
    return e.code();
  }
  return S_OK;
}

using StorageTest = nimbrel::test::StateFixture;

TEST(AsyncTest, ErrorsRaisedOnThePoolAreRaisedAgainByGet) {
  std::atomic<bool> ranOnPool{false};
  // The task records whether it ran on a pool thread and then throws, so get() must carry the
  // error back across threads.
  auto op = platform::async::RunOnThreadPool([&]() -> int {
    ranOnPool = platform::async::OnPoolThread();
    throw platform::HResultError(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  });
  EXPECT_EQ(CodeOf([&] { op.get(); }), E_ACCESSDENIED);
  EXPECT_EQ(CodeOf([&] { op.get(); }), E_ACCESSDENIED);  // every get() raises it
  EXPECT_TRUE(ranOnPool);
  // The test's own thread is not a pool thread, so OnPoolThread tells the two apart.
  EXPECT_FALSE(platform::async::OnPoolThread());

  EXPECT_EQ(platform::async::RunOnThreadPool([] { return 42; }).get(), 42);
  IAsyncOperation<int> empty;
  // A default-constructed operation has nothing to wait on, so get() throws a fixed code instead
  // of blocking.
  EXPECT_EQ(CodeOf([&] { empty.get(); }), static_cast<HRESULT>(0x8000000Eu));
}

TEST(AsyncTest, PoolTasksAwaitingPoolTasksDoNotDeadlock) {
  // More outer tasks than pool threads, each awaiting inner tasks in turn:
  // the shape of "a pool task awaits GetFileFromPathAsync, then SetAsync".
  std::vector<IAsyncOperation<int>> outer;
  // Each outer task blocks in get() on eight inner tasks; this finishes only if blocked pool tasks
  // do not keep the inner tasks from running.
  for (int i = 0; i < 16; ++i) {
    outer.push_back(platform::async::RunOnThreadPool([i] {
      int sum = 0;
      for (int j = 0; j < 8; ++j)
        sum += platform::async::RunOnThreadPool([i, j] { return i * j; }).get();
      return sum;
    }));
  }
  // Each outer sum is i times (0+1+...+7) = i*28; for example, i = 3 gives 84.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(outer[i].get(), i * 28);
}

TEST_F(StorageTest, FolderAndFileLookups) {
  std::string folder = temp_.MakeDir("dir");
  std::string file = temp_.WriteFile("dir/file.txt", "data");
  struct Case {
    std::string path;
    bool asFolder;
    HRESULT expected;
    std::string resultPath;
  };
  // The same folder written with backslashes checks that '\' is taken as a separator.
  std::string backslashed = folder;
  for (auto& c : backslashed)
    if (c == '/') c = '\\';
  // Paths are normalised: a trailing separator, '.', and 'sub/..' with no sub folder on disk all
  // give back the plain path. A file asked for as a folder gives ERROR_DIRECTORY, a folder asked
  // for as a file gives E_INVALIDARG, and a name below a file gives ERROR_PATH_NOT_FOUND. Relative
  // or empty paths give E_INVALIDARG.
  const Case cases[] = {
      {folder, true, S_OK, folder},
      {backslashed + "\\", true, S_OK, folder},
      {folder + "/./sub/..", true, S_OK, folder},
      {file, false, S_OK, file},
      {backslashed + "\\file.txt", false, S_OK, file},
      {file, true, HRESULT_FROM_WIN32(ERROR_DIRECTORY), ""},
      {folder, false, E_INVALIDARG, ""},
      {folder + "/missing", true, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ""},
      {folder + "/missing", false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ""},
      {file + "/below", false, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), ""},
      {"relative/dir", true, E_INVALIDARG, ""},
      {"", false, E_INVALIDARG, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::u16string got;
    HRESULT hr = CodeOf([&] {
      got = c.asFolder ? StorageFolder::GetFolderFromPathAsync(W(c.path)).get().Path()
                       : StorageFile::GetFileFromPathAsync(W(c.path)).get().Path();
    });
    EXPECT_EQ(hr, c.expected);
    if (hr == S_OK) {
      EXPECT_EQ(got, W(c.resultPath));
    }
  }
  // Name is the last component of the path.
  EXPECT_EQ(StorageFile::GetFileFromPathAsync(W(file)).get().Name(), u"file.txt");
}

TEST(UriTest, ParsesAbsoluteAddresses) {
  struct Case {
    std::u16string text;
    std::u16string scheme, host, path, query, fragment, absolute;
    int port;
  };
  // Scheme and host are lowered and an empty path becomes '/'. A port equal to the scheme's
  // default is left out of AbsoluteUri, as with h:443. User info stays in AbsoluteUri but not in
  // Host, and the file and urn cases report port -1.
  const Case cases[] = {
      {u"https://nimbrel.invalid/recyclebin", u"https", u"nimbrel.invalid", u"/recyclebin", u"", u"",
       u"https://nimbrel.invalid/recyclebin", 443},
      {u"HTTP://Example.COM", u"http", u"example.com", u"/", u"", u"", u"http://example.com/", 80},
      {u"ftp://user:pw@host:2121/a/b?x=1#top", u"ftp", u"host", u"/a/b", u"?x=1", u"#top",
       u"ftp://user:pw@host:2121/a/b?x=1#top", 2121},
      {u"http://[::1]:8080/", u"http", u"[::1]", u"/", u"", u"", u"http://[::1]:8080/", 8080},
      {u"https://h:443/p", u"https", u"h", u"/p", u"", u"", u"https://h/p", 443},
      {u"file:///D:\\Mirror", u"file", u"", u"/D:\\Mirror", u"", u"", u"file:///D:\\Mirror", -1},
      {u"urn:isbn:123", u"urn", u"", u"isbn:123", u"", u"", u"urn:isbn:123", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.text));
    Uri uri(c.text);
    EXPECT_EQ(uri.SchemeName(), c.scheme);
    EXPECT_EQ(uri.Host(), c.host);
    EXPECT_EQ(uri.Path(), c.path);
    EXPECT_EQ(uri.Query(), c.query);
    EXPECT_EQ(uri.Fragment(), c.fragment);
    EXPECT_EQ(uri.AbsoluteUri(), c.absolute);
    EXPECT_EQ(uri.Port(), c.port);
    // RawUri returns the text unchanged in every case, even where AbsoluteUri differs.
    EXPECT_EQ(uri.RawUri(), c.text);
  }
  // Refused texts include a missing or malformed scheme, an empty host, a port of 99999 or with
  // letters, an unclosed bracket, spaces, a line feed and an embedded NUL; the last string is
  // built with length 10 so the NUL is kept.
  const std::u16string bads[] = {u"", u"no-scheme", u":x", u"1http://h/", u"ht tp://h/", u"http:///path",
                             u"http://h:99999/", u"http://h:8x/", u"http://[::1/", u"http://a b/",
                             u"http://h/\npath", std::u16string(u"http://h/\0", 10)};
  for (const auto& bad : bads) {
    SCOPED_TRACE(platform::WideToUtf8(bad));
    EXPECT_EQ(CodeOf([&] { Uri uri(bad); }), E_INVALIDARG);
  }
}

TEST(CryptographicBufferTest, ConvertsStringsToBytes) {
  struct Case {
    std::u16string text;
    BinaryStringEncoding encoding;
    std::vector<std::uint8_t> bytes;
  };
  // Я takes two UTF-8 bytes and € three; the emoji is a surrogate pair in the u16string and four
  // UTF-8 bytes; UTF-16LE and UTF-16BE differ only in byte order.
  const Case cases[] = {
      {u"/->/srv", BinaryStringEncoding::Utf8, {'/', '-', '>', '/', 's', 'r', 'v'}},
      {u"Я€", BinaryStringEncoding::Utf8, {0xD0, 0xAF, 0xE2, 0x82, 0xAC}},
      {u"\U0001F600", BinaryStringEncoding::Utf8, {0xF0, 0x9F, 0x98, 0x80}},
      {u"", BinaryStringEncoding::Utf8, {}},
      {u"AЯ", BinaryStringEncoding::Utf16LE, {0x41, 0x00, 0x2F, 0x04}},
      {u"AЯ", BinaryStringEncoding::Utf16BE, {0x00, 0x41, 0x04, 0x2F}},
  };
  for (const auto& c : cases) {
    auto buffer = CryptographicBuffer::ConvertStringToBinary(c.text, c.encoding);
    EXPECT_EQ(buffer.Bytes(), c.bytes);
    EXPECT_EQ(buffer.Length(), c.bytes.size());
    // Converting back must give the original text, so each case checks both directions.
    EXPECT_EQ(CryptographicBuffer::ConvertBinaryToString(c.encoding, buffer), c.text);
  }
  // A lone high surrogate is written as the UTF-8 replacement character EF BF BD instead of
  // failing the conversion.
  EXPECT_EQ(CryptographicBuffer::ConvertStringToBinary(u"a\xD800z", BinaryStringEncoding::Utf8).Bytes(),
            (std::vector<std::uint8_t>{'a', 0xEF, 0xBF, 0xBD, 'z'}));
  EXPECT_EQ(CodeOf([] {
              CryptographicBuffer::ConvertStringToBinary(u"x", static_cast<BinaryStringEncoding>(7));
            }),
            E_INVALIDARG);
  // Three bytes are an odd count for UTF-16, so the conversion is refused.
  EXPECT_EQ(CodeOf([] {
              CryptographicBuffer::ConvertBinaryToString(
                  BinaryStringEncoding::Utf16LE, winrt::Windows::Storage::Streams::IBuffer({1, 2, 3}));
            }),
            E_INVALIDARG);
}

class ItemPropertiesTest : public nimbrel::test::StateFixture {
 protected:
  // StateFixture::SetUp runs first so that the state folder is set before Register stores the sync
  // root record; the two definitions give ids 1 and 2 display names for the comment summary.
  void SetUp() override {
    StateFixture::SetUp();
    root_ = temp_.MakeDir("root");
    file_ = temp_.WriteFile("root/sub/Doc_A_B.pdf", "data");
    StorageProviderSyncRootInfo info;
    info.Id(u"props");
    info.Path(StorageFolder::GetFolderFromPathAsync(W(root_)).get());
    auto defs = info.StorageProviderItemPropertyDefinitions();
    for (auto [id, name] : {std::pair{1, u"Автор"}, {2, u"Тип"}}) {
      StorageProviderItemPropertyDefinition def;
      def.Id(id);
      def.DisplayNameResource(name);
      defs.Append(def);
    }
    StorageProviderSyncRootManager::Register(info);
  }

  static StorageProviderItemProperty Prop(int id, std::u16string value, std::u16string icon) {
    StorageProviderItemProperty p;
    p.Id(id);
    p.Value(value);
    p.IconResource(icon);
    return p;
  }

  // The outer get() waits for the whole task, so an HResultError thrown by the lookup or the
  // update reaches the caller, as CodeOf relies on below.
  void Set(const std::string& path, const std::vector<StorageProviderItemProperty>& props) {
    // The system's shape: one pool task awaits the lookup, then the update.
    platform::async::RunOnThreadPool([&] {
      auto file = StorageFile::GetFileFromPathAsync(W(path)).get();
      StorageProviderItemProperties::SetAsync(file, props).get();
    }).get();
  }

  // Reads the summary attribute; nullopt means it is absent.
  std::optional<std::string> Comment() const { return platform::state::GetAttr(file_, storage::kXdgComment); }

  std::string root_, file_;
};

TEST_F(ItemPropertiesTest, StoredAndSummarisedThenReplaced) {
  // Properties are given out of id order to show that they are read back sorted by id.
  Set(file_, {Prop(2, u"PDF", u"/naming/pdf.ico"), Prop(1, u"Иванов", u"shell32.dll,-44")});
  EXPECT_EQ(storage::ReadItemProperties(file_),
            (std::vector<storage::StoredItemProperty>{{1, "Иванов", "shell32.dll,-44"},
                                                      {2, "PDF", "/naming/pdf.ico"}}));
  // Each property is one attribute named by its id, holding the value and the icon joined by a
  // line feed.
  EXPECT_EQ(platform::state::GetAttr(file_, "user.nimbrel.prop.2"), "PDF\n/naming/pdf.ico");
  // The comment joins 'display name: value' pairs in id order with '; '.
  EXPECT_EQ(Comment(), "Автор: Иванов; Тип: PDF");

  // Texts with the separator characters survive; an id without a definition
  // is titled by its number; properties missing from the new list go.
  Set(file_, {Prop(3, u"two\nlines\\", u"C:\\icons\\x.ico"), Prop(2, u"-", u"i")});
  EXPECT_EQ(storage::ReadItemProperties(file_),
            (std::vector<storage::StoredItemProperty>{{2, "-", "i"}, {3, "two\nlines\\", "C:\\icons\\x.ico"}}));
  // Id 1 is not in the new list, so its attribute is removed.
  EXPECT_FALSE(platform::state::GetAttr(file_, "user.nimbrel.prop.1"));
  EXPECT_EQ(Comment(), "Тип: -; 3: two\nlines\\");

  // An empty list clears every property and the comment attribute too.
  Set(file_, {});
  EXPECT_TRUE(storage::ReadItemProperties(file_).empty());
  EXPECT_FALSE(Comment());
}

TEST_F(ItemPropertiesTest, AnUnchangedSetWritesNothing) {
  const std::vector<StorageProviderItemProperty> props = {Prop(1, u"A", u"a.ico"), Prop(2, u"B", u"b.ico")};
  Set(file_, props);

  // A non-blocking inotify watch on attribute and content changes; read returning -1 with EAGAIN
  // means no event arrived.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, file_.c_str(), IN_ATTRIB | IN_MODIFY), 0);
  char buf[4096];
  Set(file_, props);
  EXPECT_EQ(read(fd, buf, sizeof buf), -1) << "an unchanged set woke the watchers";
  EXPECT_EQ(errno, EAGAIN);

  Set(file_, {Prop(1, u"A", u"a.ico"), Prop(2, u"changed", u"b.ico")});  // the control
  // The changed value does raise an event, which shows the watch itself works.
  EXPECT_GT(read(fd, buf, sizeof buf), 0);
  close(fd);
}

TEST_F(ItemPropertiesTest, RefusedOutsideASyncRootAndForMissingItems) {
  std::string outside = temp_.WriteFile("elsewhere/file.txt", "data");
  std::string sibling = temp_.WriteFile("root2/file.txt", "data");  // shares the prefix "root"
  // The file object is taken while the file exists, and the file is then deleted, so SetAsync
  // meets an item that is gone.
  auto gone = StorageFile::GetFileFromPathAsync(W(file_)).get();
  std::filesystem::remove(file_);
  const std::vector<StorageProviderItemProperty> props = {Prop(1, u"A", u"")};

  const HRESULT notUnderRoot = HRESULT_FROM_WIN32(storage::kErrorCloudFileNotUnderSyncRoot);
  // Pins the HRESULT built from the platform error constant to one fixed value.
  EXPECT_EQ(notUnderRoot, static_cast<HRESULT>(0x80070185u));
  EXPECT_EQ(CodeOf([&] { Set(outside, props); }), notUnderRoot);
  // sibling's path starts with the root's path text, so containment must be decided by whole path
  // components.
  EXPECT_EQ(CodeOf([&] { Set(sibling, props); }), notUnderRoot);
  EXPECT_EQ(CodeOf([&] { StorageProviderItemProperties::SetAsync(gone, props).get(); }),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // A default StorageFile names no item and is refused as an invalid argument.
  EXPECT_EQ(CodeOf([&] { StorageProviderItemProperties::SetAsync(StorageFile(), props).get(); }),
            E_INVALIDARG);
  // The refused call leaves no comment attribute on the outside file.
  EXPECT_FALSE(platform::state::GetAttr(outside, storage::kXdgComment));
}

}  // namespace
