// Subcommands of nimbrel-inspect. Each subcommand lives in its own source file
// and registers itself with a static CommandRegistrar:
//
//   static const CommandRegistrar reg("ls-server", "HOST PORT LOGIN ENCODING", &Run);
//
// A command receives the arguments after its name and returns the exit status.
// Registration happens before main() runs; nothing here is thread-safe.
#pragma once

#include <string>
#include <vector>

using CommandFn = int (*)(const std::vector<std::string>& args);

struct CommandRegistrar {
  CommandRegistrar(const char* name, const char* usage, CommandFn fn);
};
