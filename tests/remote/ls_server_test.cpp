// nimbrel-inspect ls-server run as a real process against the test server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ftp_fixture.h"
#include "run_process.h"
#include "test_util.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::TempDir;

// Runs "nimbrel-inspect ls-server" with `input` on standard input.
nimbrel::test::ProcessResult RunInspect(std::vector<std::string> args, const std::string& input) {
  // Puts the subcommand first, so each row's arguments start at the host: host, port, login, code
  // page, then options.
  args.insert(args.begin(), "ls-server");
  // The password reaches the process only on standard input, never in the argument list, so the
  // rows can check that standard error never repeats it.
  return nimbrel::test::RunProcess(NIMBREL_INSPECT_PATH, args, input);
}

// Fixes a path's time to a whole second, so the expected rows can compare exact timestamps.
void SetTime(const std::string& path, time_t seconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // seconds and zero nanoseconds.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // An ASSERT inside a void helper returns only from the helper, so the calling test keeps running
  // after a failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(LsServer, PrintsTheTreeAndFailsCleanly) {
  TempDir root("remote-ls");
  root.WriteFile("Проекты/ПРЖ1-AR-PLN_001-01.pdf", "12345");
  root.WriteFile("a.txt", "");
  // 2021-03-04 05:06:07 UTC and 1999-12-31 23:59:59 UTC.
  SetTime(root.Path("Проекты/ПРЖ1-AR-PLN_001-01.pdf"), 1614834367);
  SetTime(root.Path("a.txt"), 946684799);
  // Set after both files exist, since adding an entry to a folder changes the folder's
  // modification time.
  SetTime(root.Path("Проекты"), 1614834367);
  // Rows come in path order, "/a.txt" before the Cyrillic folder and each folder before its
  // contents; a folder's size is 0 and times are in UTC.
  const std::string listing =
      "f\t0\t1999-12-31 23:59:59\t/a.txt\n"
      "d\t0\t2021-03-04 05:06:07\t/Проекты\n"
      "f\t5\t2021-03-04 05:06:07\t/Проекты/ПРЖ1-AR-PLN_001-01.pdf\n";

  // Both servers share one tree; each row passes the matching code page (65001 or 1251), so both
  // must print the same listing.
  FtpServer utf8({.root = root.path()});
  FtpServer cp1251({.root = root.path(), .encoding = "cp1251"});
  // Needs no root: its root listing fails, which the "the root cannot be listed" row expects as
  // status 3 with empty output.
  FtpServer badPassive({.mode = "bad_passive"});
  TempDir cannedDir("remote-ls");
  // Serves this one LIST reply for every folder. Lines dated only by day print as 00:00:00; the
  // name with the byte 0xFF is left out ("1 entries left out"), while hidden characters and the
  // tab are printed as \xNN escapes.
  FtpServer badNames(
      {.mode = "canned_list",
       .canned = cannedDir.WriteFile(
           "list.txt", "-rw-r--r--   1 owner group 7 Dec 31  1999 bad\xFF\r\n"
                       "-rw-r--r--   1 owner group 2 Dec 31  1999 good\r\n"
                       // C1 control U+0085, RIGHT-TO-LEFT OVERRIDE U+202E, LEFT-TO-RIGHT
                       // ISOLATE U+2066, LINE SEPARATOR U+2028, and a tab.
                       "-rw-r--r--   1 owner group 1 Dec 31  1999 a\xC2\x85" "b\r\n"
                       "-rw-r--r--   1 owner group 1 Dec 31  1999 bidi\xE2\x80\xAEtxt\r\n"
                       "-rw-r--r--   1 owner group 1 Dec 31  1999 iso\xE2\x81\xA6x\r\n"
                       "-rw-r--r--   1 owner group 1 Dec 31  1999 ls\xE2\x80\xA8x\tz\r\n"
                       "-rw-r--r--   1 owner group 1 Dec 31  1999 \xD0\xAF\xE2\x80\x94ok\r\n")});
  // A folder "part" of two files whose listing sends one and then fails.
  TempDir brokenRoot("remote-ls");
  // Only "part" and 1.txt get fixed times, because the broken listing never prints 2.txt.
  brokenRoot.WriteFile("part/1.txt", "1");
  brokenRoot.WriteFile("part/2.txt", "2");
  SetTime(brokenRoot.Path("part/1.txt"), 946684799);
  SetTime(brokenRoot.Path("part"), 946684799);
  // The server fails the listing of "part" after sending its first entry, so the output keeps
  // /part and /part/1.txt and exits with 3.
  FtpServer broken({.root = brokenRoot.path(), .breakListing = "part"});
  const std::string utf8Port = std::to_string(utf8.port());
  // A port nothing listens on, for the "cannot connect" row.
  const std::string unused = std::to_string(nimbrel::test::UnusedPort());

  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string errContains;
    // One standard error line by default; rows that expect more lines set their own count.
    std::size_t errLines = 1;
  };
  // Statuses in these rows: 0 for a full listing, 1 when login or connecting fails, 3 when the
  // listing is incomplete but what was read is still printed, and 2 for usage errors.
  // --connections accepts 1 to 16 here, while 0 and 17 are usage errors.
  const std::vector<Row> rows = {
      {"UTF-8 server", {"127.0.0.1", utf8Port, "user", "65001"}, "pass\n", 0, listing, ""},
      {"cp1251 server, CRLF after the password",
       {"127.0.0.1", std::to_string(cp1251.port()), "user", "1251"}, "pass\r\nignored\n", 0,
       listing, ""},
      {"password without a line end", {"127.0.0.1", utf8Port, "user", "65001"}, "pass", 0,
       listing, ""},
      {"wrong password", {"127.0.0.1", utf8Port, "user", "65001"}, "nope\n", 1, "",
       "refused the login"},
      {"nothing listens", {"127.0.0.1", unused, "user", "65001"}, "pass\n", 1, "",
       "cannot connect"},
      {"the root cannot be listed", {"127.0.0.1", std::to_string(badPassive.port()), "user",
       "65001"}, "pass\n", 3, "", "the listing is incomplete: / could not be listed", 2},
      {"a folder breaks off", {"127.0.0.1", std::to_string(broken.port()), "user", "65001"},
       "pass\n", 3, "d\t0\t1999-12-31 23:59:59\t/part\nf\t1\t1999-12-31 23:59:59\t/part/1.txt\n",
       "the listing is incomplete: /part/ could not be listed", 2},
      {"names that are no UTF-8 or hide characters", {"127.0.0.1", std::to_string(badNames.port()), "user", "65001"},
       "pass\n", 0,
       "f\t1\t1999-12-31 00:00:00\t/a\\xC2\\x85b\n"
       "f\t1\t1999-12-31 00:00:00\t/bidi\\xE2\\x80\\xAEtxt\n"
       "f\t2\t1999-12-31 00:00:00\t/good\n"
       "f\t1\t1999-12-31 00:00:00\t/iso\\xE2\\x81\\xA6x\n"
       "f\t1\t1999-12-31 00:00:00\t/ls\\xE2\\x80\\xA8x\\x09z\n"
       "f\t1\t1999-12-31 00:00:00\t/Я—ok\n",
       "1 entries left out", 2},
      {"one connection", {"127.0.0.1", utf8Port, "user", "65001", "--connections", "1"}, "pass\n", 0,
       listing, ""},
      {"sixteen connections", {"127.0.0.1", utf8Port, "user", "65001", "--connections", "16"},
       "pass\n", 0, listing, ""},
      {"a folder breaks off, eight connections",
       {"127.0.0.1", std::to_string(broken.port()), "user", "65001", "--connections", "8"}, "pass\n", 3,
       "d\t0\t1999-12-31 23:59:59\t/part\nf\t1\t1999-12-31 23:59:59\t/part/1.txt\n",
       "the listing is incomplete: /part/ could not be listed", 2},
      {"no connections", {"127.0.0.1", utf8Port, "user", "65001", "--connections", "0"}, "pass\n", 2,
       "", "usage"},
      {"too many connections", {"127.0.0.1", utf8Port, "user", "65001", "--connections", "17"},
       "pass\n", 2, "", "usage"},
      {"port not a number", {"127.0.0.1", "21x", "user", "65001"}, "pass\n", 2, "", "usage"},
      {"missing argument", {"127.0.0.1", utf8Port, "user"}, "pass\n", 2, "", "usage"},
  };
  // The servers start once and every row runs its own process against them in turn.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const nimbrel::test::ProcessResult o = RunInspect(r.args, r.input);
    EXPECT_EQ(o.status, r.status) << o.err;
    EXPECT_EQ(o.out, r.out);
    // No expected message means a clean run, with nothing at all on standard error.
    if (r.errContains.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(r.errContains), std::string::npos) << o.err;
      // One line (and one more for each entry left out), never the password.
      EXPECT_EQ(static_cast<std::size_t>(std::count(o.err.begin(), o.err.end(), '\n')), r.errLines)
          << o.err;
      // Standard error must end with a line feed, so the last message is not cut off mid-line.
      EXPECT_EQ(o.err.back(), '\n');
      // "nope" is the wrong-password row's password, and it is checked against every failing row.
      EXPECT_EQ(o.err.find("nope"), std::string::npos);
    }
  }
}

// A server without a chroot, with links and dot files on the LIST path:
// the tree below the login folder, links resolved, and a line for each
// item left out.
TEST(LsServer, ListsBelowTheLoginFolderWithLinksAndDotFiles) {
  // /etc/passwd lies outside the login folder home/user, so it must not appear in the output,
  // whose paths are relative to home/user.
  TempDir root("remote-ls-home");
  root.WriteFile("etc/passwd", "root");
  root.WriteFile("home/user/.profile", "p");
  root.WriteFile("home/user/small.txt", "12345678901234567890");
  // The backslash cannot stay in a local name; the output names this entry /a\x5Cb and leaves it
  // out.
  root.WriteFile("home/user/a\\b", "x");
  // link.txt resolves to the 20-byte small.txt; dangling leads nowhere and the server answers 550.
  ASSERT_EQ(::symlink("small.txt", root.Path("home/user/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("gone", root.Path("home/user/dangling").c_str()), 0);
  SetTime(root.Path("home/user/.profile"), 946684799);
  SetTime(root.Path("home/user/small.txt"), 946684799);
  // mlsd false forces LIST. Even with hideDotFiles set, the expected output still holds /.profile.
  FtpServer server({.root = root.path(), .mlsd = false, .hideDotFiles = true,
                    .loginFolder = "home/user"});
  const nimbrel::test::ProcessResult o =
      RunInspect({"127.0.0.1", std::to_string(server.port()), "user", "65001"}, "pass\n");
  EXPECT_EQ(o.status, 0) << o.err;
  // LIST gives days only for old files; the link's own time is the test's
  // clock: only its other fields are compared.
  const std::string link = o.out.substr(o.out.find("f\t20\t", 1));
  // Everything before the link line must be exactly the .profile line.
  EXPECT_EQ(o.out.substr(0, o.out.size() - link.size()),
            "f\t1\t1999-12-31 00:00:00\t/.profile\n");
  // The comparison starts at the link's path, skipping its time.
  EXPECT_EQ(link.substr(link.find('/')), "/link.txt\nf\t20\t1999-12-31 00:00:00\t/small.txt\n")
      << o.out;
  // The message carries the server's 550 reply after the reason.
  EXPECT_NE(o.err.find("ls-server: Left out the server link /dangling: it leads nowhere: 550 "),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("ls-server: Left out the server entry /a\\x5Cb: its name cannot be a local name\n"),
            std::string::npos)
      << o.err;
  // Summary lines count the dangling link and the name with a backslash separately.
  EXPECT_NE(o.err.find("ls-server: 1 links left out: they lead nowhere\n"), std::string::npos);
  EXPECT_NE(o.err.find("ls-server: 1 entries left out: "), std::string::npos);
}

// --tls with --ca or --fingerprint: the same tree over explicit TLS; a
// failed verification or a server without TLS: one line that names why.
TEST(LsServer, OverTls) {
  TempDir root("remote-ls-tls");
  root.WriteFile("sub/a.txt", "abc");
  TempDir tls("remote-ls-ca");
  TempDir plainTls("remote-ls-none");
  nimbrel::test::FtpServerOptions options;
  options.root = root.path();
  options.tlsDir = tls.path();
  options.tls = true;
  // The successful rows below must still list the tree with this option set on the server.
  options.requireSessionReuse = true;
  FtpServer server(options);
  nimbrel::test::FtpServerOptions plainOptions;
  plainOptions.root = root.path();
  plainOptions.tlsDir = plainTls.path();
  // A server that refuses AUTH TLS, for the "does not offer TLS" row.
  plainOptions.noAuthTls = true;
  FtpServer plain(plainOptions);
  const std::string port = std::to_string(server.port());
  // The TLS server writes its fingerprint file into tlsDir.
  std::string fingerprint = nimbrel::test::ReadFile(tls.Path("fingerprint"));
  fingerprint.pop_back();  // its line feed

  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string errContains;
  };
  // With --tls, the certificate must be verified through --ca or --fingerprint. A fingerprint of
  // 64 'b' characters does not match, a plain login to the TLS server is refused, and --ca without
  // --tls is a usage error.
  const std::vector<Row> rows = {
      {"CA file", {"127.0.0.1", port, "user", "65001", "--tls", "--ca", tls.Path("ca.pem")}, 0, ""},
      {"pinned", {"127.0.0.1", port, "user", "65001", "--tls", "--fingerprint", fingerprint}, 0, ""},
      {"not trusted", {"127.0.0.1", port, "user", "65001", "--tls"}, 1,
       "the TLS certificate is not trusted"},
      {"other fingerprint",
       {"127.0.0.1", port, "user", "65001", "--tls", "--fingerprint", "sha256:" + std::string(64, 'b')},
       1, "does not match the fingerprint"},
      {"no AUTH TLS", {"127.0.0.1", std::to_string(plain.port()), "user", "65001", "--tls"}, 1,
       "does not offer TLS"},
      {"plain against a TLS server", {"127.0.0.1", port, "user", "65001"}, 1, "refused the login"},
      {"--ca without --tls", {"127.0.0.1", port, "user", "65001", "--ca", tls.Path("ca.pem")}, 2,
       "usage"},
      {"unknown option", {"127.0.0.1", port, "user", "65001", "--tls", "--insecure"}, 2, "usage"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const nimbrel::test::ProcessResult o = RunInspect(r.args, "pass\n");
    EXPECT_EQ(o.status, r.status) << o.err;
    // Successful rows check only the folder line and the /sub/a.txt path, not the times.
    if (r.status == 0) {
      EXPECT_NE(o.out.find("d\t0\t"), std::string::npos);
      EXPECT_NE(o.out.find("\t/sub/a.txt\n"), std::string::npos) << o.out;
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.out, "");
      EXPECT_NE(o.err.find(r.errContains), std::string::npos) << o.err;
      // Every failure prints exactly one line on standard error and nothing on standard output.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
  }
}

}  // namespace
