#include "remote/server_listing.h"

#include <new>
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

// Bytes of the UTF-8 form of a UTF-16 text (an unpaired surrogate counts as
// the three bytes of its replacement character).
std::size_t Utf8Length(std::u16string_view text) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

// Whether a listed name survives decoding unchanged. Under encoding 65001
// bytes that are no UTF-8 all decode to U+FFFD, so different names would
// share one key and the key's wire form would name none of them.
bool DecodesLosslessly(const std::u16string& listedName, std::int32_t encoding) {
  const std::string bytes = platform::FromWide(listedName, FileSystemCodePage());
  const UINT page = encoding == static_cast<std::int32_t>(CP_UTF8) ? CP_UTF8 : CP_ACP;
  return platform::FromWide(platform::ToWide(bytes, page), page) == bytes;
}

// What every directory of one walk shares.
struct Walk {
  std::int32_t encoding;
  // UTF-8 bytes of the local folder in front of a key's elements ("/" + key
  // without its leading "/" is appended to it).
  std::size_t localRootBytes;
  ServerListingResult& result;
};

struct PendingDirectory {
  std::u16string rawPath;
  std::size_t depth;
};

struct DirectoryOutcome {
  std::vector<std::u16string> subdirectories;
  DWORD error = ERROR_SUCCESS;  // set when the directory was not listed whole
};

// Lists one directory into `listing`; returns its subdirectories' raw paths in
// the order the server reported them, or nothing when the enumeration broke
// off. The search handle is closed before this returns.
DirectoryOutcome ListOneDirectory(HINTERNET connection, ServerListing& listing,
                                  const std::u16string& directory, const Walk& walk) {
  const std::int32_t encoding = walk.encoding;
  DirectoryOutcome outcome;
  WIN32_FIND_DATAW entry{};
  SearchHandle search(
      FtpFindFirstFileW(connection, (directory + u"*").c_str(), &entry,
                        INTERNET_FLAG_RESYNCHRONIZE, 0));
  if (!search) {
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) outcome.error = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
    return outcome;
  }

  while (true) {
    const std::u16string name = EntryName(entry);
    if (!IsForeignName(name)) {
      std::u16string rawPath = directory + name;
      std::u16string key = DecodeListedName(rawPath, encoding);
      // The decoded form must still be one element below the directory.
      std::u16string decodedName = DecodeListedName(name, encoding);
      if (!IsForeignName(decodedName)) {
        if (!DecodesLosslessly(name, encoding) ||
            Utf8Length(decodedName) > kMaxLocalNameBytes ||
            walk.localRootBytes + Utf8Length(key) > kMaxLocalPathBytes) {
          // No key can stand for this name, or no local file can have this
          // name or path: it can never become a placeholder, nor can
          // anything below it.
          ++walk.result.leftOut;
        } else if (listing.emplace(std::move(key), entry).second &&
                   (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          // Only a folder that was added is listed: a dropped duplicate
          // would put entries below a file of the same name, or list the
          // same folder again and again.
          outcome.subdirectories.push_back(rawPath);
        }
      }
    }
    entry = WIN32_FIND_DATAW{};
    if (!InternetFindNextFileW(search.get(), &entry)) break;
  }
  const DWORD endError = GetLastError();
  search.Close();
  if (endError != ERROR_NO_MORE_FILES) {
    outcome.subdirectories.clear();
    outcome.error = endError != ERROR_SUCCESS ? endError : ERROR_GEN_FAILURE;
  }
  return outcome;
}

void NoteFailure(ServerListingResult& result, DWORD error, const std::u16string& rawDirectory,
                 std::int32_t encoding) {
  if (!result.complete) return;
  result.complete = false;
  result.error = error;
  try {
    result.failedDirectory = DecodeListedName(rawDirectory, encoding);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

ServerListingResult ListServerTree(HINTERNET connection, ServerListing& listing,
                                   std::u16string directory, std::int32_t encoding,
                                   const std::u16string& localRoot) {
  ServerListingResult result;
  std::u16string current = u"/";
  try {
    // A key "/a/b" is the local path <root>/a/b: the root's bytes without
    // its trailing separator, then the key.
    std::size_t rootBytes = 0;
    if (!localRoot.empty()) rootBytes = Utf8Length(LocalRoot(localRoot)) - 1;
    const Walk walk{encoding, rootBytes, result};
    // Depth-first in the server's order, as a recursive walk would go, but on
    // an explicit stack: a deep tree must not exhaust the thread's stack.
    std::vector<PendingDirectory> pending;
    pending.push_back({std::move(directory), 0});
    while (!pending.empty()) {
      PendingDirectory next = std::move(pending.back());
      pending.pop_back();
      current = NormalizeServerDir(std::move(next.rawPath));
      // Every key begins with "/": empty text stands for the server root.
      if (current.empty()) current.push_back(u'/');
      DirectoryOutcome outcome = ListOneDirectory(connection, listing, current, walk);
      if (outcome.error != ERROR_SUCCESS) NoteFailure(result, outcome.error, current, encoding);
      if (next.depth >= kMaxListingDepth) {
        // Folders below the bound are left out: the listing is not whole.
        if (!outcome.subdirectories.empty())
          NoteFailure(result, ERROR_FILENAME_EXCED_RANGE, outcome.subdirectories.front() + u"/",
                      encoding);
        continue;
      }
      for (auto it = outcome.subdirectories.rbegin(); it != outcome.subdirectories.rend(); ++it)
        pending.push_back({std::move(*it), next.depth + 1});
    }
  } catch (const std::bad_alloc&) {
    NoteFailure(result, ERROR_NOT_ENOUGH_MEMORY, current, encoding);
  }
  return result;
}
