#include "remote/server_listing.h"

#include <utility>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/strings.h"
#include "remote/path_mapping.h"

namespace {

// Closes a search handle when the scope ends.
class SearchHandle {
 public:
  explicit SearchHandle(HINTERNET handle) : handle_(handle) {}
  SearchHandle(const SearchHandle&) = delete;
  SearchHandle& operator=(const SearchHandle&) = delete;
  ~SearchHandle() { Close(); }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Close() {
    if (handle_ != nullptr) InternetCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HINTERNET handle_;
};

// The entry's name up to its terminator (never beyond the record).
std::u16string EntryName(const WIN32_FIND_DATAW& entry) {
  std::size_t length = 0;
  while (length < MAX_PATH && entry.cFileName[length] != 0) ++length;
  return std::u16string(entry.cFileName, length);
}

// A name that is not a single element of the directory: it would place an
// item outside the folder being listed (or on the folder itself).
bool IsForeignName(std::u16string_view name) {
  return name.empty() || name == u"." || name == u".." ||
         name.find_first_of(u"/\\") != std::u16string_view::npos;
}

struct PendingDirectory {
  std::u16string rawPath;
  std::size_t depth;
};

// Lists one directory into `listing`; returns its subdirectories' raw paths in
// the order the server reported them, or nothing when the enumeration broke
// off. The search handle is closed before this returns.
std::vector<std::u16string> ListOneDirectory(HINTERNET connection, ServerListing& listing,
                                             const std::u16string& directory,
                                             std::int32_t encoding) {
  std::vector<std::u16string> subdirectories;
  WIN32_FIND_DATAW entry{};
  SearchHandle search(
      FtpFindFirstFileW(connection, (directory + u"*").c_str(), &entry,
                        INTERNET_FLAG_RESYNCHRONIZE, 0));
  if (!search) return {};

  while (true) {
    const std::u16string name = EntryName(entry);
    if (!IsForeignName(name)) {
      std::u16string rawPath = directory + name;
      std::u16string key = DecodeListedName(rawPath, encoding);
      // The decoded form must still be one element below the directory.
      std::u16string decodedName = DecodeListedName(name, encoding);
      if (!IsForeignName(decodedName)) {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
          subdirectories.push_back(rawPath);
        listing.emplace(std::move(key), entry);
      }
    }
    entry = WIN32_FIND_DATAW{};
    if (!InternetFindNextFileW(search.get(), &entry)) break;
  }
  const DWORD endError = GetLastError();
  search.Close();
  if (endError != ERROR_NO_MORE_FILES) return {};
  return subdirectories;
}

}  // namespace

void ListServerTree(HINTERNET connection, ServerListing& listing, std::u16string directory,
                    std::int32_t encoding) {
  // Depth-first in the server's order, as a recursive walk would go, but on
  // an explicit stack: a deep tree must not exhaust the thread's stack.
  std::vector<PendingDirectory> pending;
  pending.push_back({std::move(directory), 0});
  while (!pending.empty()) {
    PendingDirectory current = std::move(pending.back());
    pending.pop_back();
    std::u16string normalized = NormalizeServerDir(std::move(current.rawPath));
    // Every key begins with "/": empty text stands for the server root.
    if (normalized.empty()) normalized = u"/";
    std::vector<std::u16string> subdirectories =
        ListOneDirectory(connection, listing, normalized, encoding);
    if (current.depth >= kMaxListingDepth) continue;
    for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it)
      pending.push_back({std::move(*it), current.depth + 1});
  }
}
