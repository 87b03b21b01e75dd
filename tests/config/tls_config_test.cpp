// CONNECTION.TLS, CA_FILE and FINGERPRINT at load: the probe verifies the
// server and lists once over TLS; a failure leaves the partition out with
// the reason.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "ftp_fixture.h"
#include "platform/win32/strings.h"
#include "platform/wininet/ftp_tls.h"
#include "test_util.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::FtpServerOptions;
using nimbrel::test::TempDir;

// One JSON partition object with LOCAL_PATH set to local/name. tlsMembers is spliced in right
// after PORT, so it must be empty or begin with a comma.
std::string Partition(const std::string& name, const std::string& local, int port,
                      const std::string& tlsMembers) {
  return R"({"NAME": ")" + name + R"(", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"},)" +
         R"( "LOCAL_PATH": ")" + local + "/" + name + R"(", "CONNECTION": {"URL": "127.0.0.1",)" +
         R"( "LOGIN": "user", "PASSWORD": "pass", "PORT": )" + std::to_string(port) + tlsMembers +
         "}}";
}

// The loaded settings together with the left-out reasons converted to UTF-8, for direct string
// comparison.
struct Loaded {
  AppSettings settings;
  std::vector<std::string> leftOut;
};

// Writes the partitions, joined by commas and line breaks, into a config with empty PARAMETERS and
// loads it; loading must report success even when partitions are left out.
Loaded Load(const TempDir& dir, const std::vector<std::string>& partitions) {
  std::string text = R"({"PARAMETERS": {}, "PARTITIONS": [)";
  for (std::size_t i = 0; i < partitions.size(); ++i) text += (i ? ",\n" : "\n") + partitions[i];
  text += "]}";
  const std::string path = dir.WriteFile("nimbrel_cfg.json", text);
  Loaded loaded;
  std::vector<LeftOutPartition> leftOut;
  EXPECT_TRUE(loadConfiguration(platform::Utf8ToWide(path), loaded.settings, &leftOut));
  for (const LeftOutPartition& p : leftOut) loaded.leftOut.push_back(platform::WideToUtf8(p.line));
  return loaded;
}

TEST(TlsConfiguration, ProbeVerifiesAndLeavesOutWithTheReason) {
  TempDir served("tls-served");
  TempDir tls("tls-ca");
  TempDir plainTls("tls-none");
  TempDir local("tls-local");
  // The secure server requires that data connections resume the TLS session; the plain server
  // refuses AUTH TLS, and its TLS folder is kept separate.
  FtpServerOptions secureOptions;
  secureOptions.root = served.path();
  secureOptions.tlsDir = tls.path();
  secureOptions.tls = true;
  secureOptions.requireSessionReuse = true;
  FtpServer secure(secureOptions);
  FtpServerOptions plainOptions;
  plainOptions.root = served.path();
  plainOptions.tlsDir = plainTls.path();
  plainOptions.noAuthTls = true;
  FtpServer plain(plainOptions);
  // The CA file in the secure server's TLS folder; only the "secure" partition names it.
  const std::string ca = tls.Path("ca.pem");
  const std::string s = std::to_string(secure.port());
  const std::string p = std::to_string(plain.port());

  // Eight partitions numbered 1 to 8 by file position; only "secure" (1) and "plain" (8) should
  // load. Each of the others breaks one rule: no TLS offered, no trusted issuer, a pin mismatch, a
  // bad TLS value, a wrong pin form or an unreadable CA file.
  const std::vector<std::string> partitions = {
      Partition("secure", local.path(), secure.port(), R"(, "TLS": 1, "CA_FILE": ")" + ca + "\""),
      Partition("notls", local.path(), plain.port(), R"(, "TLS": 1)"),
      Partition("untrusted", local.path(), secure.port(), R"(, "TLS": 1)"),
      Partition("pinwrong", local.path(), secure.port(),
                R"(, "TLS": 1, "FINGERPRINT": "sha256:)" + std::string(64, '0') + "\""),
      Partition("badtls", local.path(), secure.port(), R"(, "TLS": 2)"),
      Partition("badpin", local.path(), secure.port(), R"(, "TLS": 1, "FINGERPRINT": "md5:00")"),
      Partition("noca", local.path(), secure.port(),
                R"(, "TLS": 1, "CA_FILE": ")" + local.path() + "/missing.pem\""),
      Partition("plain", local.path(), plain.port(), ""),
  };
  Loaded loaded = Load(local, partitions);
  ASSERT_EQ(loaded.settings.partitions.size(), 2u);
  const PartitionConfig& accepted = loaded.settings.partitions.at(u"secure");
  EXPECT_EQ(accepted.tls, 1);
  EXPECT_EQ(platform::WideToUtf8(accepted.caFile), ca);
  EXPECT_EQ(loaded.settings.partitions.at(u"plain").tls, 0);
  // Reasons come in file order, each prefixed with the partition's position and name; the server
  // address includes the port actually used.
  const std::vector<std::string> expected = {
      "Partition 2 \"notls\" is left out: the FTP server 127.0.0.1:" + p +
          " does not offer TLS (AUTH TLS refused).",
      "Partition 3 \"untrusted\" is left out: the TLS certificate of the FTP server 127.0.0.1:" + s +
          " is not trusted (no trusted issuer).",
      "Partition 4 \"pinwrong\" is left out: the TLS certificate of the FTP server 127.0.0.1:" + s +
          " does not match CONNECTION.FINGERPRINT.",
      "Partition 5 \"badtls\" is left out: CONNECTION.TLS is neither 0 nor 1.",
      "Partition 6 \"badpin\" is left out: CONNECTION.FINGERPRINT is not \"sha256:\" followed by "
      "64 hex digits.",
      "Partition 7 \"noca\" is left out: CONNECTION.CA_FILE \"" + local.path() +
          "/missing.pem\" holds no readable certificate.",
  };
  EXPECT_EQ(loaded.leftOut, expected);

  // Data connections the server refuses (they do not resume the session):
  // left out at load too, with the server's reply.
  platform::ftp::SetTlsSessionReuseForTesting(false);
  Loaded refused = Load(local, {partitions[0]});
  platform::ftp::SetTlsSessionReuseForTesting(true);
  EXPECT_TRUE(refused.settings.partitions.empty());
  ASSERT_EQ(refused.leftOut.size(), 1u);
  // rfind with position 0 is a starts-with check, because the server's reply text follows the
  // fixed prefix.
  EXPECT_EQ(refused.leftOut[0].rfind("Partition 1 \"secure\" is left out: the FTP server 127.0.0.1:" +
                                         s + " refused a protected data connection",
                                     0),
            0u)
      << refused.leftOut[0];
}

// The text between the first `open` after `after` and the next `close`.
std::string Between(const std::string& text, const std::string& after, const std::string& open,
                    const std::string& close) {
  // Any marker that is not found gives an empty string. Example: for "x ```json\n{}```" with after
  // "x", open "```json\n" and close "```", start is 2, the search for close begins at 10, and the
  // result is "{}".
  const std::size_t heading = text.find(after);
  if (heading == std::string::npos) return {};
  const std::size_t start = text.find(open, heading);
  if (start == std::string::npos) return {};
  // The search for close begins past open because "```" is a prefix of "```json"; starting at
  // start would match the opening fence.
  const std::size_t end = text.find(close, start + open.size());
  if (end == std::string::npos) return {};
  return text.substr(start + open.size(), end - start - open.size());
}

// Replaces only the first occurrence. A missing text fails the test, but ASSERT_NE only returns
// from Replace, so the caller carries on.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The worked examples of the README and of nimbrel_cfg.json(5), as a user
// copies them: only the server's address, the local folder and the CA file
// are their own. Both load against a real server, plain and with TLS.
TEST(DocumentedConfiguration, WorkedExamplesLoadAsWritten) {
  TempDir served("doc-served");
  TempDir tls("doc-ca");
  TempDir local("doc-local");
  FtpServerOptions plainOptions;
  plainOptions.root = served.path();
  plainOptions.user = "me";
  plainOptions.password = "secret";
  FtpServer plain(plainOptions);
  // The TLS server copies the plain server's root, user and password, so both examples differ only
  // in transport security.
  FtpServerOptions secureOptions = plainOptions;
  secureOptions.tlsDir = tls.path();
  secureOptions.tls = true;
  FtpServer secure(secureOptions);
  const std::string readme = nimbrel::test::ReadFile(std::string(NIMBREL_SOURCE_DIR) + "/README.md");
  const std::string manual =
      nimbrel::test::ReadFile(std::string(NIMBREL_SOURCE_DIR) + "/packaging/man/nimbrel_cfg.json.5");
  struct Source {
    const char* name;
    std::string ftp, ftps;
  } sources[] = {
      {"README.md", Between(readme, "### Example: an FTP server", "```json\n", "```"),
       Between(readme, "### Example: an FTPS server", "```json\n", "```")},
      {"nimbrel_cfg.json.5", Between(manual, "An FTP server that keeps", ".nf\n", ".fi"),
       Between(manual, "An FTPS server on port 2121", ".nf\n", ".fi")},
  };
  for (Source& source : sources) {
    SCOPED_TRACE(source.name);
    // Empty means a heading or a fence marker was not found.
    ASSERT_FALSE(source.ftp.empty());
    ASSERT_FALSE(source.ftps.empty());
    Replace(source.ftp, "\"ftp.example.org\"", "\"127.0.0.1:" + std::to_string(plain.port()) + "\"");
    Replace(source.ftp, "/home/me/Archive", local.Path("Archive"));
    Replace(source.ftps, "ftp://files.example.org:2121/", "ftp://127.0.0.1:" + std::to_string(secure.port()) + "/");
    Replace(source.ftps, "/home/me/Secure", local.Path("Secure"));
    Replace(source.ftps, "/home/me/company-ca.pem", tls.Path("ca.pem"));
    for (const std::string* text : {&source.ftp, &source.ftps}) {
      AppSettings settings;
      std::vector<LeftOutPartition> leftOut;
      // Each pass overwrites the same nimbrel_cfg.json, so every load sees only its own example.
      const std::string path = local.WriteFile("nimbrel_cfg.json", *text);
      EXPECT_TRUE(loadConfiguration(platform::Utf8ToWide(path), settings, &leftOut)) << *text;
      // On failure the first left-out reason is printed.
      EXPECT_TRUE(leftOut.empty()) << platform::WideToUtf8(leftOut.empty() ? u"" : leftOut[0].line);
      ASSERT_EQ(settings.partitions.size(), 1u) << *text;
      const PartitionConfig& p = settings.partitions.begin()->second;
      EXPECT_EQ(p.url, u"127.0.0.1");
      // The pointer identifies which example is being loaded, and so which server's port and TLS
      // value to expect.
      EXPECT_EQ(p.port, text == &source.ftp ? plain.port() : secure.port());
      EXPECT_EQ(p.login, u"me");
      EXPECT_EQ(p.encoding, 65001);
      EXPECT_EQ(p.tls, text == &source.ftp ? 0 : 1);
    }
  }
}

}  // namespace
