// Delete and rename notifications of a connected sync root, caused by other
// processes and by this one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cf_test_support.h"
#include "platform/shell/folder_settings.h"
#include "platform/storage/sync_root_registry.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"

namespace nimbrel::test {
namespace {

using NotificationTest = CloudFilesTest;

std::vector<Notice> NoticesOf(const TestProvider& provider, CF_CALLBACK_TYPE type,
                              const std::string& path) {
  std::vector<Notice> found;
  for (const auto& notice : provider.notices()) {
    if (notice.type == type && notice.path == path) found.push_back(notice);
  }
  return found;
}

TEST_F(NotificationTest, DeletesRaiseDeleteThenCompletionWithTheCauseInTheRequestKey) {
  const std::string sub = MakeFolderPlaceholder("sub");
  ASSERT_EQ(Connect(), S_OK);
  // A folder created while connected is watched too.
  const std::string inner = MakeFolderPlaceholder("sub/inner");
  struct Case {
    std::string path;
    bool byOtherProcess;
    bool folder;
  };
  const std::vector<Case> cases = {
      {MakePlaceholder("by-other.txt", "a"), true, false},
      {MakePlaceholder("by-self.txt", "b"), false, false},
      {MakePlaceholder("sub/inner/deep.txt", "c"), true, false},
      {inner, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.byOtherProcess) {
      ChildResult result = RunAs(kUserId, kGroupId,
                                 {c.folder ? "/bin/rmdir" : "/bin/rm", c.path});
      ASSERT_EQ(result.exitCode, 0) << result.output;
    } else {
      ASSERT_EQ(::unlink(c.path.c_str()), 0);
    }
    ASSERT_TRUE(provider_.WaitFor([&] {
      return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, c.path).empty();
    }));
    auto deletes = NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_DELETE, c.path);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].requestKey & 0xffffffff, c.byOtherProcess ? 1 : 0);
    EXPECT_EQ(deletes[0].flags, c.folder ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0u);
    EXPECT_EQ(deletes[0].ackResult, S_OK);
    // While the callback ran, the attribute query answered for the gone item.
    EXPECT_NE(deletes[0].attributesDuringCallback, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ((deletes[0].attributesDuringCallback & FILE_ATTRIBUTE_DIRECTORY) != 0, c.folder);
    EXPECT_FALSE(platform::state::DeletedItemAttributes(c.path).has_value())
        << "forgotten after the callback";
  }
  // Every delete comes before its completion.
  std::vector<std::string> order;
  for (const auto& notice : provider_.notices()) {
    if (notice.path == cases[0].path) order.push_back(std::to_string(notice.type));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"9", "10"}));
}

TEST_F(NotificationTest, RenamesRaiseCompletionWithNewPathSourceAndFormerIdentity) {
  const std::string folder = MakeFolderPlaceholder("folder");
  ASSERT_EQ(Connect(), S_OK);
  struct Case {
    std::string from;
    std::string to;
    bool byOtherProcess;
  };
  const std::vector<Case> cases = {
      {MakePlaceholder("a.txt", "a"), root_ + "/b.txt", true},
      {MakePlaceholder("c.txt", "c"), folder + "/c.txt", true},
      {MakePlaceholder("d.txt", "d"), root_ + "/e.txt", false},
      {folder, root_ + "/renamed-folder", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const auto identity = platform::state::GetAttr(c.from, platform::state::kIdentity);
    if (c.byOtherProcess) {
      ChildResult result = RunAs(kUserId, kGroupId, {"/bin/mv", c.from, c.to});
      ASSERT_EQ(result.exitCode, 0) << result.output;
    } else {
      ASSERT_EQ(std::rename(c.from.c_str(), c.to.c_str()), 0);
    }
    ASSERT_TRUE(provider_.WaitFor([&] {
      return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, c.to).empty();
    }));
    auto renames = NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, c.to);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].source, c.from);
    EXPECT_EQ(renames[0].identity, identity.value_or(""));
    EXPECT_EQ(renames[0].requestKey & 0xffffffff, c.byOtherProcess ? 1 : 0);
  }
  // A file that is no placeholder (made here, never on the server) is not
  // the provider's: its rename raises nothing. Notices come in order, so
  // once a later placeholder rename is seen, none came for it.
  const std::string plain = temp_->WriteFile("root/plain.txt", "local");
  const std::string saved = root_ + "/saved.txt";
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/mv", plain, saved}).exitCode, 0);
  const std::string marker = MakePlaceholder("marker.txt", "m");
  const std::string markerMoved = root_ + "/marker-moved.txt";
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/mv", marker, markerMoved}).exitCode, 0);
  ASSERT_TRUE(provider_.WaitFor([&] {
    return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, markerMoved).empty();
  }));
  EXPECT_TRUE(NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, saved).empty());

  // The renamed folder stays watched: a delete inside it is still seen.
  const std::string inside = root_ + "/renamed-folder/c.txt";
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/rm", inside}).exitCode, 0);
  EXPECT_TRUE(provider_.WaitFor([&] {
    return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_DELETE, inside).empty();
  }));
}

// The folder icon is set while the root is connected (and may change
// there): writing its settings file is no rename or deletion of the user's,
// so the provider hears nothing of it. A rename made after the writes is
// the first notice: notices come in order.
TEST_F(NotificationTest, FolderIconWritesRaiseNoNotice) {
  const std::string sentinel = MakePlaceholder("sentinel.txt", "s");
  ASSERT_EQ(Connect(), S_OK);
  for (std::u16string icon : {u"/icons/first.svg", u"/icons/second.svg"}) {
    SHFOLDERCUSTOMSETTINGS settings{};
    settings.dwSize = sizeof settings;
    settings.dwMask = FCSM_ICONFILE;
    settings.pszIconFile = icon.data();
    ASSERT_EQ(SHGetSetFolderCustomSettings(&settings, platform::Utf8ToWide(root_).c_str(), FCS_FORCEWRITE),
              S_OK);
  }
  const std::string moved = root_ + "/moved.txt";
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/mv", sentinel, moved}).exitCode, 0);
  ASSERT_TRUE(provider_.WaitFor([&] {
    return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, moved).empty();
  }));
  const auto notices = provider_.notices();
  ASSERT_EQ(notices.size(), 1u) << notices[0].path << " from " << notices[0].source;
  EXPECT_EQ(notices[0].source, sentinel);
}

TEST_F(NotificationTest, FolderMovedInIsWatchedAndItsPlaceholdersFetchOnDemand) {
  ASSERT_EQ(Connect(), S_OK);
  // A placeholder tree of the root's user built outside the sync root:
  // unreadable there.
  const std::string outside = temp_->MakeDir("outside/moved");
  ASSERT_EQ(::chown(outside.c_str(), kUserId, kGroupId), 0);
  const std::string data = Pattern(6000, 21);
  std::u16string wideParent = platform::Utf8ToWide(outside);
  CF_PLACEHOLDER_CREATE_INFO info{};
  info.RelativeFileName = u"file.bin";
  info.FsMetadata.FileSize.QuadPart = static_cast<LONGLONG>(data.size());
  info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  ASSERT_EQ(CfCreatePlaceholders(wideParent.c_str(), &info, 1, CF_CREATE_FLAG_NONE, nullptr), S_OK);
  struct stat st{};
  ASSERT_EQ(::stat((outside + "/file.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);

  const std::string inside = root_ + "/moved";
  ASSERT_EQ(std::rename(outside.c_str(), inside.c_str()), 0);
  const std::string file = inside + "/file.bin";
  provider_.SetContent(file, data);
  ASSERT_TRUE(provider_.WaitFor([&] {
    struct stat now{};
    return ::stat(file.c_str(), &now) == 0 && (now.st_mode & 07777) == 0644;
  })) << "the moved-in placeholder gets its mode back and its mark";
  ChildResult result = RunAs(kUserId, kGroupId, {"/bin/cat", file});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(result.output == data);
  EXPECT_EQ(provider_.fetches(), 1);
  // And the folder is watched.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_TRUE(provider_.WaitFor([&] {
    return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_DELETE, file).empty();
  }));
}

TEST_F(NotificationTest, ItemsWithABackslashInTheirNameAreNeitherReportedNorFetched) {
  // On Linux "\" is an ordinary character of a name; the system's paths read
  // it as a separator, so "a\b.txt" must never stand for the placeholder
  // a/b.txt (nor for the server file /a/b.txt).
  MakeFolderPlaceholder("a");
  const std::string lookalike = MakePlaceholder("a/b.txt", "server b");
  const std::string placeholder = MakePlaceholder("c.txt", "server c");
  ASSERT_EQ(Connect(), S_OK);
  const std::string plain = root_ + "/a\\b.txt";
  const std::string renamed = root_ + "/a\\c.txt";
  const std::string other = root_ + "/a\\d.txt";
  for (const std::string& command :
       {"echo x > '" + plain + "' && rm '" + plain + "'",
        "mv '" + placeholder + "' '" + renamed + "'",
        "echo d > '" + other + "' && mv '" + other + "' '" + root_ + "/d.txt'"}) {
    ChildResult result = RunAs(kUserId, kGroupId, {"/bin/sh", "-c", command});
    ASSERT_EQ(result.exitCode, 0) << command << ": " << result.output;
  }
  ChildResult read = RunAs(kUserId, kGroupId, {"/bin/cat", renamed});
  EXPECT_NE(read.exitCode, 0) << "the placeholder under a name with a \\ fetched: " << read.output;
  EXPECT_EQ(provider_.fetches(), 0);
  // Events are handled in order: once this deletion is reported, so is
  // everything before it.
  const std::string sentinel = MakePlaceholder("sentinel.txt", "s");
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/rm", sentinel}).exitCode, 0);
  ASSERT_TRUE(provider_.WaitFor([&] {
    return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, sentinel).empty();
  }));
  for (const Notice& notice : provider_.notices()) {
    if (notice.path == sentinel) continue;
    ADD_FAILURE() << "reported: type " << notice.type << " " << notice.path << " from "
                  << notice.source;
  }
  EXPECT_EQ(Attr(lookalike, platform::state::kIdentity).has_value(), true);
}

TEST_F(NotificationTest, ARootReachedThroughALinkReportsPathsUnderItsConfiguredName) {
  // The configured folder is a link to the real one (as /home is on some
  // systems); the provider maps the paths it is given to the server.
  const std::string link = temp_->Path("link");
  ASSERT_EQ(::symlink(root_.c_str(), link.c_str()), 0);
  platform::storage::SyncRootRecord record;
  record.id = syncRootId_;
  record.folder = link;
  ASSERT_EQ(platform::storage::StoreSyncRoot(record), S_OK);
  root_ = link;
  const std::string data = Pattern(5000, 41);
  const std::string file = MakePlaceholder("file.bin", data);
  const std::string gone = MakePlaceholder("gone.txt", "g");
  MakeFolderPlaceholder("dir");
  const std::string moved = MakePlaceholder("dir/moved.txt", "m");
  ASSERT_EQ(Connect(), S_OK);

  ChildResult result = RunAs(kUserId, kGroupId, {"/bin/cat", file});
  EXPECT_EQ(result.exitCode, 0) << result.output.substr(0, 200);
  EXPECT_TRUE(result.output == data);
  EXPECT_EQ(provider_.lastFetchPath(), file);
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/rm", gone}).exitCode, 0);
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/mv", moved, link + "/moved.txt"}).exitCode, 0);
  EXPECT_TRUE(provider_.WaitFor([&] {
    return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, gone).empty();
  }));
  EXPECT_TRUE(provider_.WaitFor([&] {
    return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, link + "/moved.txt")
                .empty();
  }));
  auto renames = NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, link + "/moved.txt");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].source, moved);
}

TEST_F(NotificationTest, NoticesNameTheItemWhereItWasWhenItHappened) {
  MakeFolderPlaceholder("x");
  const std::string first = MakePlaceholder("x/f1", "1");
  const std::string second = MakePlaceholder("x/f2", "2");
  const std::string third = MakePlaceholder("x/f3", "3");
  const std::string marker = MakePlaceholder("marker", "m");
  ASSERT_EQ(Connect(), S_OK);
  // The first deletion's callback takes a moment (as a server deletion
  // does); meanwhile the user deletes another file, renames a third and
  // deletes it under its new name (gone before its rename is handled, it is
  // still reported: the deletion after it names the new name), and renames
  // the folder.
  provider_.HoldDeletes(true);
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/rm", first}).exitCode, 0);
  ASSERT_TRUE(provider_.WaitFor([&] { return provider_.deletesEntered() == 1; }));
  const std::string script = "rm '" + second + "' && mv '" + third + "' '" + root_ +
                             "/x/g3' && rm '" + root_ + "/x/g3' && mv '" + root_ + "/x' '" +
                             root_ + "/y' && mkdir '" + root_ + "/y/z' && mv '" + root_ +
                             "/y/z' '" + root_ + "/w' && mv '" + marker + "' '" + marker +
                             "2'";
  ChildResult result = RunAs(kUserId, kGroupId, {"/bin/sh", "-c", script});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  provider_.HoldDeletes(false);
  // Notices come in order: once the marker's rename is seen, everything
  // before it has been handled.
  ASSERT_TRUE(provider_.WaitFor([&] {
    return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, marker + "2").empty();
  }));
  // The folder made in the meantime is watched under its present name: a
  // deletion inside it is seen there. It is no placeholder, so its own
  // rename raises nothing.
  ASSERT_EQ(RunAs(kUserId, kGroupId, {"/bin/sh", "-c", "echo a > '" + root_ + "/w/a' && rm '" +
                                                         root_ + "/w/a'"}).exitCode, 0);
  ASSERT_TRUE(provider_.WaitFor([&] {
    return !NoticesOf(provider_, CF_CALLBACK_TYPE_NOTIFY_DELETE, root_ + "/w/a").empty();
  }));
  std::vector<std::string> seen;
  for (const Notice& notice : provider_.notices()) {
    if (notice.type == CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION) continue;
    seen.push_back(std::to_string(notice.type) + " " + notice.path.substr(root_.size()) +
                   (notice.source.empty() ? "" : " from " + notice.source.substr(root_.size())));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"9 /x/f1", "9 /x/f2", "12 /x/g3 from /x/f3",
                                            "9 /x/g3", "12 /y from /x",
                                            "12 /marker2 from /marker", "9 /w/a"}));
}

}  // namespace
}  // namespace nimbrel::test
