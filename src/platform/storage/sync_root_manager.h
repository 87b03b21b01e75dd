// Sync-root registration: StorageProviderSyncRootInfo, its property
// definitions, and StorageProviderSyncRootManager::Register / Unregister.
//
// Registrations persist in the layer's registry (sync_root_registry.h) under
// the platform state folder, so they outlive the process as Windows keeps
// them, until unregistered.
//
// StorageProviderSyncRootInfo is a reference type as in the Windows Runtime:
// copies share one object, and the vector StorageProviderItemPropertyDefinitions()
// returns is the info's own, so appending to it changes the info. Properties
// are read with Name() and set with Name(value). ProtectionMode defaults to
// Unknown and AllowPinning to true when not set.
//
// Thread-safety: an info object is for one thread at a time. Register and
// Unregister may be called from any thread and from several processes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/storage/buffer.h"
#include "platform/storage/collections.h"
#include "platform/storage/storage_item.h"
#include "platform/storage/uri.h"

namespace winrt::Windows::Storage::Provider {

enum class StorageProviderHydrationPolicy : std::int32_t {
  Partial = 0,
  Progressive = 1,
  Full = 2,
  AlwaysFull = 3,
};

enum class StorageProviderHydrationPolicyModifier : std::uint32_t {
  None = 0,
  ValidationRequired = 0x1,
  StreamingAllowed = 0x2,
  AutoDehydrationAllowed = 0x4,
  AllowFullRestartHydration = 0x8,
};

enum class StorageProviderPopulationPolicy : std::int32_t {
  Full = 1,
  AlwaysFull = 2,
};

enum class StorageProviderInSyncPolicy : std::uint32_t {
  Default = 0,
  FileCreationTime = 0x1,
  FileReadOnlyAttribute = 0x2,
  FileHiddenAttribute = 0x4,
  FileSystemAttribute = 0x8,
  DirectoryCreationTime = 0x10,
  DirectoryReadOnlyAttribute = 0x20,
  DirectoryHiddenAttribute = 0x40,
  DirectorySystemAttribute = 0x80,
  FileLastWriteTime = 0x100,
  DirectoryLastWriteTime = 0x200,
  PreserveInsyncForSyncEngine = 0x80000000u,
};

constexpr StorageProviderInSyncPolicy operator|(StorageProviderInSyncPolicy a,
                                                StorageProviderInSyncPolicy b) {
  return static_cast<StorageProviderInSyncPolicy>(static_cast<std::uint32_t>(a) |
                                                  static_cast<std::uint32_t>(b));
}
constexpr StorageProviderHydrationPolicyModifier operator|(
    StorageProviderHydrationPolicyModifier a, StorageProviderHydrationPolicyModifier b) {
  return static_cast<StorageProviderHydrationPolicyModifier>(static_cast<std::uint32_t>(a) |
                                                             static_cast<std::uint32_t>(b));
}

enum class StorageProviderHardlinkPolicy : std::uint32_t {
  None = 0,
  Allowed = 1,
};

enum class StorageProviderProtectionMode : std::int32_t {
  Unknown = 0,
  Personal = 1,
};

// One extra column a sync root's files may carry: its number and its title.
class StorageProviderItemPropertyDefinition {
 public:
  std::int32_t Id() const { return id_; }
  void Id(std::int32_t value) { id_ = value; }
  const std::u16string& DisplayNameResource() const { return displayName_; }
  void DisplayNameResource(const std::u16string& value) { displayName_ = value; }

 private:
  std::int32_t id_ = 0;
  std::u16string displayName_;
};

class StorageProviderSyncRootInfo {
 public:
  StorageProviderSyncRootInfo();

  const std::u16string& Id() const { return d_->id; }
  void Id(const std::u16string& value) { d_->id = value; }
  // The folder; an info whose Path was never set holds an empty folder object.
  const StorageFolder& Path() const { return d_->path; }
  void Path(const StorageFolder& value) { d_->path = value; }
  const std::u16string& DisplayNameResource() const { return d_->displayName; }
  void DisplayNameResource(const std::u16string& value) { d_->displayName = value; }
  const std::u16string& IconResource() const { return d_->icon; }
  void IconResource(const std::u16string& value) { d_->icon = value; }
  StorageProviderHydrationPolicy HydrationPolicy() const { return d_->hydration; }
  void HydrationPolicy(StorageProviderHydrationPolicy value) { d_->hydration = value; }
  StorageProviderHydrationPolicyModifier HydrationPolicyModifier() const {
    return d_->hydrationModifier;
  }
  void HydrationPolicyModifier(StorageProviderHydrationPolicyModifier value) {
    d_->hydrationModifier = value;
  }
  StorageProviderPopulationPolicy PopulationPolicy() const { return d_->population; }
  void PopulationPolicy(StorageProviderPopulationPolicy value) { d_->population = value; }
  StorageProviderInSyncPolicy InSyncPolicy() const { return d_->inSync; }
  void InSyncPolicy(StorageProviderInSyncPolicy value) { d_->inSync = value; }
  const std::u16string& Version() const { return d_->version; }
  void Version(const std::u16string& value) { d_->version = value; }
  bool ShowSiblingsAsGroup() const { return d_->showSiblingsAsGroup; }
  void ShowSiblingsAsGroup(bool value) { d_->showSiblingsAsGroup = value; }
  StorageProviderHardlinkPolicy HardlinkPolicy() const { return d_->hardlink; }
  void HardlinkPolicy(StorageProviderHardlinkPolicy value) { d_->hardlink = value; }
  // Unset: nullopt (the Windows Runtime's null Uri).
  const std::optional<Foundation::Uri>& RecycleBinUri() const { return d_->recycleBin; }
  void RecycleBinUri(const Foundation::Uri& value) { d_->recycleBin = value; }
  const Streams::IBuffer& Context() const { return d_->context; }
  void Context(const Streams::IBuffer& value) { d_->context = value; }
  StorageProviderProtectionMode ProtectionMode() const { return d_->protection; }
  void ProtectionMode(StorageProviderProtectionMode value) { d_->protection = value; }
  bool AllowPinning() const { return d_->allowPinning; }
  void AllowPinning(bool value) { d_->allowPinning = value; }

  Foundation::Collections::IVector<StorageProviderItemPropertyDefinition>
  StorageProviderItemPropertyDefinitions() const {
    return d_->definitions;
  }

 private:
  struct Data {
    std::u16string id;
    StorageFolder path;
    std::u16string displayName;
    std::u16string icon;
    StorageProviderHydrationPolicy hydration = StorageProviderHydrationPolicy::Partial;
    StorageProviderHydrationPolicyModifier hydrationModifier =
        StorageProviderHydrationPolicyModifier::None;
    StorageProviderPopulationPolicy population = StorageProviderPopulationPolicy::Full;
    StorageProviderInSyncPolicy inSync = StorageProviderInSyncPolicy::Default;
    std::u16string version;
    bool showSiblingsAsGroup = false;
    StorageProviderHardlinkPolicy hardlink = StorageProviderHardlinkPolicy::None;
    std::optional<Foundation::Uri> recycleBin;
    Streams::IBuffer context;
    StorageProviderProtectionMode protection = StorageProviderProtectionMode::Unknown;
    bool allowPinning = true;
    Foundation::Collections::IVector<StorageProviderItemPropertyDefinition> definitions;
  };
  std::shared_ptr<Data> d_;
};

class StorageProviderSyncRootManager {
 public:
  // Registers the sync root, or updates the registration with the same id.
  // Raises (platform::HResultError):
  //   E_INVALIDARG  the Id is empty, the Path was never set, or the folder
  //                 lies inside or contains another id's sync root (sync
  //                 roots do not nest);
  //   HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) / (ERROR_DIRECTORY)  the
  //                 folder no longer exists or is no longer a folder;
  //   HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)  another id has registered
  //                 this folder (unregister that one first);
  //   the errno-mapped HRESULT when the registration cannot be written.
  static void Register(const StorageProviderSyncRootInfo& info);

  // Removes the registration with this id. Raises
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when there is none, E_INVALIDARG for
  // an empty id.
  static void Unregister(const std::u16string& id);

  // Every registration, ordered by id (UTF-8 code units).
  static std::vector<StorageProviderSyncRootInfo> GetCurrentSyncRoots();
};

}  // namespace winrt::Windows::Storage::Provider

namespace platform::storage {

// The scheme and host of the recycle-bin address a sync root names (a
// setting; the path "/recyclebin" is appended by its users). Default
// "https://nimbrel.invalid": the reserved top-level domain ".invalid" never
// resolves, so the address can never lead anywhere by accident.
std::u16string RecycleBinUriBase();
void SetRecycleBinUriBase(const std::u16string& base);

}  // namespace platform::storage
