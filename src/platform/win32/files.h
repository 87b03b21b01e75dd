// File handles and file attributes: CreateFileW, CloseHandle,
// GetFileAttributesW, SetFileAttributesW; and where an item really is.
//
// All functions are thread-safe; a handle is used by one thread at a time
// unless its kind says otherwise. Failures set the thread's last error.
//
// Sharing. Linux has no share modes; the layer emulates the one the system
// depends on: an open of a regular file that asks for data access (read,
// write or delete) with a share mode that lacks FILE_SHARE_WRITE (in
// particular 0) fails with ERROR_SHARING_VIOLATION while any other descriptor
// with read or write access to the file is open. As on Windows, an open that
// asks for no data access (only attributes, or nothing) is never refused for
// sharing: marking a file in sync must work while another program has it open. The test
// is a write lease (F_SETLEASE F_WRLCK) taken on a private read-only
// descriptor, which the kernel refuses (EAGAIN) while another open file
// description of the file exists, and released at once: holding it would make
// every later opener of the file wait for the lease-break time (45 s by
// default), which is worse than not refusing them. An open by another
// process inside that short window breaks the lease; its signal is one that
// never ends this process (platform/win32/lease.h). So the check happens at
// open time only; opens by others after it succeed, unlike on Windows.
// The kernel cannot tell this process's own descriptors from others': an
// earlier handle of this process with read or write access (or any other
// descriptor it holds) makes the open fail too, which is what Windows does
// with its own handles as well. Handles opened without data access (an O_PATH
// descriptor) never conflict, on either system. Directories have no leases and
// are never refused. Where a lease cannot be taken at all (the caller neither
// owns the file nor has CAP_LEASE, or the file system has no leases) the open
// is allowed. A file under another's lease (the cloud-files layer holds one
// while it frees a file's space) fails with ERROR_SHARING_VIOLATION at once
// instead of waiting for the lease to be given up.
#pragma once

#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/types.h"

using PHANDLE = HANDLE*;

// Opens or creates a file or, with FILE_FLAG_BACKUP_SEMANTICS, a directory
// (without that flag a directory fails with ERROR_ACCESS_DENIED, as on
// Windows). Access: GENERIC_READ, GENERIC_WRITE, FILE_LIST_DIRECTORY; any
// other right, or none, opens without data access (an O_PATH descriptor).
// Dispositions CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS and
// TRUNCATE_EXISTING; CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed
// with last error ERROR_ALREADY_EXISTS, otherwise 0. FILE_ATTRIBUTE_READONLY
// in flagsAndAttributes creates the file without write permission.
// FILE_FLAG_OVERLAPPED is accepted (reads of directory changes are
// asynchronous; file data functions are not provided). Links are followed.
// Returns a FileHandle, or INVALID_HANDLE_VALUE with the last error.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Deletes the object behind any handle of the layer. FALSE with
// ERROR_INVALID_HANDLE for nullptr, INVALID_HANDLE_VALUE and handles that are
// not (or no longer) live.
BOOL CloseHandle(HANDLE handle);

// The Windows attribute bits of a file or folder:
// - FILE_ATTRIBUTE_DIRECTORY for a folder;
// - FILE_ATTRIBUTE_READONLY for a non-folder without the owner's write bit
//   (Windows gives the bit on folders another meaning; it is not reported
//   for them);
// - FILE_ATTRIBUTE_SPARSE_FILE for a regular file with fewer allocated bytes
//   than its size;
// - from the layer's extended attributes: FILE_ATTRIBUTE_REPARSE_POINT for a
//   placeholder, plus FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS and
//   FILE_ATTRIBUTE_OFFLINE for a placeholder file that is not hydrated;
//   FILE_ATTRIBUTE_PINNED / FILE_ATTRIBUTE_UNPINNED from the pin state;
// - FILE_ATTRIBUTE_NORMAL when none of the above applies.
// A symbolic link is not followed: it reports FILE_ATTRIBUTE_REPARSE_POINT,
// plus FILE_ATTRIBUTE_DIRECTORY when it points to a folder, as Windows reports
// its own links. A missing item gives INVALID_FILE_ATTRIBUTES with
// ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND when its folder is missing too),
// unless the item was deleted a moment ago and the layer still lists it
// (platform::state::DeletedItemAttributes): then those attributes.
DWORD GetFileAttributesW(LPCWSTR fileName);

// Writes what Linux can hold: FILE_ATTRIBUTE_READONLY through the mode of a
// non-folder (clearing it gives the owner write permission back), and the pin
// state: FILE_ATTRIBUTE_PINNED gives "pinned", FILE_ATTRIBUTE_UNPINNED
// "unpinned", neither removes the state, both is ERROR_INVALID_PARAMETER.
// Other bits are ignored. Nothing is written when nothing changes: every
// write wakes the folder's watchers. The pin state of a symbolic link cannot
// be stored (ERROR_ACCESS_DENIED when a change is asked).
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes);

// The C runtime's wide remove: deletes a file (never a folder: EACCES, as
// the Windows runtime answers). Returns 0, or -1 with errno set (ENOENT for a
// missing file). The path takes "\\" or "/" separators. Thread-safe.
int _wremove(LPCWSTR path);

namespace platform {

// Where an existing item really is: its absolute path with every symbolic
// link on the way, and the item's own, resolved (realpath(3)). Empty when it
// cannot be resolved (missing, unreachable, a link loop). Thread-safe.
std::u16string RealPath(const std::u16string& path);

// Whether the item itself is a symbolic link (the link is not followed).
// Thread-safe.
bool IsSymbolicLink(const std::u16string& path);

}  // namespace platform
