// Metadata columns: the item properties of a file, computed from its name
// by the partition's naming rules and stored through the platform's item
// properties (one property per metadata field, numbered as the sync root's
// property definitions are).
//
// Thread-safety: every function may be called from any thread (the
// user-interface thread, watcher threads, the platform's callback threads);
// they only read the naming rules, which do not change after start.
#pragma once

#include <string>

#include "config/connection.h"
#include "naming/naming.h"

// The icon shown for a value whose icon is missing and for a file without
// a default icon.
inline constexpr char16_t kFallbackNamingIcon[] = u"shell32.dll,-44";

// The folder of the naming file joined with name (an absolute name stands
// for itself; an empty name gives the folder with a trailing separator).
std::u16string ResolveNamingIcon(const NamingRules& rules, const std::u16string& name);

// Sets the item properties of the file at path from its name. Does nothing
// when the rules are not loaded or no property is to be shown; every
// failure ends it silently.
void ApplyItemProperties(const std::u16string& path, const NamingRules& rules);

// ApplyItemProperties with the connection's naming rules, for a file; a
// folder or a path whose attributes cannot be read gets nothing. Never
// throws.
void ApplyMetadataToPath(const std::u16string& path, const Tarnwell_Connection& connection);
