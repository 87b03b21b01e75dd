/*
 * Emulates Windows token, privilege and SID calls over the effective uid and the calling thread's
 * Linux capability sets. A token handle is either a TokenHandle from OpenProcessToken, which
 * carries only its granted access mask, or a negative pseudo-handle value, and ResolveToken checks
 * both before a token call acts. Privileges are found by name or LUID in one table that ties each
 * to a capability. AdjustTokenPrivileges reads the sets with capget, edits the copy and writes it
 * back with capset. SIDs are written in Windows binary layout and read back by the SID functions.
 */
#include "platform/win32/security.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/strings.h"

namespace {

// These values are recognised by value in ResolveToken, so no object stands behind them.
constexpr std::intptr_t kProcessTokenPseudo = -4;
constexpr std::intptr_t kThreadTokenPseudo = -5;
constexpr std::intptr_t kEffectiveTokenPseudo = -6;

class TokenHandle : public platform::HandleObject {
 public:
  // The access granted at open; ResolveToken compares it with each call's need, e.g. a handle
  // opened with only TOKEN_QUERY fails AdjustTokenPrivileges with ERROR_ACCESS_DENIED.
  DWORD access = 0;
};

struct Privilege {
  const char16_t* name;
  DWORD luid;
  int capability;
};

// Lookups by name and by LUID both scan this table, so a privilege is added here alone.
constexpr Privilege kPrivileges[] = {
    {u"SeBackupPrivilege", 17, CAP_DAC_READ_SEARCH},
    {u"SeRestorePrivilege", 18, CAP_DAC_OVERRIDE},
};

const Privilege* FindPrivilege(const LUID& luid) {
  if (luid.HighPart != 0) return nullptr;
  for (const Privilege& p : kPrivileges)
    if (p.luid == luid.LowPart) return &p;
  return nullptr;
}

// Only A to Z are folded; every other character must match exactly.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// The calling thread's capability sets.
struct Caps {
  // Version 3 with pid 0 addresses the calling thread, with two 32-bit words per set.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

  bool Load() { return ::syscall(SYS_capget, &header, data) == 0; }
  bool Store() { return ::syscall(SYS_capset, &header, data) == 0; }
  // A capability lives in word cap / 32 at bit cap % 32; e.g. capability 40 is bit 8 of data[1].
  static uint32_t Bit(int cap) { return 1u << (cap % 32); }
  bool Permitted(int cap) const { return data[cap / 32].permitted & Bit(cap); }
  bool Effective(int cap) const { return data[cap / 32].effective & Bit(cap); }
  void SetEffective(int cap, bool on) {
    if (on)
      data[cap / 32].effective |= Bit(cap);
    else
      data[cap / 32].effective &= ~Bit(cap);
  }
  void DropPermitted(int cap) { data[cap / 32].permitted &= ~Bit(cap); }
};

// The token behind a handle: a TokenHandle or a pseudo-handle. Returns false
// with the last error set.
bool ResolveToken(HANDLE token, DWORD neededAccess) {
  auto value = reinterpret_cast<std::intptr_t>(token);
  if (value == kProcessTokenPseudo || value == kEffectiveTokenPseudo) return true;
  if (value == kThreadTokenPseudo) {
    SetLastError(ERROR_NO_TOKEN);
    return false;
  }
  // Only a handle IsLiveHandle accepts is cast; dynamic_cast turns any other kind of handle object
  // into null.
  auto* t = platform::IsLiveHandle(token)
                ? dynamic_cast<TokenHandle*>(static_cast<platform::HandleObject*>(token))
                : nullptr;
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if ((t->access & neededAccess) != neededAccess) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

constexpr DWORD kUserSidSize = 8 + 2 * 4;

void WriteUserSid(unsigned char* out, uid_t uid) {
  // Revision 1, two sub-authorities, then the 48-bit big-endian authority 22; uid 1000 reads back
  // as S-1-22-1-1000.
  const BYTE head[8] = {1, 2, 0, 0, 0, 0, 0, 22};
  std::memcpy(out, head, 8);
  const DWORD subs[2] = {1, static_cast<DWORD>(uid)};
  std::memcpy(out + 8, subs, 8);
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto handle = std::make_unique<TokenHandle>();
  // MAXIMUM_ALLOWED grants every token right; otherwise exactly the requested bits are kept.
  handle->access = (desiredAccess & MAXIMUM_ALLOWED) ? TOKEN_ALL_ACCESS : desiredAccess;
  *token = static_cast<platform::HandleObject*>(handle.release());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token) {
  if (token) *token = nullptr;
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}

HANDLE GetCurrentProcessToken() { return reinterpret_cast<HANDLE>(kProcessTokenPseudo); }
HANDLE GetCurrentThreadToken() { return reinterpret_cast<HANDLE>(kThreadTokenPseudo); }
HANDLE GetCurrentThreadEffectiveToken() { return reinterpret_cast<HANDLE>(kEffectiveTokenPseudo); }

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  if (name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (systemName != nullptr && *systemName != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  for (const Privilege& p : kPrivileges) {
    if (EqualsIgnoreCase(name, p.name)) {
      luid->LowPart = p.luid;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState, LPDWORD returnLength) {
  if (!ResolveToken(token, TOKEN_ADJUST_PRIVILEGES)) return FALSE;
  if (!disableAllPrivileges && newState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Caps caps;
  if (!caps.Load()) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }

  struct Change {
    const Privilege* privilege;
    DWORD attributes;
  };
  std::vector<Change> changes;
  bool notAll = false;
  // newState is not read here; each table privilege now effective is listed with attributes 0,
  // meaning disable.
  if (disableAllPrivileges) {
    for (const Privilege& p : kPrivileges)
      if (caps.Effective(p.capability)) changes.push_back({&p, 0});
  } else {
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
      const Privilege* p = FindPrivilege(entry.Luid);
      // A skipped entry only turns the result into ERROR_NOT_ALL_ASSIGNED; the other entries still
      // apply.
      if (!p || !caps.Permitted(p->capability)) {
        notAll = true;
        continue;
      }
      changes.push_back({p, entry.Attributes});
    }
  }

  std::vector<LUID_AND_ATTRIBUTES> previous;
  for (const Change& c : changes) {
    const bool enabled = caps.Effective(c.privilege->capability);
    const bool wantEnabled = (c.attributes & SE_PRIVILEGE_ENABLED) && !(c.attributes & SE_PRIVILEGE_REMOVED);
    // Only real changes and removals are recorded; e.g. an enabled SeBackupPrivilege asked for 0
    // is saved as {17, SE_PRIVILEGE_ENABLED}.
    if (enabled != wantEnabled || (c.attributes & SE_PRIVILEGE_REMOVED))
      previous.push_back({{c.privilege->luid, 0}, enabled ? SE_PRIVILEGE_ENABLED : 0u});
  }
  // The former state is written before any capability changes, so a buffer that is too small
  // leaves everything as it was.
  if (previousState != nullptr) {
    // The count field plus one 12-byte entry per change: two changes need 4 + 24 = 28 bytes.
    const DWORD needed = static_cast<DWORD>(sizeof(DWORD) + previous.size() * sizeof(LUID_AND_ATTRIBUTES));
    if (returnLength) *returnLength = needed;
    if (bufferLength < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    previousState->PrivilegeCount = static_cast<DWORD>(previous.size());
    if (!previous.empty())
      std::memcpy(previousState->Privileges, previous.data(), previous.size() * sizeof(LUID_AND_ATTRIBUTES));
  }

  // Removal also clears the permitted bit, so later calls treat the privilege as not held.
  for (const Change& c : changes) {
    const int cap = c.privilege->capability;
    if (c.attributes & SE_PRIVILEGE_REMOVED) {
      caps.SetEffective(cap, false);
      caps.DropPermitted(cap);
    } else {
      caps.SetEffective(cap, (c.attributes & SE_PRIVILEGE_ENABLED) != 0);
    }
  }
  if (!changes.empty() && !caps.Store()) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // TRUE even when entries were skipped; only the last error tells.
  SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         LPDWORD returnLength) {
  if (!ResolveToken(token, TOKEN_QUERY)) return FALSE;
  if (returnLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  switch (infoClass) {
    case TokenUser: {
      // The SID follows TOKEN_USER in the caller's buffer and Sid points to it; on 64-bit that is
      // 16 + 16 = 32 bytes.
      const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER)) + kUserSidSize;
      *returnLength = needed;
      // The size is set before this check, so a first call without a buffer learns what to
      // allocate.
      if (info == nullptr || length < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      auto* bytes = static_cast<unsigned char*>(info);
      TOKEN_USER user{};
      user.User.Sid = bytes + sizeof(TOKEN_USER);
      user.User.Attributes = 0;
      std::memcpy(bytes, &user, sizeof user);
      WriteUserSid(bytes + sizeof(TOKEN_USER), ::geteuid());
      return TRUE;
    }
    case TokenElevation: {
      *returnLength = sizeof(TOKEN_ELEVATION);
      if (info == nullptr || length < sizeof(TOKEN_ELEVATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      Caps caps;
      TOKEN_ELEVATION elevation{};
      // A failing capget counts as not elevated.
      elevation.TokenIsElevated = ::geteuid() == 0 || (caps.Load() && caps.Effective(CAP_SYS_ADMIN));
      std::memcpy(info, &elevation, sizeof elevation);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL IsValidSid(PSID sid) {
  if (sid == nullptr) return FALSE;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return bytes[0] == 1 && bytes[1] <= 15;
}

DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) return 0;
  // Header plus four bytes per sub-authority: the user SID's count of 2 gives 16.
  return 8 + 4u * static_cast<const BYTE*>(sid)[1];
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid) {
  if (stringSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *stringSid = nullptr;
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const auto* bytes = static_cast<const BYTE*>(sid);
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
  std::string text = "S-1-";
  // Authorities of 2^32 or more are written as 0x and 12 hex digits, smaller ones in decimal.
  if (authority >> 32) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (int i = 0; i < bytes[1]; ++i) {
    DWORD sub;
    std::memcpy(&sub, bytes + 8 + 4 * i, 4);
    text += '-';
    text += std::to_string(sub);
  }
  std::u16string wide = platform::Utf8ToWide(text);
  // The copy includes the terminating zero.
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (wide.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  *stringSid = out;
  return TRUE;
}

// The buffer sizes computed in AdjustTokenPrivileges and GetTokenInformation rely on these
// layouts.
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12 && sizeof(TOKEN_PRIVILEGES) == 16, "Windows layout");
static_assert(sizeof(void*) != 8 || sizeof(TOKEN_USER) == 16, "Windows x64 layout");
