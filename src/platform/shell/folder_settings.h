// Folder custom settings (the folder icon): SHGetSetFolderCustomSettings.
//
// Linux file managers have no desktop.ini; the icon goes where they read a
// folder's own icon: the "Icon" key of the "[Desktop Entry]" group in the
// folder's ".directory" file (KDE's Dolphin and others). GNOME keeps custom
// icons in its per-session metadata store, which a process without the
// user's session cannot write, so it is not served.
// Only FCSM_ICONFILE is supported; the other members are ignored. The icon
// index has no Linux form (an icon file is one image) and is not stored.
// An icon file named "shell32.dll" (as "C:\Windows\System32\SHELL32.dll",
// the system's standard folder icons) or an empty one stands for the system
// icon: writing it removes the folder's Icon entry, and the ".directory" file
// when nothing else is left in it.
// The file is written only when its content changes, and never through a
// rename in the folder (the folder may be a connected sync root, where a
// rename is reported as the user's): a new file appears whole, an existing
// one is rewritten in place. When root creates it, it belongs to the
// folder's owner.
// Thread-safe for different folders; concurrent writers of one folder's
// settings may lose one of the writes.
#pragma once

#include "platform/win32/errors.h"
#include "platform/win32/types.h"

using CLSID = GUID;
using SHELLVIEWID = GUID;

// The record has the Windows x64 layout (104 bytes), dwSize included.
struct SHFOLDERCUSTOMSETTINGS {
  DWORD dwSize;
  DWORD dwMask;
  SHELLVIEWID* pvid;
  LPWSTR pszWebViewTemplate;
  DWORD cchWebViewTemplate;
  LPWSTR pszWebViewTemplateVersion;
  LPWSTR pszInfoTip;
  DWORD cchInfoTip;
  CLSID* pclsid;
  DWORD dwFlags;
  LPWSTR pszIconFile;
  DWORD cchIconFile;
  int iIconIndex;
  LPWSTR pszLogo;
  DWORD cchLogo;
};
using LPSHFOLDERCUSTOMSETTINGS = SHFOLDERCUSTOMSETTINGS*;

constexpr DWORD FCSM_VIEWID = 0x00000001;
constexpr DWORD FCSM_WEBVIEWTEMPLATE = 0x00000002;
constexpr DWORD FCSM_INFOTIP = 0x00000004;
constexpr DWORD FCSM_CLSID = 0x00000008;
constexpr DWORD FCSM_ICONFILE = 0x00000010;
constexpr DWORD FCSM_LOGO = 0x00000020;
constexpr DWORD FCSM_FLAGS = 0x00000040;

constexpr DWORD FCS_READ = 0x00000001;
constexpr DWORD FCS_FORCEWRITE = 0x00000002;
constexpr DWORD FCS_WRITE = FCS_READ | FCS_FORCEWRITE;

// FCS_READ: copies the icon path (Linux form, "/" separators; empty when the
// folder has none) into pszIconFile, which holds cchIconFile characters with
// the terminator (HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does
// not fit), and sets iIconIndex to 0.
// FCS_FORCEWRITE: sets the icon to pszIconFile (cchIconFile characters of it,
// or all when 0); a path the system hands over may use "\" separators.
// FCS_WRITE: the same, unless the folder has an icon already.
// Results: S_OK; E_INVALIDARG for a null record or path, a dwSize other than
// the record's size or an unknown mode; HRESULT_FROM_WIN32 of the error for a
// folder that is missing (ERROR_PATH_NOT_FOUND), not a folder
// (ERROR_DIRECTORY) or not writable.
HRESULT SHGetSetFolderCustomSettings(LPSHFOLDERCUSTOMSETTINGS pfcs, PCWSTR pszPath, DWORD dwReadWrite);
