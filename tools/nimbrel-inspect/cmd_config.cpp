// nimbrel-inspect config FILE
//
// Loads FILE the way the program loads "nimbrel_cfg.json": local folders are
// created and FTP servers are probed, and naming files are looked for in the
// "Naming" folder beside FILE (FILE stands in for the configuration beside the
// executable; the user's own configuration of an installed program keeps
// the program's folders). Prints, in UTF-8, one item per line:
//
//   loaded: true|false
//   autorun: true|false
//   log: true|false
//   trayIcon: true|false
//
// then, for every accepted partition in name order (UTF-16 code-unit order),
// a header line and the partition's fields in declaration order:
//
//   [partition NAME]
//   name = NAME
//   transport = 1
//   applied = 0
//   version = ...
//   localPath = ...
//   url = ...
//   login = ...
//   password = ***          (empty when no password is set; never the secret)
//   encoding = 65001
//   port = 21
//   syncRead = 0
//   syncWrite = 0
//   number = 1
//   naming.loaded = true|false
//   naming.filePath = ...
//   naming.field KEY = DISPLAY   (one line per metadata field, in key order)
//   projectIds = [a, b]
//   folderNames = []
//   regexFolderNames = []
//   partitionIcon = ...
//   sectionIcon = ...
//   maxConnections = 8
//   reuseConnections = 1
//   listingConnections = 8
//   tls = 0|1
//   caFile = ...
//   fingerprint = ...
//
// Texts are printed as they are, except that a backslash and control
// characters are escaped ("\\", "\n", "\r", "\t", "\xNN") so that every
// item stays on one line. Exit status 0; 1 with a one-line error when FILE is
// missing or its path is one the layer cannot address (a backslash, which the
// layer takes as a separator, or bytes that are no UTF-8: the program would
// read another file, or look for "Naming" in another folder). Each partition
// left out gets its diagnostic line on standard error, as in the program:
//   Partition N "NAME" is left out: REASON.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "command.h"
#include "escape.h"
#include "program_folder.h"
#include "config/config.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace {

std::string Escape(const std::u16string& wide) { return EscapeLine(wide); }

std::string List(const std::vector<std::u16string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += Escape(items[i]);
  }
  return out + "]";
}

const char* Bool(bool value) { return value ? "true" : "false"; }

void Field(const char* name, const std::string& value) { std::printf("%s = %s\n", name, value.c_str()); }
void Field(const char* name, std::int32_t value) { std::printf("%s = %d\n", name, static_cast<int>(value)); }

void PrintPartition(const PartitionConfig& p) {
  std::printf("[partition %s]\n", Escape(p.name).c_str());
  Field("name", Escape(p.name));
  Field("transport", p.transport);
  Field("applied", p.applied);
  Field("version", Escape(p.version));
  Field("localPath", Escape(p.localPath));
  Field("url", Escape(p.url));
  Field("login", Escape(p.login));
  Field("password", p.password.empty() ? std::string() : std::string("***"));
  Field("encoding", p.encoding);
  Field("port", p.port);
  Field("syncRead", p.syncRead);
  Field("syncWrite", p.syncWrite);
  Field("number", p.number);
  Field("naming.loaded", Bool(p.naming.loaded));
  Field("naming.filePath", Escape(p.naming.filePath));
  for (const auto& [key, field] : p.naming.fields)
    std::printf("naming.field %s = %s\n", Escape(key).c_str(), Escape(field.display).c_str());
  Field("projectIds", List(p.projectIds));
  Field("folderNames", List(p.folderNames));
  Field("regexFolderNames", List(p.regexFolderNames));
  Field("partitionIcon", Escape(p.partitionIcon));
  Field("sectionIcon", Escape(p.sectionIcon));
  Field("maxConnections", p.maxConnections);
  Field("reuseConnections", p.reuseConnections);
  Field("listingConnections", p.listingConnections);
  Field("tls", p.tls);
  Field("caFile", Escape(p.caFile));
  Field("fingerprint", Escape(p.fingerprint));
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "nimbrel-inspect config: missing FILE argument\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(args[0], ec);
  if (ec) file = args[0];
  const std::string linuxPath = file.string();
  if (linuxPath.find('\\') != std::string::npos ||
      platform::WideToUtf8(platform::FromLinuxPath(linuxPath)) != linuxPath) {
    std::fprintf(stderr, "nimbrel-inspect config: %s: name the layer cannot address\n",
                 args[0].c_str());
    return 1;
  }
  // The configuration, "Naming" and "ICO" are found beside the executable;
  // FILE's folder plays that part here (program_folder.h).
  UseFolderOfConfiguration(file);

  AppSettings settings;
  const bool loaded = loadConfiguration(platform::FromLinuxPath(file.string()), settings);
  std::printf("loaded: %s\n", Bool(loaded));
  std::printf("autorun: %s\n", Bool(settings.autorun));
  std::printf("log: %s\n", Bool(settings.log));
  std::printf("trayIcon: %s\n", Bool(settings.trayIcon));
  for (const auto& [name, partition] : settings.partitions) PrintPartition(partition);
  std::fflush(stdout);
  return 0;
}

const CommandRegistrar reg("config", "FILE", &Run);

}  // namespace
