/*
 * Emulates the Win32 error surface. A thread-local last-error value sits behind GetLastError and
 * SetLastError. FormatMessageW answers only from a built-in table of system message texts. Helpers
 * map errno values and C++ exceptions to Win32 codes and HRESULTs. FormatMessageW records a code
 * with SetLastError on failure and ERROR_SUCCESS on success. HResultError carries an HRESULT
 * through exceptions: ThrowIfFailed raises it, and HResultFromCurrentException turns a caught
 * exception back into an HRESULT.
 */
#include "platform/win32/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/win32/process.h"

namespace {
// thread_local gives each thread its own value, starting at ERROR_SUCCESS, so one thread's failure
// never overwrites another thread's value.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

namespace {

// One table entry; text points at a string literal, so a returned pointer stays valid for the
// whole program.
struct SystemMessage {
  DWORD code;
  const char16_t* text;
};

// The English texts of Windows' system message table for the codes the
// layer reports.
constexpr SystemMessage kSystemMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {18, u"There are no more files.\r\n"},
    {21, u"The device is not ready.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {33, u"The process cannot access the file because another process has locked a portion of "
         u"the file.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {39, u"The disk is full.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {53, u"The network path was not found.\r\n"},
    {59, u"An unexpected network error occurred.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {170, u"The requested resource is in use.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {288, u"Attempt to release mutex not owned by caller.\r\n"},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for "
          u"%2.\r\n"},
    {362, u"The cloud file provider is not running.\r\n"},
    {376, u"The file is not a cloud file.\r\n"},
    {377, u"The file is not in sync with the cloud.\r\n"},
    {378, u"The cloud sync root is already connected with another cloud sync provider.\r\n"},
    {380, u"The cloud operation is invalid.\r\n"},
    {389, u"The cloud operation was unsuccessful.\r\n"},
    {390, u"The operation is only supported on files under a cloud sync root.\r\n"},
    {391, u"The operation cannot be performed on cloud files in use.\r\n"},
    {398, u"The cloud operation was canceled by user.\r\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application "
          u"request.\r\n"},
    {996, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {998, u"Invalid access to memory location.\r\n"},
    {1008, u"An attempt was made to reference a token that does not exist.\r\n"},
    {1022, u"A notify change request is being completed and the information is not being "
           u"returned in the caller's buffer. The caller now needs to enumerate the files to "
           u"find the changes.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1300, u"Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {1313, u"A specified privilege does not exist.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1337, u"The security ID structure is invalid.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
};

// A linear search over the table after unwrapping, e.g. E_ACCESSDENIED (0x80070005) becomes 5 and
// finds "Access is denied.". A code not in the table gives nullptr, which FormatMessageW reports
// as ERROR_MR_MID_NOT_FOUND.
const char16_t* SystemMessageText(DWORD code) {
  // HRESULT_FROM_WIN32 values carry a Win32 code in their low word.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  for (const SystemMessage& message : kSystemMessages) {
    if (message.code == code) return message.text;
  }
  return nullptr;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                     LPWSTR buffer, DWORD size, va_list* arguments) {
  // source, languageId and arguments are never read: only the system table exists, and its texts
  // have no inserts.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
      (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text = SystemMessageText(messageId);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // length counts characters without the terminator, while bytes includes it. For example, "Access
  // is denied.\r\n" has 19 characters and copies 40 bytes.
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  const std::size_t bytes = (length + 1) * sizeof(WCHAR);
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // Here size is a minimum, so the block is the larger of the text with its terminator and size
    // characters.
    const std::size_t wanted = std::max<std::size_t>(bytes, std::size_t{size} * sizeof(WCHAR));
    // The caller owns this block and frees it with LocalFree. The pointer is stored through
    // buffer, which the caller passed as an LPWSTR*.
    auto* memory = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, wanted));
    if (memory == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(memory, text, bytes);
    *reinterpret_cast<LPWSTR*>(buffer) = memory;
  } else {
    // size must count room for the terminator, so a 19-character text needs a size of at least 20.
    if (length + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, text, bytes);
  }
  SetLastError(ERROR_SUCCESS);
  // The count leaves out the terminator, the same as length above.
  return static_cast<DWORD>(length);
}

namespace platform {

// Several errno values share one code: EACCES, EPERM and EROFS all become ERROR_ACCESS_DENIED.
// Anything not listed becomes ERROR_GEN_FAILURE, as EIO does.
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EISDIR: return ERROR_DIRECTORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    // An open or lock that would have to wait, and so fails non-blocking with EAGAIN, is reported
    // as a sharing violation.
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    case EBUSY: return ERROR_BUSY;
    case ENOSPC: return ERROR_DISK_FULL;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case ENODATA: return ERROR_NOT_FOUND;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}

void SetLastErrorFromErrno(int err) { SetLastError(Win32ErrorFromErrno(err)); }

// An empty message is replaced, so what() never returns an empty string.
HResultError::HResultError(HRESULT hr, const std::string& what)
    : std::runtime_error(what.empty() ? "HRESULT error" : what), hr_(hr) {}

void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw HResultError(hr);
}

// Must run while an exception is being handled, e.g. inside catch (...). The bare throw rethrows
// that exception, and with none active std::terminate is called. Handlers are tried in order, so
// HResultError matches before any other std::runtime_error.
HRESULT HResultFromCurrentException() {
  try {
    throw;
  } catch (const HResultError& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::system_error& e) {
    // Values of both the system and generic categories are taken as errno numbers and mapped, e.g.
    // ENOENT becomes HRESULT_FROM_WIN32(2), 0x80070002. Other categories give E_FAIL.
    if (e.code().category() == std::system_category() ||
        e.code().category() == std::generic_category())
      return HRESULT_FROM_WIN32(Win32ErrorFromErrno(e.code().value()));
    return E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace platform
