// Per-call cost of FindSyncRootContaining (the registry is read from disk on
// every call: no cache can be trusted across processes) with 1, 8 and 64
// registrations, and of StorageProviderItemProperties::SetAsync on a file,
// changed and unchanged. Goals (per call, Release build): lookup with 8
// registrations under 100 us; SetAsync of 3 properties under 1 ms, so that
// 10,000 files cost seconds, not minutes.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/storage/item_properties.h"
#include "platform/storage/sync_root_manager.h"
#include "platform/storage/sync_root_registry.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

using namespace winrt::Windows::Storage;
using namespace winrt::Windows::Storage::Provider;

namespace {

template <typename F>
double MicrosPerCall(int calls, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / calls;
}

void Register(const std::string& id, const std::string& folder, int definitions) {
  StorageProviderSyncRootInfo info;
  info.Id(platform::Utf8ToWide(id));
  info.Path(StorageFolder::GetFolderFromPathAsync(platform::Utf8ToWide(folder)).get());
  auto defs = info.StorageProviderItemPropertyDefinitions();
  for (int i = 1; i <= definitions; ++i) {
    StorageProviderItemPropertyDefinition def;
    def.Id(i);
    def.DisplayNameResource(u"Column " + platform::Utf8ToWide(std::to_string(i)));
    defs.Append(def);
  }
  StorageProviderSyncRootManager::Register(info);
}

}  // namespace

int main() {
  char pattern[] = "/var/tmp/nimbrel-storage-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string temp = pattern;
  platform::SetPlatformStateFolder(temp + "/state");

  int registered = 0;
  for (int target : {1, 8, 64}) {
    for (; registered < target; ++registered) {
      std::string folder = temp + "/root" + std::to_string(registered);
      std::filesystem::create_directories(folder);
      Register("id" + std::to_string(registered), folder, 3);
    }
    std::string inside = temp + "/root0/a/b/c/file.txt";
    double us = MicrosPerCall(2000, [&](int) {
      if (!platform::storage::FindSyncRootContaining(inside)) std::abort();
    });
    std::printf("FindSyncRootContaining, %2d registrations: %8.1f us/call\n", target, us);
  }

  std::string folder = temp + "/root0";
  std::vector<std::string> files;
  for (int i = 0; i < 1000; ++i) {
    files.push_back(folder + "/file" + std::to_string(i) + ".pdf");
    std::ofstream(files.back()) << "x";
  }
  auto props = [](const std::u16string& value) {
    std::vector<StorageProviderItemProperty> list;
    for (int id = 1; id <= 3; ++id) {
      StorageProviderItemProperty p;
      p.Id(id);
      p.Value(value);
      p.IconResource(u"/opt/nimbrel/Naming/icon.ico");
      list.push_back(p);
    }
    return list;
  };
  auto first = props(u"first"), second = props(u"second");
  const std::pair<const char*, const std::vector<StorageProviderItemProperty>*> passes[] = {
      {"first set", &first}, {"unchanged", &first}, {"changed", &second}};
  for (const auto& [label, list] : passes) {
    double us = MicrosPerCall(static_cast<int>(files.size()), [&](int i) {
      auto file = StorageFile::GetFileFromPathAsync(platform::Utf8ToWide(files[i])).get();
      StorageProviderItemProperties::SetAsync(file, *list).get();
    });
    std::printf("GetFileFromPathAsync + SetAsync, 3 properties, %-9s (64 registrations): %8.1f us/file\n",
                label, us);
  }
  platform::SetPlatformStateFolder("");
  std::filesystem::remove_all(temp);
  return 0;
}
