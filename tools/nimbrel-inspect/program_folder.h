// The folders a subcommand that loads a configuration named on its command
// line works with: shared by `config` and `start`.
#pragma once

#include <filesystem>

// Lets the folder of `file` stand for the program's folder ("Naming",
// "ICO" and "Log" beside it), unless `file` is the configuration the
// installed program itself uses in the user's folders: then the program's
// own rule holds, and the logs go where the program writes them.
void UseFolderOfConfiguration(const std::filesystem::path& file);
