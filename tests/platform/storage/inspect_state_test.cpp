// nimbrel-inspect state / pin / unpin, run as the real executable over real
// files whose layer attributes are set as the cloud-files layer sets them.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/win32/item_state.h"
#include "run_process.h"
#include "state_fixture.h"

namespace {

namespace state = platform::state;

// Runs the inspect executable at the path the NIMBREL_INSPECT macro gives, and returns its exit
// status, stdout and stderr.
nimbrel::test::ProcessResult RunInspect(const std::vector<std::string>& args) {
  return nimbrel::test::RunProcess(NIMBREL_INSPECT, args);
}

// Encodes text as UTF-16 little-endian with a trailing NUL unit, the byte form the identity
// attribute is given here; for example, u"A" gives the bytes 41 00 00 00.
std::string Utf16Identity(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text + u'\0') {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

class InspectStateTest : public ::testing::Test {
 protected:
  nimbrel::test::TempDir temp_;
};

TEST_F(InspectStateTest, StatePrintsOneLinePerPath) {
  std::string plain = temp_.WriteFile("plain.txt", "hello");

  std::string dehydrated = temp_ / "dehydrated.bin";
  {
    int fd = open(dehydrated.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);  // sparse: no data blocks
    close(fd);
  }
  // These attributes mark a dehydrated, in-sync, unpinned placeholder, and the expected line shows
  // hydrated=no with ondisk=0 alongside size=1048576.
  ASSERT_TRUE(state::SetAttr(dehydrated, state::kPlaceholder, "1"));
  ASSERT_TRUE(state::SetAttr(dehydrated, state::kHydrated, "0"));
  ASSERT_TRUE(state::SetAttr(dehydrated, state::kInSync, "1"));
  ASSERT_TRUE(state::SetAttr(dehydrated, state::kPin, "unpinned"));
  ASSERT_TRUE(state::SetAttr(dehydrated, state::kIdentity, Utf16Identity(u"Папка\\dehydrated.bin")));

  std::string partial = temp_ / "partial.bin";  // one block of data amid holes
  {
    int fd = open(partial.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    std::string block(4096, 'p');
    // One 4096-byte block at offset 65536 in a 1 MiB sparse file gives size=1048576 and
    // ondisk=4096; with no layer attributes it prints placeholder=no hydrated=yes.
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), 65536), 4096);
    close(fd);
  }

  std::string hydrated = temp_.WriteFile("hydrated.bin", std::string(8192, 'x'));
  ASSERT_TRUE(state::SetAttr(hydrated, state::kPlaceholder, "1"));
  ASSERT_TRUE(state::SetAttr(hydrated, state::kHydrated, "1"));
  ASSERT_TRUE(state::SetAttr(hydrated, state::kInSync, "0"));
  ASSERT_TRUE(state::SetAttr(hydrated, state::kPin, "pinned"));
  ASSERT_TRUE(state::SetAttr(hydrated, state::kIdentity, Utf16Identity(u"hydrated.bin")));

  // The folder is reported as hydrated=yes with size=0 even though no kHydrated attribute is set
  // on it.
  std::string folder = temp_.MakeDir("Папка");
  ASSERT_TRUE(state::SetAttr(folder, state::kPlaceholder, "1"));
  ASSERT_TRUE(state::SetAttr(folder, state::kInSync, "1"));
  ASSERT_TRUE(state::SetAttr(folder, state::kIdentity, Utf16Identity(u"Папка")));

  // The line feed in the name is printed escaped as \x0a, so each path still takes one output
  // line.
  std::string oddName = temp_.WriteFile("line\nbreak", "");
  std::string link = temp_ / "link";
  // The link is reported with size=0 and ondisk=0, not with the 5 bytes of plain.txt that it
  // points to.
  ASSERT_EQ(symlink(plain.c_str(), link.c_str()), 0);
  std::string missing = temp_ / "missing";

  // missing sits in the middle of the list, so the paths after it show that one failure does not
  // stop the run.
  auto run = RunInspect({"state", plain, dehydrated, partial, missing, hydrated, folder, oddName, link});
  // Status 1 goes with the one missing path, whose error is the only line on stderr.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out,
            plain + " placeholder=no hydrated=yes insync=no pin=none size=5 ondisk=5 identity=\n" +
            dehydrated +
            " placeholder=yes hydrated=no insync=yes pin=unpinned size=1048576 ondisk=0"
            " identity=Папка\\dehydrated.bin\n" +
            partial + " placeholder=no hydrated=yes insync=no pin=none size=1048576 ondisk=4096 identity=\n" +
            hydrated +
            " placeholder=yes hydrated=yes insync=no pin=pinned size=8192 ondisk=8192"
            " identity=hydrated.bin\n" +
            folder + " placeholder=yes hydrated=yes insync=yes pin=none size=0 ondisk=0 identity=Папка\n" +
            temp_.path() +
            "/line\\x0abreak placeholder=no hydrated=yes insync=no pin=none size=0 ondisk=0 identity=\n" +
            link + " placeholder=no hydrated=yes insync=no pin=none size=0 ondisk=0 identity=\n");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(missing), std::string::npos) << run.err;

  // With no paths, state is a usage error: status 2 and nothing on stdout.
  auto usage = RunInspect({"state"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.out.empty());
}

TEST_F(InspectStateTest, PinAndUnpinReplaceEachOther) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
  };
  // The files start with no pin, pinned and unpinned, so each command is checked against every
  // prior value.
  const Case cases[] = {{"none", std::nullopt}, {"pinned", "pinned"}, {"unpinned", "unpinned"}};
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    std::string path = temp_.WriteFile(std::string(c.name) + ".txt", "data");
    if (c.before) {
      ASSERT_TRUE(state::SetAttr(path, state::kPin, *c.before));
    }
    paths.push_back(path);
  }
  std::string folder = temp_.MakeDir("folder");
  paths.push_back(folder);
  std::string missing = temp_ / "missing";
  std::string readOnly = temp_.WriteFile("readonly.txt", "data");
  // The file is made read-only before pinning; the pin still succeeds, and the mode is checked
  // afterwards.
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  paths.push_back(readOnly);

  for (const char* command : {"pin", "unpin", "pin"}) {
    SCOPED_TRACE(command);
    // missing comes second, so the paths after it must still be handled despite the failure; it is
    // the one error line each run expects.
    std::vector<std::string> args = {command, paths[0], missing};
    args.insert(args.end(), paths.begin() + 1, paths.end());
    auto run = RunInspect(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    std::string wanted = std::string(command) == "pin" ? "pinned" : "unpinned";
    // Every path, including the folder and the read-only file, carries the pin value of the last
    // command.
    for (const auto& path : paths) EXPECT_EQ(state::GetAttr(path, state::kPin), wanted) << path;
  }
  // Pinning keeps the item's other attributes: the read-only file stays read-only.
  struct stat st;
  ASSERT_EQ(stat(readOnly.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);

  // paths[3] is the folder; with no missing path among the arguments this run exits 0.
  auto state = RunInspect({"state", paths[0], paths[3]});
  EXPECT_EQ(state.status, 0);
  EXPECT_NE(state.out.find(paths[0] + " placeholder=no hydrated=yes insync=no pin=pinned"), std::string::npos);
  EXPECT_NE(state.out.find(paths[3] + " placeholder=no hydrated=yes insync=no pin=pinned"), std::string::npos);
}

// The layer takes a backslash as a separator: a Linux name holding one
// would reach another item (a, backslash, b is "a/b" to it). Such a name is refused, never
// served with the other item's state or pinned in its place.
TEST_F(InspectStateTest, NamesTheLayerCannotAddressAreRefused) {
  // inner is the file b inside folder a; odd is a single file whose name holds a backslash.
  std::string inner = temp_.WriteFile("a/b", "inner");
  std::string odd = temp_.WriteFile("a\\b", "odd");
  for (const char* command : {"state", "pin", "unpin"}) {
    SCOPED_TRACE(command);
    auto run = RunInspect({command, odd});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Neither item gains a pin attribute, so the command acted on neither the odd name nor the
    // item the layer would map it to.
    EXPECT_FALSE(state::GetAttr(inner, state::kPin));
    EXPECT_FALSE(state::GetAttr(odd, state::kPin));
  }
}

}  // namespace
