// Item properties: the extra columns a file of a sync root shows
// (StorageProviderItemProperty, StorageProviderItemProperties::SetAsync).
//
// Linux has no property columns; the layer stores each property of an item as
// the extended attribute "user.nimbrel.prop.<decimal id>" whose value is the
// property's Value, a line feed, and its IconResource (in both texts "\" is
// written "\\" and a line feed "\n"). It also summarises them in
// "user.xdg.comment", which Linux file managers show as the item's comment:
// "<title>: <value>" per property in ascending id order, joined by "; ",
// where the title is the DisplayNameResource of the sync root's definition
// with that id, or the decimal id when the sync root defines none.
//
// SetAsync replaces the item's whole set of properties, as Windows does: a
// property the item had and the new list lacks is removed; an empty list
// removes them all together with the comment. Attributes that already hold
// the wanted value are not written again (a write wakes every watcher of the
// folder). When the list names an id twice, the last one counts.
// SetAsync raises, from get():
//   E_INVALIDARG    an empty item object;
//   HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)  the item no longer exists;
//   HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT)  the item lies
//                   in no registered sync root (Windows keeps properties only
//                   for sync-root items);
//   the errno-mapped HRESULT of a failing attribute call (for instance
//   HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) on a file system without
//   extended attributes).
// Thread-safety: SetAsync may be called from any thread; concurrent calls for
// the same item leave the set of one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/storage/async.h"
#include "platform/storage/collections.h"
#include "platform/storage/storage_item.h"

namespace platform::storage {

inline constexpr DWORD kErrorCloudFileNotUnderSyncRoot = 389;  // ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT
inline constexpr const char* kItemPropertyPrefix = "user.nimbrel.prop.";
inline constexpr const char* kXdgComment = "user.xdg.comment";

struct StoredItemProperty {
  std::int32_t id = 0;
  std::string value;  // UTF-8
  std::string icon;   // UTF-8

  bool operator==(const StoredItemProperty&) const = default;
};

// The properties stored on an item (links not followed), ascending by id.
// Attributes that do not parse are left out.
std::vector<StoredItemProperty> ReadItemProperties(const std::string& linuxPath);

}  // namespace platform::storage

namespace winrt::Windows::Storage::Provider {

class StorageProviderItemProperty {
 public:
  std::int32_t Id() const { return id_; }
  void Id(std::int32_t value) { id_ = value; }
  const std::u16string& Value() const { return value_; }
  void Value(const std::u16string& value) { value_ = value; }
  const std::u16string& IconResource() const { return icon_; }
  void IconResource(const std::u16string& value) { icon_ = value; }

 private:
  std::int32_t id_ = 0;
  std::u16string value_;
  std::u16string icon_;
};

class StorageProviderItemProperties {
 public:
  static Foundation::IAsyncAction SetAsync(const IStorageItem& item,
                                           const std::vector<StorageProviderItemProperty>& properties);
  static Foundation::IAsyncAction SetAsync(
      const IStorageItem& item,
      const Foundation::Collections::IVector<StorageProviderItemProperty>& properties) {
    return SetAsync(item, properties.Items());
  }
};

}  // namespace winrt::Windows::Storage::Provider
