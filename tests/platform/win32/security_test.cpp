/*
 * Tests of the Win32 token and privilege calls as emulated on Linux. The user SID text is built
 * from the Unix user id, and SeBackupPrivilege is tied to the CAP_DAC_READ_SEARCH capability.
 * Three helpers, UserSidText, CapEffective and EnableBackupPrivilege, run the same call sequences
 * the product code uses. They report failures as values rather than asserting, so they also work
 * inside forked children. Tests that change the user or the capabilities run in those children,
 * which report back by exit code or by a line on a pipe, so the test process keeps its own
 * identity.
 */
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/files.h"
#include "platform/win32/security.h"
#include "test_util.h"

namespace {

// The user SID of the calling thread, the way the sync-root id is made:
// the effective token, the two-call pattern, the text form.
std::u16string UserSidText(HANDLE token) {
  DWORD needed = 0;
  // The first call has no buffer, so it must fail with ERROR_INSUFFICIENT_BUFFER and set needed.
  // Failures return as text so that a mismatch shows up in the string comparison.
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed)) return u"unexpected success";
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return u"first call: " + platform::Utf8ToWide(std::to_string(GetLastError()));
  std::vector<unsigned char> buf(needed);
  if (!GetTokenInformation(token, TokenUser, buf.data(), needed, &needed)) return u"second call failed";
  TOKEN_USER user;
  // Only the fixed header is copied. User.Sid still points into buf, so buf must stay alive until
  // the conversion below.
  std::memcpy(&user, buf.data(), sizeof user);
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user.User.Sid, &text)) return u"convert failed";
  std::u16string result(text);
  // The converted text is allocated by the callee, so it is copied into result before being freed.
  LocalFree(text);
  return result;
}

bool CapEffective(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ::syscall(SYS_capget, &header, data);
  // cap / 32 picks the 32-bit word and cap % 32 the bit. CAP_DAC_READ_SEARCH, which is 2, is bit 2
  // of data[0].
  return data[cap / 32].effective & (1u << (cap % 32));
}

// The privilege sequence of the "fs" partition start.
DWORD EnableBackupPrivilege() {
  HANDLE token = nullptr;
  // Each step adds a different base to its error code, so a caller sees which step failed. For
  // example, a lookup failure returns 20000 plus the error.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 10000 + GetLastError();
  LUID luid;
  if (!LookupPrivilegeValueW(nullptr, u"SeBackupPrivilege", &luid)) return 20000 + GetLastError();
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Luid = luid;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr)) return 30000 + GetLastError();
  // AdjustTokenPrivileges reports success even when the privilege is not held. Only the last error
  // then separates ERROR_SUCCESS from ERROR_NOT_ALL_ASSIGNED.
  DWORD result = GetLastError();
  CloseHandle(token);
  return result;
}

TEST(TokenUser, TwoCallPatternAndTheUnixUserSid) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  EXPECT_EQ(UserSidText(GetCurrentThreadEffectiveToken()), u"S-1-22-1-0");
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_EQ(UserSidText(token), u"S-1-22-1-0");

  // The binary layout: TOKEN_USER, then the SID in the same buffer.
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  // The size needed is the header plus a 16-byte SID.
  EXPECT_EQ(needed, sizeof(TOKEN_USER) + 16);
  std::vector<unsigned char> buf(needed);
  // A buffer one byte short is still refused.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, buf.data(), needed - 1, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), needed, &needed));
  TOKEN_USER user;
  std::memcpy(&user, buf.data(), sizeof user);
  EXPECT_EQ(user.User.Sid, buf.data() + sizeof(TOKEN_USER));
  const unsigned char sid[16] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(user.User.Sid, sid, 16), 0);
  EXPECT_EQ(GetLengthSid(user.User.Sid), 16u);
  CloseHandle(token);

  // Another user, in a child that takes that identity.
  nimbrel::test::Forked child([](int, int out) {
    // The raw syscall changes only the calling thread's ids. A failure exits with 2, so Wait sees
    // a nonzero status.
    if (::syscall(SYS_setresuid, 1234, 1234, 1234) != 0) return 2;
    nimbrel::test::WriteLine(out, platform::WideToUtf8(UserSidText(GetCurrentThreadEffectiveToken())));
    return 0;
  });
  EXPECT_EQ(child.ReadLine(), "S-1-22-1-1234");
  EXPECT_EQ(child.Wait(), 0);
}

TEST(TokenUser, ThreadTokensAndRefusals) {
  // The handle is seeded with a non-null value to show that the failed call clears it.
  HANDLE token = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_EQ(token, nullptr);
  DWORD needed;
  EXPECT_FALSE(GetTokenInformation(GetCurrentThreadToken(), TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

  HANDLE adjustOnly = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &adjustOnly));
  EXPECT_FALSE(GetTokenInformation(adjustOnly, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // An information class other than TokenUser is refused as an invalid parameter.
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcessToken(), static_cast<TOKEN_INFORMATION_CLASS>(2), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(adjustOnly);

  HANDLE fake = nullptr;
  // A thread handle is not accepted where a process handle is expected.
  EXPECT_FALSE(OpenProcessToken(GetCurrentThread(), TOKEN_QUERY, &fake));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ConvertSidToStringSidW, TextForms) {
  struct Case {
    std::vector<unsigned char> sid;
    const char16_t* text;  // nullptr: ERROR_INVALID_SID
  };
  const Case cases[] = {
      {{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, u"S-1-5-18"},
      {{1, 0, 0, 0, 0, 0, 0, 1}, u"S-1-1"},
      {{1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, u"S-1-22-1-4294967295"},
      {{1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 7, 0, 0, 0}, u"S-1-0x123456789ABC-7"},
      {{2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, nullptr},
      {{1, 16, 0, 0, 0, 0, 0, 5}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> sid = c.sid;
    // Each copy is padded to an 8-byte header plus room for 16 four-byte sub-authorities, so
    // reading what a header declares stays inside the vector.
    sid.resize(8 + 4 * 16);
    LPWSTR text = nullptr;
    BOOL ok = ConvertSidToStringSidW(sid.data(), &text);
    if (c.text == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(std::u16string(text), c.text);
      EXPECT_EQ(LocalFree(text), nullptr);
    }
  }
  EXPECT_FALSE(ConvertSidToStringSidW(nullptr, nullptr));
}

TEST(Privileges, LookupByName) {
  struct Case {
    const char16_t* system;
    const char16_t* name;
    DWORD luid;  // 0: refused with error
    DWORD error;
  };
  const Case cases[] = {
      {nullptr, u"SeBackupPrivilege", 17, 0},
      {u"", u"sebackupprivilege", 17, 0},
      {nullptr, u"SeRestorePrivilege", 18, 0},
      {nullptr, u"SeDebugPrivilege", 0, ERROR_NO_SUCH_PRIVILEGE},
      {nullptr, u"SeBackupPrivilegeX", 0, ERROR_NO_SUCH_PRIVILEGE},
      {u"other-host", u"SeBackupPrivilege", 0, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    LUID luid{};
    BOOL ok = LookupPrivilegeValueW(c.system, c.name, &luid);
    // A luid of 0 in the table marks a case that must be refused.
    EXPECT_EQ(ok != FALSE, c.luid != 0);
    if (ok) {
      EXPECT_EQ(luid.LowPart, c.luid);
      EXPECT_EQ(luid.HighPart, 0);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST(Privileges, BackupPrivilegeFollowsTheCapability) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  // All in children: capabilities are per thread and the test process keeps its own.
  nimbrel::test::Forked held([](int, int) {
    if (EnableBackupPrivilege() != ERROR_SUCCESS) return 1;
    if (!CapEffective(CAP_DAC_READ_SEARCH)) return 2;
    // Disabling it again, with the former state returned.
    HANDLE token;
    OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token);
    // This record names LUID 17 with attributes 0, which means disable.
    TOKEN_PRIVILEGES tp{1, {{{17, 0}, 0}}};
    TOKEN_PRIVILEGES previous{};
    DWORD length = 0;
    // With a zero length and a previous-state buffer, the call must fail and report the full
    // TOKEN_PRIVILEGES size it needs.
    if (AdjustTokenPrivileges(token, FALSE, &tp, 0, &previous, &length) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        length != sizeof(TOKEN_PRIVILEGES))
      return 3;
    if (!CapEffective(CAP_DAC_READ_SEARCH)) return 4;  // nothing changed by the refused call
    // Given room, the call succeeds with last error 0 and returns the state from before the
    // change.
    if (!AdjustTokenPrivileges(token, FALSE, &tp, sizeof previous, &previous, &length) || GetLastError() != 0) return 5;
    if (previous.PrivilegeCount != 1 || previous.Privileges[0].Luid.LowPart != 17 ||
        previous.Privileges[0].Attributes != SE_PRIVILEGE_ENABLED)
      return 6;
    if (CapEffective(CAP_DAC_READ_SEARCH)) return 7;
    // Disabling leaves the capability permitted, so enabling it again must succeed.
    if (EnableBackupPrivilege() != ERROR_SUCCESS) return 8;  // still held, so it can come back
    // A token without the right to adjust.
    HANDLE queryOnly;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly);
    // A token opened with only TOKEN_QUERY may not adjust privileges.
    if (AdjustTokenPrivileges(queryOnly, FALSE, &tp, 0, nullptr, nullptr) || GetLastError() != ERROR_ACCESS_DENIED) return 9;
    return 0;
  });
  EXPECT_EQ(held.Wait(), 0);

  nimbrel::test::Forked dropped([](int, int) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ::syscall(SYS_capget, &header, data);
    // Clearing both the permitted and the effective bit means the privilege can no longer be
    // enabled. The enable call then ends with ERROR_NOT_ALL_ASSIGNED and the capability stays off.
    data[0].permitted &= ~(1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~(1u << CAP_DAC_READ_SEARCH);
    if (::syscall(SYS_capset, &header, data) != 0) return 1;
    if (EnableBackupPrivilege() != ERROR_NOT_ALL_ASSIGNED) return 2;
    if (CapEffective(CAP_DAC_READ_SEARCH)) return 3;
    return 0;
  });
  EXPECT_EQ(dropped.Wait(), 0);
}

}  // namespace
