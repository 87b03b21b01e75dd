#include "remote/server_listing.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/strings.h"
#include "remote/ftp_session.h"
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

// A real name of a server's file that merely holds "\\" (a Unix server
// allows it): no local item can have it, so it is left out and counted.
bool IsSingleElementWithBackslash(std::u16string_view name) {
  return name.find(u'\\') != std::u16string_view::npos && name.find(u'/') == std::u16string_view::npos &&
         name != u"." && name != u"..";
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

// The folders a walk came through, innermost first, each by where the server
// says it is (a folder reached through a link by the link's target).
struct Visited {
  std::u16string canonical;  // wire form, no trailing "/" (empty: the server's root)
  std::shared_ptr<const Visited> outer;
};

// What every directory of one walk shares.
struct Walk {
  std::int32_t encoding;
  // UTF-8 bytes of the local folder in front of a key's elements ("/" + key
  // without its leading "/" is appended to it).
  std::size_t localRootBytes;
  // The login folder every server path is asked for below.
  std::u16string serverBase;
  ServerListingResult& result;
};

struct PendingDirectory {
  std::u16string rawPath;
  std::size_t depth;
  std::shared_ptr<const Visited> visited;  // this directory and the ones above it
};

struct Subdirectory {
  std::u16string rawPath;
  std::u16string canonical;
};

struct DirectoryOutcome {
  std::vector<Subdirectory> subdirectories;
  DWORD error = ERROR_SUCCESS;  // set when the directory was not listed whole
  std::u16string reply;         // the server's refusal, if it refused
};

// A link found in a listing, resolved once the search is closed.
struct PendingLink {
  std::u16string rawPath;
  std::u16string key;
  WIN32_FIND_DATAW entry;
};

void AddNote(ServerListingResult& result, ServerListingResult::Note::Kind kind,
             std::u16string path, std::u16string reply) {
  if (result.notes.size() >= kMaxListingNotes) return;
  result.notes.push_back({kind, std::move(path), std::move(reply)});
}

bool IsLink(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         entry.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// Whether the folder `target` (canonical) is one the walk is in or came
// through, or lies above one of them: descending into it would list those
// again, without end.
bool LeadsBack(const std::u16string& target, const std::shared_ptr<const Visited>& visited) {
  for (const Visited* v = visited.get(); v != nullptr; v = v->outer.get()) {
    if (v->canonical == target) return true;
    if (v->canonical.size() > target.size() && v->canonical.compare(0, target.size(), target) == 0 &&
        v->canonical[target.size()] == u'/') {
      return true;
    }
  }
  return false;
}

enum class LinkKind { Folder, File, Dangling, Failed };

struct LinkTarget {
  LinkKind kind = LinkKind::Failed;
  std::u16string canonical;  // Folder: where the server says it is
  ULONGLONG size = 0;        // File
  std::u16string reply;      // Dangling: the server's last refusal
  DWORD error = ERROR_SUCCESS;  // Failed: the session's trouble
};

// "213 <size>" -> the size.
std::optional<ULONGLONG> SizeReply(const std::u16string& reply) {
  if (reply.size() < 5 || reply.compare(0, 4, u"213 ") != 0) return std::nullopt;
  ULONGLONG size = 0;
  std::size_t i = 4;
  for (; i < reply.size() && reply[i] >= u'0' && reply[i] <= u'9'; ++i) {
    if (size > (~0ULL - 9) / 10) return std::nullopt;
    size = size * 10 + static_cast<ULONGLONG>(reply[i] - u'0');
  }
  if (i == 4) return std::nullopt;
  return size;
}

// Asks the server what the link at `serverPath` (wire form, below the login
// folder) leads to: a folder when it can be entered, a file when it can be
// sized, nothing when neither. A failure other than the server's refusal
// (the session dropped) is Failed.
LinkTarget ResolveLink(HINTERNET connection, const std::u16string& serverPath) {
  LinkTarget target;
  if (FtpSetCurrentDirectoryW(connection, serverPath.c_str())) {
    std::optional<std::u16string> here = QueryLoginFolder(connection);
    if (!here && (GetLastError() == ERROR_INTERNET_EXTENDED_ERROR ||
                  GetLastError() == ERROR_HTTP_INVALID_SERVER_RESPONSE)) {
      // A server without PWD: the link's own path stands for where it
      // leads (a loop then ends at the depth bound).
      here = serverPath;
      while (!here->empty() && here->back() == u'/') here->pop_back();
    }
    if (!here) {
      target.error = GetLastError();
      return target;
    }
    target.kind = LinkKind::Folder;
    target.canonical = std::move(*here);
    return target;
  }
  if (GetLastError() != ERROR_INTERNET_EXTENDED_ERROR) {
    target.error = GetLastError();
    return target;
  }
  if (FtpCommandW(connection, FALSE, FTP_TRANSFER_TYPE_BINARY, (u"SIZE " + serverPath).c_str(), 0,
                  nullptr)) {
    if (std::optional<ULONGLONG> size = SizeReply(LastServerReply())) {
      target.kind = LinkKind::File;
      target.size = *size;
      return target;
    }
  } else if (GetLastError() != ERROR_INTERNET_EXTENDED_ERROR) {
    target.error = GetLastError();
    return target;
  }
  target.kind = LinkKind::Dangling;
  target.reply = LastServerReply();
  return target;
}

// Puts the resolved links of one directory into the listing; folders they
// lead to join the directory's subdirectories unless they lead back.
void ResolveLinks(HINTERNET connection, ServerListing& listing, std::vector<PendingLink>& links,
                  const std::shared_ptr<const Visited>& visited,
                  const Walk& walk, DirectoryOutcome& outcome) {
  for (PendingLink& link : links) {
    const LinkTarget target = ResolveLink(connection, walk.serverBase + link.rawPath);
    WIN32_FIND_DATAW& entry = link.entry;
    entry.dwReserved0 = 0;
    switch (target.kind) {
      case LinkKind::Failed:
        // The session is in trouble: what is left cannot be told.
        outcome.error = target.error != ERROR_SUCCESS ? target.error : ERROR_GEN_FAILURE;
        return;
      case LinkKind::Dangling:
        ++walk.result.danglingLinks;
        AddNote(walk.result, ServerListingResult::Note::Kind::DanglingLink, link.key,
                target.reply);
        continue;
      case LinkKind::File:
        entry.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        entry.nFileSizeHigh = static_cast<DWORD>(target.size >> 32);
        entry.nFileSizeLow = static_cast<DWORD>(target.size & 0xFFFFFFFFu);
        listing.emplace(std::move(link.key), entry);
        continue;
      case LinkKind::Folder:
        entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        entry.nFileSizeHigh = entry.nFileSizeLow = 0;
        if (listing.emplace(std::move(link.key), entry).second &&
            !LeadsBack(target.canonical, visited)) {
          outcome.subdirectories.push_back({std::move(link.rawPath), target.canonical});
        }
        continue;
    }
  }
}

// Lists one directory into `listing`; returns its subdirectories' raw paths in
// the order the server reported them (links last), or nothing when the
// enumeration broke off. The search handle is closed before any link is
// resolved.
DirectoryOutcome ListOneDirectory(HINTERNET connection, ServerListing& listing,
                                  const std::u16string& directory,
                                  const std::shared_ptr<const Visited>& visited, const Walk& walk) {
  const std::int32_t encoding = walk.encoding;
  DirectoryOutcome outcome;
  WIN32_FIND_DATAW entry{};
  SearchHandle search(FtpFindFirstFileW(connection, (walk.serverBase + directory + u"*").c_str(),
                                        &entry, INTERNET_FLAG_RESYNCHRONIZE, 0));
  if (!search) {
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) {
      outcome.error = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
      if (error == ERROR_INTERNET_EXTENDED_ERROR) outcome.reply = LastServerReply();
    }
    return outcome;
  }

  std::vector<PendingLink> links;
  while (true) {
    const std::u16string name = EntryName(entry);
    if (!IsForeignName(name) || IsSingleElementWithBackslash(name)) {
      std::u16string rawPath = directory + name;
      std::u16string key = DecodeListedName(rawPath, encoding);
      // The decoded form must still be one element below the directory.
      std::u16string decodedName = DecodeListedName(name, encoding);
      if (IsForeignName(name) || IsForeignName(decodedName) ||
          (entry.dwReserved1 & FIND_DATA_NAME_NOT_ADDRESSABLE) != 0 ||
          !DecodesLosslessly(name, encoding) || Utf8Length(decodedName) > kMaxLocalNameBytes ||
          walk.localRootBytes + Utf8Length(key) > kMaxLocalPathBytes) {
        // No key can stand for this name, or no local file can have this
        // name or path: it can never become a placeholder, nor can
        // anything below it.
        ++walk.result.leftOut;
        AddNote(walk.result, ServerListingResult::Note::Kind::NameLeftOut,
                DecodeListedName(directory, encoding) + (IsForeignName(name) ? name : decodedName),
                {});
      } else if (IsLink(entry)) {
        links.push_back({std::move(rawPath), std::move(key), entry});
      } else if (listing.emplace(std::move(key), entry).second &&
                 (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // Only a folder that was added is listed: a dropped duplicate
        // would put entries below a file of the same name, or list the
        // same folder again and again.
        outcome.subdirectories.push_back({rawPath, visited->canonical + u"/" + name});
      }
    }
    entry = WIN32_FIND_DATAW{};
    if (!InternetFindNextFileW(search.get(), &entry)) break;
  }
  const DWORD endError = GetLastError();
  if (endError == ERROR_INTERNET_EXTENDED_ERROR) outcome.reply = LastServerReply();
  search.Close();
  if (endError != ERROR_NO_MORE_FILES) {
    outcome.subdirectories.clear();
    outcome.error = endError != ERROR_SUCCESS ? endError : ERROR_GEN_FAILURE;
    return outcome;
  }
  ResolveLinks(connection, listing, links, visited, walk, outcome);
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

// The words of a failure without a server reply.
std::u16string ErrorText(DWORD error) {
  const std::string text = "error " + std::to_string(error);
  return std::u16string(text.begin(), text.end());
}

// Adds one directory's notes and counts to the walk's result.
void MergeResult(ServerListingResult& into, ServerListingResult&& part) {
  into.leftOut += part.leftOut;
  into.danglingLinks += part.danglingLinks;
  for (auto& note : part.notes) {
    if (into.notes.size() >= kMaxListingNotes) break;
    into.notes.push_back(std::move(note));
  }
}

// One walk of the tree, shared by the connections that list its folders.
// Folders wait on a stack, so that one connection walks depth-first in the
// server's order as a recursive walk would go (and a deep tree never
// exhausts a thread's stack); with several connections, each takes the
// folder on top when it is free.
class TreeWalk {
 public:
  TreeWalk(ServerListing& listing, const FolderSink& sink, std::int32_t encoding,
           std::size_t rootBytes, const std::u16string& serverBase, ServerListingResult& result)
      : listing_(listing), sink_(sink), encoding_(encoding), rootBytes_(rootBytes),
        serverBase_(serverBase), result_(result) {}

  void Push(PendingDirectory directory) { pending_.push_back(std::move(directory)); }

  // Lists folders on `connection` until none are left and no other
  // connection is still listing one (which could find more).
  void Work(HINTERNET connection) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stop_ || !pending_.empty() || busy_ == 0; });
      if (stop_ || pending_.empty()) break;
      PendingDirectory next = std::move(pending_.back());
      pending_.pop_back();
      ++busy_;
      lock.unlock();
      std::u16string current;
      try {
        current = NormalizeServerDir(std::move(next.rawPath));
        // Every key begins with "/": empty text stands for the server root.
        if (current.empty()) current.push_back(u'/');
        ServerListingResult part;
        const Walk walk{encoding_, rootBytes_, serverBase_, part};
        ServerListing entries;
        DirectoryOutcome outcome = ListOneDirectory(connection, entries, current, next.visited, walk);
        lock.lock();
        Finish(next, current, std::move(entries), std::move(outcome), std::move(part));
      } catch (const std::bad_alloc&) {
        if (!lock.owns_lock()) lock.lock();
        NoteFailure(result_, ERROR_NOT_ENOUGH_MEMORY, current, encoding_);
        stop_ = true;
      }
      --busy_;
      changed_.notify_all();
    }
    changed_.notify_all();
  }

 private:
  // Takes a listed folder's entries and queues its subfolders (the lock is
  // held). The sink gets a folder's entries before any of its subfolders is
  // listed, so a folder's own entry always comes before its entries.
  void Finish(const PendingDirectory& next, const std::u16string& current, ServerListing&& entries,
              DirectoryOutcome&& outcome, ServerListingResult&& part) {
    MergeResult(result_, std::move(part));
    if (outcome.error != ERROR_SUCCESS) {
      AddNote(result_, ServerListingResult::Note::Kind::FolderRefused,
              DecodeListedName(current, encoding_),
              outcome.reply.empty() ? ErrorText(outcome.error) : outcome.reply);
      NoteFailure(result_, outcome.error, current, encoding_);
    }
    if (sink_) {
      if (!entries.empty()) sink_(std::move(entries));
    } else {
      listing_.merge(entries);
    }
    if (next.depth >= kMaxListingDepth) {
      // Folders below the bound are left out: the listing is not whole.
      if (!outcome.subdirectories.empty())
        NoteFailure(result_, ERROR_FILENAME_EXCED_RANGE,
                    outcome.subdirectories.front().rawPath + u"/", encoding_);
      return;
    }
    for (auto it = outcome.subdirectories.rbegin(); it != outcome.subdirectories.rend(); ++it) {
      auto visited = std::make_shared<const Visited>(Visited{std::move(it->canonical), next.visited});
      pending_.push_back({std::move(it->rawPath), next.depth + 1, std::move(visited)});
    }
  }

  ServerListing& listing_;
  const FolderSink& sink_;
  const std::int32_t encoding_;
  const std::size_t rootBytes_;
  const std::u16string& serverBase_;
  ServerListingResult& result_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PendingDirectory> pending_;
  int busy_ = 0;
  bool stop_ = false;
};

}  // namespace

ServerListingResult ListServerTree(HINTERNET connection, ServerListing& listing,
                                   std::u16string directory, std::int32_t encoding,
                                   const std::u16string& localRoot,
                                   const std::u16string& serverBase) {
  return ListServerTree(ListingConnections{connection, 1, {}}, listing, std::move(directory),
                        encoding, localRoot, serverBase);
}

ServerListingResult ListServerTree(const ListingConnections& connections, ServerListing& listing,
                                   std::u16string directory, std::int32_t encoding,
                                   const std::u16string& localRoot,
                                   const std::u16string& serverBase, const FolderSink& sink) {
  ServerListingResult result;
  try {
    // A key "/a/b" is the local path <root>/a/b: the root's bytes without
    // its trailing separator, then the key.
    std::size_t rootBytes = 0;
    if (!localRoot.empty()) rootBytes = Utf8Length(LocalRoot(localRoot)) - 1;
    std::u16string start = NormalizeServerDir(directory);
    std::u16string startCanonical = serverBase + start;
    while (!startCanonical.empty() && startCanonical.back() == u'/') startCanonical.pop_back();
    TreeWalk walk(listing, sink, encoding, rootBytes, serverBase, result);
    walk.Push({std::move(directory), 0,
               std::make_shared<const Visited>(Visited{std::move(startCanonical), nullptr})});
    // Every further connection lists on a thread of its own, opened there
    // (a session belongs to its thread); one that cannot be had now does
    // without.
    std::vector<std::thread> helpers;
    for (std::int32_t i = 1; i < connections.count && connections.open; ++i) {
      helpers.emplace_back([&] {
        try {
          std::unique_ptr<FtpSession> session = connections.open();
          if (session && *session) walk.Work(session->connection());
        } catch (const std::bad_alloc&) {
        }
      });
    }
    walk.Work(connections.first);
    for (std::thread& helper : helpers) helper.join();
  } catch (const std::bad_alloc&) {
    NoteFailure(result, ERROR_NOT_ENOUGH_MEMORY, directory, encoding);
  } catch (const std::system_error&) {
    // No thread could be started: the walk above ran on this one alone.
  }
  return result;
}

ListingConnections PartitionListingConnections(HINTERNET first, const PartitionConfig& config) {
  ListingConnections connections;
  connections.first = first;
  connections.count = config.listingConnections;
  connections.open = [&config]() -> std::unique_ptr<FtpSession> {
    auto session = std::make_unique<FtpSession>(config, std::try_to_lock);
    if (!*session) return nullptr;
    return session;
  };
  return connections;
}

namespace {

// A path for one line of text: control characters as \xNN.
std::u16string OneLine(const std::u16string& text) {
  std::u16string line;
  for (char16_t c : text) {
    if (c < 0x20 || c == 0x7F) {
      static const char16_t kHex[] = u"0123456789ABCDEF";
      line += u"\\x";
      line.push_back(kHex[(c >> 4) & 0xF]);
      line.push_back(kHex[c & 0xF]);
    } else {
      line.push_back(c);
    }
  }
  return line;
}

}  // namespace

std::u16string NoteLogLine(const ServerListingResult::Note& original) {
  using Kind = ServerListingResult::Note::Kind;
  const ServerListingResult::Note note{original.kind, OneLine(original.path), original.reply};
  switch (note.kind) {
    case Kind::FolderRefused:
      return u"Не удалось прочитать папку " + note.path + u" на сервере. Ответ сервера: " +
             note.reply;
    case Kind::NameLeftOut:
      return u"Элемент " + note.path +
             u" на сервере пропущен: его имя не может быть именем локального файла.";
    case Kind::DanglingLink:
      return u"Ссылка " + note.path + u" на сервере пропущена: она никуда не ведет. Ответ сервера: " +
             note.reply;
  }
  return {};
}

std::string NoteDiagnosticLine(const ServerListingResult::Note& note) {
  using Kind = ServerListingResult::Note::Kind;
  const std::string path = platform::WideToUtf8(OneLine(note.path));
  const std::string reply = platform::WideToUtf8(note.reply);
  switch (note.kind) {
    case Kind::FolderRefused:
      return "Could not list the server folder " + path + ": " + reply + "\n";
    case Kind::NameLeftOut:
      return "Left out the server entry " + path + ": its name cannot be a local name\n";
    case Kind::DanglingLink:
      return "Left out the server link " + path + ": it leads nowhere: " + reply + "\n";
  }
  return {};
}
