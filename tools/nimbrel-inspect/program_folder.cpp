/*
 * Points the program's folder at the configuration's folder, unless the file is the installed
 * program's own user configuration.
 */
#include "program_folder.h"

#include <system_error>

#include "config/config.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

void UseFolderOfConfiguration(const std::filesystem::path& file) {
  if (usesUserFolders()) {
    const std::u16string own = configurationPath();
    std::error_code ec;
    // A failed comparison sets ec and falls through to the override.
    if (!own.empty() && std::filesystem::equivalent(file, platform::ToLinuxPath(own), ec) && !ec) return;
  }
  platform::SetExecutablePathOverride(platform::FromLinuxPath((file.parent_path() / "nimbrel").string()));
}
