// The cloud-files operations (placeholders, hydration, sync-root connections
// and their callbacks), with the records, flags and results of the Windows
// Cloud Filter API, implemented on Linux.
//
// Mechanism: a placeholder is a real file or folder with its state in the
// layer's extended attributes (platform/win32/item_state.h). A dehydrated
// file is sparse, of its full size, with no data blocks. The layer holds no
// privilege: the filter service nimbrel-filterd (platform/filter/) owns the
// kernel's fanotify groups and marks, and the layer is its client. Every
// dehydrated file of a registered sync root carries a pre-content mark
// (FAN_PRE_ACCESS), connected or not. While its root is connected, the
// first read or write of it by any process waits while the filter hands the
// access to the layer, whose worker thread runs the provider's FETCH_DATA
// callback; the provider's CfExecute transfer blocks go into the file
// through the descriptor the filter passed along (it raises no file
// events). The filter also passes on the root's directory-entry events
// (deletions and renames). While no provider is connected, the filter
// refuses reads of dehydrated files with an I/O error, root's included. A
// dehydrated file the filter does not guard (its mark failed, or it lies
// outside every sync root) has mode 0 instead, its real mode kept in an
// attribute.
// Reads by chosen background programs can be refused instead of fetched
// (download_policy.h).
// A sync root is registered with the filter at connect, or when a
// placeholder is first made in it; the filter keeps it across restarts.
//
// Limits of the Linux mechanism: while the filter service is not running, a
// root process reads zeros from a dehydrated file; a descriptor opened
// before its file was marked (while the file was hydrated) raises no
// pre-content events; deletions and renames are reported after the fact, a
// deleted item's callback carries no identity, and moves out of the sync
// root are not reported. Files the root's user does not own are neither
// marked nor fetched.
//
// Thread-safety: every function may be called from any thread. Callbacks run
// on the layer's worker threads, several at once; no callback runs after
// CfDisconnectSyncRoot has returned. Calling CfDisconnectSyncRoot from inside
// a callback of the same connection is refused.
#pragma once

#include "platform/win32/errors.h"
#include "platform/win32/types.h"

using USN = LONGLONG;
using PDWORD = DWORD*;
using PVOID = void*;
using UCHAR = std::uint8_t;

using CF_CONNECTION_KEY = LONGLONG;
using CF_TRANSFER_KEY = LONGLONG;
using CF_REQUEST_KEY = LONGLONG;

constexpr CF_REQUEST_KEY CF_REQUEST_KEY_DEFAULT = 0;

// Win32 errors of the cloud-files platform.
constexpr DWORD ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING = 362;
constexpr DWORD ERROR_NOT_A_CLOUD_FILE = 376;
constexpr DWORD ERROR_CLOUD_FILE_NOT_IN_SYNC = 377;
constexpr DWORD ERROR_CLOUD_FILE_ALREADY_CONNECTED = 378;
constexpr DWORD ERROR_CLOUD_FILE_INVALID_REQUEST = 380;
constexpr DWORD ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT = 390;
constexpr DWORD ERROR_CLOUD_FILE_IN_USE = 391;
constexpr DWORD ERROR_CLOUD_FILE_REQUEST_CANCELED = 398;

// ---------------------------------------------------------------------------
// Metadata records

struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};

struct CF_FS_METADATA {
  FILE_BASIC_INFO BasicInfo;
  LARGE_INTEGER FileSize;
};

struct CF_FILE_RANGE {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER Length;
};

// ---------------------------------------------------------------------------
// Placeholder creation, conversion, update, state

enum CF_PLACEHOLDER_CREATE_FLAGS : DWORD {
  CF_PLACEHOLDER_CREATE_FLAG_NONE = 0x00000000,
  CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x00000001,
  CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 0x00000002,
  CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE = 0x00000004,
  CF_PLACEHOLDER_CREATE_FLAG_ALWAYS_FULL = 0x00000008,
};
constexpr CF_PLACEHOLDER_CREATE_FLAGS operator|(CF_PLACEHOLDER_CREATE_FLAGS a,
                                                CF_PLACEHOLDER_CREATE_FLAGS b) {
  return static_cast<CF_PLACEHOLDER_CREATE_FLAGS>(static_cast<DWORD>(a) | static_cast<DWORD>(b));
}

struct CF_PLACEHOLDER_CREATE_INFO {
  LPCWSTR RelativeFileName;
  CF_FS_METADATA FsMetadata;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  CF_PLACEHOLDER_CREATE_FLAGS Flags;
  HRESULT Result;
  USN CreateUsn;
};

enum CF_CREATE_FLAGS : DWORD {
  CF_CREATE_FLAG_NONE = 0x00000000,
  CF_CREATE_FLAG_STOP_ON_ERROR = 0x00000001,
};

enum CF_CONVERT_FLAGS : DWORD {
  CF_CONVERT_FLAG_NONE = 0x00000000,
  CF_CONVERT_FLAG_MARK_IN_SYNC = 0x00000001,
  CF_CONVERT_FLAG_DEHYDRATE = 0x00000002,
  CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION = 0x00000004,
  CF_CONVERT_FLAG_ALWAYS_FULL = 0x00000008,
  CF_CONVERT_FLAG_FORCE_CONVERT_TO_CLOUD_FILE = 0x00000010,
};

enum CF_UPDATE_FLAGS : DWORD {
  CF_UPDATE_FLAG_NONE = 0x00000000,
  CF_UPDATE_FLAG_VERIFY_IN_SYNC = 0x00000001,
  CF_UPDATE_FLAG_MARK_IN_SYNC = 0x00000002,
  CF_UPDATE_FLAG_DEHYDRATE = 0x00000004,
  CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION = 0x00000008,
  CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x00000010,
  CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY = 0x00000020,
  CF_UPDATE_FLAG_CLEAR_IN_SYNC = 0x00000040,
  CF_UPDATE_FLAG_REMOVE_PROPERTY = 0x00000080,
  CF_UPDATE_FLAG_PASSTHROUGH_FS_METADATA = 0x00000100,
  CF_UPDATE_FLAG_ALWAYS_FULL = 0x00000200,
  CF_UPDATE_FLAG_ALLOW_PARTIAL = 0x00000400,
};

enum CF_IN_SYNC_STATE : DWORD {
  CF_IN_SYNC_STATE_NOT_IN_SYNC = 0,
  CF_IN_SYNC_STATE_IN_SYNC = 1,
};

enum CF_SET_IN_SYNC_FLAGS : DWORD {
  CF_SET_IN_SYNC_FLAG_NONE = 0x00000000,
};

enum CF_PIN_STATE : DWORD {
  CF_PIN_STATE_UNSPECIFIED = 0,
  CF_PIN_STATE_PINNED = 1,
  CF_PIN_STATE_UNPINNED = 2,
  CF_PIN_STATE_EXCLUDED = 3,
  CF_PIN_STATE_INHERIT = 4,
};

enum CF_PLACEHOLDER_INFO_CLASS : DWORD {
  CF_PLACEHOLDER_INFO_BASIC = 0,
  CF_PLACEHOLDER_INFO_STANDARD = 1,
};

// The standard record: 60 bytes of fixed part, then the identity; sizeof is 64.
struct CF_PLACEHOLDER_STANDARD_INFO {
  LARGE_INTEGER OnDiskDataSize;     // bytes of data present on the disk
  LARGE_INTEGER ValidatedDataSize;
  LARGE_INTEGER ModifiedDataSize;
  LARGE_INTEGER PropertiesSize;
  CF_PIN_STATE PinState;
  CF_IN_SYNC_STATE InSyncState;
  LARGE_INTEGER FileId;
  LARGE_INTEGER SyncRootFileId;
  ULONG FileIdentityLength;
  BYTE FileIdentity[1];
};

enum CF_HYDRATE_FLAGS : DWORD { CF_HYDRATE_FLAG_NONE = 0x00000000 };
enum CF_DEHYDRATE_FLAGS : DWORD {
  CF_DEHYDRATE_FLAG_NONE = 0x00000000,
  CF_DEHYDRATE_FLAG_BACKGROUND = 0x00000001,
};

// ---------------------------------------------------------------------------
// Connections and callbacks

enum CF_CALLBACK_TYPE : DWORD {
  CF_CALLBACK_TYPE_FETCH_DATA = 0,
  CF_CALLBACK_TYPE_VALIDATE_DATA = 1,
  CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2,
  CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3,
  CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS = 4,
  CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION = 5,
  CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION = 6,
  CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE = 7,
  CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION = 8,
  CF_CALLBACK_TYPE_NOTIFY_DELETE = 9,
  CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION = 10,
  CF_CALLBACK_TYPE_NOTIFY_RENAME = 11,
  CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION = 12,
  CF_CALLBACK_TYPE_NONE = 0xffffffff,
};

enum CF_CONNECT_FLAGS : DWORD {
  CF_CONNECT_FLAG_NONE = 0x00000000,
  CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 0x00000002,
  CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 0x00000004,
  CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION = 0x00000008,
};

struct CF_PROCESS_INFO;
struct CORRELATION_VECTOR;
struct CF_SYNC_STATUS;

struct CF_CALLBACK_INFO {
  DWORD StructSize;
  CF_CONNECTION_KEY ConnectionKey;
  LPVOID CallbackContext;
  PCWSTR VolumeGuidName;
  PCWSTR VolumeDosName;  // "" on Linux: VolumeDosName + NormalizedPath is the full path
  DWORD VolumeSerialNumber;
  LARGE_INTEGER SyncRootFileId;
  LPCVOID SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  LARGE_INTEGER FileId;
  LARGE_INTEGER FileSize;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  PCWSTR NormalizedPath;  // the full Linux path, widened
  CF_TRANSFER_KEY TransferKey;
  UCHAR PriorityHint;
  CORRELATION_VECTOR* CorrelationVector;
  CF_PROCESS_INFO* ProcessInfo;
  CF_REQUEST_KEY RequestKey;  // low 32 bits: 1 = another process caused it, 0 = this process
};

enum CF_CALLBACK_CANCEL_FLAGS : DWORD {
  CF_CALLBACK_CANCEL_FLAG_NONE = 0x00000000,
  CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT = 0x00000001,
  CF_CALLBACK_CANCEL_FLAG_IO_ABORTED = 0x00000002,
};
enum CF_CALLBACK_FETCH_DATA_FLAGS : DWORD {
  CF_CALLBACK_FETCH_DATA_FLAG_NONE = 0x00000000,
  CF_CALLBACK_FETCH_DATA_FLAG_RECOVERY = 0x00000001,
  CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION = 0x00000002,
};
enum CF_CALLBACK_DEHYDRATION_REASON : DWORD {
  CF_CALLBACK_DEHYDRATION_REASON_NONE = 0,
};
enum CF_CALLBACK_DELETE_FLAGS : DWORD {
  CF_CALLBACK_DELETE_FLAG_NONE = 0x00000000,
  CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY = 0x00000001,
  CF_CALLBACK_DELETE_FLAG_IS_UNDELETE = 0x00000002,
};
enum CF_CALLBACK_DELETE_COMPLETION_FLAGS : DWORD {
  CF_CALLBACK_DELETE_COMPLETION_FLAG_NONE = 0x00000000,
};
enum CF_CALLBACK_RENAME_COMPLETION_FLAGS : DWORD {
  CF_CALLBACK_RENAME_COMPLETION_FLAG_NONE = 0x00000000,
};

struct CF_CALLBACK_PARAMETERS {
  ULONG ParamSize;
  union {
    struct {
      CF_CALLBACK_CANCEL_FLAGS Flags;
      union {
        struct {
          LARGE_INTEGER FileOffset;
          LARGE_INTEGER Length;
        } FetchData;
      };
    } Cancel;
    struct {
      CF_CALLBACK_FETCH_DATA_FLAGS Flags;
      LARGE_INTEGER RequiredFileOffset;
      LARGE_INTEGER RequiredLength;
      LARGE_INTEGER OptionalFileOffset;
      LARGE_INTEGER OptionalLength;
      LARGE_INTEGER LastDehydrationTime;
      CF_CALLBACK_DEHYDRATION_REASON LastDehydrationReason;
    } FetchData;
    struct {
      CF_CALLBACK_DELETE_FLAGS Flags;
    } Delete;
    struct {
      CF_CALLBACK_DELETE_COMPLETION_FLAGS Flags;
    } DeleteCompletion;
    struct {
      CF_CALLBACK_RENAME_COMPLETION_FLAGS Flags;
      PCWSTR SourcePath;
    } RenameCompletion;
  };
};

using CF_CALLBACK = void (*)(const CF_CALLBACK_INFO* CallbackInfo,
                             const CF_CALLBACK_PARAMETERS* CallbackParameters);

struct CF_CALLBACK_REGISTRATION {
  CF_CALLBACK_TYPE Type;
  CF_CALLBACK Callback;
};

// ---------------------------------------------------------------------------
// Operations answering callbacks

enum CF_OPERATION_TYPE : DWORD {
  CF_OPERATION_TYPE_TRANSFER_DATA = 0,
  CF_OPERATION_TYPE_RETRIEVE_DATA = 1,
  CF_OPERATION_TYPE_ACK_DATA = 2,
  CF_OPERATION_TYPE_RESTART_HYDRATION = 3,
  CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4,
  CF_OPERATION_TYPE_ACK_DEHYDRATE = 5,
  CF_OPERATION_TYPE_ACK_DELETE = 6,
  CF_OPERATION_TYPE_ACK_RENAME = 7,
};

enum CF_OPERATION_TRANSFER_DATA_FLAGS : DWORD { CF_OPERATION_TRANSFER_DATA_FLAG_NONE = 0 };
enum CF_OPERATION_ACK_DELETE_FLAGS : DWORD { CF_OPERATION_ACK_DELETE_FLAG_NONE = 0 };

struct CF_OPERATION_INFO {
  DWORD StructSize;
  CF_OPERATION_TYPE Type;
  CF_CONNECTION_KEY ConnectionKey;
  CF_TRANSFER_KEY TransferKey;
  const CORRELATION_VECTOR* CorrelationVector;
  const CF_SYNC_STATUS* SyncStatus;
  CF_REQUEST_KEY RequestKey;
};

struct CF_OPERATION_PARAMETERS {
  ULONG ParamSize;
  union {
    struct {
      CF_OPERATION_TRANSFER_DATA_FLAGS Flags;
      NTSTATUS CompletionStatus;
      LPCVOID Buffer;
      LARGE_INTEGER Offset;
      LARGE_INTEGER Length;
    } TransferData;
    struct {
      CF_OPERATION_ACK_DELETE_FLAGS Flags;
      NTSTATUS CompletionStatus;
    } AckDelete;
  };
};

// ---------------------------------------------------------------------------
// Functions. All return S_OK on success and a failure HRESULT otherwise.

// Creates placeholders below BaseDirectoryPath. Each entry gets its Result;
// a directory entry (FILE_ATTRIBUTE_DIRECTORY) makes a folder. Files are
// sparse, of FileSize bytes, with no data. New items belong to the owner of
// the sync-root folder (or of the base directory outside a sync root).
// Returns the first failure of an entry (S_OK when all succeeded).
HRESULT CfCreatePlaceholders(LPCWSTR BaseDirectoryPath, CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray,
                             DWORD PlaceholderCount, CF_CREATE_FLAGS CreateFlags,
                             PDWORD EntriesProcessed);

// Turns an existing file or folder (a FileHandle from CreateFileW) into a
// placeholder holding its current data. Fails with ERROR_CLOUD_FILE_INVALID_REQUEST
// for an item that already is a placeholder. Overlapped must be null.
// ConvertUsn, when given, receives the item's USN after the conversion.
//
// In sync. A file that holds data is in sync while its in-sync state is set
// and its size and modification time are still those it had when it was
// marked: a change made while no provider was connected counts too. A USN
// (update sequence number) changes with every change of an item's data or
// metadata; CfConvertToPlaceholder, CfUpdatePlaceholder and CfSetInSyncState
// return the item's USN after the call, and the latter two, given a USN
// other than 0, act only while it is still the item's (else
// ERROR_CLOUD_FILE_NOT_IN_SYNC): "mark in sync unless it changed since".
HRESULT CfConvertToPlaceholder(HANDLE FileHandle, LPCVOID FileIdentity, DWORD FileIdentityLength,
                               CF_CONVERT_FLAGS ConvertFlags, USN* ConvertUsn,
                               LPOVERLAPPED Overlapped);

// Updates a placeholder's identity (when given), metadata (when given) and
// in-sync state. Dehydration ranges are not supported (count must be 0).
// CF_UPDATE_FLAG_VERIFY_IN_SYNC refuses a placeholder that is not in sync;
// CF_UPDATE_FLAG_DEHYDRATE frees the file's data as CfDehydratePlaceholder
// does (refused while another process has it open) and applies the
// metadata's FileSize with its times; without it FileSize is not used.
HRESULT CfUpdatePlaceholder(HANDLE FileHandle, const CF_FS_METADATA* FsMetadata,
                            LPCVOID FileIdentity, DWORD FileIdentityLength,
                            const CF_FILE_RANGE* DehydrateRangeArray, DWORD DehydrateRangeCount,
                            CF_UPDATE_FLAGS UpdateFlags, USN* UpdateUsn, LPOVERLAPPED Overlapped);

HRESULT CfSetInSyncState(HANDLE FileHandle, CF_IN_SYNC_STATE InSyncState,
                         CF_SET_IN_SYNC_FLAGS InSyncFlags, USN* InSyncUsn);

// Only CF_PLACEHOLDER_INFO_STANDARD. A buffer too small for the identity gets
// the fixed part and HRESULT_FROM_WIN32(ERROR_MORE_DATA); a buffer smaller
// than the fixed part gets nothing and HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
// an item that is not a placeholder gets HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE).
HRESULT CfGetPlaceholderInfo(HANDLE FileHandle, CF_PLACEHOLDER_INFO_CLASS InfoClass,
                             PVOID InfoBuffer, DWORD InfoBufferLength, PDWORD ReturnedLength);

// Closes a handle from CreateFileW, as CloseHandle does.
void CfCloseHandle(HANDLE FileHandle);

// Connects the provider's callbacks to a registered sync-root folder. The
// table ends with CF_CALLBACK_TYPE_NONE. Supported callbacks: FETCH_DATA,
// CANCEL_FETCH_DATA, NOTIFY_DELETE, NOTIFY_DELETE_COMPLETION,
// NOTIFY_RENAME_COMPLETION; others are accepted and never called. The paths
// the callbacks carry lie below SyncRootPath as spelled here, also when it
// leads through a symbolic link (the link is resolved once, at connect).
HRESULT CfConnectSyncRoot(LPCWSTR SyncRootPath, const CF_CALLBACK_REGISTRATION* CallbackTable,
                          LPCVOID CallbackContext, CF_CONNECT_FLAGS ConnectFlags,
                          CF_CONNECTION_KEY* ConnectionKey);

// Answers every pending access with an error, waits for running callbacks to
// return and stops the connection's threads.
HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY ConnectionKey);

// TRANSFER_DATA (a block, or a failure status that fails the whole request)
// and ACK_DELETE. Other types give E_INVALIDARG.
HRESULT CfExecute(const CF_OPERATION_INFO* OpInfo, CF_OPERATION_PARAMETERS* OpParams);

// Fetches a dehydrated file's whole content through its connected provider
// and returns when it is in. Only whole-file requests (offset 0) are served.
HRESULT CfHydratePlaceholder(HANDLE FileHandle, LARGE_INTEGER StartingOffset, LARGE_INTEGER Length,
                             CF_HYDRATE_FLAGS HydrateFlags, LPOVERLAPPED Overlapped);

// Not of the Windows API: what a placeholder file was when it was last
// marked in sync (its sync record), its size and last write time. For a
// file in sync through a download these are its server entry's, which a
// download keeps. FALSE with ERROR_NOT_FOUND for a file that has no record,
// as every file that was never marked in sync.
BOOL GetSyncedFileInformation(HANDLE FileHandle, LONGLONG* Size, FILETIME* LastWriteTime);

// Frees a hydrated, in-sync file's data. Refused with
// HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC) for a file not in sync and
// HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) while another process holds it open.
// The handle passed in does not count as another; a descriptor with data
// access behind it is opened again afterwards (same access and offset), so
// that reading through it fetches the data like any other open.
HRESULT CfDehydratePlaceholder(HANDLE FileHandle, LARGE_INTEGER StartingOffset,
                               LARGE_INTEGER Length, CF_DEHYDRATE_FLAGS DehydrateFlags,
                               LPOVERLAPPED Overlapped);
