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

// Reads the naming file that the NAMING member (possibly empty) names.
// Returns true when rules.loaded was set.
bool loadNamingRules(const JsonHandle& namingMember, NamingRules& rules);
bool readMetadataField(const std::u16string& name, const JsonHandle& node, MetadataField& field);
bool readNamingValue(const JsonHandle& node, NamingValue& value);
NamingValue findValueByCode(const MetadataField& field, const std::u16string& code);
NamingValue findValueByLabel(const MetadataField& field, const std::u16string& label);
