// Directory change notifications: ReadDirectoryChangesW with
// GetOverlappedResultEx and CancelIoEx, built on inotify.
//
// A folder handle from CreateFileW (FILE_FLAG_BACKUP_SEMANTICS, with
// FILE_LIST_DIRECTORY access) starts watching at its first
// ReadDirectoryChangesW: one inotify watch on the folder and, for a subtree
// request, on every subfolder, added as folders appear (created or moved in)
// and dropped as they go. Changes found between two reads wait in the
// handle's state (bounded by the request's buffer size, as Windows bounds
// them) and are delivered by the next read.
//
// The work of a read happens inside GetOverlappedResultEx: a request stays
// pending, and its OVERLAPPED shows ERROR_IO_PENDING in Internal, until a wait
// on it sees changes, a time-out ends the wait (the request stays pending) or
// CancelIoEx ends it. The kernel keeps events in the meantime (up to
// /proc/sys/fs/inotify/max_queued_events; beyond that they are reported as
// lost, a completion with 0 bytes). Events inside a folder that was created
// while nobody waited can be missed for the time until its watch is added;
// for name changes the layer reports the entries it then finds in it as
// added, for attribute changes those that carry a pin state (as modified).
// A folder moved in is reported alone, as on Windows.
// Folders beyond the user's inotify watch limit are not watched. Items whose
// name (or a folder's name on the way to them) holds a "\" are not reported:
// the system reads every "\" as a separator, so their names would stand for
// other items.
//
// Thread-safety: one pending read per handle; ReadDirectoryChangesW and
// GetOverlappedResultEx of a handle come from one thread at a time, CancelIoEx
// may come from any thread at any time. Closing the handle drops a pending read
// without touching its OVERLAPPED or buffer (their owner may free them first).
#pragma once

#include <memory>
#include <mutex>

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/types.h"

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x00000001;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x00000002;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x00000004;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x00000008;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x00000010;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x00000020;
constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x00000040;
constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x00000100;

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

// One record in the caller's buffer. Records start on DWORD boundaries;
// NextEntryOffset is the distance to the next record, 0 for the last.
// FileName holds FileNameLength bytes of UTF-16 without a terminator: the
// name relative to the watched folder, subfolders joined with "\".
struct FILE_NOTIFY_INFORMATION {
  DWORD NextEntryOffset;
  DWORD Action;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD errorCode, DWORD bytesTransferred,
                                                 LPOVERLAPPED overlapped);

// Starts a read of changes into buffer. With an OVERLAPPED it returns TRUE at
// once and the read is completed through GetOverlappedResultEx on the same
// handle and OVERLAPPED; without one it waits for changes (CancelIoEx from
// another thread ends the wait) and sets *bytesReturned. Issuing a request
// again with the OVERLAPPED of the pending one (after a wait timed out)
// continues that request with the new buffer; a request with another
// OVERLAPPED ends the pending one with ERROR_OPERATION_ABORTED.
// The records of all changes found are written together; when they do not fit
// the read completes with 0 bytes and those changes are lost, as on Windows.
// Consecutive records of the same action and name within one completion are
// merged into one (Windows merges them likewise; a metadata update often
// writes several attributes at once).
// Filter bits: FILE_NAME / DIR_NAME (create, delete, rename of files or
// folders: IN_CREATE, IN_DELETE, IN_MOVED_FROM/TO), ATTRIBUTES, SECURITY and
// CREATION (IN_ATTRIB, which the kernel raises for mode, owner, time and
// extended-attribute changes; the layer keeps pin state and creation times in
// extended attributes), LAST_WRITE and SIZE (IN_MODIFY), LAST_ACCESS
// (IN_ACCESS). A request with another filter or subtree flag than the
// previous one starts watching afresh. Completion routines are not supported
// (ERROR_NOT_SUPPORTED).
BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree,
                           DWORD notifyFilter, LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine);

// Waits up to milliseconds (INFINITE: no limit) for the request of this
// OVERLAPPED. TRUE with *bytesTransferred when it completed; FALSE with the
// last error WAIT_TIMEOUT (258) when the time ran out, ERROR_IO_INCOMPLETE when
// milliseconds is 0 and nothing completed, ERROR_OPERATION_ABORTED for a
// cancelled request, ERROR_ACCESS_DENIED when the watched folder is gone.
// A completed request may be asked again; it answers the same. alertable is
// accepted and has no effect (the layer queues no APCs).
BOOL GetOverlappedResultEx(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                           DWORD milliseconds, BOOL alertable);
BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait);

// Ends the pending request of the handle (the one of this OVERLAPPED, or any
// with nullptr): it completes with ERROR_OPERATION_ABORTED and a waiting
// GetOverlappedResultEx returns. FALSE with ERROR_NOT_FOUND when nothing is
// pending. Safe from any thread.
BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped);

namespace platform {

class DirectoryWatch;

// A folder opened by CreateFileW. Its change-watching state is created by the
// first ReadDirectoryChangesW and released with the handle.
class DirectoryHandle : public FileHandle {
 public:
  DirectoryHandle();
  ~DirectoryHandle() override;

  std::mutex watchMutex;  // guards the watch pointer
  // Shared so that a CancelIoEx racing with a restarted watch keeps the old
  // one alive until it is done with it.
  std::shared_ptr<DirectoryWatch> watch;
};

}  // namespace platform
