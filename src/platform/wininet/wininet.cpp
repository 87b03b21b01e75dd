// The WinINet calls over the layer's FTP client.
//
// Error codes, where WinINet leaves a choice:
// - a server that refuses a command (4xx/5xx): ERROR_INTERNET_EXTENDED_ERROR,
//   the reply text in InternetGetLastResponseInfoW;
// - FtpFindFirstFileW on a plain path that does not exist:
//   ERROR_FILE_NOT_FOUND; on "dir/*" with nothing in it: ERROR_NO_MORE_FILES;
// - a listing or transfer whose data connection breaks off: the socket's
//   code (ERROR_INTERNET_CONNECTION_RESET / _ABORTED / ERROR_INTERNET_TIMEOUT)
//   or ERROR_INTERNET_EXTENDED_ERROR when the server reports the failure;
// - a reply without a reply code or beyond the length bounds:
//   ERROR_HTTP_INVALID_SERVER_RESPONSE; after any such fault the connection
//   is dropped and later calls on it fail with ERROR_FTP_DROPPED;
// - a path or name holding CR or LF: ERROR_INVALID_PARAMETER, nothing sent.
#include "platform/wininet/wininet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <functional>
#include <optional>
#include <thread>
#include <chrono>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/win32/strings.h"
#include "platform/wininet/ftp_control.h"
#include "platform/wininet/ftp_data.h"
#include "platform/wininet/ftp_error.h"
#include "platform/wininet/ftp_listing.h"
#include "platform/wininet/ftp_timeouts.h"
#include "platform/wininet/ftp_tls.h"

namespace platform::ftp {
namespace {

enum class Kind { Session, Connection, Search, File };

// The handle table. Every live handle is an entry of Live(), which owns it
// through a shared pointer; a call holds its own shared pointer for its
// duration, so a handle closed by another thread meanwhile stays valid
// memory until the call returns. Parent and children links are guarded by
// gMutex; a parent leaves the table only once it has no children left.
//
// Calls on a connection and on its search and file handles are serialised
// by the connection's `use` mutex, held for the whole call (every wait in it
// is bounded by the layer's time limits). Lock order: `use`, then gMutex.
struct InternetObject {
  explicit InternetObject(Kind k) : kind(k) {}
  virtual ~InternetObject() = default;
  const Kind kind;
  InternetObject* parent = nullptr;       // guarded by gMutex
  std::vector<InternetObject*> children;  // guarded by gMutex
};

struct SessionObject : InternetObject {
  SessionObject() : InternetObject(Kind::Session) {}
  // FtpSetTlsOptionsW: nullopt for plain FTP. Guarded by gMutex.
  std::optional<TlsSettings> tls;
  // FtpSetLimitWaitW. Guarded by gMutex.
  bool waitAtLimit = true;
};

struct ConnectionObject : InternetObject {
  ConnectionObject() : InternetObject(Kind::Connection) {}
  std::mutex use;
  // Guarded by `use`.
  ControlConnection control;
  InternetObject* active = nullptr;  // the open search or transfer
  bool listAllRefused = false;       // the server refused "LIST -a"
  std::string loginKey;              // set before it is registered; never changes
};

// A search or a file: a child of one connection, used under its `use`.
struct TransferObject : InternetObject {
  TransferObject(Kind k, std::shared_ptr<ConnectionObject> c)
      : InternetObject(k), connection(std::move(c)) {}
  const std::shared_ptr<ConnectionObject> connection;
};

struct SearchObject : TransferObject {
  explicit SearchObject(std::shared_ptr<ConnectionObject> c)
      : TransferObject(Kind::Search, std::move(c)) {}
  std::vector<ListEntry> entries;
  std::size_t next = 0;
  DWORD endError = ERROR_NO_MORE_FILES;
};

struct FileObject : TransferObject {
  explicit FileObject(std::shared_ptr<ConnectionObject> c)
      : TransferObject(Kind::File, std::move(c)) {}
  std::unique_ptr<DataReader> reader;
  bool finalPending = true;  // the transfer's closing reply is still to come
  bool finished = false;
  DWORD failure = 0;
};

std::mutex gMutex;
std::unordered_map<InternetObject*, std::shared_ptr<InternetObject>>& Live() {
  static auto* live = new std::unordered_map<InternetObject*, std::shared_ptr<InternetObject>>;
  return *live;
}

// Enters an object into the table below its parent. Fails (nullptr) when
// the parent has been closed meanwhile.
HINTERNET Register(const std::shared_ptr<InternetObject>& object, InternetObject* parent) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (parent != nullptr) {
    if (Live().count(parent) == 0) return nullptr;
    parent->children.push_back(object.get());
  }
  object->parent = parent;
  Live().emplace(object.get(), object);
  return object.get();
}

// Takes an object out of the table (its memory goes with the last holder).
void Unregister(InternetObject* object) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (InternetObject* parent = object->parent) {
    auto& siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), object), siblings.end());
  }
  Live().erase(object);
}

bool IsLive(const InternetObject* object) {
  std::lock_guard<std::mutex> lock(gMutex);
  return Live().count(const_cast<InternetObject*>(object)) != 0;
}

std::shared_ptr<InternetObject> Find(HINTERNET handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = Live().find(static_cast<InternetObject*>(handle));
  return it != Live().end() ? it->second : nullptr;
}

template <typename T>
std::shared_ptr<T> Lookup(HINTERNET handle, Kind kind) {
  std::shared_ptr<InternetObject> object = Find(handle);
  if (object == nullptr) throw FtpError(ERROR_INVALID_HANDLE, "not an open handle");
  if (object->kind != kind) {
    throw FtpError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, "wrong kind of handle");
  }
  return std::static_pointer_cast<T>(object);
}

// A handle of kind T held for one call, with its connection's `use` locked.
// Fails with ERROR_INVALID_HANDLE when another thread closed the handle
// while this one waited for the lock.
template <typename T>
struct InUse {
  std::shared_ptr<T> object;
  std::unique_lock<std::mutex> lock;

  InUse(HINTERNET handle, Kind kind) : object(Lookup<T>(handle, kind)) {
    if constexpr (std::is_same_v<T, ConnectionObject>) {
      lock = std::unique_lock<std::mutex>(object->use);
    } else {
      lock = std::unique_lock<std::mutex>(object->connection->use);
    }
    if (!IsLive(object.get())) throw FtpError(ERROR_INVALID_HANDLE, "not an open handle");
  }
  T* operator->() const { return object.get(); }
  T* get() const { return object.get(); }
};

// Ends a transfer early. The data connection is reset, then ABOR and NOOP
// follow, and replies are read up to NOOP's 200: servers answer an aborted
// transfer with 426 and 226, with 225 alone, or (pyftpdlib, when the reset
// comes before it took the data connection) with nothing at all, and the
// NOOP reply marks where the control connection is in step again. The whole
// sequence is bounded by Timeouts::abortMs; past it the connection is
// dropped.
void AbortTransfer(FileObject* file) {
  if (file->reader) file->reader->Abort();
  if (!file->finalPending) return;
  file->finalPending = false;
  ControlConnection& control = file->connection->control;
  try {
    const Deadline deadline = DeadlineIn(CurrentTimeouts().abortMs);
    control.Send("ABOR");
    control.Send("NOOP");
    for (int i = 0; i < 8; ++i) {
      if (control.ReadReply(deadline).code == 200) return;
    }
    control.MarkBroken();
  } catch (const FtpError&) {
    // The connection is marked broken.
  }
}

// Closes a search or file; its connection's `use` is held.
void CloseTransferLocked(TransferObject* object) {
  if (object->kind == Kind::File) {
    auto* file = static_cast<FileObject*>(object);
    if (!file->finished) AbortTransfer(file);
  }
  if (object->connection->active == object) object->connection->active = nullptr;
  Unregister(object);
}

std::vector<std::shared_ptr<InternetObject>> Children(InternetObject* object) {
  std::lock_guard<std::mutex> lock(gMutex);
  std::vector<std::shared_ptr<InternetObject>> children;
  for (InternetObject* child : object->children) children.push_back(Live().at(child));
  return children;
}

// Closes a connection and its open search or file; its `use` is held.
void CloseConnectionLocked(ConnectionObject* connection) {
  for (const auto& child : Children(connection)) {
    CloseTransferLocked(static_cast<TransferObject*>(child.get()));
  }
  connection->control.Quit();
  Unregister(connection);
}

// Closes any handle with everything below it. Returns false when another
// thread closed it first.
bool CloseHandleTree(const std::shared_ptr<InternetObject>& object) {
  switch (object->kind) {
    case Kind::Session:
      // New connections may still register below the session while its
      // children close; it leaves the table only once none is left.
      for (;;) {
        std::vector<std::shared_ptr<InternetObject>> children;
        {
          std::lock_guard<std::mutex> lock(gMutex);
          if (Live().count(object.get()) == 0) return false;
          if (object->children.empty()) {
            Live().erase(object.get());
            return true;
          }
          for (InternetObject* child : object->children) children.push_back(Live().at(child));
        }
        for (const auto& child : children) CloseHandleTree(child);
      }
    case Kind::Connection: {
      auto* connection = static_cast<ConnectionObject*>(object.get());
      std::lock_guard<std::mutex> use(connection->use);
      if (!IsLive(connection)) return false;
      CloseConnectionLocked(connection);
      return true;
    }
    case Kind::Search:
    case Kind::File: {
      auto* transfer = static_cast<TransferObject*>(object.get());
      std::lock_guard<std::mutex> use(transfer->connection->use);
      if (!IsLive(transfer)) return false;
      CloseTransferLocked(transfer);
      return true;
    }
  }
  return false;
}

// A connection ready for a new command: no open search or transfer, not
// dropped. Its `use` is held for the call.
InUse<ConnectionObject> Ready(HINTERNET handle) {
  InUse<ConnectionObject> connection(handle, Kind::Connection);
  if (connection->active != nullptr) {
    throw FtpError(ERROR_FTP_TRANSFER_IN_PROGRESS, "a search or transfer is open");
  }
  if (connection->control.broken()) {
    throw FtpError(ERROR_FTP_DROPPED, "the connection to the server was lost");
  }
  return connection;
}

// The bytes a wide name travels as: the ANSI code page, as WinINet's own
// conversion does. CR would end the command early and smuggle in another
// one, so it is refused; a line feed is left to the connection, which sends
// it only to a server that takes it as part of a name
// (ControlConnection::Command).
std::string WireName(LPCWSTR name, bool allowEmpty = false) {
  if (name == nullptr) {
    if (allowEmpty) return {};
    throw FtpError(ERROR_INVALID_PARAMETER, "no name");
  }
  std::u16string_view wide(name, platform::WideLength(name));
  if (wide.find(u'\r') != std::u16string_view::npos) {
    throw FtpError(ERROR_INVALID_PARAMETER, "a name holds a line break");
  }
  if (wide.empty() && !allowEmpty) throw FtpError(ERROR_INVALID_PARAMETER, "empty name");
  std::string bytes = platform::FromWide(wide, CP_ACP);
  if (bytes.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
    throw FtpError(ERROR_INVALID_PARAMETER, "a name holds a line break");
  }
  return bytes;
}

void ExpectSuccess(const Reply& reply) {
  if (reply.kind() != 2) throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, "the server refused");
}

// Runs the listing command on a fresh data connection and collects the
// usable entries that match the pattern. The whole listing is read here;
// *endError says how the enumeration ends once the entries run out.
struct StartedListing {
  Socket socket;
  Reply first;
};

// Opens a data connection and starts the listing command on it. On the LIST
// path every entry is asked for ("LIST -a"): vsftpd, and proftpd without
// MLSD, leave names that start with "." out of a plain LIST. A server that
// refuses the option (pyftpdlib takes "-a" for part of the path) is asked
// again without it; once a plain LIST has then worked, the option is not
// offered again on this connection. A folder that cannot be listed at all is
// refused both ways and teaches nothing.
StartedListing StartListing(ConnectionObject* c, const std::string& directory) {
  ControlConnection& control = c->control;
  const std::string operand = directory.empty() ? "" : " " + directory;
  const bool listAll = !control.hasMlsd() && !c->listAllRefused;
  // The command goes out before the data connection is made: the server
  // waits for it either way, and the connect and the command's answer share
  // one round trip.
  auto start = [&](const std::string& command) {
    const int port = PassivePort(control);
    control.SendTransfer(command);
    Socket socket;
    try {
      socket = ConnectPassive(control, port);
    } catch (const FtpError&) {
      // The command's answer is still to come: the conversation is out of
      // step for good.
      control.MarkBroken();
      throw;
    }
    Reply first = control.ReadReply();
    return StartedListing{std::move(socket), std::move(first)};
  };
  StartedListing started =
      start((control.hasMlsd() ? "MLSD" : listAll ? "LIST -a" : "LIST") + operand);
  if (!listAll || started.first.kind() != 5) return started;
  started.socket.Close();
  StartedListing plain = start("LIST" + operand);
  if (plain.first.kind() == 1 || plain.first.kind() == 2) c->listAllRefused = true;
  return plain;
}

// Whether a LIST line can only be the rest of the line before it: no mode
// column, no DOS date, no "total" line. A name holding a line feed is cut
// in two on a listing whose lines end in a bare line feed.
bool ContinuesListLine(std::string_view line) {
  if (line.empty() || line.substr(0, 5) == "total") return false;
  if (line[0] >= '0' && line[0] <= '9') return false;
  const std::size_t blank = line.find(' ');
  const std::string_view first = line.substr(0, blank);
  return !(first.size() >= 10 && first.find_first_not_of("-dlbcpsDrwxsStTlL+@.") ==
                                     std::string_view::npos);
}

// Whether an MLSD line can only be the rest of the line before it: no facts
// in front of a blank.
bool ContinuesMlsdLine(std::string_view line) {
  const std::size_t blank = line.find(' ');
  return blank == std::string_view::npos || line.substr(0, blank).find('=') == std::string_view::npos;
}

// The lines of a listing from its pieces (each ending where a line feed
// was, a carriage return before it kept). A listing whose lines end in CR
// LF ends them there: a bare line feed followed by what cannot begin a line
// is part of a name. A listing of bare line feeds cannot hold such a name
// whole; a piece that cannot begin a line marks the line before it as cut
// (`cut`). `suspicious`: some line feed may have been inside a name.
std::vector<std::string> JoinListingLines(std::vector<std::string>&& pieces, bool mlsd,
                                          std::vector<bool>& cut, bool& suspicious) {
  auto continues = [&](std::string_view piece) {
    return mlsd ? ContinuesMlsdLine(piece) : ContinuesListLine(piece);
  };
  bool crlf = false;
  for (const std::string& piece : pieces) {
    if (!piece.empty() && piece.back() == '\r') {
      crlf = true;
      break;
    }
  }
  std::vector<std::string> lines;
  cut.clear();
  suspicious = false;
  bool open = false;  // the last line ended in a bare line feed
  for (std::string& piece : pieces) {
    const bool endsInCr = !piece.empty() && piece.back() == '\r';
    if (endsInCr) piece.pop_back();
    if (!lines.empty() && (!crlf || open) && continues(piece)) {
      lines.back() += '\n' + piece;
      if (lines.back().size() > kMaxListingLine) {
        throw FtpError(ERROR_HTTP_INVALID_SERVER_RESPONSE, "a listing line is too long");
      }
      suspicious = true;
      // Without CR LF, where the name ends cannot be told.
      if (!crlf) cut.back() = true;
      open = !endsInCr;
      continue;
    }
    // A bare line feed that ended a line of a CR LF listing (mixed endings).
    if (crlf && open) suspicious = true;
    lines.push_back(std::move(piece));
    cut.push_back(false);
    open = !endsInCr;
  }
  return lines;
}

std::vector<ListEntry> ReadListing(ConnectionObject* c, const std::string& directory,
                                   const std::string& pattern, DWORD* endError) {
  ControlConnection& control = c->control;
  const bool mlsd = control.hasMlsd();
  StartedListing started = StartListing(c, directory);
  Socket& socket = started.socket;
  const Reply& first = started.first;
  if (first.kind() != 1 && first.kind() != 2) {
    throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, "the server refused the listing");
  }
  bool finalPending = first.kind() == 1;
  DataReader reader(std::move(socket));
  reader.WatchControl(finalPending ? &control : nullptr);
  std::vector<std::string> pieces;
  *endError = ERROR_NO_MORE_FILES;
  std::string tail;
  try {
    tail = reader.ReadLines([&](std::string_view piece) { pieces.emplace_back(piece); },
                            /*keepCr=*/true);
    reader.Close();
  } catch (const FtpError& e) {
    *endError = e.code();
    reader.Abort();
  }
  if (reader.finalReply()) {
    finalPending = false;
    if (reader.finalReply()->kind() != 2 && *endError == ERROR_NO_MORE_FILES) {
      *endError = ERROR_INTERNET_EXTENDED_ERROR;
    }
  }
  if (finalPending) {
    try {
      Reply final = control.ReadFinalReply();
      if (final.kind() != 2 && *endError == ERROR_NO_MORE_FILES) {
        *endError = ERROR_INTERNET_EXTENDED_ERROR;
      }
    } catch (const FtpError& e) {
      if (*endError == ERROR_NO_MORE_FILES) *endError = e.code();
    }
  }
  // A last line without a line feed counts only when the listing is whole;
  // otherwise it may be cut short.
  if (!tail.empty() && *endError == ERROR_NO_MORE_FILES) pieces.push_back(std::move(tail));
  std::vector<bool> cut;
  std::vector<std::string> lines;
  bool suspicious = false;
  try {
    lines = JoinListingLines(std::move(pieces), mlsd, cut, suspicious);
  } catch (const FtpError& e) {
    if (*endError == ERROR_NO_MORE_FILES) *endError = e.code();
  }

  std::vector<ListEntry> all;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  bool lineFeedInName = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<ListEntry> entry = mlsd ? ParseMlsdLine(lines[i]) : ParseListLine(lines[i], now);
    if (!entry) continue;
    WIN32_FIND_DATAW probe;
    if (!ToFindData(*entry, &probe)) continue;  // name too long for cFileName
    if (cut[i]) {
      // Where its name ends cannot be told: neither part is a name.
      entry->addressable = false;
    } else if (entry->name.find('\n') != std::string::npos) {
      // A LIST line does not say where a name ends; an MLSD name with a
      // line feed is sent back as it is where the server takes it whole.
      if (mlsd) {
        lineFeedInName = true;
      } else {
        entry->addressable = false;
      }
    }
    all.push_back(std::move(*entry));
  }
  bool takesLineFeed = false;
  if (lineFeedInName && *endError == ERROR_NO_MORE_FILES) {
    try {
      takesLineFeed = control.TakesLineFeedInNames();
    } catch (const FtpError& e) {
      *endError = e.code();  // the connection is gone: the listing ends here
    }
  }
  if (lineFeedInName && !takesLineFeed) {
    for (ListEntry& entry : all) {
      if (entry.name.find('\n') != std::string::npos) entry.addressable = false;
    }
  }
  // One name twice in a listing where a line feed may have cut a name: one
  // of them is part of another's name, and neither can be told to be the
  // real one.
  std::vector<std::size_t> order(suspicious || lineFeedInName ? all.size() : 0);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return all[a].name < all[b].name; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (all[order[i]].name == all[order[i - 1]].name) {
      all[order[i]].addressable = false;
      all[order[i - 1]].addressable = false;
    }
  }
  std::vector<ListEntry> entries;
  for (ListEntry& entry : all) {
    if (MatchesPattern(entry.name, pattern)) entries.push_back(std::move(entry));
  }
  return entries;
}

// The single entry a plain path names, or nullopt when it does not exist.
std::optional<ListEntry> FindSingle(ConnectionObject* c, const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "" : trimmed.substr(0, slash + 1);
  if (c->control.hasMlsd()) {
    Reply reply = c->control.Command("MLST " + trimmed);
    if (reply.kind() != 2) return std::nullopt;
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
      const std::string& line = reply.lines[i];
      if (line.empty() || line[0] != ' ') continue;
      // " facts pathname": the facts with the requested name.
      std::string facts = line.substr(1, line.find(' ', 1) - 1);
      return ParseMlsdLine(facts + " " + name);
    }
    return std::nullopt;
  }
  DWORD endError = 0;
  std::vector<ListEntry> entries;
  try {
    entries = ReadListing(c, parent, name, &endError);
  } catch (const FtpError& e) {
    // The server refuses to list the parent: it does not exist either.
    if (e.code() == ERROR_INTERNET_EXTENDED_ERROR) return std::nullopt;
    throw;
  }
  for (ListEntry& entry : entries) {
    if (entry.name == name) return std::move(entry);
  }
  return std::nullopt;
}

// Runs a command that answers on a data connection (RETR, LIST, ...) and
// returns the handle its data is read through; the handle occupies the
// connection until it is closed.
HINTERNET OpenTransfer(InUse<ConnectionObject>& c, const std::string& command, DWORD flags,
                       const char* refusal) {
  c->control.SetType((flags & 3) == FTP_TRANSFER_TYPE_ASCII ? 'A' : 'I');
  Socket socket = OpenPassive(c->control);
  Reply reply = c->control.StartTransfer(command);
  if (reply.kind() != 1 && reply.kind() != 2) {
    throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, refusal);
  }
  auto file = std::make_shared<FileObject>(c.object);
  file->reader = std::make_unique<DataReader>(std::move(socket));
  file->finalPending = reply.kind() == 1;
  file->reader->WatchControl(file->finalPending ? &c->control : nullptr);
  FileObject* object = file.get();
  HINTERNET handle = Register(file, c.get());
  if (handle == nullptr) {
    AbortTransfer(object);
    throw FtpError(ERROR_INVALID_HANDLE, "not an open handle");
  }
  c->active = object;
  // Wait for the first data: once it flows the server has taken the data
  // connection, so an early close cannot race with its accept (pyftpdlib
  // would otherwise keep the aborted file queued and send it on the next
  // data connection). A server that sends nothing fails the open.
  try {
    object->reader->Prefetch();
  } catch (const FtpError&) {
    CloseTransferLocked(object);
    throw;
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

// Who a connection logged in as: host, port, user and a hash of the
// password (the password itself is not kept).
std::string LoginKey(const std::string& host, INTERNET_PORT port, const std::string& user,
                     const std::string& password) {
  return host + '\n' + std::to_string(port) + '\n' + user + '\n' +
         std::to_string(std::hash<std::string>{}(password));
}

// Whether another open connection is logged in with the same credentials.
bool SameLoginOpen(const std::string& loginKey) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (const auto& [object, held] : Live()) {
    if (object->kind == Kind::Connection &&
        static_cast<const ConnectionObject*>(object)->loginKey == loginKey) {
      return true;
    }
  }
  return false;
}

// Whether a reply's text names a connection limit (proftpd: "Sorry, the
// maximum number of clients (2) from your host are already connected.").
bool NamesConnectionLimit(const std::string& text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower.find("maximum number of") != std::string::npos ||
         lower.find("too many") != std::string::npos;
}

// Where a connect stood when it failed.
enum class ConnectStep { Greeting, Login, Later };

// Whether a failed connect or login is the server's connection limit, which
// passes once other sessions end: "421" to the greeting or the login
// (vsftpd, pure-ftpd); "530" to a login whose credentials another open
// connection proves right, or whose text names the limit (proftpd's
// MaxClientsPerHost refuses the password so); or a close before any
// greeting while another connection with the same credentials is open (a
// server that hangs up at its limit without a word).
bool RefusedForNow(const FtpError& error, ConnectStep step, const std::string& loginKey) {
  const LastResponse& last = ThreadLastResponse();
  const DWORD code = last.code;
  if (step == ConnectStep::Later) return false;
  if (code == 421) {
    return error.code() == ERROR_INTERNET_CANNOT_CONNECT ||
           error.code() == ERROR_INTERNET_LOGIN_FAILURE;
  }
  // proftpd may say so at the greeting already, or after the password.
  if (code == 530 && (error.code() == ERROR_INTERNET_LOGIN_FAILURE ||
                      (step == ConnectStep::Greeting &&
                       error.code() == ERROR_INTERNET_CANNOT_CONNECT))) {
    return NamesConnectionLimit(last.text) || SameLoginOpen(loginKey);
  }
  if (step == ConnectStep::Greeting && code == 0 &&
      (error.code() == ERROR_INTERNET_CONNECTION_ABORTED ||
       error.code() == ERROR_INTERNET_CONNECTION_RESET)) {
    return SameLoginOpen(loginKey);
  }
  return false;
}

// A logged-in, prepared connection. A server at its connection limit
// refuses the greeting or the login and hangs up; with waitAtLimit that is
// tried again after a pause (growing from 100 ms to 1 s) until one reply
// deadline from the first try has passed, then the last refusal stands;
// without it the refusal fails at once with ERROR_FTP_CONNECTION_LIMIT.
std::shared_ptr<ConnectionObject> ConnectWhenAdmitted(const std::string& host, INTERNET_PORT port,
                                                      const std::string& user,
                                                      const std::string& password,
                                                      const std::optional<TlsSettings>& tls,
                                                      bool waitAtLimit) {
  std::shared_ptr<const TlsContext> tlsContext;
  if (tls) tlsContext = std::make_shared<const TlsContext>(*tls, host);
  const Deadline deadline = DeadlineIn(CurrentTimeouts().replyDeadlineMs);
  const std::string loginKey = LoginKey(host, port, user, password);
  std::chrono::milliseconds pause(100);
  for (;;) {
    auto connection = std::make_shared<ConnectionObject>();
    connection->loginKey = loginKey;
    ConnectStep step = ConnectStep::Greeting;
    try {
      SetThreadLastResponse(0, {});
      connection->control.Connect(host, port);
      step = ConnectStep::Later;
      if (tlsContext) connection->control.Secure(tlsContext);
      step = ConnectStep::Login;
      connection->control.Login(user, password);
      step = ConnectStep::Later;
      connection->control.Prepare();
      return connection;
    } catch (const FtpError& e) {
      if (!RefusedForNow(e, step, loginKey)) throw;
      if (!waitAtLimit) {
        connection->control.Quit();
        throw FtpError(ERROR_FTP_CONNECTION_LIMIT, "the server is at its connection limit");
      }
      if (std::chrono::steady_clock::now() + pause >= deadline) throw;
    }
    connection->control.Quit();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

// The folder a PWD reply names: the text between the first pair of quotes,
// a doubled quote standing for one (RFC 959); a reply without quotes gives
// its first word.
std::optional<std::string> QuotedDirectory(const Reply& reply) {
  const std::string& line = reply.lines.front();
  std::string text = line.size() > 4 ? line.substr(4) : std::string();
  const std::size_t open = text.find('"');
  if (open == std::string::npos) {
    std::string word = text.substr(0, text.find(' '));
    if (word.empty()) return std::nullopt;
    return word;
  }
  std::string directory;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      directory.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      directory.push_back('"');
      ++i;
    } else {
      if (directory.empty()) return std::nullopt;
      return directory;
    }
  }
  return std::nullopt;  // no closing quote: cut short
}

template <typename Result, typename Body>
Result AtBoundary(Result failure, Body&& body) {
  try {
    return body();
  } catch (const FtpError& e) {
    SetLastError(e.code());
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
  }
  return failure;
}

}  // namespace
}  // namespace platform::ftp

using namespace platform::ftp;

HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass,
                        DWORD flags) {
  return AtBoundary<HINTERNET>(nullptr, [&]() -> HINTERNET {
    HINTERNET handle = Register(std::make_shared<SessionObject>(), nullptr);
    SetLastError(ERROR_SUCCESS);
    return handle;
  });
}

HINTERNET InternetConnectW(HINTERNET internet, LPCWSTR serverName, INTERNET_PORT serverPort,
                           LPCWSTR userName, LPCWSTR password, DWORD service, DWORD flags,
                           DWORD_PTR context) {
  SetThreadLastResponse(0, {});
  return AtBoundary<HINTERNET>(nullptr, [&]() -> HINTERNET {
    std::shared_ptr<SessionObject> session = Lookup<SessionObject>(internet, Kind::Session);
    if (service != INTERNET_SERVICE_FTP) {
      throw FtpError(ERROR_INVALID_PARAMETER, "only FTP is offered");
    }
    if (serverName == nullptr || *serverName == 0) {
      throw FtpError(ERROR_INVALID_PARAMETER, "no server name");
    }
    std::u16string_view host(serverName, platform::WideLength(serverName));
    if (host.find_first_of(std::u16string_view(u"\r\n \t/", 5)) != std::u16string_view::npos) {
      throw FtpError(ERROR_INTERNET_NAME_NOT_RESOLVED, "not a host name");
    }
    std::string user = userName != nullptr ? WireName(userName, true) : "anonymous";
    std::string pass = password != nullptr ? WireName(password, true)
                                           : (userName == nullptr ? "anonymous@" : "");
    std::optional<TlsSettings> tls;
    bool waitAtLimit = true;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      tls = session->tls;
      waitAtLimit = session->waitAtLimit;
    }
    std::shared_ptr<ConnectionObject> connection =
        ConnectWhenAdmitted(platform::WideToUtf8(host),
                            serverPort == 0 ? INTERNET_DEFAULT_FTP_PORT : serverPort, user, pass,
                            tls, waitAtLimit);
    HINTERNET handle = Register(connection, session.get());
    if (handle == nullptr) {
      // The session was closed by another thread meanwhile.
      connection->control.Quit();
      throw FtpError(ERROR_INVALID_HANDLE, "the session was closed");
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
  });
}

HINTERNET FtpFindFirstFileW(HINTERNET connect, LPCWSTR searchFile, LPWIN32_FIND_DATAW findData,
                            DWORD flags, DWORD_PTR context) {
  return AtBoundary<HINTERNET>(nullptr, [&]() -> HINTERNET {
    InUse<ConnectionObject> c = Ready(connect);
    std::string spec = WireName(searchFile, true);
    if (findData == nullptr) throw FtpError(ERROR_INVALID_PARAMETER, "no find record");
    auto slash = spec.rfind('/');
    std::string directory = slash == std::string::npos ? "" : spec.substr(0, slash + 1);
    std::string last = slash == std::string::npos ? spec : spec.substr(slash + 1);

    auto search = std::make_shared<SearchObject>(c.object);
    if (last.empty() || last.find_first_of("*?") != std::string::npos) {
      search->entries =
          ReadListing(c.get(), directory, last.empty() ? "*" : last, &search->endError);
    } else {
      std::optional<ListEntry> entry = FindSingle(c.get(), spec);
      if (!entry) throw FtpError(ERROR_FILE_NOT_FOUND, "no such file on the server");
      search->entries.push_back(std::move(*entry));
    }
    if (search->entries.empty()) throw FtpError(search->endError, "nothing found");
    ToFindData(search->entries[0], findData);
    search->next = 1;
    HINTERNET handle = Register(search, c.get());
    if (handle == nullptr) throw FtpError(ERROR_INVALID_HANDLE, "not an open handle");
    c->active = search.get();
    SetLastError(ERROR_SUCCESS);
    return handle;
  });
}

BOOL InternetFindNextFileW(HINTERNET find, LPVOID findData) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    InUse<SearchObject> search(find, Kind::Search);
    if (findData == nullptr) throw FtpError(ERROR_INVALID_PARAMETER, "no find record");
    if (search->next >= search->entries.size()) {
      throw FtpError(search->endError, "end of the listing");
    }
    ToFindData(search->entries[search->next++], static_cast<WIN32_FIND_DATAW*>(findData));
    return TRUE;
  });
}

HINTERNET FtpOpenFileW(HINTERNET connect, LPCWSTR fileName, DWORD access, DWORD flags,
                       DWORD_PTR context) {
  return AtBoundary<HINTERNET>(nullptr, [&]() -> HINTERNET {
    InUse<ConnectionObject> c = Ready(connect);
    std::string name = WireName(fileName);
    // Only reading is offered: uploads go through FtpPutFileW.
    if (access != GENERIC_READ) throw FtpError(ERROR_INVALID_PARAMETER, "only GENERIC_READ");
    return OpenTransfer(c, "RETR " + name, flags, "the server refused the download");
  });
}

BOOL InternetReadFile(HINTERNET handle, LPVOID buffer, DWORD numberOfBytesToRead,
                      LPDWORD numberOfBytesRead) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    if (numberOfBytesRead == nullptr) throw FtpError(ERROR_INVALID_PARAMETER, "no count");
    *numberOfBytesRead = 0;
    InUse<FileObject> file(handle, Kind::File);
    if (buffer == nullptr && numberOfBytesToRead > 0) {
      throw FtpError(ERROR_INVALID_PARAMETER, "no buffer");
    }
    if (file->failure != 0) throw FtpError(file->failure, "the transfer failed");
    if (file->finished || numberOfBytesToRead == 0) return TRUE;
    try {
      std::size_t got = file->reader->Read(buffer, numberOfBytesToRead);
      if (got > 0) {
        *numberOfBytesRead = static_cast<DWORD>(got);
        return TRUE;
      }
      // End of the data: the server's closing reply says whether it is whole.
      file->reader->Close();
      std::optional<Reply> final = file->reader->finalReply();
      if (!final && file->finalPending) final = file->connection->control.ReadFinalReply();
      file->finalPending = false;
      if (final && final->kind() != 2) {
        throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, "the server reports a failed transfer");
      }
      file->finished = true;
      return TRUE;
    } catch (const FtpError& e) {
      file->failure = e.code();
      // A final reply seen while reading ends the server's part; only the
      // data connection remains to be reset.
      if (file->reader->finalReply()) file->finalPending = false;
      AbortTransfer(file.get());
      file->finished = true;
      throw;
    }
  });
}

BOOL FtpPutFileW(HINTERNET connect, LPCWSTR localFile, LPCWSTR newRemoteFile, DWORD flags,
                 DWORD_PTR context) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    InUse<ConnectionObject> c = Ready(connect);
    std::string remote = WireName(newRemoteFile);
    if (localFile == nullptr) throw FtpError(ERROR_INVALID_PARAMETER, "no local file");
    std::string local = platform::ToLinuxPath(
        std::u16string_view(localFile, platform::WideLength(localFile)));
    // O_NONBLOCK: opening a named pipe would otherwise wait for a writer
    // without end; it is refused below as not a regular file. Reads of a
    // regular file ignore the flag. A regular file under another's write
    // lease answers EWOULDBLOCK; that open is repeated as a waiting one,
    // which the kernel bounds by the lease-break time.
    // O_NOFOLLOW: the file read is the one named, never what a link there
    // points to.
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno == EWOULDBLOCK) fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) throw FtpError(ERROR_ACCESS_DENIED, "a symbolic link");
    if (fd < 0) throw FtpError(platform::Win32ErrorFromErrno(errno), "cannot open the file");
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      throw FtpError(ERROR_ACCESS_DENIED, "not a regular file");
    }
    c->control.SetType((flags & 3) == FTP_TRANSFER_TYPE_ASCII ? 'A' : 'I');
    Socket socket = OpenPassive(c->control);
    Reply reply = c->control.StartTransfer("STOR " + remote);
    if (reply.kind() != 1) {
      throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, "the server refused the upload");
    }
    std::vector<char> chunk(256 * 1024);
    DWORD failure = 0;
    TransferPace pace;
    try {
      for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failure = platform::Win32ErrorFromErrno(errno);
          break;
        }
        if (n == 0) break;
        SendPaced(socket, chunk.data(), static_cast<std::size_t>(n), pace);
      }
    } catch (const FtpError& e) {
      failure = e.code();
    }
    if (failure != 0) {
      socket.Abort();
      try {
        c->control.ReadFinalReply();
      } catch (const FtpError&) {
      }
      throw FtpError(failure, "the upload broke off");
    }
    if (!socket.FinishSending(CurrentTimeouts().dataMs)) {
      socket.Abort();
      try {
        c->control.ReadFinalReply();
      } catch (const FtpError&) {
      }
      throw FtpError(ERROR_INTERNET_TIMEOUT, "the server did not take the end of the upload");
    }
    socket.Close();
    ExpectSuccess(c->control.ReadFinalReply());
    return TRUE;
  });
}

BOOL FtpCreateDirectoryW(HINTERNET connect, LPCWSTR directory) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    InUse<ConnectionObject> c = Ready(connect);
    ExpectSuccess(c->control.Command("MKD " + WireName(directory)));
    return TRUE;
  });
}

BOOL FtpRemoveDirectoryW(HINTERNET connect, LPCWSTR directory) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    InUse<ConnectionObject> c = Ready(connect);
    ExpectSuccess(c->control.Command("RMD " + WireName(directory)));
    return TRUE;
  });
}

BOOL FtpRenameFileW(HINTERNET connect, LPCWSTR existing, LPCWSTR newName) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    InUse<ConnectionObject> c = Ready(connect);
    std::string from = WireName(existing);
    std::string to = WireName(newName);
    Reply reply = c->control.Command("RNFR " + from);
    if (reply.kind() != 3) {
      throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, "the server refused the rename");
    }
    ExpectSuccess(c->control.Command("RNTO " + to));
    return TRUE;
  });
}

BOOL FtpDeleteFileW(HINTERNET connect, LPCWSTR fileName) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    InUse<ConnectionObject> c = Ready(connect);
    ExpectSuccess(c->control.Command("DELE " + WireName(fileName)));
    return TRUE;
  });
}

BOOL FtpGetCurrentDirectoryW(HINTERNET connect, LPWSTR currentDirectory,
                             LPDWORD currentDirectoryLength) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    if (currentDirectoryLength == nullptr) throw FtpError(ERROR_INVALID_PARAMETER, "no length");
    InUse<ConnectionObject> c = Ready(connect);
    Reply reply = c->control.Command("PWD");
    if (reply.code != 257) {
      throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, "the server refused to name the folder");
    }
    std::optional<std::string> directory = QuotedDirectory(reply);
    if (!directory) {
      throw FtpError(ERROR_HTTP_INVALID_SERVER_RESPONSE, "the server named no folder");
    }
    std::u16string wide = platform::ToWide(*directory, CP_ACP);
    if (currentDirectory == nullptr || *currentDirectoryLength < wide.size() + 1) {
      *currentDirectoryLength = static_cast<DWORD>(wide.size() + 1);
      throw FtpError(ERROR_INSUFFICIENT_BUFFER, "buffer too small");
    }
    std::copy(wide.begin(), wide.end(), currentDirectory);
    currentDirectory[wide.size()] = 0;
    *currentDirectoryLength = static_cast<DWORD>(wide.size());
    return TRUE;
  });
}

BOOL FtpSetCurrentDirectoryW(HINTERNET connect, LPCWSTR directory) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    InUse<ConnectionObject> c = Ready(connect);
    ExpectSuccess(c->control.Command("CWD " + WireName(directory)));
    return TRUE;
  });
}

BOOL FtpCommandW(HINTERNET connect, BOOL expectResponse, DWORD flags, LPCWSTR command,
                 DWORD_PTR context, HINTERNET* ftpCommand) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    if (ftpCommand != nullptr) *ftpCommand = nullptr;
    InUse<ConnectionObject> c = Ready(connect);
    std::string line = WireName(command);
    if (!expectResponse) {
      Reply reply = c->control.Command(line);
      if (reply.kind() != 2 && reply.kind() != 3) {
        throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, "the server refused the command");
      }
      return TRUE;
    }
    if (ftpCommand == nullptr) throw FtpError(ERROR_INVALID_PARAMETER, "no handle to fill");
    *ftpCommand = OpenTransfer(c, line, flags, "the server refused the command");
    return TRUE;
  });
}

BOOL FtpSetTlsOptionsW(HINTERNET internet, const FTP_TLS_OPTIONS* options) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    std::shared_ptr<SessionObject> session = Lookup<SessionObject>(internet, Kind::Session);
    if (options == nullptr) throw FtpError(ERROR_INVALID_PARAMETER, "no options");
    std::optional<TlsSettings> tls;
    if (options->required) {
      auto text = [](LPCWSTR wide) {
        return wide != nullptr
                   ? platform::WideToUtf8(std::u16string_view(wide, platform::WideLength(wide)))
                   : std::string();
      };
      tls = TlsSettings{text(options->caFile), text(options->fingerprint)};
      if (!tls->fingerprint.empty() && !ParseFingerprint(tls->fingerprint)) {
        throw FtpError(ERROR_INVALID_PARAMETER, "the fingerprint is malformed");
      }
    }
    std::lock_guard<std::mutex> lock(gMutex);
    session->tls = std::move(tls);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL FtpSetLimitWaitW(HINTERNET internet, BOOL wait) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    std::shared_ptr<SessionObject> session = Lookup<SessionObject>(internet, Kind::Session);
    std::lock_guard<std::mutex> lock(gMutex);
    session->waitAtLimit = wait != FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL InternetCloseHandle(HINTERNET handle) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    std::shared_ptr<InternetObject> object = Find(handle);
    if (object == nullptr || !CloseHandleTree(object)) {
      throw FtpError(ERROR_INVALID_HANDLE, "not an open handle");
    }
    return TRUE;
  });
}

BOOL InternetGetLastResponseInfoW(LPDWORD error, LPWSTR buffer, LPDWORD bufferLength) {
  return AtBoundary<BOOL>(FALSE, [&]() -> BOOL {
    if (error == nullptr || bufferLength == nullptr) {
      throw FtpError(ERROR_INVALID_PARAMETER, "missing argument");
    }
    const LastResponse& last = ThreadLastResponse();
    std::u16string text = platform::ToWide(last.text, CP_ACP);
    *error = last.code;
    if (buffer == nullptr || *bufferLength < text.size() + 1) {
      *bufferLength = static_cast<DWORD>(text.size() + 1);
      throw FtpError(ERROR_INSUFFICIENT_BUFFER, "buffer too small");
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    *bufferLength = static_cast<DWORD>(text.size());
    return TRUE;
  });
}
