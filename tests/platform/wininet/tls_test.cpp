// Explicit TLS against the real test server (pyftpdlib's TLS handler, a
// test CA made at its start).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp_fixture.h"
#include "platform/win32/strings.h"
#include "platform/wininet/ftp_timeouts.h"
#include "platform/wininet/ftp_tls.h"
#include "platform/wininet/wininet.h"
#include "test_util.h"
#include "wininet_test_util.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::FtpServerOptions;
using nimbrel::test::ListTree;
using nimbrel::test::Listed;
using nimbrel::test::ReadAll;
using nimbrel::test::Pattern;
using nimbrel::test::ReadFile;
using nimbrel::test::Session;
using nimbrel::test::Tls;
using nimbrel::test::TempDir;

namespace fs = std::filesystem;

// A TLS server over `root`, its test CA and certificate made in `tls`.
FtpServerOptions TlsServer(const TempDir& root, const TempDir& tls) {
  FtpServerOptions options;
  options.root = root.path();
  options.tlsDir = tls.path();
  options.tls = true;
  return options;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Whether the server's command log (a verb a line) holds the verb.
bool Saw(const std::string& log, const std::string& verb) {
  return ("\n" + ReadFile(log) + "\n").find("\n" + verb + "\n") != std::string::npos;
}

// Listing (LIST -a of the fixture's own handler, a dot file included),
// download, upload, rename and delete, every data connection protected and
// resuming the control connection's session (the server demands it).
TEST(FtpTls, FilesOverTls) {
  TempDir root("tls-root");
  TempDir tls("tls-ca");
  const std::string big = Pattern(3 * 1024 * 1024 + 17);
  root.WriteFile("big.bin", big);
  root.WriteFile(".hidden", "dot");
  root.WriteFile("sub/old.txt", "old");
  root.WriteFile("sub/gone.txt", "gone");
  const std::string upload = root.Path("../") + fs::path(root.path()).filename().string() + "-up";
  {
    std::ofstream out(upload, std::ios::binary);
    out << Pattern(700 * 1024);
  }
  FtpServerOptions options = TlsServer(root, tls);
  options.requireSessionReuse = true;
  options.mlsd = false;
  options.hideDotFiles = true;
  FtpServer server(options);
  Session session(server.port(), Tls{tls.Path("ca.pem")});
  ASSERT_NE(session.connect, nullptr) << session.error;

  std::map<std::u16string, Listed> tree;
  ASSERT_TRUE(ListTree(session.connect, u"/", &tree));
  EXPECT_EQ(tree.size(), 5u);
  EXPECT_EQ(tree.count(u"/.hidden"), 1u);
  EXPECT_EQ(tree[u"/big.bin"].size, big.size());

  nimbrel::test::Download got = ReadAll(session.connect, u"/big.bin", 65536);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_TRUE(got.data == big);

  ASSERT_TRUE(FtpPutFileW(session.connect, platform::Utf8ToWide(upload).c_str(), u"/sub/up.bin",
                          FTP_TRANSFER_TYPE_BINARY, 0))
      << GetLastError();
  EXPECT_TRUE(ReadFile(root.Path("sub/up.bin")) == ReadFile(upload));
  fs::remove(upload);

  ASSERT_TRUE(FtpRenameFileW(session.connect, u"/sub/old.txt", u"/sub/new.txt")) << GetLastError();
  ASSERT_TRUE(FtpDeleteFileW(session.connect, u"/sub/gone.txt")) << GetLastError();
  EXPECT_EQ(ReadFile(root.Path("sub/new.txt")), "old");
  EXPECT_FALSE(fs::exists(root.Path("sub/old.txt")));
  EXPECT_FALSE(fs::exists(root.Path("sub/gone.txt")));

  // The connection stays usable after all of it.
  got = ReadAll(session.connect, u"/sub/new.txt");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.data, "old");
}

// A server that takes uploads (or sends downloads) more slowly than the
// client writes, as every real network does: the socket's buffer fills, and
// the transfer must still arrive whole, over TLS as in plain. Before the
// upload's end waited for the server to close its side, the client closed a
// socket with a TLS session ticket unread, the kernel reset the connection,
// and the server kept the first 112 KiB as the whole file.
TEST(FtpTls, TransfersHeldBackByTheServerArriveWhole) {
  struct Case {
    const char* name;
    bool tls;
  };
  for (const Case& c : {Case{"tls", true}, Case{"plain", false}}) {
    SCOPED_TRACE(c.name);
    TempDir root("slow-root");
    TempDir tls("slow-ca");
    const std::string content = Pattern(3 * 1024 * 1024 + 5);
    root.WriteFile("down.bin", content);
    const std::string local = tls.Path("up.bin");
    {
      std::ofstream out(local, std::ios::binary);
      out << content;
    }
    FtpServerOptions options = TlsServer(root, tls);
    options.tls = c.tls;
    options.readLimit = 1500 * 1000;
    options.writeLimit = 1500 * 1000;
    FtpServer server(options);
    std::optional<Session> session;
    if (c.tls) {
      session.emplace(server.port(), Tls{tls.Path("ca.pem")});
    } else {
      session.emplace(server.port());
    }
    ASSERT_NE(session->connect, nullptr) << session->error;

    ASSERT_TRUE(FtpPutFileW(session->connect, platform::Utf8ToWide(local).c_str(), u"/up.bin",
                            FTP_TRANSFER_TYPE_BINARY, 0))
        << GetLastError();
    EXPECT_TRUE(ReadFile(root.Path("up.bin")) == content);

    nimbrel::test::Download got = ReadAll(session->connect, u"/down.bin", 65536);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(got.data == content);

    // An empty file still makes a session of its own and ends cleanly.
    const std::string empty = tls.Path("empty.bin");
    { std::ofstream out(empty, std::ios::binary); }
    ASSERT_TRUE(FtpPutFileW(session->connect, platform::Utf8ToWide(empty).c_str(), u"/empty.bin",
                            FTP_TRANSFER_TYPE_BINARY, 0))
        << GetLastError();
    EXPECT_TRUE(fs::exists(root.Path("empty.bin")));
    EXPECT_EQ(fs::file_size(root.Path("empty.bin")), 0u);
  }
}

// A server that cuts the upload's data connection midway: the call fails,
// whatever the server kept, and the connection goes on serving.
TEST(FtpTls, UploadCutByTheServerFails) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "tls" : "plain");
    TempDir root("cut-root");
    TempDir tls("cut-ca");
    root.WriteFile("small.txt", "small");
    const std::string local = tls.Path("up.bin");
    {
      std::ofstream out(local, std::ios::binary);
      out << Pattern(2 * 1024 * 1024);
    }
    FtpServerOptions options = TlsServer(root, tls);
    options.tls = secure;
    options.cutUpload = 300 * 1024;
    FtpServer server(options);
    std::optional<Session> session;
    if (secure) {
      session.emplace(server.port(), Tls{tls.Path("ca.pem")});
    } else {
      session.emplace(server.port());
    }
    ASSERT_NE(session->connect, nullptr) << session->error;
    EXPECT_FALSE(FtpPutFileW(session->connect, platform::Utf8ToWide(local).c_str(), u"/up.bin",
                             FTP_TRANSFER_TYPE_BINARY, 0));
    EXPECT_NE(GetLastError(), 0u);
    nimbrel::test::Download got = ReadAll(session->connect, u"/small.txt");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.data, "small");
  }
}

// A server without AUTH TLS: the connection fails before any login.
TEST(FtpTls, RefusedWithoutAuthTls) {
  TempDir root("tls-root");
  TempDir tls("tls-ca");
  FtpServerOptions options;
  options.root = root.path();
  options.tlsDir = tls.path();
  options.noAuthTls = true;
  options.commandLog = tls.Path("commands.log");
  FtpServer server(options);
  Session session(server.port(), Tls{});
  EXPECT_EQ(session.connect, nullptr);
  EXPECT_EQ(session.error, ERROR_FTP_TLS_NOT_OFFERED);
  const std::string log = tls.Path("commands.log");
  EXPECT_TRUE(Saw(log, "AUTH"));
  EXPECT_FALSE(Saw(log, "USER"));
  EXPECT_FALSE(Saw(log, "PASS"));
}

// The server's certificate judged before the login: the host name, the
// validity, the trust, a pinned fingerprint. A refused server never sees
// USER or PASS.
TEST(FtpTls, CertificateVerification) {
  struct Case {
    const char* name;
    std::string certHost;
    bool expired;
    bool trustCa;                   // the test CA given as CA file
    const char* fingerprint;        // "match", "other" or ""
    const char16_t* host;           // what the client connects to
    DWORD error;                    // 0: the login succeeds
  };
  const std::vector<Case> cases = {
      {"trusted CA", "127.0.0.1", false, true, "", u"127.0.0.1", 0},
      {"trusted CA, DNS name", "127.0.0.1", false, true, "", u"localhost", 0},
      {"wrong host name", "other.example", false, true, "", u"127.0.0.1",
       ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"wrong host name, DNS name", "other.example", false, true, "", u"localhost",
       ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"expired", "127.0.0.1", true, true, "", u"127.0.0.1", ERROR_INTERNET_SEC_CERT_DATE_INVALID},
      {"unknown CA", "127.0.0.1", false, false, "", u"127.0.0.1", ERROR_INTERNET_INVALID_CA},
      {"pinned, matching", "other.example", true, false, "match", u"127.0.0.1", 0},
      {"pinned, not matching", "127.0.0.1", false, true, "other", u"127.0.0.1",
       ERROR_INTERNET_SEC_INVALID_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("tls-root");
    TempDir tls("tls-ca");
    FtpServerOptions options = TlsServer(root, tls);
    options.certHost = c.certHost;
    options.certExpired = c.expired;
    options.commandLog = tls.Path("commands.log");
    FtpServer server(options);
    std::string fingerprint;
    if (std::string(c.fingerprint) == "match") fingerprint = Trimmed(ReadFile(tls.Path("fingerprint")));
    if (std::string(c.fingerprint) == "other") fingerprint = "sha256:" + std::string(64, 'a');
    Session session(server.port(), Tls{c.trustCa ? tls.Path("ca.pem") : "", fingerprint}, c.host);
    if (c.error == 0) {
      EXPECT_NE(session.connect, nullptr) << session.error;
      continue;
    }
    EXPECT_EQ(session.connect, nullptr);
    EXPECT_EQ(session.error, c.error);
    const std::string log = tls.Path("commands.log");
    EXPECT_FALSE(Saw(log, "USER"));
    EXPECT_FALSE(Saw(log, "PASS"));
  }
}

// A data connection that does not resume the control connection's session
// is refused by a server that demands it: the transfer fails, and the
// connection serves again once sessions are resumed.
TEST(FtpTls, DataConnectionWithoutSessionReuseRefused) {
  TempDir root("tls-root");
  TempDir tls("tls-ca");
  root.WriteFile("a.txt", "content");
  FtpServerOptions options = TlsServer(root, tls);
  options.requireSessionReuse = true;
  // Without MLSD: "LIST -a" is refused, its data connection dropped unused,
  // and plain LIST follows.
  options.mlsd = false;
  FtpServer server(options);
  Session session(server.port(), Tls{tls.Path("ca.pem")});
  ASSERT_NE(session.connect, nullptr) << session.error;

  platform::ftp::SetTlsSessionReuseForTesting(false);
  nimbrel::test::Download refused = ReadAll(session.connect, u"/a.txt");
  WIN32_FIND_DATAW found;
  HINTERNET listing = FtpFindFirstFileW(session.connect, u"/*", &found, 0, 0);
  const DWORD listError = GetLastError();
  platform::ftp::SetTlsSessionReuseForTesting(true);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error, 0u);
  EXPECT_EQ(listing, nullptr);
  EXPECT_NE(listError, static_cast<DWORD>(ERROR_NO_MORE_FILES));
  if (listing != nullptr) InternetCloseHandle(listing);

  nimbrel::test::Download got = ReadAll(session.connect, u"/a.txt");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.data, "content");
  std::map<std::u16string, Listed> tree;
  ASSERT_TRUE(ListTree(session.connect, u"/", &tree));
  EXPECT_EQ(tree.size(), 1u);
}

// A server that misbehaves between "234" and the handshake fails the
// connection within the time limits, before any login.
TEST(FtpTls, HostileServerBeforeTheHandshake) {
  struct Case {
    const char* mode;
    DWORD error;
  };
  platform::ftp::Timeouts limits;
  limits.connectMs = 1500;
  limits.replyMs = 1500;
  limits.replyDeadlineMs = 3000;
  platform::ftp::SetTimeoutsForTesting(limits);
  for (const Case& c : {Case{"tls_silent", ERROR_INTERNET_TIMEOUT},
                        Case{"tls_inject", ERROR_HTTP_INVALID_SERVER_RESPONSE},
                        Case{"tls_garbage", ERROR_INTERNET_SECURITY_CHANNEL_ERROR}}) {
    SCOPED_TRACE(c.mode);
    FtpServerOptions options;
    options.mode = c.mode;
    FtpServer server(options);
    const auto start = std::chrono::steady_clock::now();
    Session session(server.port(), Tls{});
    EXPECT_EQ(session.connect, nullptr);
    EXPECT_EQ(session.error, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  platform::ftp::ResetTimeoutsForTesting();
}

}  // namespace
