// File-name decomposition by a partition's naming rules. Pure functions;
// thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "naming/naming.h"

// display of a metadata field -> label of the value found for it.
using DecompositionResult = std::map<std::u16string, std::u16string>;

// The non-empty pieces of text between delimiters. At each position the first
// delimiter of the list that occurs at all is taken, even when another occurs
// earlier. Empty delimiters are ignored (they would never advance).
std::vector<std::u16string> splitByDelimiters(const std::u16string& text,
                                              const std::vector<std::u16string>& delimiters);
// Values that a file name (last path component) encodes. Rules that are not
// loaded give an empty result.
DecompositionResult decomposeFileName(const NamingRules& rules, const std::u16string& name);
