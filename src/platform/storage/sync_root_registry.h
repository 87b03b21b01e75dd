// The layer's persistent table of registered sync roots, kept under the
// platform state folder. StorageProviderSyncRootManager writes it; the
// cloud-files layer reads it (a folder must be registered to be connected).
// Thread-safe and safe across processes (each record is one file, replaced
// atomically).
//
// Storage: <PlatformStateFolder()>/syncroots/, one file per registration,
// named "<16 hex digits>.syncroot" after a 64-bit FNV-1a hash of the id (a
// hash collision takes the next free name "<hash>-<n>.syncroot"; the id inside
// the file is what counts). Writers hold an exclusive flock on
// "syncroots/.lock" and replace a record by writing "<name>.tmp.<pid>" and
// renaming it over the record; readers need no lock.
//
// Record format: UTF-8 text, one "key=value" per line, "\n" line ends. The
// first line is "nimbrel-syncroot 1". In values "\" is written "\\", a line
// feed "\n", a carriage return "\r"; any other "\" sequence makes the file
// corrupt. Keys:
//   id, folder                 required; folder absolute, normalised
//   displayName, iconResource, version, recycleBinUri      texts
//   hydrationPolicy, hydrationPolicyModifier, populationPolicy, inSyncPolicy,
//   hardlinkPolicy, protectionMode                         unsigned decimal
//   showSiblingsAsGroup, allowPinning                      "0" or "1"
//   context                    the context bytes in lower-case hexadecimal
//   property                   "<decimal id>\t<display name>", once per
//                              definition, in registration order
// Unknown keys are ignored. A file that is unreadable, larger than 1 MiB,
// lacks the first line, id or folder, repeats a key other than property, or
// holds a malformed value is skipped as if it did not exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace platform::storage {

struct PropertyDefinitionRecord {
  std::int32_t id = 0;
  std::string displayName;  // UTF-8

  bool operator==(const PropertyDefinitionRecord&) const = default;
};

struct SyncRootRecord {
  std::string id;       // UTF-8 sync-root id
  std::string folder;   // Linux path of the sync-root folder, absolute, no trailing "/"
  std::string displayName;
  std::string iconResource;
  std::uint32_t hydrationPolicy = 0;
  std::uint32_t hydrationPolicyModifier = 0;
  std::uint32_t populationPolicy = 0;
  std::uint32_t inSyncPolicy = 0;
  std::string version;
  bool showSiblingsAsGroup = false;
  std::uint32_t hardlinkPolicy = 0;
  std::string recycleBinUri;
  std::vector<std::uint8_t> context;
  std::uint32_t protectionMode = 0;
  bool allowPinning = true;
  std::vector<PropertyDefinitionRecord> propertyDefinitions;

  bool operator==(const SyncRootRecord&) const = default;
};

// The registration whose folder is exactly this Linux path (absolute,
// normalised), if any.
std::optional<SyncRootRecord> FindSyncRootByFolder(const std::string& folder);

// The registration whose folder contains this Linux path (or is it). The path
// is normalised lexically first ("//", "." and ".." resolved); a relative path
// is in no sync root. When hand-edited records overlap, the deepest folder wins.
std::optional<SyncRootRecord> FindSyncRootContaining(const std::string& path);

// The registration with this id, if any.
std::optional<SyncRootRecord> FindSyncRootById(const std::string& id);

// Every valid registration, ordered by id.
std::vector<SyncRootRecord> ListSyncRoots();

// Writes a registration, replacing the one with the same id. Fails with
// HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when another id has registered the
// same folder, with E_INVALIDARG when the folder lies inside or contains
// another id's folder (sync roots do not nest) or the id or folder is empty or
// the folder not absolute, and with the errno-mapped HRESULT when the file
// cannot be written. Used by StorageProviderSyncRootManager.
HRESULT StoreSyncRoot(const SyncRootRecord& record);

// Removes the registration with this id; HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
// when there is none.
HRESULT RemoveSyncRoot(const std::string& id);

// Lexical normalisation of an absolute Linux path: repeated "/" and "."
// removed, ".." resolved (never above "/"), no trailing "/" except for "/"
// itself. nullopt for an empty or relative path.
std::optional<std::string> NormalizeAbsolutePath(std::string_view path);

}  // namespace platform::storage
