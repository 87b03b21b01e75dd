#include "syncstate/in_sync.h"

#include <cstddef>
#include <cstdio>
#include <optional>

#include "log/log.h"
#include "naming/metadata.h"
#include "platform/win32/file_information.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"

namespace {

constexpr LONGLONG kWholeFile = 0x7fffffffffffffffLL;

// An item opened without data access, as the cloud-files calls take it;
// closed at the end of its scope.
class Item {
 public:
  explicit Item(const std::u16string& path)
      : handle_(CreateFileW(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr)) {}
  ~Item() {
    if (valid()) CfCloseHandle(handle_);
  }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

DWORD IdentityLength(const std::u16string& identity) {
  return static_cast<DWORD>((identity.size() + 1) * sizeof(WCHAR));
}

LONGLONG Ticks(const FILETIME& time) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) |
                               time.dwLowDateTime);
}

LONGLONG EntrySize(const WIN32_FIND_DATAW& entry) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) |
                               entry.nFileSizeLow);
}

LONGLONG Size(const BY_HANDLE_FILE_INFORMATION& local) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(local.nFileSizeHigh) << 32) |
                               local.nFileSizeLow);
}

// Whether the placeholder file is dehydrated (its data is on the server only).
bool IsDehydrated(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS) != 0;
}

// Whether the server entry differs from the one the placeholder file stands
// for. A dehydrated placeholder took the entry's size and modification time
// when it was made or last brought up to date; a file that holds data
// stands for what it was when it was last in sync (its sync record: a
// download keeps the entry's size and time), whatever was done to it since.
// A file never in sync stands for nothing known. A listing without a time
// says nothing about the time.
bool ServerEntryChanged(const WIN32_FIND_DATAW& entry, HANDLE handle,
                        const BY_HANDLE_FILE_INFORMATION& local, bool dehydrated) {
  LONGLONG size = Size(local);
  FILETIME time = local.ftLastWriteTime;
  if (!dehydrated && !GetSyncedFileInformation(handle, &size, &time)) return false;
  const LONGLONG entryTime = Ticks(entry.ftLastWriteTime);
  return EntrySize(entry) != size || (entryTime > 0 && entryTime != Ticks(time));
}

CF_FS_METADATA MetadataOf(const WIN32_FIND_DATAW& entry) {
  CF_FS_METADATA metadata{};
  metadata.BasicInfo.CreationTime.QuadPart = Ticks(entry.ftCreationTime);
  metadata.BasicInfo.LastAccessTime.QuadPart = Ticks(entry.ftLastAccessTime);
  metadata.BasicInfo.LastWriteTime.QuadPart = Ticks(entry.ftLastWriteTime);
  metadata.BasicInfo.ChangeTime.QuadPart = Ticks(entry.ftLastWriteTime);
  metadata.BasicInfo.FileAttributes = entry.dwFileAttributes;
  metadata.FileSize.QuadPart = EntrySize(entry);
  return metadata;
}

std::u16string LastElement(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"/\\");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

LARGE_INTEGER Large(LONGLONG value) {
  LARGE_INTEGER result;
  result.QuadPart = value;
  return result;
}

// A placeholder file whose server entry changed.
void FollowServerChange(const Item& item, const std::u16string& localPath,
                        const std::u16string& identity, const WIN32_FIND_DATAW& entry,
                        const CF_PLACEHOLDER_STANDARD_INFO& info, DWORD attributes,
                        const Tarnwell_Connection& connection) {
  const bool dehydrated = IsDehydrated(attributes);
  const CF_FS_METADATA metadata = MetadataOf(entry);
  if (!dehydrated && info.InSyncState != CF_IN_SYNC_STATE_IN_SYNC) {
    // Changed on both sides: the local content stays, to be sent or kept.
    CfUpdatePlaceholder(item.get(), nullptr, identity.c_str(), IdentityLength(identity), nullptr, 0,
                        CF_UPDATE_FLAG_CLEAR_IN_SYNC, nullptr, nullptr);
    WriteLog(connection, ConflictMessage(LastElement(localPath)));
    return;
  }
  // Nothing local can be lost: the data goes, the new size and times come.
  // A file in sync is checked again as the data goes (VERIFY_IN_SYNC): an
  // edit made meanwhile keeps it. A file open elsewhere stays as it is until
  // the next pass.
  DWORD flags = CF_UPDATE_FLAG_DEHYDRATE | CF_UPDATE_FLAG_MARK_IN_SYNC;
  if (!dehydrated) flags |= CF_UPDATE_FLAG_VERIFY_IN_SYNC;
  const HRESULT hr = CfUpdatePlaceholder(item.get(), &metadata, identity.c_str(),
                                         IdentityLength(identity), nullptr, 0,
                                         static_cast<CF_UPDATE_FLAGS>(flags), nullptr, nullptr);
  if (FAILED(hr)) {
    std::printf("Could not update the placeholder %s to its server entry, hr %08x\n",
                platform::WideToUtf8(localPath).c_str(), static_cast<unsigned>(hr));
    return;
  }
  if (!dehydrated && (attributes & FILE_ATTRIBUTE_PINNED)) {
    CfHydratePlaceholder(item.get(), Large(0), Large(kWholeFile), CF_HYDRATE_FLAG_NONE, nullptr);
  }
}

}  // namespace

std::optional<CF_PLACEHOLDER_STANDARD_INFO> PlaceholderStandardInfo(HANDLE handle) {
  constexpr DWORD kFixed = offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
  CF_PLACEHOLDER_STANDARD_INFO info{};
  DWORD returned = 0;
  CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, &info, sizeof info, &returned);
  if (returned < kFixed) return std::nullopt;
  return info;
}

std::u16string ConflictMessage(const std::u16string& fileName) {
  return u"Конфликт: файл " + fileName +
         u" изменен и локально, и на сервере. Локальная версия сохранена, файл не синхронизирован.";
}

bool MarkInSync(std::u16string localPath, std::u16string fileIdentity,
                const Tarnwell_Connection& connection, USN contentUsn) {
  const Item item(localPath);
  if (!item.valid()) return false;
  const DWORD identityLength = IdentityLength(fileIdentity);
  USN usn = contentUsn;
  // A USN to keep to asks for the placeholder BeginUpload made; a
  // conversion would not look at it.
  if (contentUsn != 0 ||
      FAILED(CfConvertToPlaceholder(item.get(), fileIdentity.c_str(), identityLength,
                                    CF_CONVERT_FLAG_MARK_IN_SYNC, &usn, nullptr))) {
    if (FAILED(CfUpdatePlaceholder(item.get(), nullptr, fileIdentity.c_str(), identityLength,
                                   nullptr, 0, CF_UPDATE_FLAG_MARK_IN_SYNC, &usn, nullptr))) {
      return false;
    }
  }
  if (FAILED(CfSetInSyncState(item.get(), CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, &usn))) {
    return false;
  }
  ApplyMetadataToPath(localPath, connection);
  return true;
}

USN BeginUpload(const std::u16string& localPath, const std::u16string& fileIdentity) {
  const Item item(localPath);
  if (!item.valid()) return 0;
  USN usn = 0;
  if (SUCCEEDED(CfConvertToPlaceholder(item.get(), fileIdentity.c_str(), IdentityLength(fileIdentity),
                                       CF_CONVERT_FLAG_NONE, &usn, nullptr))) {
    return usn;
  }
  if (FAILED(CfSetInSyncState(item.get(), CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE,
                              &usn))) {
    return 0;
  }
  return usn;
}

void RenewIdentity(const std::u16string& localPath, const std::u16string& fileIdentity) {
  const Item item(localPath);
  if (!item.valid()) return;
  CfUpdatePlaceholder(item.get(), nullptr, fileIdentity.c_str(), IdentityLength(fileIdentity),
                      nullptr, 0, CF_UPDATE_FLAG_NONE, nullptr, nullptr);
}

void AdoptServerEntry(const std::u16string& localPath, const std::u16string& fileIdentity,
                      const WIN32_FIND_DATAW& entry, const Tarnwell_Connection& connection) {
  const bool serverFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::optional<CF_PLACEHOLDER_STANDARD_INFO> info;
  BY_HANDLE_FILE_INFORMATION local{};
  {
    const Item item(localPath);
    if (!item.valid() || !GetFileInformationByHandle(item.get(), &local)) return;
    const bool localFolder = (local.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (localFolder != serverFolder) return;
    if (!serverFolder) {
      info = PlaceholderStandardInfo(item.get());
      const DWORD attributes = GetFileAttributesW(localPath.c_str());
      if (!info) {
        CfConvertToPlaceholder(item.get(), fileIdentity.c_str(), IdentityLength(fileIdentity),
                               CF_CONVERT_FLAG_NONE, nullptr, nullptr);
      } else if (!ServerEntryChanged(entry, item.get(), local, IsDehydrated(attributes))) {
        RenewIdentity(localPath, fileIdentity);
      } else {
        FollowServerChange(item, localPath, fileIdentity, entry, *info, attributes, connection);
      }
    }
  }
  if (serverFolder) {
    MarkInSync(localPath, fileIdentity, connection);
    return;
  }
  ApplyMetadataToPath(localPath, connection);
}
