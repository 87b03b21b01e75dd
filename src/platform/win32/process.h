// Process helpers: the current process and thread, local memory, the
// console control handler and named mutexes.
//
// All functions are thread-safe. Failures set the thread's last error.
#pragma once

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/types.h"

using HLOCAL = void*;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Pseudo-handles, as on Windows: they need no closing, and CloseHandle
// refuses them (GetCurrentProcess() has the value of INVALID_HANDLE_VALUE).
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();  // the kernel's thread id

// Memory that the layer hands out for the caller to free (for example the
// text of ConvertSidToStringSidW). Only fixed memory; LMEM_MOVEABLE is
// treated as fixed. LocalFree returns nullptr on success (and for nullptr).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

// Console control handler.
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Adds (add TRUE) or removes a handler. The signals SIGINT (CTRL_C_EVENT),
// SIGHUP (CTRL_CLOSE_EVENT: the terminal went away) and SIGTERM
// (CTRL_SHUTDOWN_EVENT: the system or a service manager ends the process)
// are caught from the first call on and handled on a thread of the layer,
// which calls the handlers, the last added first, until one returns TRUE.
// Windows rules: for CTRL_C_EVENT a handler returning TRUE keeps the process
// running; if none does, the process ends by the signal. For the close and
// shutdown events the process ends by the signal after the handlers in any
// case. A null handler with add TRUE makes the process ignore CTRL_C_EVENT
// (FALSE undoes it). Removing a handler that is not installed fails with
// ERROR_INVALID_PARAMETER. Handlers run one signal at a time and may take
// their time; signals that arrive meanwhile wait.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Named mutex, used as a single-instance guard. As on Windows, a plain or
// "Local\" name belongs to the caller's session, which is the user's runtime
// folder (UserRuntimeFolder(), runtime_folder.h): the name is held by a lock
// (flock) on the file "nimbrel-mutex-<name>" there ("/" and "%" written as
// "%2F" and "%25"). That folder is the user's alone, so no other user can
// hold or block the name; without such a folder the call fails with
// ERROR_ACCESS_DENIED. "Global\" names are shared by all users and sessions:
// an abstract Unix socket "\0nimbrel-mutex-global-<name>" holds them. The
// kernel releases either when the owning process ends in any way. The first
// creator holds the name; another CreateMutexW of the same name, in any
// process, returns a handle with the last error ERROR_ALREADY_EXISTS.
// CloseHandle of the first handle releases the name (unlike Windows, handles
// from ERROR_ALREADY_EXISTS do not keep it alive). Names longer than a file
// name or the socket address allows fail with ERROR_FILENAME_EXCED_RANGE. A
// null name gives an unnamed mutex. Mutexes are not waited on in this layer;
// initialOwner is accepted.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
