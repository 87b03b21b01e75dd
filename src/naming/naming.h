// A partition's naming convention: the naming file and the rules read from it.
// A NamingRules record is filled once while the configuration is read and is
// read-only afterwards; any thread may read it then.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"

struct NamingValue {
  std::u16string code;
  std::u16string label;
  std::u16string icon;
  bool found = false;
};

struct MetadataField {
  std::u16string key;
  std::u16string display;
  std::u16string desc;
  std::int32_t groupNum = 0;
  std::int32_t fieldNum = 0;
  std::int32_t zoneType = 0;
  std::int32_t zoneNum = 0;
  std::map<std::u16string, NamingValue> values;  // by code
};

struct NamingRules {
  bool loaded = false;
  bool showEmptyIcon = false;
  std::u16string defaultIcon;
  std::vector<std::u16string> fieldDelims;
  std::vector<std::u16string> groupDelims;
  std::vector<std::u16string> fieldZones;
  std::u16string filePath;
  std::map<std::u16string, MetadataField> fields;  // by key
};

// Reads the naming file that the NAMING member (possibly empty) names: the
// NAMING text joined to the "Naming" folder beside the executable ("\" and "/"
// both separate; a text starting with "/" is absolute and used as it is).
// Returns true when rules.loaded was set; on false, what was read before the
// failure stays in rules (filePath is set whenever NAMING is a string).
// Throws std::filesystem::filesystem_error (step "exists") when testing whether
// the file exists fails for a reason other than its absence; the configuration
// reader rejects the partition then.
bool loadNamingRules(const JsonHandle& namingMember, NamingRules& rules);
// Fills a fresh field; false when the node is no object or a VALUES entry is
// no array of exactly three elements (the first of two equal codes stays).
bool readMetadataField(const std::u16string& name, const JsonHandle& node, MetadataField& field);
// [code, label, icon]; false unless the node is an array of exactly three.
bool readNamingValue(const JsonHandle& node, NamingValue& value);
// Lookups; a miss gives an entry with empty texts and found == false.
NamingValue findValueByCode(const MetadataField& field, const std::u16string& code);
NamingValue findValueByLabel(const MetadataField& field, const std::u16string& label);
