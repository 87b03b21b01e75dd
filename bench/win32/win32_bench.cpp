// Costs of the file layer on the watcher's and change processing's paths,
// each against the raw Linux calls underneath as reference:
// - watch set-up over a tree of 5,000 folders (the first ReadDirectoryChangesW)
//   against a plain walk adding inotify watches; goal: at most 2x the
//   reference and under 250 ms;
// - delivery of attribute changes: 4,000 pins read back through
//   GetOverlappedResultEx; goal: under 20 us per record on top of the pin;
// - GetFileAttributesW of a placeholder against lstat + the three extended
//   attribute reads; goal: at most 1.5x the reference.
// Figures are meaningful in a Release build without sanitizers.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/files.h"
#include "platform/win32/item_state.h"
#include "platform/win32/notify.h"
#include "platform/win32/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int RawWatchTree(const std::string& root) {
  int fd = inotify_init1(IN_CLOEXEC);
  std::vector<std::string> stack{root};
  int watches = 0;
  while (!stack.empty()) {
    std::string path = stack.back();
    stack.pop_back();
    if (inotify_add_watch(fd, path.c_str(), IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) >= 0)
      ++watches;
    DIR* d = opendir(path.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_type == DT_DIR && e->d_name[0] != '.') stack.push_back(path + "/" + e->d_name);
    }
    closedir(d);
  }
  close(fd);
  return watches;
}

bool Report(const char* what, bool ok) {
  std::printf("  goal %-58s %s\n", what, ok ? "met" : "MISSED");
  return ok;
}

}  // namespace

int main() {
  char tmpl[] = "/var/tmp/nimbrel-win32-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string root = tmpl;
  const int kTop = 50, kPerTop = 100;
  std::vector<std::string> files;
  for (int i = 0; i < kTop; ++i) {
    std::string top = root + "/t" + std::to_string(i);
    mkdir(top.c_str(), 0755);
    for (int j = 0; j < kPerTop; ++j) {
      std::string sub = top + "/s" + std::to_string(j);
      mkdir(sub.c_str(), 0755);
      std::string file = sub + "/file.dat";
      std::ofstream(file) << "x";
      files.push_back(file);
    }
  }
  bool ok = true;

  // Watch set-up.
  auto start = Clock::now();
  int watches = RawWatchTree(root);
  double rawMs = Millis(start);
  const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE dir = CreateFileW(platform::Utf8ToWide(root).c_str(), FILE_LIST_DIRECTORY, shareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  std::vector<unsigned char> buffer(64 * 1024);
  OVERLAPPED ov{};
  start = Clock::now();
  ReadDirectoryChangesW(dir, buffer.data(), static_cast<DWORD>(buffer.size()), TRUE,
                        FILE_NOTIFY_CHANGE_ATTRIBUTES, nullptr, &ov, nullptr);
  double ourMs = Millis(start);
  std::printf("watch set-up, %d folders: %.1f ms (reference: walk + inotify_add_watch %.1f ms)\n", watches,
              ourMs, rawMs);
  ok &= Report("set-up <= 2x reference and < 250 ms", ourMs <= 2 * rawMs + 1 && ourMs < 250);

  // Delivery: pins in rounds of 1,000 (the buffer holds them), read back.
  const int kPins = 4000;
  double pinMs = 0, readMs = 0;
  std::size_t records = 0;
  for (int round = 0; round < kPins / 1000; ++round) {
    start = Clock::now();
    for (int i = round * 1000; i < (round + 1) * 1000; ++i)
      SetFileAttributesW(platform::Utf8ToWide(files[i % files.size()]).c_str(), FILE_ATTRIBUTE_PINNED);
    pinMs += Millis(start);
    start = Clock::now();
    std::size_t got = 0;
    while (got < 1000) {
      DWORD bytes = 0;
      if (!GetOverlappedResultEx(dir, &ov, &bytes, 1000, FALSE)) break;
      for (std::size_t pos = 0; bytes > 0;) {
        DWORD next;
        std::memcpy(&next, buffer.data() + pos, 4);
        ++got;
        if (next == 0) break;
        pos += next;
      }
      if (bytes == 0) break;  // lost to an overflow
      ReadDirectoryChangesW(dir, buffer.data(), static_cast<DWORD>(buffer.size()), TRUE,
                            FILE_NOTIFY_CHANGE_ATTRIBUTES, nullptr, &ov, nullptr);
    }
    readMs += Millis(start);
    records += got;
  }
  double perRecordUs = readMs * 1000 / (records ? records : 1);
  std::printf("delivery: %zu of %d records, %.2f us per record (reference: the pin itself %.2f us)\n", records,
              kPins, perRecordUs, pinMs * 1000 / kPins);
  ok &= Report("every record delivered, < 20 us per record", records == kPins && perRecordUs < 20);
  CloseHandle(dir);

  // Attribute reads of a placeholder.
  namespace state = platform::state;
  const std::string& ph = files[0];
  state::SetAttr(ph, state::kPlaceholder, "1");
  state::SetAttr(ph, state::kHydrated, "0");
  const std::u16string wide = platform::Utf8ToWide(ph);
  const int kReads = 20000;
  volatile DWORD sink = 0;
  start = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    struct stat st;
    char buf[64];
    lstat(ph.c_str(), &st);
    sink = sink + lgetxattr(ph.c_str(), state::kPlaceholder, buf, sizeof buf) +
           lgetxattr(ph.c_str(), state::kHydrated, buf, sizeof buf) + lgetxattr(ph.c_str(), state::kPin, buf, sizeof buf);
  }
  double rawReadUs = Millis(start) * 1000 / kReads;
  start = Clock::now();
  for (int i = 0; i < kReads; ++i) sink = sink + GetFileAttributesW(wide.c_str());
  double ourReadUs = Millis(start) * 1000 / kReads;
  std::printf("GetFileAttributesW: %.2f us per call (reference: lstat + 3 lgetxattr %.2f us)\n", ourReadUs,
              rawReadUs);
  ok &= Report("<= 1.5x reference", ourReadUs <= 1.5 * rawReadUs);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return ok ? 0 : 1;
}
