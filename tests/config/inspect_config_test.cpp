// nimbrel-inspect config run as a real process: the loaded settings, one
// item a line, with texts escaped and the password never printed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ftp_fixture.h"
#include "run_process.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::TempDir;

TEST(InspectConfig, PrintsTheSettingsButNeverThePassword) {
  TempDir served("inspect-config-ftp");
  // A distinctive secret, so any find hit can only be a leak; the search for "Pa55" below also
  // catches a partly masked secret.
  const std::string secret = "Zq7-secret-Pa55";
  FtpServer server({.root = served.path(), .password = secret});
  TempDir root("inspect-config");
  // The naming rules are copied under root's Naming folder, because "NAMING": "rules.json"
  // resolves there, as naming.filePath below shows.
  std::ifstream rules(std::string(NIMBREL_CONFIG_DATA) + "/Naming/rules.json", std::ios::binary);
  root.WriteFile("Naming/rules.json", std::string(std::istreambuf_iterator<char>(rules), {}));
  const std::string config = root.WriteFile(
      "nimbrel_cfg.json",
      R"({"PARAMETERS": {"AUTORUN": 1, "LOG": 0, "TRAY_ICON": 2},
          "PARTITIONS": [
            {"NAME": "Архив", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"},
             "LOCAL_PATH": ")" + root.Path("ftp") + R"(",
             "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "user", "PASSWORD": ")" + secret +
          R"(", "PORT": )" + std::to_string(server.port()) + R"(, "ENCODING": 65001, "MAX_CONNECTIONS": 2,
          "REUSE_CONNECTIONS": 0, "LISTING_CONNECTIONS": 8},
             "NAMING": "rules.json"},
            {"NAME": "tab\tand\\back", "PROTOCOL": {"TRANSPORT": "fs", "APPLIED": "folders"},
             "LOCAL_PATH": ")" + root.Path("fs") + R"(",
             "SECTIONS": {"PROJECT_IDS": ["A", "B"]}}]})");

  // Runs the inspector binary as a child process and collects its exit status and both output
  // streams.
  const nimbrel::test::ProcessResult r = nimbrel::test::RunProcess(NIMBREL_INSPECT_PATH, {"config", config});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The secret appears nowhere, in neither output.
  EXPECT_EQ(r.out.find(secret), std::string::npos);
  EXPECT_EQ(r.err.find(secret), std::string::npos);
  EXPECT_EQ(r.out.find("Pa55"), std::string::npos);
  // Sections follow name order in UTF-16 code units ('t' U+0074 comes before 'А' U+0410), while
  // number keeps file order (Архив 1, tab 2). The fs partition shows defaults for every CONNECTION
  // member it lacks, such as port 21 and maxConnections 8. TRAY_ICON 2 prints as true.
  const std::string expected =
      "loaded: true\n"
      "autorun: true\n"
      "log: false\n"
      "trayIcon: true\n"
      "[partition tab\\tand\\\\back]\n"
      "name = tab\\tand\\\\back\n"
      "transport = 0\n"
      "applied = 0\n"
      "version = \n"
      "localPath = " + root.Path("fs") + "\n"
      "url = \n"
      "login = \n"
      "password = \n"
      "encoding = 65001\n"
      "port = 21\n"
      "syncRead = 0\n"
      "syncWrite = 0\n"
      "number = 2\n"
      "naming.loaded = false\n"
      "naming.filePath = \n"
      "projectIds = [A, B]\n"
      "folderNames = []\n"
      "regexFolderNames = []\n"
      "partitionIcon = \n"
      "sectionIcon = \n"
      "maxConnections = 8\n"
      "reuseConnections = 1\n"
      "listingConnections = 8\n"
      "tls = 0\n"
      "caFile = \n"
      "fingerprint = \n"
      "[partition Архив]\n"
      "name = Архив\n"
      "transport = 1\n"
      "applied = 0\n"
      "version = \n"
      "localPath = " + root.Path("ftp") + "\n"
      "url = 127.0.0.1\n"
      "login = user\n"
      "password = ***\n"
      "encoding = 65001\n"
      "port = " + std::to_string(server.port()) + "\n"
      "syncRead = 0\n"
      "syncWrite = 0\n"
      "number = 1\n"
      "naming.loaded = true\n"
      "naming.filePath = " + root.Path("Naming/rules.json") + "\n"
      "naming.field PRJ = Проект\n"
      "naming.field STAGE = Стадия\n"
      "projectIds = []\n"
      "folderNames = []\n"
      "regexFolderNames = []\n"
      "partitionIcon = \n"
      "sectionIcon = \n"
      "maxConnections = 2\n"
      "reuseConnections = 0\n"
      "listingConnections = 8\n"
      "tls = 0\n"
      "caFile = \n"
      "fingerprint = \n";
  EXPECT_EQ(r.out, expected);

  // A missing file: one line on standard error, status 1.
  const nimbrel::test::ProcessResult missing =
      nimbrel::test::RunProcess(NIMBREL_INSPECT_PATH, {"config"});
  // With the path argument left out, the run fails with status 1 and writes nothing to standard
  // output.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
}

TEST(InspectConfig, RefusesAPathTheLayerCannotAddress) {
  // "a\b" is one folder name on Linux; the layer would read a/b instead.
  TempDir root("inspect-config-name");
  // A readable config really exists at a/b, so refusing the "a\b" path shows that it was not
  // silently read as a/b.
  root.WriteFile("a/b/nimbrel_cfg.json", R"({"PARAMETERS": {"AUTORUN": 1}, "PARTITIONS": []})");
  const std::string odd = root.WriteFile("a\\b/nimbrel_cfg.json", "{}");
  // The second name holds byte 0xFF, which never occurs in UTF-8.
  for (const std::string& path : {odd, root.WriteFile("\xFF.json", "{}")}) {
    SCOPED_TRACE(path);
    const nimbrel::test::ProcessResult r =
        nimbrel::test::RunProcess(NIMBREL_INSPECT_PATH, {"config", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Besides the status, the error text must name the cause.
    EXPECT_NE(r.err.find("cannot address"), std::string::npos) << r.err;
  }
}

}  // namespace
