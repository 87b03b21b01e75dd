// The layer's persistent table of registered sync roots, kept under the
// platform state folder. StorageProviderSyncRootManager writes it; the
// cloud-files layer reads it (a folder must be registered to be connected).
// Thread-safe and safe across processes (each record is one file, replaced
// atomically).
#pragma once

#include <optional>
#include <string>

namespace platform::storage {

struct SyncRootRecord {
  std::string id;       // UTF-8 sync-root id
  std::string folder;   // Linux path of the sync-root folder, absolute, no trailing "/"
};

// The registration whose folder is exactly this Linux path (absolute,
// normalised), if any.
std::optional<SyncRootRecord> FindSyncRootByFolder(const std::string& folder);

// The registration whose folder contains this Linux path (or is it).
std::optional<SyncRootRecord> FindSyncRootContaining(const std::string& path);

}  // namespace platform::storage
