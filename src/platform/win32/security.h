// Access tokens, privileges and user SIDs.
//
// A token names the identity of the process or thread: its user is the
// effective uid, as the SID S-1-22-1-<uid> (the standard mapping of Unix
// users to SIDs). Privileges map to Linux capabilities (a small table:
// "SeBackupPrivilege" is CAP_DAC_READ_SEARCH, "SeRestorePrivilege"
// CAP_DAC_OVERRIDE). A privilege is held when its capability is in the
// permitted set and enabled when it is in the effective set.
// Linux keeps capabilities per thread: AdjustTokenPrivileges changes the
// calling thread and the threads it starts afterwards, not other running
// threads. Linux has no impersonation, so a thread never has its own token.
// All functions are thread-safe. Failures set the thread's last error.
#pragma once

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/process.h"
#include "platform/win32/types.h"

using PSID = void*;
using PHANDLE = HANDLE*;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};

// The binary SID: revision 1, the count of sub-authorities, a 48-bit
// big-endian authority, then the sub-authorities (32-bit, little-endian).
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenElevation = 20,
};

constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

constexpr const WCHAR* SE_BACKUP_NAME = u"SeBackupPrivilege";
constexpr const WCHAR* SE_RESTORE_NAME = u"SeRestorePrivilege";

// Only the current process (GetCurrentProcess()) has a token here.
// ERROR_INVALID_HANDLE for any other process handle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);

// Always FALSE with ERROR_NO_TOKEN (no impersonation); *token = nullptr.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);

// Pseudo-handles accepted by GetTokenInformation, as on Windows. The thread
// token has never anything behind it (ERROR_NO_TOKEN); the process and the
// effective token describe the calling thread's effective identity.
HANDLE GetCurrentProcessToken();
HANDLE GetCurrentThreadToken();
HANDLE GetCurrentThreadEffectiveToken();

// Case-insensitive name lookup on the local system (systemName null or
// empty; other systems: ERROR_NOT_SUPPORTED). Unknown names:
// ERROR_NO_SUCH_PRIVILEGE. The LUIDs are those of Windows (17, 18).
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);

// Enables (SE_PRIVILEGE_ENABLED), disables (0) or removes
// (SE_PRIVILEGE_REMOVED) each listed privilege, or disables all with
// disableAllPrivileges. Needs TOKEN_ADJUST_PRIVILEGES. Returns TRUE when the
// call itself worked; the last error is then ERROR_SUCCESS, or
// ERROR_NOT_ALL_ASSIGNED when a privilege is unknown or not held (its
// capability is not permitted), as Windows does. previousState, when given,
// receives the former state of the privileges that were changed
// (ERROR_INSUFFICIENT_BUFFER with the size in *returnLength when it is too
// small; nothing is changed then).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState, LPDWORD returnLength);

// TokenUser (TOKEN_USER followed by its SID in the same buffer) and
// TokenElevation (elevated: uid 0 or CAP_SYS_ADMIN effective). Needs
// TOKEN_QUERY. *returnLength always receives the size needed; a buffer that is
// too small (or none) fails with ERROR_INSUFFICIENT_BUFFER. Other classes:
// ERROR_INVALID_PARAMETER.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         LPDWORD returnLength);

BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);

// "S-1-<authority>-<sub>-..." in memory from LocalAlloc; free it with
// LocalFree. ERROR_INVALID_SID for a malformed SID.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid);
