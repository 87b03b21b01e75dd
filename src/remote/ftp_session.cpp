#include "remote/ftp_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/win32/strings.h"
#include "platform/wininet/ftp_timeouts.h"

FtpSession::FtpSession(const PartitionConfig& config) {
  ConnectionCap& cap = ConnectionCap::ForPartition(config.localPath, config.maxConnections);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(platform::ftp::CurrentTimeouts().replyDeadlineMs);
  std::chrono::milliseconds pause(50);
  for (;;) {
    slot_.emplace(cap);
    Open(config);
    if (connection_ != nullptr) return;
    const bool othersOpen = cap.inUse() > 1;
    if (!RefusedAtLimit(cap)) return;
    if (!othersOpen && std::chrono::steady_clock::now() + pause >= deadline) return;
    // Back in the queue for a slot, which another connection gives up (or
    // an idle one makes room for) once the cap has learned the limit.
    Close();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

FtpSession::FtpSession(const PartitionConfig& config, std::try_to_lock_t) {
  ConnectionCap& cap = ConnectionCap::ForPartition(config.localPath, config.maxConnections);
  slot_.emplace(cap, std::try_to_lock);
  // An idle connection of the pool gives way (a walk after a burst of reads
  // would otherwise list on one connection until they expire).
  if (!slot_->held() && cap.ReclaimIdle()) {
    slot_.reset();
    slot_.emplace(cap, std::try_to_lock);
  }
  if (!slot_->held()) {
    slot_.reset();
    noSlot_ = true;
    SetLastError(ERROR_INTERNET_CANNOT_CONNECT);
    return;
  }
  Open(config);
  if (connection_ == nullptr && RefusedAtLimit(cap)) {
    noSlot_ = true;
    Close();
  }
}

bool FtpSession::RefusedAtLimit(ConnectionCap& cap) {
  if (GetLastError() != ERROR_FTP_CONNECTION_LIMIT) return false;
  // This session's slot is still taken: the others are the ones open.
  const std::int32_t others = cap.inUse() - 1;
  if (others >= 1) cap.LowerTo(others);
  return true;
}

void FtpSession::Open(const PartitionConfig& config) {
  internet_ = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (internet_ == nullptr || !applyTlsSettings(internet_, config)) return;
  // A refusal at the server's limit comes back at once: the cap queues the
  // session (see the constructor).
  if (!FtpSetLimitWaitW(internet_, FALSE)) return;
  // The configuration accepts only ports 1 to 65535.
  connection_ = InternetConnectW(internet_, config.url.c_str(),
                                 static_cast<INTERNET_PORT>(config.port), config.login.c_str(),
                                 config.password.c_str(), INTERNET_SERVICE_FTP,
                                 INTERNET_FLAG_PASSIVE, 0);
  if (connection_ == nullptr) return;
  std::optional<std::u16string> folder = QueryLoginFolder(connection_);
  if (!folder) {
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNET_EXTENDED_ERROR && error != ERROR_HTTP_INVALID_SERVER_RESPONSE) {
      // The connection failed while asking: nothing can be told.
      Close();
      return;
    }
    // PWD is no command every server offers (RFC 959 does not ask for
    // it): a server that refuses it, or answers it with no folder, is
    // taken as one that puts every login into its root.
    ReportNoLoginFolder(config);
    SetLastError(ERROR_SUCCESS);
    folder.emplace();
  }
  loginFolder_ = std::move(*folder);
}

FtpSession::~FtpSession() { Close(); }

std::u16string FtpSession::Path(const std::u16string& wirePath) const {
  return BelowLoginFolder(loginFolder_, wirePath);
}

void FtpSession::Close() {
  // Closing must not change the last error a caller is about to read.
  const DWORD error = GetLastError();
  if (connection_ != nullptr) InternetCloseHandle(connection_);
  if (internet_ != nullptr) InternetCloseHandle(internet_);
  connection_ = nullptr;
  internet_ = nullptr;
  slot_.reset();
  SetLastError(error);
}

void FtpSession::Disown() {
  if (slot_) slot_->Disown();
}

void FtpSession::Own() {
  if (slot_) slot_->Own();
}

void ReportNoLoginFolder(const PartitionConfig& config) {
  static std::mutex mutex;
  static auto* reported = new std::set<std::u16string>;
  const std::u16string reply = LastServerReply();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported->insert(config.localPath).second) return;
  }
  const std::string line = "The server " + platform::WideToUtf8(config.url) +
                           " names no login folder (PWD: " + platform::WideToUtf8(reply) +
                           "); the partition's root is its root /\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::optional<std::u16string> QueryLoginFolder(HINTERNET connection) {
  DWORD length = MAX_PATH;
  std::vector<WCHAR> buffer(length);
  BOOL ok = FtpGetCurrentDirectoryW(connection, buffer.data(), &length);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(length);
    ok = FtpGetCurrentDirectoryW(connection, buffer.data(), &length);
  }
  if (!ok) return std::nullopt;
  std::u16string folder(buffer.data(), length);
  if (folder.empty() || folder.front() != u'/') {
    // A reply without a quoted path ("257 is the current folder"): no folder.
    SetLastError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    return std::nullopt;
  }
  while (!folder.empty() && folder.back() == u'/') folder.pop_back();
  return folder;
}

std::u16string BelowLoginFolder(const std::u16string& loginFolder,
                                const std::u16string& wirePath) {
  std::u16string path = loginFolder;
  if (!wirePath.empty() && wirePath.front() != u'/') path.push_back(u'/');
  path += wirePath;
  if (path.empty()) path.push_back(u'/');
  return path;
}

std::u16string LastServerReply() {
  DWORD code = 0;
  DWORD length = 0;
  InternetGetLastResponseInfoW(&code, nullptr, &length);
  std::vector<WCHAR> buffer(length + 1);
  length = static_cast<DWORD>(buffer.size());
  if (!InternetGetLastResponseInfoW(&code, buffer.data(), &length)) return {};
  std::u16string reply;
  for (DWORD i = 0; i < length; ++i) {
    const char16_t c = buffer[i];
    if (c == u'\r') continue;
    if (c == u'\n') {
      if (!reply.empty() && reply.back() != u' ') reply.push_back(u' ');
      continue;
    }
    reply.push_back(c);
  }
  while (!reply.empty() && reply.back() == u' ') reply.pop_back();
  return reply;
}
