// File-name decomposition by a partition's naming rules. Pure functions;
// thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "naming/naming.h"

// display of a metadata field -> label of the value found for it.
using DecompositionResult = std::map<std::u16string, std::u16string>;

std::vector<std::u16string> splitByDelimiters(const std::u16string& text,
                                              const std::vector<std::u16string>& delimiters);
DecompositionResult decomposeFileName(const NamingRules& rules, const std::u16string& name);
