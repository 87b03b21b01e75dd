/*
 * Gathers the file information dialog's text. ComposeLocalPane reads the local file's times.
 * ComposeServerPane walks ConnectionTable and, for each connection that owns the path, looks the
 * file up on the server and asks CanReadRemote and CanWriteRemote. Each of those opens its own
 * FtpSession, so a connection whose file is found costs three sessions. CanWriteRemote asks MLST
 * first and falls back to parsing the LIST reply with WriteRightFromListLine; the tokenizing
 * helpers below serve those two parsers, and all times go through FormatInfoTime.
 */
#include "shellchannel/file_info.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/win32/file_information.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"
#include "platform/wininet/wininet.h"
#include "remote/ftp_session.h"
#include "remote/path_mapping.h"

namespace {

// Every line of both panes ends with CR LF.
constexpr char16_t kLineEnd[] = u"\r\n";
constexpr char16_t kAbsent[] = u"Отсутствует";
// The most of a LIST reply the write probe reads: one entry is expected.
constexpr std::size_t kMaxProbeListing = 1 << 20;

// Closes an Internet handle at the end of its scope.
class InternetHandle {
 public:
  // Takes ownership of the handle; a null handle means nothing is closed.
  explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
  ~InternetHandle() {
    if (handle_ != nullptr) InternetCloseHandle(handle_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// The server path of a local item, below the session's login folder.
std::u16string WirePath(const FtpSession& session, const Tarnwell_Connection& connection,
                        const std::u16string& localPath) {
  // ToServerPath maps the local path against config.localPath, ToWireForm applies the partition's
  // encoding, and session.Path places the result for the session.
  return session.Path(ToWireForm(ToServerPath(localPath, connection.config.localPath),
                                 connection.config.encoding));
}

// Looks the server file up; the look-up handle is closed again.
bool FindOnServer(HINTERNET connection, const std::u16string& wirePath, WIN32_FIND_DATAW* found) {
  // Only whether a handle came back is used; found receives the entry's times and name, and the
  // handle closes when find leaves scope.
  InternetHandle find(FtpFindFirstFileW(connection, wirePath.c_str(), found,
                                        INTERNET_FLAG_RESYNCHRONIZE, 0));
  return static_cast<bool>(find);
}

std::u16string LastComponent(const std::u16string& path) {
  // Both separators count, so a server path with '/' and a local path with '\' both give their
  // last element; a path ending in a separator gives an empty name.
  std::size_t slash = path.find_last_of(u"/\\");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

bool IsMonth(std::string_view token) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  // Matches a three-letter English month abbreviation in any case, as "Mar" or "MAR".
  if (token.size() != 3) return false;
  std::string lower;
  for (char c : token) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kMonths), std::end(kMonths), lower) != std::end(kMonths);
}

bool AllDigits(std::string_view token) {
  // An empty token does not count as digits, so a missing token never passes as a size or link
  // count.
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Calls f with each part of text between separators; f returns false to
// stop.
template <typename F>
void ForEachPart(std::string_view text, char separator, F f) {
  std::size_t start = 0;
  // A trailing separator yields no empty last part, but empty parts between separators are passed:
  // "a;;b;" gives "a", "", "b".
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (!f(part)) return;
  }
}

// Each line without its line end (LF or CR LF).
template <typename F>
void ForEachLine(std::string_view text, F f) {
  ForEachPart(text, '\n', [&](std::string_view line) {
    // Strips the CR of a CR LF ending; a line ending in a lone LF is passed unchanged.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return f(line);
  });
}

}  // namespace

std::u16string FormatInfoTime(const FILETIME& time) {
  const std::uint64_t ticks = platform::FileTimeToTicks(time);
  // File time counts 100-ns ticks; dividing by 10^7 gives seconds, and subtracting
  // kFileTimeUnixEpoch in the same unit gives the time_t, so a time equal to kFileTimeUnixEpoch
  // becomes 0.
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000ULL) -
                              static_cast<std::time_t>(platform::kFileTimeUnixEpoch / 10000000LL);
  std::tm local{};
  // A local date before the start of the file-time era has no form there.
  if (localtime_r(&seconds, &local) == nullptr || local.tm_year + 1900 < 1601) {
    return u"Invalid DateTime";
  }
  char buffer[32];
  // strftime returns 0 when the text does not fit the 32-byte buffer, which is also treated as no
  // date.
  std::size_t n = std::strftime(buffer, sizeof buffer, "%d.%m.%y %H:%M:%S", &local);
  if (n == 0) return u"Invalid DateTime";
  return platform::Utf8ToWide(std::string_view(buffer, n));
}

std::u16string ComposeLocalPane(const std::u16string& targetPath) {
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE file = CreateFileW(targetPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    // A failed information read leaves every time zeroed.
    if (!GetFileInformationByHandle(file, &info)) info = BY_HANDLE_FILE_INFORMATION{};
    CloseHandle(file);
  }
  std::u16string text = u"Локальный файл:\r\n";
  text += kLineEnd;
  text += u"Имя: " + LastComponent(targetPath) + kLineEnd;
  text += u"Создан: " + FormatInfoTime(info.ftCreationTime) + kLineEnd;
  text += u"Открыт: " + FormatInfoTime(info.ftLastAccessTime) + kLineEnd;
  text += u"Изменен: " + FormatInfoTime(info.ftLastWriteTime);
  return text;
}

std::u16string ComposeServerPane(const std::u16string& targetPath) {
  const DWORD attributes = GetFileAttributesW(targetPath.c_str());
  // Unreadable attributes give an empty pane, the same as when no connection owns the path.
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::u16string(kLineEnd) + kAbsent;
  std::u16string text;
  for (const auto& [id, connection] : ConnectionTable) {
    bool owned = false;
    // OwnsPath may throw; the catch keeps one broken connection from emptying the whole pane.
    try {
      owned = OwnsPath(connection, targetPath);
    } catch (const std::exception&) {
      // The connection's folder is missing or unreadable: it holds nothing.
    }
    if (!owned) continue;
    const PartitionConfig& config = connection.config;
    text += u"Подключение:";
    text += kLineEnd;
    text += kLineEnd;
    text += u"URL: " + config.url + kLineEnd;
    if (config.tls == 1) text += std::u16string(u"TLS: Да") + kLineEnd;
    text += u"Имя: " + PartitionDisplayName(config.name) + kLineEnd;
    // Each owning connection gets a session of its own, scoped to this pass of the loop.
    FtpSession session(config);
    WIN32_FIND_DATAW found;
    // No session or no server entry gives the absent line and moves on to the next connection,
    // skipping the read and write probes.
    if (!session ||
        !FindOnServer(session.connection(), WirePath(session, connection, targetPath), &found)) {
      text += kLineEnd;
      text += kAbsent;
      continue;
    }
    // The listed name is the server's bytes widened as ANSI characters; it
    // is shown as the partition's encoding reads it.
    const std::u16string name = DecodeListedName(found.cFileName, config.encoding);
    text += kLineEnd;
    text += u"Файл на сервере:";
    text += kLineEnd;
    text += kLineEnd;
    text += u"Имя: " + name + kLineEnd;
    text += u"Создан: " + FormatInfoTime(found.ftCreationTime) + kLineEnd;
    text += u"Открыт: " + FormatInfoTime(found.ftLastAccessTime) + kLineEnd;
    text += u"Изменен: " + FormatInfoTime(found.ftLastWriteTime);
    text += kLineEnd;
    text += CanReadRemote(connection, targetPath) ? u"Чтение: Да" : u"Чтение: Нет";
    text += kLineEnd;
    text += CanWriteRemote(connection, targetPath) ? u"Запись: Да" : u"Запись: Нет";
  }
  return text;
}

bool CanReadRemote(const Tarnwell_Connection& connection, const std::u16string& localPath) {
  FtpSession session(connection.config);
  // Without a session, or without the file on the server, the answer is false before any download
  // is tried.
  if (!session) return false;
  const std::u16string wirePath = WirePath(session, connection, localPath);
  WIN32_FIND_DATAW found;
  if (!FindOnServer(session.connection(), wirePath, &found)) return false;
  // Opening the download is the test; the handle is closed at once, so no content is read.
  InternetHandle file(FtpOpenFileW(session.connection(), wirePath.c_str(), GENERIC_READ,
                                   FTP_TRANSFER_TYPE_BINARY, 0));
  return static_cast<bool>(file);
}

std::optional<bool> WriteRightFromFacts(std::string_view facts) {
  std::optional<bool> right;
  ForEachPart(facts, ';', [&](std::string_view fact) {
    // A fact shorter than five characters, or one without '=' after its fourth character, cannot
    // be perm=; returning true skips it.
    if (fact.size() < 5 || fact[4] != '=') return true;
    std::string key;
    for (char c : fact.substr(0, 4)) {
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (key != "perm") return true;
    // Any 'w' in the value counts, in either case: "perm=rw" gives true and "perm=adfr" gives
    // false. The first perm fact decides, because returning false stops the walk.
    right = fact.find_first_of("wW", 5) != std::string_view::npos;
    return false;
  });
  return right;
}

std::optional<bool> WriteRightFromListLine(std::string_view line, std::string_view login,
                                           std::string* name) {
  // Tokens with their positions: the name is the rest of the line after the
  // date, blanks included.
  struct Token {
    std::string_view text;
    std::size_t end;
  };
  std::vector<Token> tokens;
  std::size_t pos = 0;
  // At most nine tokens are cut, which reaches the name's first word; the rest of the line is
  // never tokenized.
  while (pos < line.size() && tokens.size() < 9) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t begin = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    if (pos > begin) tokens.push_back({line.substr(begin, pos - begin), pos});
  }
  // Fewer than eight tokens cannot hold mode, links, owner, size, month, day, time and name.
  if (tokens.size() < 8) return std::nullopt;
  std::string_view mode = tokens[0].text;
  // "-rw-r--r--", possibly followed by "+" or "@" (ACLs, extended attributes).
  if (mode.size() < 10 || std::string_view("-dlpscb").find(mode[0]) == std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < 10; ++i) {
    if (std::string_view("rwxsStTl-").find(mode[i]) == std::string_view::npos) return std::nullopt;
  }
  // With a group column the month is the sixth token, without it the fifth.
  std::size_t month = IsMonth(tokens[5].text) && AllDigits(tokens[4].text) ? 5
                      : IsMonth(tokens[4].text) && AllDigits(tokens[3].text) ? 4
                                                                             : 0;
  // The day and the time or year must follow the month, and the link count must be digits.
  if (month == 0 || tokens.size() < month + 3 || !AllDigits(tokens[1].text)) return std::nullopt;
  // The name begins one character past the end of the time or year token, so in the example above
  // entry is "my file" with its inner blank kept.
  std::size_t nameStart = tokens[month + 2].end;
  if (nameStart >= line.size()) return std::nullopt;
  std::string entry(line.substr(nameStart + 1));
  // For a link only the part before " -> " is the name: "ln -> target" gives "ln".
  if (mode[0] == 'l') {
    if (std::size_t arrow = entry.find(" -> "); arrow != std::string::npos) entry.resize(arrow);
  }
  if (name != nullptr) *name = entry;
  const bool owner = tokens[2].text == login;
  // mode[2] is the owner's write bit and mode[8] the write bit for others; the group's mode[5] is
  // never consulted.
  return owner ? mode[2] == 'w' : mode[8] == 'w';
}

bool CanWriteRemote(const Tarnwell_Connection& connection, const std::u16string& localPath) {
  const PartitionConfig& config = connection.config;
  FtpSession session(config);
  if (!session) return false;
  const std::u16string wirePath = WirePath(session, connection, localPath);
  WIN32_FIND_DATAW found;
  // The file must exist first; a missing file is never judged writable.
  if (!FindOnServer(session.connection(), wirePath, &found)) return false;

  // MLST answers on the control connection: "250-...", " facts path", "250 ...".
  const std::u16string mlst = u"MLST " + wirePath;
  if (FtpCommandW(session.connection(), FALSE, FTP_TRANSFER_TYPE_BINARY, mlst.c_str(), 0,
                  nullptr)) {
    DWORD error = 0;
    DWORD length = 0;
    // The first call with a null buffer only gets the reply's length, which sizes the buffer for
    // the second call.
    InternetGetLastResponseInfoW(&error, nullptr, &length);
    std::u16string reply(length, u'\0');
    if (length > 0 && InternetGetLastResponseInfoW(&error, reply.data(), &length)) {
      reply.resize(length);
      std::optional<bool> right;
      ForEachLine(platform::FromWide(reply, CP_ACP), [&](std::string_view line) {
        // Only lines starting with a blank are MLST fact lines; the facts run from column 1 to the
        // next blank, and the walk stops at the first line whose facts hold a perm fact.
        if (line.empty() || line[0] != ' ') return true;
        right = WriteRightFromFacts(line.substr(1, line.find(' ', 1) - 1));
        return !right;
      });
      // A reply without a perm fact, or a refused MLST, falls through to LIST.
      if (right) return *right;
    }
  }

  // The Unix LIST of the file itself.
  const std::u16string list = u"LIST " + wirePath;
  HINTERNET data = nullptr;
  if (!FtpCommandW(session.connection(), TRUE, FTP_TRANSFER_TYPE_ASCII, list.c_str(), 0,
                   &data)) {
    // A refused LIST leaves no source of rights, so the answer is false.
    return false;
  }
  InternetHandle listing(data);
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(listing.get(), buffer, sizeof buffer, &got)) return false;
    if (got == 0) break;
    text.append(buffer, got);
    // A listing over 1 << 20 bytes (1,048,576) is given up as false rather than parsed.
    if (text.size() > kMaxProbeListing) return false;
  }
  // The login and the path are compared as wire bytes, the same form in which the LIST lines
  // arrive.
  const std::string login = platform::FromWide(ToWireForm(config.login, config.encoding), CP_ACP);
  const std::string wire = platform::FromWide(wirePath, CP_ACP);
  // rfind gives npos when there is no '/', and npos + 1 wraps to 0, so baseName is then the whole
  // path.
  const std::string baseName = wire.substr(wire.rfind('/') + 1);
  // Servers name the entry by its base name or by the path as asked; a
  // listing of one entry is that entry whatever its name.
  std::optional<bool> named, only;
  int entries = 0;
  ForEachLine(text, [&](std::string_view line) {
    std::string name;
    std::optional<bool> right = WriteRightFromListLine(line, login, &name);
    if (!right) return true;
    // A line that names the file decides and stops the walk; otherwise only keeps the last parsed
    // line's right.
    if (name == baseName || name == wire) named = right;
    only = right;
    ++entries;
    return !named;
  });
  if (named) return *named;
  // Without a named match, the answer comes from the sole parsed entry; two or more unnamed
  // entries, or none, give false.
  return entries == 1 && *only;
}
