// GetFileInformationByHandle: the times, size, attributes and identity of an
// open file.
//
// Linux keeps no creation time that every file system reports; the layer's
// own creation time (the extended attribute of a placeholder) comes first,
// then the file system's birth time (statx), then the last write time.
// Thread-safe for different handles.
#pragma once

#include "platform/win32/errors.h"
#include "platform/win32/types.h"

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime{};
  FILETIME ftLastAccessTime{};
  FILETIME ftLastWriteTime{};
  DWORD dwVolumeSerialNumber = 0;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD nNumberOfLinks = 0;
  DWORD nFileIndexHigh = 0;
  DWORD nFileIndexLow = 0;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

// FALSE with ERROR_INVALID_HANDLE for anything but a live file handle of the
// layer, or with the mapped errno when the file cannot be queried.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
