// nimbrel-inspect: diagnostics and placeholder commands for users and scripts.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "command.h"

namespace {

struct Command {
  std::string usage;
  CommandFn fn;
};

// The map is built on first use inside a function, so registrars running in other files' static
// initializers find it ready whatever the initialization order.
std::map<std::string, Command>& Registry() {
  static std::map<std::string, Command> commands;
  return commands;
}

int Usage() {
  std::fprintf(stderr, "usage: nimbrel-inspect COMMAND [ARGS...]\n\ncommands:\n");
  // Names are listed in the map's sorted order.
  for (const auto& [name, command] : Registry())
    std::fprintf(stderr, "  %s %s\n", name.c_str(), command.usage.c_str());
  return 2;
}

}  // namespace

// Registering a second command under the same name replaces the first.
CommandRegistrar::CommandRegistrar(const char* name, const char* usage, CommandFn fn) {
  Registry()[name] = Command{usage, fn};
}

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  auto it = Registry().find(argv[1]);
  if (it == Registry().end()) {
    std::fprintf(stderr, "nimbrel-inspect: unknown command '%s'\n", argv[1]);
    return Usage();
  }
  // Only the arguments after the command name are passed: 'nimbrel-inspect state a b' gives {a,
  // b}.
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second.fn(args);
}
