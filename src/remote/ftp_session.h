// One FTP session with a partition's server: an Internet handle and a
// logged-in connection handle, opened together and closed together (the
// connection first). Short requests take theirs from the partition's pool
// (remote/session_pool.h); a listing opens its own.
//
// InternetOpenW: no agent, direct access. InternetConnectW: config.url on
// config.port (the partition's CONNECTION.PORT, 21 unless configured),
// config.login and config.password, the FTP service, passive mode; with
// CONNECTION.TLS 1 the session's connections use explicit TLS
// (applyTlsSettings).
//
// The partition's root on the server is the folder the server puts the login
// into (its answer to PWD right after the login): a server without a chroot
// logs a user into their home, and the partition must not reach above it.
// Every server path of the partition goes to the server through Path().
//
// A session holds a slot of the partition's connection cap (CONNECTION.
// MAX_CONNECTIONS) from before the connect until Close; when all slots are
// taken, the constructor waits for one. A server that refuses the
// connection at its own limit while other connections of the partition are
// open teaches the cap that limit (ConnectionCap::LowerTo), and the session
// queues for a slot again: a request never fails for a limit while one
// connection of the partition works. Refused with none of the partition's
// connections open (the server's other clients hold its slots), it tries
// again after a pause until one reply deadline has passed.
//
// Thread-safety: a session belongs to the thread that opened it; sessions of
// different threads run side by side. A pool of idle sessions hands one over
// to another thread with Disown (on the thread that gives it up) and Own (on
// the thread that takes it).
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "platform/wininet/wininet.h"
#include "remote/connection_cap.h"

class FtpSession {
 public:
  explicit FtpSession(const PartitionConfig& config);
  // Opens a session only when a slot of the cap is free now, or one idle
  // connection of the partition's pool can be closed for it (no wait), and
  // the server takes it; null otherwise. noSlot() then tells that the cap
  // or the server's limit stood in the way (the last error is
  // ERROR_INTERNET_CANNOT_CONNECT or ERROR_FTP_CONNECTION_LIMIT).
  FtpSession(const PartitionConfig& config, std::try_to_lock_t);
  ~FtpSession();
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  // Null when the server cannot be reached or refuses the login; the
  // thread's last error then says why. A server that refuses PWD, or
  // answers it without a folder, puts the partition's root at its root "/"
  // (one diagnostic line, ReportNoLoginFolder).
  HINTERNET connection() const { return connection_; }
  explicit operator bool() const { return connection_ != nullptr; }
  bool noSlot() const { return noSlot_; }

  // The login folder in wire form without a trailing "/" (empty when it is
  // the server's root).
  const std::u16string& loginFolder() const { return loginFolder_; }
  // The path to hand to the FTP functions for a partition path in wire form
  // ("/" + elements, or empty for the partition's root).
  std::u16string Path(const std::u16string& wirePath) const;

  // Closes the connection handle and the Internet handle now and gives the
  // slot back (the destructor does it otherwise).
  void Close();

  // The session's slot of the connection cap stops being (Disown) or becomes
  // (Own) the calling thread's; see ConnectionCap.
  void Disown();
  void Own();

 private:
  void Open(const PartitionConfig& config);
  // After a failed Open: whether the server refused at its limit; if so,
  // the cap learns it from the connections held open besides this one.
  bool RefusedAtLimit(ConnectionCap& cap);

  std::optional<ConnectionSlot> slot_;
  HINTERNET internet_ = nullptr;
  HINTERNET connection_ = nullptr;
  std::u16string loginFolder_;
  bool noSlot_ = false;
};

// The folder the connection is in, in wire form without a trailing "/"
// (empty for "/"); nullopt when the server does not say (GetLastError tells:
// ERROR_INTERNET_EXTENDED_ERROR when it refuses PWD,
// ERROR_HTTP_INVALID_SERVER_RESPONSE when its answer names no absolute
// folder).
std::optional<std::u16string> QueryLoginFolder(HINTERNET connection);

// One diagnostic line, once per partition: the server names no login
// folder, so the partition's root is the server's root "/".
void ReportNoLoginFolder(const PartitionConfig& config);

// loginFolder followed by the partition path (wire form); "/" when both are
// empty.
std::u16string BelowLoginFolder(const std::u16string& loginFolder, const std::u16string& wirePath);

// The thread's last server reply (InternetGetLastResponseInfoW) on one line:
// its lines joined with a blank, CR LF removed; empty when there is none.
std::u16string LastServerReply();
