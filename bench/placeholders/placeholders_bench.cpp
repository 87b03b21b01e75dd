// Placeholder creation, hydration and hydrated-read costs of the cloud-files
// layer, on the ext4 disk (/var/tmp), in a registered and connected sync root.
//
// 1. 10,000 file placeholders in one folder, then 1,000 folders with 10 files
//    each, one CfCreatePlaceholders call per folder's items (as population
//    does); goal: at least 30,000 placeholders per second in both. The
//    processor time of this process (all its threads: the notification
//    thread's share included) is printed beside the wall time: on a busy
//    machine it tells the work from the wait.
// 2. A 1 GiB placeholder hydrated through CfHydratePlaceholder, the provider
//    answering with 4096-byte CfExecute blocks from memory, against `cp` of
//    a 1 GiB file on the same disk in the same run; goal: at least 0.5 of cp.
// 3. Reading an already hydrated file in the connected sync root against a
//    plain file outside it (a large file in 1 MiB reads, and open+read+close
//    of many small files); goal: no measurable difference.
//
// Needs root and Linux 6.14+. Usage: placeholders_bench [MiB] (default 1024)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cldapi/cldapi.h"
#include "platform/storage/sync_root_registry.h"
#include "platform/win32/files.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the process so far (user and system, all threads).
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<char> g_block(4096);

void OnFetch(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  const LONGLONG size = params->FetchData.OptionalLength.QuadPart;
  CF_OPERATION_INFO op{};
  op.StructSize = sizeof op;
  op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  CF_OPERATION_PARAMETERS p{};
  p.ParamSize = sizeof p;
  for (LONGLONG offset = 0; offset < size; offset += 4096) {
    p.TransferData.CompletionStatus = STATUS_SUCCESS;
    p.TransferData.Buffer = g_block.data();
    p.TransferData.Offset.QuadPart = offset;
    p.TransferData.Length.QuadPart = std::min<LONGLONG>(4096, size - offset);
    if (CfExecute(&op, &p) != S_OK) {
      p.TransferData.CompletionStatus = STATUS_CANCELLED;
      p.TransferData.Buffer = nullptr;
      CfExecute(&op, &p);
      return;
    }
  }
}

const CF_CALLBACK_REGISTRATION kTable[] = {
    {CF_CALLBACK_TYPE_FETCH_DATA, &OnFetch},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

std::string g_root;

struct Item {
  std::string name;
  bool folder = false;
  LONGLONG size = 0;
};

// Creates a folder's items in one call; the number that failed.
int CreateMany(const std::string& parent, const std::vector<Item>& items) {
  std::u16string wideParent = platform::Utf8ToWide(parent);
  std::vector<std::u16string> names, identities;
  std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(items.size());
  names.reserve(items.size());
  identities.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    names.push_back(platform::Utf8ToWide(item.name));
    // Identity as the provider gives it: the path relative to the sync root.
    identities.push_back(platform::Utf8ToWide((parent + "/" + item.name).substr(g_root.size() + 1)));
    for (auto& c : identities.back()) {
      if (c == u'/') c = u'\\';
    }
    CF_PLACEHOLDER_CREATE_INFO& info = infos[i];
    info.RelativeFileName = names.back().c_str();
    info.FsMetadata.BasicInfo.FileAttributes = item.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.BasicInfo.LastWriteTime.QuadPart = 132223104000000000LL;
    info.FsMetadata.BasicInfo.CreationTime.QuadPart = 132223104000000000LL;
    info.FsMetadata.FileSize.QuadPart = item.folder ? 0 : item.size;
    info.FileIdentity = identities.back().c_str();
    info.FileIdentityLength = static_cast<DWORD>((identities.back().size() + 1) * 2);
    info.Flags = item.folder ? CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
                                   CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION
                             : CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  }
  CfCreatePlaceholders(wideParent.c_str(), infos.data(), static_cast<DWORD>(infos.size()),
                       CF_CREATE_FLAG_NONE, nullptr);
  int failed = 0;
  for (const CF_PLACEHOLDER_CREATE_INFO& info : infos) failed += FAILED(info.Result);
  return failed;
}

// Identity as the provider gives it: the path relative to the sync root.
HRESULT CreateOne(const std::string& parent, const std::string& name, bool folder, LONGLONG size) {
  std::u16string wideParent = platform::Utf8ToWide(parent);
  std::u16string wideName = platform::Utf8ToWide(name);
  std::string relative = (parent + "/" + name).substr(g_root.size() + 1);
  std::u16string identity = platform::Utf8ToWide(relative);
  for (auto& c : identity) {
    if (c == u'/') c = u'\\';
  }
  CF_PLACEHOLDER_CREATE_INFO info{};
  info.RelativeFileName = wideName.c_str();
  info.FsMetadata.BasicInfo.FileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  info.FsMetadata.BasicInfo.LastWriteTime.QuadPart = 132223104000000000LL;
  info.FsMetadata.BasicInfo.CreationTime.QuadPart = 132223104000000000LL;
  info.FsMetadata.FileSize.QuadPart = folder ? 0 : size;
  info.FileIdentity = identity.c_str();
  info.FileIdentityLength = static_cast<DWORD>((identity.size() + 1) * 2);
  info.Flags = folder ? CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
                            CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION
                      : CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  HRESULT hr = CfCreatePlaceholders(wideParent.c_str(), &info, 1, CF_CREATE_FLAG_NONE, nullptr);
  return FAILED(hr) ? hr : info.Result;
}

int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Written in 4096-byte blocks like a hydration, so that both files have the
// same page-cache layout when their cached reads are compared.
void WriteFile(const std::string& path, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> chunk(4096, 'x');
  for (std::size_t done = 0; done < bytes; done += chunk.size()) {
    std::size_t n = std::min(chunk.size(), bytes - done);
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
  }
  ::close(fd);
}

double ReadLarge(const std::string& path) {
  std::vector<char> buffer(1 << 20);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto start = Clock::now();
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  double s = Seconds(start);
  ::close(fd);
  return s;
}

double ReadSmall(const std::vector<std::string>& paths) {
  char buffer[4096];
  auto start = Clock::now();
  for (const auto& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  return Seconds(start);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("skipped: needs root (fanotify pre-content events)\n");
    return 0;
  }
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  char templ[] = "/var/tmp/nimbrel-cf-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const std::string top = templ;
  platform::SetPlatformStateFolder(top + "/state");
  const std::string root = top + "/root";
  g_root = root;
  ::mkdir(root.c_str(), 0755);
  platform::storage::SyncRootRecord record;
  record.id = "PlaceholderBench!" + std::to_string(::getpid());
  record.folder = root;
  if (FAILED(platform::storage::StoreSyncRoot(record))) return 1;
  std::u16string wideRoot = platform::Utf8ToWide(root);
  CF_CONNECTION_KEY key = 0;
  HRESULT hr = CfConnectSyncRoot(wideRoot.c_str(), kTable, nullptr,
                                 CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &key);
  if (FAILED(hr)) {
    std::printf("skipped: CfConnectSyncRoot failed, hr %08x (Linux 6.14+ needed)\n",
                static_cast<unsigned>(hr));
    return 0;
  }
  int failures = 0;

  // 1. Creation.
  const std::string flat = root + "/flat";
  CreateOne(root, "flat", true, 0);
  std::vector<Item> items;
  for (int i = 0; i < 10000; ++i) items.push_back({"file-" + std::to_string(i) + ".dat", false, 100000 + i});
  // The notification thread works on after a call returns: its share is
  // counted once it has gone quiet.
  auto settle = [] { ::usleep(300000); };
  settle();
  double cpu = CpuSeconds();
  auto start = Clock::now();
  failures += CreateMany(flat, items);
  double flatSeconds = Seconds(start);
  settle();
  double flatCpu = CpuSeconds() - cpu;
  std::printf("create 10,000 placeholders in one folder: %.3f s (cpu %.3f s), %.0f placeholders/s "
              "(goal >= 30,000/s: %s)\n",
              flatSeconds, flatCpu, 10000 / flatSeconds, 10000 / flatSeconds >= 30000 ? "met" : "MISSED");
  const std::string tree = root + "/tree";
  CreateOne(root, "tree", true, 0);
  std::vector<Item> folders, files;
  for (int d = 0; d < 1000; ++d) folders.push_back({"folder-" + std::to_string(d), true, 0});
  for (int f = 0; f < 10; ++f) files.push_back({"file-" + std::to_string(f) + ".dat", false, 4096});
  settle();
  cpu = CpuSeconds();
  start = Clock::now();
  failures += CreateMany(tree, folders);
  for (const Item& folder : folders) failures += CreateMany(tree + "/" + folder.name, files);
  double treeSeconds = Seconds(start);
  settle();
  double treeCpu = CpuSeconds() - cpu;
  std::printf("create 10,000 placeholders across 1,000 folders (+1,000 folders): %.3f s (cpu %.3f s), "
              "%.0f placeholders/s, %.0f items/s (goal >= 30,000/s: %s)\n",
              treeSeconds, treeCpu, 10000 / treeSeconds, 11000 / treeSeconds,
              10000 / treeSeconds >= 30000 ? "met" : "MISSED");

  // 2. Hydration against cp.
  const std::size_t bytes = mib << 20;
  const std::string big = root + "/big.bin";
  failures += FAILED(CreateOne(root, "big.bin", false, static_cast<LONGLONG>(bytes)));
  const std::string source = top + "/plain-source.bin";
  WriteFile(source, bytes);
  ::sync();
  start = Clock::now();
  int cpResult = Run({"/bin/cp", source, top + "/plain-copy.bin"});
  double cpSeconds = Seconds(start);
  ::sync();
  std::u16string wideBig = platform::Utf8ToWide(big);
  HANDLE handle = CreateFileW(wideBig.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  LARGE_INTEGER zero{}, all{};
  all.QuadPart = 0x7fffffffffffffffLL;
  start = Clock::now();
  hr = CfHydratePlaceholder(handle, zero, all, CF_HYDRATE_FLAG_NONE, nullptr);
  double hydrateSeconds = Seconds(start);
  CfCloseHandle(handle);
  const double mibCount = static_cast<double>(mib);
  std::printf("hydrate %zu MiB with 4096-byte blocks: %.2f s, %.0f MiB/s (hr %08x; includes fdatasync)\n",
              mib, hydrateSeconds, mibCount / hydrateSeconds, static_cast<unsigned>(hr));
  std::printf("cp of a %zu MiB file on the same disk: %.2f s, %.0f MiB/s (exit %d)\n", mib,
              cpSeconds, mibCount / cpSeconds, cpResult);
  std::printf("hydration / cp speed: %.2f (goal >= 0.5)\n", cpSeconds / hydrateSeconds);
  failures += FAILED(hr);

  // 3. Reading hydrated files costs nothing extra.
  const std::string plainBig = top + "/plain-source.bin";
  std::vector<double> inRoot, plain;
  for (int i = 0; i < 5; ++i) {
    inRoot.push_back(ReadLarge(big));
    plain.push_back(ReadLarge(plainBig));
  }
  std::printf("read %zu MiB (cached), median of 5: hydrated in sync root %.3f s, plain %.3f s, ratio %.3f\n",
              mib, Median(inRoot), Median(plain), Median(inRoot) / Median(plain));
  std::vector<std::string> smallRoot, smallPlain;
  const std::string plainDir = top + "/plain-small";
  ::mkdir(plainDir.c_str(), 0755);
  for (int i = 0; i < 2000; ++i) {
    std::string name = "s";
    name += std::to_string(i);  // GCC 12 warns falsely (-Wrestrict) on "s" + to_string()
    CreateOne(root, name, false, 4096);
    smallRoot.push_back(root + "/" + name);
    smallPlain.push_back(plainDir + "/" + name);
    WriteFile(smallPlain.back(), 4096);
  }
  ReadSmall(smallRoot);  // hydrates them
  inRoot.clear();
  plain.clear();
  for (int i = 0; i < 7; ++i) {
    inRoot.push_back(ReadSmall(smallRoot));
    plain.push_back(ReadSmall(smallPlain));
  }
  std::printf("open+read+close of 2,000 hydrated 4 KiB files, median of 7: sync root %.2f ms, "
              "plain %.2f ms, ratio %.3f (goal: no measurable difference)\n",
              Median(inRoot) * 1000, Median(plain) * 1000, Median(inRoot) / Median(plain));

  CfDisconnectSyncRoot(key);
  platform::storage::RemoveSyncRoot(record.id);
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
  if (failures) std::printf("%d operations failed\n", failures);
  return failures ? 1 : 0;
}
