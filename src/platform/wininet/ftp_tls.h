// TLS for the FTP client's sockets (explicit TLS, RFC 4217), over GnuTLS.
//
// A TlsContext holds what every connection of one login shares: the trusted
// certificates (the system store and an optional PEM file) or a pinned
// SHA-256 fingerprint, and the server's host name. A TlsChannel is the TLS
// state of one socket: the client handshake (non-blocking, advanced by the
// socket under its own time limits), the server's verification, the records
// and the close_notify alert.
//
// Verification, once per full handshake and before the handshake counts as
// done:
// - with a fingerprint: the SHA-256 of the server's certificate (DER) must
//   equal it; the chain and the names are not judged (a pinned self-signed
//   certificate);
// - without: the chain must lead to a trusted certificate, be valid now, and
//   name the host (DNS name, or IP address for an address literal).
// A resumed session (the data connections resume the control connection's)
// was verified when it was made.
//
// Failures throw FtpError: ERROR_INTERNET_SEC_CERT_CN_INVALID (the
// certificate names another host), ERROR_INTERNET_SEC_CERT_DATE_INVALID
// (expired or not yet valid), ERROR_INTERNET_INVALID_CA (no trusted
// issuer), ERROR_INTERNET_SEC_INVALID_CERT (another certificate than the
// pinned one), ERROR_INTERNET_SECURITY_CHANNEL_ERROR (the handshake or a
// record failed), ERROR_FILE_NOT_FOUND (the CA file holds no certificate).
//
// One thread uses a channel at a time; a context is shared read-only.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace platform::ftp {

struct TlsSettings {
  std::string caFile;       // PEM, trusted besides the system store; empty: none
  std::string fingerprint;  // "sha256:" and 64 hex digits (":" between pairs allowed)
};

// "sha256:" followed by 32 bytes in hex (pairs may be separated by ":");
// nullopt for anything else.
std::optional<std::array<unsigned char, 32>> ParseFingerprint(const std::string& text);

class TlsContext {
 public:
  // Loads the trust. Throws FtpError (ERROR_FILE_NOT_FOUND: the CA file
  // gives no certificate; ERROR_INVALID_PARAMETER: a malformed fingerprint).
  TlsContext(const TlsSettings& settings, std::string host);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  void* credentials() const { return credentials_; }
  const std::string& host() const { return host_; }
  bool pinned() const { return pinned_; }
  const std::array<unsigned char, 32>& fingerprint() const { return fingerprint_; }

 private:
  void* credentials_ = nullptr;  // gnutls_certificate_credentials_t
  std::string host_;             // without brackets
  bool pinned_ = false;
  std::array<unsigned char, 32> fingerprint_{};
};

class TlsChannel {
 public:
  // A client session on fd; resumeData (from SessionData of another
  // channel) asks the server to resume that session.
  TlsChannel(int fd, std::shared_ptr<const TlsContext> context,
             const std::vector<unsigned char>& resumeData);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Outcome of one non-blocking step: done, or the socket must become
  // readable (wantWrite false) or writable (wantWrite true) first.
  struct Step {
    bool done;
    bool wantWrite;
  };

  bool handshakeDone() const { return handshakeDone_; }
  // One step of the handshake; on completion the server is verified.
  Step Handshake();
  // One receive: bytes (> 0), 0 at the end of the stream (with or without
  // close_notify), or nullopt with *wantWrite set when the socket must be
  // waited for.
  std::optional<std::size_t> Receive(void* buffer, std::size_t size, bool* wantWrite);
  // One send of up to size bytes; nullopt: wait for the socket, then call
  // again with the same data.
  std::optional<std::size_t> Send(const void* data, std::size_t size, bool* wantWrite);
  // Decrypted bytes waiting to be read without touching the socket.
  bool HasPending() const;
  // Sends close_notify (once): done, or wait and call again.
  Step Bye();
  // Whether the server resumed the session offered.
  bool resumed() const;
  // The session for resumption by another channel (empty when the server
  // gave none yet).
  std::vector<unsigned char> SessionData() const;

 private:
  void Verify();
  void* session_ = nullptr;  // gnutls_session_t
  std::shared_ptr<const TlsContext> context_;
  bool handshakeDone_ = false;
  bool byeSent_ = false;  // close_notify is sent once; later calls are done
};

// Tests only: false makes data connections start new TLS sessions instead of
// resuming the control connection's (a server that demands resumption then
// refuses them). Default true.
void SetTlsSessionReuseForTesting(bool reuse);
bool TlsSessionReuse();

}  // namespace platform::ftp
