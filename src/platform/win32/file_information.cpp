/*
 * Fills BY_HANDLE_FILE_INFORMATION for one of the layer's file handles. It combines one statx on
 * the handle's descriptor, the layer's creation-time extended attribute, and GetFileAttributesW on
 * the handle's path. The result is built in a local and copied to the caller only after statx
 * succeeds.
 */
#include "platform/win32/file_information.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/win32/files.h"
#include "platform/win32/handle.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"

namespace {

// statx seconds and nanoseconds become Windows ticks, then a FILETIME.
FILETIME FromTimestamp(const struct statx_timestamp& t) {
  return platform::TicksToFileTime(platform::UnixToTicks(t.tv_sec, t.tv_nsec));
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  platform::FileHandle* handle = platform::AsFileHandle(file);
  if (handle == nullptr || information == nullptr) {
    SetLastError(handle == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statx st {};
  // An empty path with AT_EMPTY_PATH queries the descriptor itself. STATX_BTIME is only a request;
  // stx_mask tells whether the file system supplied it.
  if (::statx(handle->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  info.ftLastAccessTime = FromTimestamp(st.stx_atime);
  info.ftLastWriteTime = FromTimestamp(st.stx_mtime);
  info.ftCreationTime = (st.stx_mask & STATX_BTIME) ? FromTimestamp(st.stx_btime)
                                                     : info.ftLastWriteTime;
  if (std::optional<std::string> ticks =
          platform::state::GetAttr(handle->fd, platform::state::kCreationTime)) {
    // The attribute must be entirely a decimal tick count. "123x" or an empty value leaves the
    // statx-based creation time in place.
    char* end = nullptr;
    unsigned long long value = std::strtoull(ticks->c_str(), &end, 10);
    if (end != ticks->c_str() && *end == 0) info.ftCreationTime = platform::TicksToFileTime(value);
  }
  const std::u16string path = platform::FromLinuxPath(handle->path);
  // Attributes come from the path recorded at open, not from the descriptor. A failed lookup
  // reports 0 instead of failing the call.
  DWORD attributes = GetFileAttributesW(path.c_str());
  info.dwFileAttributes = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
  // The major number is shifted left by 20 and ORed with the minor, e.g. device 8:1 gives
  // 0x800001; only the low 32 bits are kept.
  info.dwVolumeSerialNumber = static_cast<DWORD>((st.stx_dev_major << 20) | st.stx_dev_minor);
  info.nFileSizeHigh = static_cast<DWORD>(st.stx_size >> 32);
  info.nFileSizeLow = static_cast<DWORD>(st.stx_size & 0xFFFFFFFFu);
  info.nNumberOfLinks = st.stx_nlink;
  info.nFileIndexHigh = static_cast<DWORD>(st.stx_ino >> 32);
  info.nFileIndexLow = static_cast<DWORD>(st.stx_ino & 0xFFFFFFFFu);
  *information = info;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
