/*
 * Bridges sync-root info objects and the stored registry. Register checks the id and checks that
 * the folder still exists as a directory. It then flattens every info field into a SyncRootRecord,
 * with enums as integers and text as UTF-8, and stores the record. GetCurrentSyncRoots rebuilds
 * infos from the listed records the reverse way, and Unregister removes a record by id. A
 * mutex-guarded base string for recycle-bin addresses is kept alongside.
 */
#include "platform/storage/sync_root_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/storage/sync_root_registry.h"
#include "platform/win32/errors.h"
#include "platform/win32/strings.h"

namespace winrt::Windows::Storage::Provider {

// Each new info gets its own Data block, so two default-constructed infos start with separate
// fields.
StorageProviderSyncRootInfo::StorageProviderSyncRootInfo() : d_(std::make_shared<Data>()) {}

void StorageProviderSyncRootManager::Register(const StorageProviderSyncRootInfo& info) {
  // Both checks run before the file system is touched, so an incomplete info fails with
  // E_INVALIDARG.
  if (info.Id().empty()) throw platform::HResultError(E_INVALIDARG, "empty sync-root id");
  const std::string& folder = info.Path().LinuxPath();
  if (folder.empty()) throw platform::HResultError(E_INVALIDARG, "sync-root path not set");
  // The folder object was valid when it was made; the folder may have gone since.
  struct stat st;
  // stat follows links, so a link to a folder passes; a failure's errno is mapped to its Win32
  // code.
  if (stat(folder.c_str(), &st) != 0)
    throw platform::HResultError(HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno)), folder);
  if (!S_ISDIR(st.st_mode))
    throw platform::HResultError(HRESULT_FROM_WIN32(ERROR_DIRECTORY), folder);

  platform::storage::SyncRootRecord record;
  record.id = platform::WideToUtf8(info.Id());
  record.folder = folder;
  record.displayName = platform::WideToUtf8(info.DisplayNameResource());
  record.iconResource = platform::WideToUtf8(info.IconResource());
  // Enums are stored as raw integers and cast back unchecked in GetCurrentSyncRoots, so a value
  // round-trips even when it names no enumerator.
  record.hydrationPolicy = static_cast<std::uint32_t>(info.HydrationPolicy());
  record.hydrationPolicyModifier = static_cast<std::uint32_t>(info.HydrationPolicyModifier());
  record.populationPolicy = static_cast<std::uint32_t>(info.PopulationPolicy());
  record.inSyncPolicy = static_cast<std::uint32_t>(info.InSyncPolicy());
  record.version = platform::WideToUtf8(info.Version());
  record.showSiblingsAsGroup = info.ShowSiblingsAsGroup();
  record.hardlinkPolicy = static_cast<std::uint32_t>(info.HardlinkPolicy());
  // An absent address is stored as an empty string, which GetCurrentSyncRoots reads back as unset.
  if (info.RecycleBinUri()) record.recycleBinUri = platform::WideToUtf8(info.RecycleBinUri()->RawUri());
  record.context = info.Context().Bytes();
  record.protectionMode = static_cast<std::uint32_t>(info.ProtectionMode());
  record.allowPinning = info.AllowPinning();
  for (const auto& def : info.StorageProviderItemPropertyDefinitions())
    record.propertyDefinitions.push_back({def.Id(), platform::WideToUtf8(def.DisplayNameResource())});
  // A failing HRESULT from StoreSyncRoot is raised through ThrowIfFailed, so nothing is returned
  // on failure.
  platform::ThrowIfFailed(platform::storage::StoreSyncRoot(record));
}

void StorageProviderSyncRootManager::Unregister(const std::u16string& id) {
  // The empty id is rejected here instead of being passed on to the registry.
  if (id.empty()) throw platform::HResultError(E_INVALIDARG, "empty sync-root id");
  platform::ThrowIfFailed(platform::storage::RemoveSyncRoot(platform::WideToUtf8(id)));
}

std::vector<StorageProviderSyncRootInfo> StorageProviderSyncRootManager::GetCurrentSyncRoots() {
  std::vector<StorageProviderSyncRootInfo> out;
  for (const auto& r : platform::storage::ListSyncRoots()) {
    StorageProviderSyncRootInfo info;
    info.Id(platform::Utf8ToWide(r.id));
    // The recorded folder is not stat-checked again, so a root whose folder has since gone is
    // still listed.
    info.Path(StorageFolder::FromRecordedPath(r.folder));
    info.DisplayNameResource(platform::Utf8ToWide(r.displayName));
    info.IconResource(platform::Utf8ToWide(r.iconResource));
    info.HydrationPolicy(static_cast<StorageProviderHydrationPolicy>(r.hydrationPolicy));
    info.HydrationPolicyModifier(
        static_cast<StorageProviderHydrationPolicyModifier>(r.hydrationPolicyModifier));
    info.PopulationPolicy(static_cast<StorageProviderPopulationPolicy>(r.populationPolicy));
    info.InSyncPolicy(static_cast<StorageProviderInSyncPolicy>(r.inSyncPolicy));
    info.Version(platform::Utf8ToWide(r.version));
    info.ShowSiblingsAsGroup(r.showSiblingsAsGroup);
    info.HardlinkPolicy(static_cast<StorageProviderHardlinkPolicy>(r.hardlinkPolicy));
    if (!r.recycleBinUri.empty()) {
      try {
        info.RecycleBinUri(Foundation::Uri(platform::Utf8ToWide(r.recycleBinUri)));
      } catch (const platform::HResultError&) {
        // A hand-edited address that no longer parses reads as unset.
      }
    }
    info.Context(Streams::IBuffer(r.context));
    info.ProtectionMode(static_cast<StorageProviderProtectionMode>(r.protectionMode));
    info.AllowPinning(r.allowPinning);
    // defs is a copy of the info's vector. IVector copies share one underlying vector, so each
    // Append fills the info's own definitions.
    auto defs = info.StorageProviderItemPropertyDefinitions();
    for (const auto& d : r.propertyDefinitions) {
      StorageProviderItemPropertyDefinition def;
      def.Id(d.id);
      def.DisplayNameResource(platform::Utf8ToWide(d.displayName));
      defs.Append(def);
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace winrt::Windows::Storage::Provider

namespace platform::storage {

namespace {
// Guards g_recycleBase. The reader returns a copy taken under the lock, so a concurrent set never
// interleaves with a read.
std::mutex g_recycleMutex;
std::u16string g_recycleBase = u"https://nimbrel.invalid";
}  // namespace

std::u16string RecycleBinUriBase() {
  std::lock_guard<std::mutex> lock(g_recycleMutex);
  return g_recycleBase;
}

// Replaces the base for every later reader; nothing here checks that it is a valid address.
void SetRecycleBinUriBase(const std::u16string& base) {
  std::lock_guard<std::mutex> lock(g_recycleMutex);
  g_recycleBase = base;
}

}  // namespace platform::storage
