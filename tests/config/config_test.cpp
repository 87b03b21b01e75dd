// Reading "nimbrel_cfg.json": one small file per case under data/, with the
// local folders in a temporary tree and FTP partitions probing a real server
// on loopback. "@ROOT@", "@PORT@" and "@DEAD_PORT@" in the files are replaced
// by the case's temporary folder, the server's port and a port nobody
// listens on.
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/connection.h"
#include "ftp_fixture.h"
#include "platform/win32/errors.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test::FtpServer;
using nimbrel::test::TempDir;

using nimbrel::test::ReadFile;
using nimbrel::test::W;
// Converts UTF-16 text from the settings into UTF-8, so it can be compared with the narrow
// expected lines and streamed into failure messages.
std::string U(const std::u16string& wide) { return platform::WideToUtf8(wide); }

// Replaces every occurrence of from in place. The next search starts after the inserted text, so a
// replacement that itself contains from is not scanned again. Example: in "@ROOT@/a @ROOT@/b" with
// to "/t", the first match is at 0. The text becomes "/t/a @ROOT@/b", the search resumes at 2, and
// the second match is found at 5.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A fake executable beside which the configuration, "Naming" and "ICO" live.
class Installation {
 public:
  // Lays out plain.txt, an existing folder and a copy of data's Naming/rules.json under bin/. It
  // then points the executable path at bin/nimbrel, so configurationPath() and the Naming and ICO
  // lookups resolve inside this temporary tree. plain.txt and existing serve the LOCAL_PATH cases.
  explicit Installation(const std::string& serverUser = "user") {
    root_.WriteFile("plain.txt", "not a folder");
    root_.MakeDir("existing");
    root_.WriteFile("bin/Naming/rules.json", ReadFile(std::string(NIMBREL_CONFIG_DATA) + "/Naming/rules.json"));
    platform::SetExecutablePathOverride(W(root_.Path("bin/nimbrel")));
    serverUser_ = serverUser;
  }
  // Clears the override so later tests do not resolve paths inside a tree about to be deleted. The
  // destructor body runs before the members are destroyed, so the server and both folders still
  // exist here.
  ~Installation() { platform::SetExecutablePathOverride(u""); }

  // Copies data/<name> beside the executable with its placeholders filled;
  // starts the FTP server when the file needs one.
  std::u16string Install(const std::string& name) {
    std::string text = ReadFile(std::string(NIMBREL_CONFIG_DATA) + "/" + name);
    // The server is started only for files that name @PORT@. Fs-only cases therefore run without
    // one, and port() stays 0 for them.
    if (text.find("@PORT@") != std::string::npos) {
      nimbrel::test::FtpServerOptions options;
      options.root = served_.path();
      options.user = serverUser_;
      server_ = std::make_unique<FtpServer>(options);
      ReplaceAll(text, "@PORT@", std::to_string(server_->port()));
    }
    // A fresh unused port is picked on each install and kept, so Fill can put the same number into
    // the expected lines. It is substituted whether or not the file names it.
    deadPort_ = nimbrel::test::UnusedPort();
    ReplaceAll(text, "@DEAD_PORT@", std::to_string(deadPort_));
    ReplaceAll(text, "@ROOT@", root_.path());
    // Written where configurationPath() points under the override set in the constructor, and that
    // same path is returned to the caller.
    root_.WriteFile("bin/nimbrel_cfg.json", text);
    return configurationPath();
  }

  std::string Path(const std::string& relative) const { return root_.Path(relative); }
  // Returns 0 when no server was started, so @PORT@ in an expected line of a server-less case is
  // filled as "0".
  int port() const { return server_ ? server_->port() : 0; }
  // The text with the placeholders of Install filled as they were there.
  std::string Fill(std::string text) const {
    ReplaceAll(text, "@PORT@", std::to_string(port()));
    ReplaceAll(text, "@DEAD_PORT@", std::to_string(deadPort_));
    ReplaceAll(text, "@ROOT@", root_.path());
    return text;
  }

 private:
  // Members are destroyed in reverse order of declaration, so server_ stops before served_ (its
  // root folder) and root_ are removed.
  TempDir root_{"nimbrel-config"};
  TempDir served_{"nimbrel-config-ftp"};
  std::string serverUser_;
  std::unique_ptr<FtpServer> server_;
  int deadPort_ = 0;
};

// One partition expected in AppSettings::partitions after loading, looked up there by its name.
struct Accepted {
  std::u16string name;
  std::int32_t number;
  std::int32_t transport;
  std::string localPath;  // text after the case's root and a "/" (or a "\\")
  std::int32_t encoding;
  bool serverPort;  // port is the test server's (else 21)
};

// One data file and everything expected after loading it. Fields a designated initializer leaves
// out keep their defaults (false, empty, "user"), so a case names only what it checks.
struct Case {
  std::string file;
  // The expected return value of loadConfiguration. The three flags after it are compared only
  // when it is true.
  bool loaded;
  bool autorun, log, trayIcon;
  std::vector<Accepted> accepted;
  // Paths relative to the case's root that must be folders after loading, or must not exist at
  // all, showing which partitions reached folder creation.
  std::vector<std::string> createdFolders;
  std::vector<std::string> absentFolders;
  // The user the test FTP server accepts, passed to Installation before the file is installed.
  std::string serverUser = "user";
  // The diagnostic line of each partition left out, in order (placeholders
  // as in the files); a line ending in "..." is a prefix.
  std::vector<std::string> leftOut;
  // The line of a file that is not read as a whole, after its path.
  std::string fileLine;
  // Further checks of this case, given the settings and the installation.
  std::function<void(const AppSettings&, const Installation&)> more;
};

// gtest calls this to print a parameter. The file name is enough to tell the cases apart in
// failure output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class ConfigurationFile : public ::testing::TestWithParam<Case> {};

// Loads one data file and compares the return value, each diagnostic on stderr, the flags, each
// accepted partition and the folders on disk.
TEST_P(ConfigurationFile, LoadsAsExpected) {
  const Case& c = GetParam();
  Installation installation(c.serverUser);
  AppSettings settings;
  std::vector<LeftOutPartition> leftOut;
  // Installing before the capture starts keeps anything the fixture prints out of the compared
  // text.
  const std::u16string path = installation.Install(c.file);
  testing::internal::CaptureStderr();
  EXPECT_EQ(loadConfiguration(path, settings, &leftOut), c.loaded);
  const std::string stderrText = testing::internal::GetCapturedStderr();
  std::string expectedText;
  // An ASSERT, because the loop below indexes both vectors with the same i. On a mismatch, the
  // captured stderr shows what was actually reported.
  ASSERT_EQ(leftOut.size(), c.leftOut.size()) << stderrText;
  for (std::size_t i = 0; i < leftOut.size(); ++i) {
    const std::string line = U(leftOut[i].line);
    std::string expected = installation.Fill(c.leftOut[i]);
    // An expected line ending in "..." is a prefix: "abc..." becomes "abc", and only the first
    // three characters of the real line are compared. A line that is just "..." has size 3 and is
    // compared whole.
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
      expected.resize(expected.size() - 3);
      EXPECT_EQ(line.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(line, expected);
    }
    // The number stored with the left-out partition must equal the printed one. For "Partition 11
    // \"http\" is left out...", stoi reads from after "Partition " and stops at the space, giving
    // 11.
    EXPECT_EQ(leftOut[i].number, std::stoi(line.substr(std::string("Partition ").size())));
    // Builds the exact stderr expected: each left-out line once, newline-terminated, in the order
    // reported.
    expectedText += line + "\n";
    // No password of the files ever shows.
    for (const char* secret : {"\"pass\"", "\"wrong\"", "pass.", "wrong."}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // A rejected file yields exactly one line, so the text built from the partition lines is
  // replaced, not extended.
  if (!c.fileLine.empty()) {
    expectedText = "The configuration \"" + U(path) + "\" is not read: " + c.fileLine;
    // With a trailing "...", only the start and the final ".\n" are checked. expectedText then
    // takes the captured text, so the exact comparison below passes. Example: "it is not JSON:
    // ..." accepts any parser message that ends in a period.
    if (expectedText.ends_with("...")) {
      expectedText.resize(expectedText.size() - 3);
      EXPECT_TRUE(stderrText.starts_with(expectedText) && stderrText.ends_with(".\n")) << stderrText;
      expectedText = stderrText;
    } else {
      expectedText += ".\n";
    }
  }
  EXPECT_EQ(stderrText, expectedText);
  if (c.loaded) {
    EXPECT_EQ(settings.autorun, c.autorun);
    EXPECT_EQ(settings.log, c.log);
    EXPECT_EQ(settings.trayIcon, c.trayIcon);
  }

  // Checking the exact size first means every loaded partition must be one of the accepted ones,
  // with none extra.
  ASSERT_EQ(settings.partitions.size(), c.accepted.size());
  for (const Accepted& a : c.accepted) {
    auto it = settings.partitions.find(a.name);
    ASSERT_NE(it, settings.partitions.end()) << U(a.name);
    const PartitionConfig& p = it->second;
    EXPECT_EQ(p.name, a.name);
    EXPECT_EQ(p.number, a.number) << U(a.name);
    EXPECT_EQ(p.transport, a.transport) << U(a.name);
    // Each accepted partition must carry kAppliedFolders. The cases show every other
    // PROTOCOL.APPLIED value being left out.
    EXPECT_EQ(p.applied, kAppliedFolders) << U(a.name);
    // The last character of Path("") is the separator after the root. A localPath starting with
    // "\\" is appended after dropping it, so the configured backslashes are compared as written,
    // e.g. root "/r/" and "\\back\\slash" give "/r\\back\\slash".
    const std::string root = installation.Path("");
    EXPECT_EQ(p.localPath, W(a.localPath[0] == '\\' ? root.substr(0, root.size() - 1) + a.localPath
                                                     : installation.Path(a.localPath)))
        << U(a.name);
    EXPECT_EQ(p.encoding, a.encoding) << U(a.name);
    // Partitions marked serverPort must carry the test server's port. All others, fs partitions
    // included, expect 21.
    EXPECT_EQ(p.port, a.serverPort ? installation.port() : 21) << U(a.name);
  }
  for (const std::string& folder : c.createdFolders)
    EXPECT_TRUE(fs::is_directory(installation.Path(folder))) << folder;
  for (const std::string& folder : c.absentFolders)
    EXPECT_FALSE(fs::exists(installation.Path(folder))) << folder;
  if (c.more) c.more(settings, installation);
}

// Each entry runs as its own parameterised test through ValuesIn below. The comments inside state
// what each data file shows.
const Case kCases[] = {
    // A file not read as a whole says why in one line.
    // (No data file: the configuration written is empty.)
    {.file = "missing.json", .loaded = false, .fileLine = "it is not JSON: it ends early"},
    {.file = "truncated.json", .loaded = false, .fileLine = "it is not JSON: ..."},
    {.file = "root_array.json", .loaded = false, .fileLine = "its outermost value is not an object"},
    // Nothing of the partitions is touched when the file is rejected.
    {.file = "no_parameters.json", .loaded = false, .absentFolders = {"fs1"},
     .fileLine = "PARAMETERS is missing or not an object"},
    {.file = "parameters_not_object.json", .loaded = false, .absentFolders = {"fs1"},
     .fileLine = "PARAMETERS is missing or not an object"},
    {.file = "partitions_not_array.json", .loaded = false, .absentFolders = {"fs1"},
     .fileLine = "PARTITIONS is missing or not an array"},
    // A boolean or a string is not a number. A list that is no array keeps
    // the default; an array's strings replace it.
    {.file = "flags.json", .loaded = true, .autorun = false, .log = true, .trayIcon = false,
     .more = [](const AppSettings& s, const Installation&) {
       // flags.json gives this list as something other than an array, so the default program list
       // is kept unchanged.
       EXPECT_EQ(s.noDownloadPrograms, DefaultNoDownloadPrograms());
     }},
    {.file = "flags_numbers.json", .loaded = true, .autorun = true, .log = false, .trayIcon = true,
     .more = [](const AppSettings& s, const Installation&) {
       // An array replaces the default list entirely rather than extending it.
       EXPECT_EQ(s.noDownloadPrograms, (std::vector<std::string>{"my-indexer", "baloo_file"}));
     }},
    {.file = "protocols.json",
     .loaded = true,
     .accepted = {{u"upper", 1, kTransportFs, "upper", 65001, false},
                  {u"last", 12, kTransportFs, "last", 65001, false}},
     // "http" passes the protocol check, so its folder is made before it is
     // rejected; recognised but unserved APPLIED values are rejected earlier.
     .createdFolders = {"http"},
     .absentFolders = {"opencde", "orvanevault", "files", "noapplied", "cyrillic", "sftp", "flat",
                       "protostring"},
     .leftOut = {"Partition 2 \"opencde\" is left out: only PROTOCOL.APPLIED \"folders\" is served.",
                 "Partition 3 \"orvanevault\" is left out: only PROTOCOL.APPLIED \"folders\" is served.",
                 "Partition 4 \"files\" is left out: PROTOCOL.APPLIED \"files\" is none of folders, orvanevault, opencde.",
                 "Partition 5 \"noapplied\" is left out: PROTOCOL.APPLIED \"\" is none of folders, orvanevault, opencde.",
                 "Partition 6 \"cyrillic\" is left out: PROTOCOL.TRANSPORT \"F\\u0405\" is none of fs, ftp, http.",
                 "Partition 7 \"sftp\" is left out: PROTOCOL.TRANSPORT \"sftp\" is none of fs, ftp, http.",
                 "Partition 8 \"flat\" is left out: PROTOCOL is missing or not an object.",
                 "Partition 9 \"protostring\" is left out: PROTOCOL is missing or not an object.",
                 "Partition 10 \"\" is left out: the entry is not a JSON object.",
                 "Partition 11 \"http\" is left out: the transport http is not served."},
     .more =
         [](const AppSettings& s, const Installation&) {
           // The version is kept as the configured text.
           EXPECT_EQ(s.partitions.at(u"upper").version, u"2.1");
         }},
    {.file = "fs_partition.json",
     .loaded = true,
     // No CONNECTION and no SYNC are read for "fs".
     .accepted = {{u"", 1, kTransportFs, "new/deep/fs", 65001, false}},
     .createdFolders = {"new/deep/fs"},
     .more =
         [](const AppSettings& s, const Installation&) {
           // An empty NAME is accepted and the partition is stored under the empty key.
           const PartitionConfig& p = s.partitions.at(u"");
           EXPECT_EQ(p.version, u"3");
           EXPECT_TRUE(p.url.empty());
           EXPECT_TRUE(p.login.empty());
           EXPECT_TRUE(p.password.empty());
           EXPECT_EQ(p.syncRead, 0);
           EXPECT_EQ(p.syncWrite, 0);
           EXPECT_TRUE(p.projectIds.empty());
           // Folder names keep non-ASCII text such as Cyrillic intact through loading.
           EXPECT_EQ(p.folderNames, (std::vector<std::u16string>{u"x", u"Папка"}));
           EXPECT_TRUE(p.regexFolderNames.empty());
           // Icon names are stored as given here, not resolved to paths.
           EXPECT_EQ(p.partitionIcon, u"p.ico");
           EXPECT_EQ(p.sectionIcon, u"7");
           // No naming rules are loaded for this partition and no file path is recorded.
           EXPECT_FALSE(p.naming.loaded);
           EXPECT_TRUE(p.naming.filePath.empty());
         }},
    {.file = "local_paths.json",
     .loaded = true,
     // "\" separates on this platform; the configured text itself is kept.
     .accepted = {{u"existing", 5, kTransportFs, "existing", 65001, false},
                  {u"backslash", 6, kTransportFs, "\\back\\slash", 65001, false}},
     .createdFolders = {"back/slash"},
     .absentFolders = {"sub"},
     .leftOut = {"Partition 1 \"file\" is left out: LOCAL_PATH \"@ROOT@/plain.txt\" is not a folder.",
                 "Partition 2 \"belowfile\" is left out: LOCAL_PATH \"@ROOT@/plain.txt/sub\" cannot be created: Not a directory.",
                 "Partition 3 \"missing\" is left out: LOCAL_PATH is empty.",
                 "Partition 4 \"empty\" is left out: LOCAL_PATH is empty.",
                 // The line stays one line.
                 "Partition 7 \"two\\x0alines\" is left out: LOCAL_PATH \"@ROOT@/plain.txt\" is not a folder.",
                 // Nothing is made below the folder the program started in.
                 "Partition 8 \"tilde\" is left out: LOCAL_PATH \"~/FTP\" is not an absolute path."},
     .more =
         [](const AppSettings&, const Installation& i) {
           // The partitions rejected for paths at or under plain.txt leave the file itself a
           // regular file.
           EXPECT_TRUE(fs::is_regular_file(i.Path("plain.txt")));
         }},
    {.file = "ftp.json",
     .loaded = true,
     .accepted = {{u"ok", 1, kTransportFtp, "ok", 0, true},
                  {u"cp1251", 2, kTransportFtp, "cp1251", 1251, true}},
     // The folder comes before the login test, but not before the check
     // that the keys a partition needs are filled in.
     .createdFolders = {"ok", "cp1251", "badpass", "unreachable", "noconnection", "portstring"},
     .absentFolders = {"nourl"},
     .leftOut = {"Partition 3 \"badpass\" is left out: the FTP server 127.0.0.1:@PORT@ refused the login of user \"user\".",
                 "Partition 4 \"unreachable\" is left out: the FTP server 127.0.0.1:@DEAD_PORT@ cannot be reached.",
                 "Partition 5 \"noconnection\" is left out: CONNECTION is missing or not an object.",
                 "Partition 6 \"connectionarray\" is left out: CONNECTION is missing or not an object.",
                 "Partition 7 \"nourl\" is left out: CONNECTION.URL is empty.",
                 "Partition 8 \"portstring\" is left out: CONNECTION.PORT \"@PORT@\" is not a number from 1 to 65535."},
     .more =
         [](const AppSettings& s, const Installation&) {
           // The accepted host is stored as given in CONNECTION.URL.
           const PartitionConfig& ok = s.partitions.at(u"ok");
           EXPECT_EQ(ok.url, u"127.0.0.1");
           // CONNECTION.MAX_CONNECTIONS: 1 to 64, else the default of 8.
           EXPECT_EQ(ok.maxConnections, 2);
           // An out-of-range or absent value here takes the default constant; the other partition
           // shows the configured value kept.
           EXPECT_EQ(s.partitions.at(u"cp1251").maxConnections, kDefaultMaxConnections);
           // CONNECTION.REUSE_CONNECTIONS: 0 or 1, else 1 (also when absent).
           EXPECT_EQ(ok.reuseConnections, 0);
           EXPECT_EQ(s.partitions.at(u"cp1251").reuseConnections, 1);
           // CONNECTION.LISTING_CONNECTIONS: 1 to 16, else the default of 8.
           EXPECT_EQ(ok.listingConnections, 1);
           EXPECT_EQ(s.partitions.at(u"cp1251").listingConnections, kDefaultListingConnections);
           // Login and password are stored as configured, so the partition can reconnect later
           // with the same credentials.
           EXPECT_EQ(ok.login, u"user");
           EXPECT_EQ(ok.password, u"pass");
           EXPECT_EQ(ok.syncRead, 2);
           EXPECT_EQ(ok.syncWrite, 3);
           // SYNC values are per partition: ok carries 2 and 3, while cp1251 expects a read value
           // of 0.
           EXPECT_EQ(s.partitions.at(u"cp1251").syncRead, 0);
         }},
    // Each wrong value of CONNECTION leaves its partition out with a line
    // that names the key and what it expects, never falling back to a
    // default. URL takes a host, host:port and ftp://host[:port]/.
    {.file = "wrong_values.json",
     .loaded = true,
     .accepted = {{u"hostport", 18, kTransportFtp, "u1", 65001, true},
                  {u"ftpurl", 19, kTransportFtp, "u2", 65001, true},
                  {u"ftpupper", 20, kTransportFtp, "u3", 65001, true}},
     .createdFolders = {"w1", "w10", "w17"},
     .absentFolders = {"w9"},
     .leftOut =
         {"Partition 1 \"portzero\" is left out: CONNECTION.PORT 0 is not a number from 1 to 65535.",
          "Partition 2 \"porttext\" is left out: CONNECTION.PORT \"@PORT@\" is not a number from 1 to 65535.",
          "Partition 3 \"portfraction\" is left out: CONNECTION.PORT 21.5 is not a number from 1 to 65535.",
          "Partition 4 \"encodingtext\" is left out: CONNECTION.ENCODING \"65001\" is not a number from 0 to 65535.",
          "Partition 5 \"maxconnections\" is left out: CONNECTION.MAX_CONNECTIONS 65 is not a number from 1 to 64.",
          "Partition 6 \"reuse\" is left out: CONNECTION.REUSE_CONNECTIONS 7 is neither 0 nor 1.",
          "Partition 7 \"listing\" is left out: CONNECTION.LISTING_CONNECTIONS [...] is not a number from 1 to 16.",
          "Partition 8 \"tls\" is left out: CONNECTION.TLS is neither 0 nor 1.",
          "Partition 9 \"nologin\" is left out: CONNECTION.LOGIN is empty.",
          "Partition 10 \"sftpurl\" is left out: CONNECTION.URL \"sftp://127.0.0.1/\" is not an FTP address "
          "(expected host, host:port or ftp://host[:port]/).",
          "Partition 11 \"ftpsurl\" is left out: CONNECTION.URL \"ftps://127.0.0.1:@PORT@\" names ftps://; "
          "write ftp://host[:port]/ and CONNECTION.TLS 1.",
          "Partition 12 \"urlfolder\" is left out: CONNECTION.URL \"ftp://127.0.0.1:@PORT@/pub/\" names a folder; "
          "a partition shows the login folder (expected host, host:port or ftp://host[:port]/).",
          "Partition 13 \"urluser\" is left out: CONNECTION.URL \"ftp://user@127.0.0.1:@PORT@/\" holds a user name; "
          "give it as CONNECTION.LOGIN (expected host, host:port or ftp://host[:port]/).",
          "Partition 14 \"urlportzero\" is left out: CONNECTION.URL \"127.0.0.1:0\" names no port from 1 to 65535 "
          "(expected host, host:port or ftp://host[:port]/).",
          "Partition 15 \"urlportclash\" is left out: CONNECTION.URL \"127.0.0.1:@PORT@\" names the port @PORT@, "
          "CONNECTION.PORT 21.",
          "Partition 16 \"urlspace\" is left out: CONNECTION.URL \"127.0.0.1 :@PORT@\" is not an address "
          "(expected host, host:port or ftp://host[:port]/).",
          "Partition 17 \"urlnohost\" is left out: CONNECTION.URL \"ftp://:@PORT@/\" names no host "
          "(expected host, host:port or ftp://host[:port]/)."},
     .more =
         [](const AppSettings& s, const Installation&) {
           // All three accepted URL forms are stored as the bare host, with the port coming from
           // the URL or CONNECTION.PORT.
           for (const char16_t* name : {u"hostport", u"ftpurl", u"ftpupper"})
             EXPECT_EQ(s.partitions.at(name).url, u"127.0.0.1");
         }},
    {.file = "ftp_login_null.json",
     .loaded = true,
     .accepted = {{u"nulllogin", 1, kTransportFtp, "nulllogin", 0, true}},
     .serverUser = "null",
     .more =
         [](const AppSettings& s, const Installation&) {
           // The login is the text "null", which the server is set up to accept as its user, so
           // the partition passes the probe.
           EXPECT_EQ(s.partitions.at(u"nulllogin").login, u"null");
         }},
    {.file = "duplicates.json",
     .loaded = true,
     .accepted = {{u"dup", 1, kTransportFtp, "dup1", 0, true}, {u"Dup", 3, kTransportFs, "dup3", 65001, false}},
     // The dropped duplicate still went through every check.
     .createdFolders = {"dup2"},
     .leftOut = {"Partition 2 \"dup\" is left out: partition 1 has the same NAME."}},
    {.file = "naming.json",
     .loaded = true,
     .accepted = {{u"named", 1, kTransportFs, "named", 65001, false},
                  {u"namedmissing", 2, kTransportFs, "namedmissing", 65001, false},
                  {u"namednumber", 3, kTransportFs, "namednumber", 65001, false}},
     .more =
         [](const AppSettings& s, const Installation& i) {
           // rules.json is found under bin/Naming beside the executable and parsed into two
           // fields. The Cyrillic display name checks that UTF-8 text survives.
           const NamingRules& named = s.partitions.at(u"named").naming;
           EXPECT_TRUE(named.loaded);
           EXPECT_EQ(named.filePath, W(i.Path("bin/Naming/rules.json")));
           ASSERT_EQ(named.fields.size(), 2u);
           EXPECT_EQ(named.fields.at(u"PRJ").display, u"Проект");
           const NamingRules& missing = s.partitions.at(u"namedmissing").naming;
           EXPECT_FALSE(missing.loaded);
           // For a naming file that does not exist, the resolved path is still recorded although
           // nothing is loaded.
           EXPECT_EQ(missing.filePath, W(i.Path("bin/Naming/absent.json")));
           EXPECT_FALSE(s.partitions.at(u"namednumber").naming.loaded);
           // This partition gets neither loaded rules nor a resolved file path.
           EXPECT_TRUE(s.partitions.at(u"namednumber").naming.filePath.empty());
         }},
};

// gtest parameter names may hold only letters, digits and underscores. "ftp_login_null.json"
// becomes "ftp_login_null", and any other character is turned into '_'.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.file.substr(0, info.param.file.find('.'));
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Unlike missing.json, which installs an empty file that fails as "ends early", no file exists
// here, so the message is that it cannot be read.
TEST(ConfigurationFile, AnAbsentFileSaysItCannotBeRead) {
  TempDir root("nimbrel-config-absent");
  AppSettings settings;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(loadConfiguration(W(root.Path("nimbrel_cfg.json")), settings));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The configuration \"" + root.Path("nimbrel_cfg.json") + "\" is not read: it cannot be read.\n");
}

TEST(ConfigurationFile, PartitionNamesDecideTheConnectionIds) {
  // ConnectionTable is shared global state. Resetting it before and after keeps entries from
  // leaking between tests.
  ResetConnectionTableForTests();
  Installation installation;
  AppSettings settings;
  ASSERT_TRUE(loadConfiguration(installation.Install("order.json"), settings));
  createConnections(settings);
  ASSERT_EQ(ConnectionTable.size(), 2u);
  // Order follows the names, not the numbers: "a" comes first although its number is 2. The
  // provider id and account end in the table index.
  EXPECT_EQ(ConnectionTable.at(0).config.name, u"a");
  EXPECT_EQ(ConnectionTable.at(0).config.number, 2);
  EXPECT_EQ(ConnectionTable.at(0).providerId, u"TarnwellProviderId0");
  EXPECT_EQ(ConnectionTable.at(0).providerAccount, u"TarnwellProviderAccount0");
  EXPECT_EQ(ConnectionTable.at(1).config.name, u"b");
  EXPECT_EQ(ConnectionTable.at(1).providerId, u"TarnwellProviderId1");
  ResetConnectionTableForTests();
}

TEST(Probe, StaleLastErrorDoesNotFailAGoodLogin) {
  TempDir served("nimbrel-probe");
  FtpServer server({.root = served.path()});
  PartitionConfig config;
  config.url = u"127.0.0.1";
  config.login = u"user";
  config.password = u"pass";
  config.port = server.port();
  // A leftover ERROR_ACCESS_DENIED must not be read as a failed login, so the correct password
  // still succeeds. A wrong password and then port 0 must each fail.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(probeServer(config));
  config.password = u"wrong";
  EXPECT_FALSE(probeServer(config));
  config.password = u"pass";
  config.port = 0;
  EXPECT_FALSE(probeServer(config));
}

TEST(Paths, ExecutableFolderAndConfigurationPath) {
  struct Case {
    std::u16string exe;
    std::u16string folder;
    std::u16string configuration;
  };
  // "/" plus 496 'x' is 497 characters, the base for the two lengths at the edge of the buffer
  // below.
  const std::u16string longFolder = u"/" + std::u16string(496, u'x');
  // Only the final separator and name are removed, so doubled separators before them remain. For a
  // file at the root, the folder is "/" and the configuration name follows with no second
  // separator.
  const Case cases[] = {
      {u"/opt/nimbrel/nimbrel", u"/opt/nimbrel", u"/opt/nimbrel/nimbrel_cfg.json"},
      {u"/opt//nimbrel//nimbrel", u"/opt//nimbrel", u"/opt//nimbrel/nimbrel_cfg.json"},
      {u"/nimbrel", u"/", u"/nimbrel_cfg.json"},
      {u"/opt/Программа/nimbrel", u"/opt/Программа", u"/opt/Программа/nimbrel_cfg.json"},
      // 499 characters fit the 500-character buffer; 500 would be cut short.
      {longFolder + u"/a", longFolder, longFolder + u"/nimbrel_cfg.json"},
      {longFolder + u"/ab", u"", u""},
  };
  for (const Case& c : cases) {
    // The override replaces the real executable path for both executableFolder() and
    // configurationPath().
    platform::SetExecutablePathOverride(c.exe);
    EXPECT_EQ(executableFolder(), c.folder) << U(c.exe);
    EXPECT_EQ(configurationPath(), c.configuration) << U(c.exe);
  }
  platform::SetExecutablePathOverride(u"");
  AppSettings settings;
  // With an executable path too long for the buffer, configurationPath() is empty, and
  // loadConfiguration on it returns false.
  platform::SetExecutablePathOverride(longFolder + u"/ab");
  EXPECT_FALSE(loadConfiguration(configurationPath(), settings));
  platform::SetExecutablePathOverride(u"");
}

TEST(Paths, IconPathsResolveBesideTheExecutable) {
  TempDir root("nimbrel-icons");
  root.WriteFile("bin/ICO/p.ico", "icon");
  root.WriteFile("elsewhere/abs.ico", "icon");
  // A folder named like an icon is still returned, since only existence is checked.
  root.MakeDir("bin/ICO/folder.ico");
  platform::SetExecutablePathOverride(W(root.Path("bin/nimbrel")));
  struct Case {
    std::u16string name;
    std::u16string expected;
  };
  // Relative names are joined to bin/ICO without collapsing "..". Absolute names are kept only
  // when they exist. Anything that resolves to nothing, including the empty name, yields an empty
  // string.
  const Case cases[] = {
      {u"", u""},
      {u"p.ico", W(root.Path("bin/ICO/p.ico"))},
      {u"missing.ico", u""},
      {u"folder.ico", W(root.Path("bin/ICO/folder.ico"))},  // any file-system object
      {W(root.Path("elsewhere/abs.ico")), W(root.Path("elsewhere/abs.ico"))},
      {W(root.Path("elsewhere/none.ico")), u""},
      {u"../../elsewhere/abs.ico", W(root.Path("bin/ICO/../../elsewhere/abs.ico"))},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveIconPath(c.name), c.expected) << U(c.name);
  platform::SetExecutablePathOverride(u"");
}

TEST(Tables, ProtocolNamesLowerCaseOnlyAsciiLetters) {
  // Only ASCII letters are lowered; Ä and Ж stay as given.
  EXPECT_EQ(asciiLower(u"FTP Folders ÄЖ"), u"ftp folders ÄЖ");
  // Exactly three transports and three applied kinds are known, matching the "none of" lists in
  // the diagnostics above.
  EXPECT_EQ(TransportKind.size(), 3u);
  EXPECT_EQ(TransportKind.at(u"ftp"), kTransportFtp);
  EXPECT_EQ(AppliedKind.size(), 3u);
  EXPECT_EQ(AppliedKind.at(u"orvanevault"), kAppliedOrvaneVault);
}

}  // namespace
