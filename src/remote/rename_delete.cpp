#include "remote/rename_delete.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"
#include "remote/ftp_session.h"
#include "remote/path_mapping.h"
#include "remote/session_pool.h"
#include "syncstate/in_sync.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kReplyChars = 1000;

bool IsFtpPartition(const PartitionConfig& config) {
  return config.transport == kTransportFtp && config.applied == kAppliedFolders;
}

bool IsFsPartition(const PartitionConfig& config) {
  return config.transport == kTransportFs && config.applied == kAppliedFolders;
}

std::u16string LastElement(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string ParentOf(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// The identity a placeholder carries: UTF-16 text, with its terminator.
std::u16string IdentityText(const CF_CALLBACK_INFO* info) {
  if (info->FileIdentity == nullptr) return {};
  std::u16string text(info->FileIdentityLength / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), info->FileIdentity, text.size() * sizeof(char16_t));
  const std::size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  return text;
}

// The server's last reply, on the diagnostic output.
void PrintServerReply() {
  WCHAR reply[kReplyChars] = {};
  DWORD error = 0;
  DWORD length = kReplyChars;
  if (!InternetGetLastResponseInfoW(&error, reply, &length)) return;
  std::string text = platform::WideToUtf8(std::u16string(reply, length < kReplyChars ? length : 0));
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fputs(text.c_str(), stdout);
}

// Whether the local item is a folder; absence is false, any other failure
// of the status query an error named "status".
bool IsLocalDirectory(const std::u16string& path) {
  const fs::path linuxPath(platform::ToLinuxPath(path));
  std::error_code ec;
  const fs::file_status status = fs::status(linuxPath, ec);
  if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR) {
    throw fs::filesystem_error("status", linuxPath, ec);
  }
  return !ec && fs::is_directory(status);
}

}  // namespace

void RenameOnServer(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params,
                    const Tarnwell_Connection& connection) {
  const PartitionConfig& config = connection.config;
  const std::u16string newPath =
      std::u16string(info->VolumeDosName) + std::u16string(info->NormalizedPath);
  const std::u16string newName = LastElement(newPath);

  // The platform names where the item came from; a move between folders
  // then renames the server item in its old folder, not a namesake in the
  // new one.
  const LPCWSTR source = params != nullptr ? params->RenameCompletion.SourcePath : nullptr;
  std::u16string oldPath, oldName;
  if (source != nullptr && source[0] != 0) {
    oldPath = source;
    oldName = LastElement(oldPath);
  } else {
    oldName = LastElement(IdentityText(info));
    oldPath = ParentOf(newPath) + u"/" + oldName;
  }

  if (IsFsPartition(config)) {
    WriteLog(connection, u"Файл " + oldName + u" успешно переименован. Новое имя: " + newName);
    return;
  }

  const std::u16string oldServerPath =
      NormalizeServerFile(RelativeLocalPath(oldPath, config.localPath));
  const std::u16string newServerPath =
      NormalizeServerFile(RelativeLocalPath(newPath, config.localPath));

  if (IsLocalDirectory(newPath)) {
    const fs::path folder(platform::ToLinuxPath(newPath));
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      // No identity can be made for a name with a "\" (it would name another item).
      if (platform::IsLinuxOnlyName(it->path().filename().string())) {
        it.disable_recursion_pending();
        continue;
      }
      const std::u16string item = platform::FromLinuxPath(it->path().string());
      RenewIdentity(item, CollapseSeparators(RelativeLocalPath(item, config.localPath), u'\\'));
    }
  }
  // The items keep their state: a rename changes no bytes on either side,
  // and whether the server's rename works is not known yet.
  RenewIdentity(newPath, newServerPath);

  if (!IsFtpPartition(config)) {
    WriteLog(connection, u"Файл " + oldName + u" успешно переименован. Новое имя: " + newName);
    return;
  }
  // An item moved in from outside the folder has no server counterpart to
  // rename (its old path has no server form).
  if (RelativeLocalPath(oldPath, config.localPath).starts_with(u"/")) return;

  PooledSession session = TakeSession(config);
  if (!session) return;
  // Sent once only, whatever happens to the connection: the server may have
  // carried it out.
  const bool renamed =
      FtpRenameFileW(session->connection(),
                     session->Path(ToWireForm(oldServerPath, config.encoding)).c_str(),
                     session->Path(ToWireForm(newServerPath, config.encoding)).c_str());
  session.KeepIfInStep(renamed);
  if (renamed) {
    WriteLog(connection,
             u"Файл " + oldName + u" успешно переименован на сервере. Новое имя: " + newName);
  } else {
    PrintServerReply();
  }
}

void DeleteOnServer(const CF_CALLBACK_INFO* info, const Tarnwell_Connection& connection) {
  const PartitionConfig& config = connection.config;
  const std::u16string path =
      std::u16string(info->VolumeDosName) + std::u16string(info->NormalizedPath);
  const std::u16string name = LastElement(path);
  if (!IsFtpPartition(config)) {
    WriteLog(connection, u"Файл " + name + u" успешно удален.");
    return;
  }
  PooledSession session = TakeSession(config);
  if (!session) return;
  try {
    const std::u16string serverPath =
        ToWireForm(ToServerPath(path, config.localPath), config.encoding);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Sent once only, whatever happens to the connection: the server may
    // have carried it out.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      const bool removed =
          FtpRemoveDirectoryW(session->connection(), session->Path(serverPath).c_str());
      session.KeepIfInStep(removed);
      if (removed) {
        WriteLog(connection, u"Директория " + serverPath + u" успешно удалена с сервера.");
      } else {
        PrintServerReply();
        WriteLog(connection, u"Ошибка удаления директории " + serverPath + u" с сервера.");
      }
      return;
    }
    const bool deleted =
        FtpDeleteFileW(session->connection(), session->Path(serverPath).c_str());
    session.KeepIfInStep(deleted);
    if (deleted) {
      WriteLog(connection, u"Файл " + name + u" успешно удален с сервера.");
    } else {
      PrintServerReply();
      WriteLog(connection, u"Ошибка удаления файла " + name + u" с сервера.");
    }
  } catch (...) {
  }
}
