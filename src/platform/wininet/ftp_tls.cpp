/*
 * Implements the TLS context and channel over GnuTLS. A context loads the trust store and CA file,
 * or parses a pinned fingerprint, once per login. Each channel wraps a non-blocking client session
 * bound to one socket descriptor through its own push and pull functions. Handshake, Receive, Send
 * and Bye each make one attempt; when the socket would block they return with the direction to
 * wait for, so the socket layer polls under its own deadlines and calls again. SessionData exports
 * a finished session, and another channel's constructor offers it back for resumption.
 */
#include "platform/wininet/ftp_tls.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/win32/errors.h"
#include "platform/wininet/ftp_error.h"
#include "platform/wininet/wininet.h"

namespace platform::ftp {

namespace {

// Atomic, so a test may flip it while other threads read it through TlsSessionReuse.
std::atomic<bool> gReuse{true};

// Turns the opaque pointer kept in the header back into the GnuTLS type, so the header needs no
// GnuTLS include.
gnutls_session_t S(void* session) { return static_cast<gnutls_session_t>(session); }

// Either case is accepted: 'B' and 'b' both give 11; anything else gives -1, which fails the
// parse.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAddressLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The socket calls of the records: send without SIGPIPE (a server that went
// away must not end the process), recv as it is.
ssize_t PushVector(gnutls_transport_ptr_t fd, const giovec_t* iov, int count) {
  // The descriptor travels as an integer in the transport pointer, and the cast relies on giovec_t
  // having iovec's layout.
  msghdr message{};
  message.msg_iov = reinterpret_cast<iovec*>(const_cast<giovec_t*>(iov));
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  return ::sendmsg(static_cast<int>(reinterpret_cast<intptr_t>(fd)), &message, MSG_NOSIGNAL);
}

ssize_t Pull(gnutls_transport_ptr_t fd, void* buffer, size_t size) {
  return ::recv(static_cast<int>(reinterpret_cast<intptr_t>(fd)), buffer, size, 0);
}

// Every library failure not mapped to a more specific code ends here, with GnuTLS's own message
// appended.
[[noreturn]] void ChannelError(int rc, const char* what) {
  throw FtpError(ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
                 std::string(what) + ": " + gnutls_strerror(rc));
}

}  // namespace

void SetTlsSessionReuseForTesting(bool reuse) { gReuse = reuse; }
bool TlsSessionReuse() { return gReuse.load(); }

std::optional<std::array<unsigned char, 32>> ParseFingerprint(const std::string& text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() < kPrefix.size() || text.compare(0, kPrefix.size(), kPrefix) != 0) {
    return std::nullopt;
  }
  std::array<unsigned char, 32> bytes{};
  std::size_t count = 0;
  for (std::size_t i = kPrefix.size(); i < text.size();) {
    // A colon is skipped only after the first byte and only when something follows it, so
    // "sha256::ab..." and a trailing colon fail.
    if (text[i] == ':' && count > 0 && i + 1 < text.size()) {
      ++i;
      continue;
    }
    // An odd digit left at the end, or a 33rd pair, fails; "sha256:0a" parses one byte and then
    // fails the count check below.
    if (i + 1 >= text.size() || count == bytes.size()) return std::nullopt;
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example "3F" gives 3 * 16 + 15 = 63.
    bytes[count++] = static_cast<unsigned char>(high * 16 + low);
    i += 2;
  }
  if (count != bytes.size()) return std::nullopt;
  return bytes;
}

TlsContext::TlsContext(const TlsSettings& settings, std::string host) : host_(std::move(host)) {
  // "[::1]" becomes "::1", so both the SNI check and the name check see the bare address.
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
  if (!settings.fingerprint.empty()) {
    std::optional<std::array<unsigned char, 32>> pin = ParseFingerprint(settings.fingerprint);
    if (!pin) throw FtpError(ERROR_INVALID_PARAMETER, "the fingerprint is malformed");
    pinned_ = true;
    fingerprint_ = *pin;
  }
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS) {
    throw FtpError(ERROR_NOT_ENOUGH_MEMORY, "no TLS credentials");
  }
  // A constructor that throws runs no destructor, so the CA-file failure below frees the
  // credentials itself.
  credentials_ = credentials;
  // A pinned context loads no trust at all: the fingerprint alone decides in Verify.
  if (!pinned_) {
    // A system without a trust store still trusts the CA file.
    gnutls_certificate_set_x509_system_trust(credentials);
    // The library returns the number of certificates loaded; zero or an error code both mean the
    // file gave none.
    if (!settings.caFile.empty() &&
        gnutls_certificate_set_x509_trust_file(credentials, settings.caFile.c_str(),
                                               GNUTLS_X509_FMT_PEM) <= 0) {
      gnutls_certificate_free_credentials(credentials);
      credentials_ = nullptr;
      throw FtpError(ERROR_FILE_NOT_FOUND, "the CA file holds no certificate");
    }
  }
}

TlsContext::~TlsContext() {
  if (credentials_ != nullptr) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
  }
}

TlsChannel::TlsChannel(int fd, std::shared_ptr<const TlsContext> context,
                       const std::vector<unsigned char>& resumeData)
    : context_(std::move(context)) {
  gnutls_session_t session = nullptr;
  int rc = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
  if (rc != GNUTLS_E_SUCCESS) ChannelError(rc, "TLS set-up failed");
  session_ = session;
  rc = gnutls_set_default_priority(session);
  if (rc == GNUTLS_E_SUCCESS) {
    rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE,
                                static_cast<gnutls_certificate_credentials_t>(context_->credentials()));
  }
  // The session is released and nulled here because the destructor will not run for a constructor
  // that throws.
  if (rc != GNUTLS_E_SUCCESS) {
    gnutls_deinit(session);
    session_ = nullptr;
    ChannelError(rc, "TLS set-up failed");
  }
  const std::string& host = context_->host();
  // Server name indication carries DNS names only.
  if (!IsAddressLiteral(host)) {
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
  }
  // Chain and name checks run inside the handshake only without a pin; a pinned channel is checked
  // by Verify afterwards.
  if (!context_->pinned()) gnutls_session_set_verify_cert(session, host.c_str(), 0);
  // The server may ignore the offered data; it then runs a full handshake, and the certificate is
  // verified again.
  if (!resumeData.empty()) gnutls_session_set_data(session, resumeData.data(), resumeData.size());
  // The socket's own limits bound every wait, not the library's clock.
  gnutls_handshake_set_timeout(session, 0);
  gnutls_transport_set_ptr(session, reinterpret_cast<gnutls_transport_ptr_t>(static_cast<intptr_t>(fd)));
  gnutls_transport_set_vec_push_function(session, PushVector);
  gnutls_transport_set_pull_function(session, Pull);
}

TlsChannel::~TlsChannel() {
  if (session_ != nullptr) gnutls_deinit(S(session_));
}

// Safe to call again after completion: it returns done without touching the session.
TlsChannel::Step TlsChannel::Handshake() {
  if (handshakeDone_) return {true, false};
  for (;;) {
    const int rc = gnutls_handshake(S(session_));
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // Direction 1 means the library was writing when it blocked, so the caller must wait for
      // writability.
      return {false, gnutls_record_get_direction(S(session_)) == 1};
    }
    // The status bits are checked in a fixed order: a certificate that names another host and has
    // also expired reports the name.
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      const unsigned status = gnutls_session_get_verify_cert_status(S(session_));
      if (status & GNUTLS_CERT_UNEXPECTED_OWNER) {
        throw FtpError(ERROR_INTERNET_SEC_CERT_CN_INVALID,
                       "the server's certificate names another host");
      }
      if (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) {
        throw FtpError(ERROR_INTERNET_SEC_CERT_DATE_INVALID,
                       "the server's certificate has expired or is not yet valid");
      }
      throw FtpError(ERROR_INTERNET_INVALID_CA, "the server's certificate is not trusted");
    }
    // A non-fatal code, such as a warning alert, goes round the loop and calls the handshake
    // again.
    if (gnutls_error_is_fatal(rc)) ChannelError(rc, "the TLS handshake failed");
  }
  // Verify throws before handshakeDone_ is set, so a rejected pin never counts as a finished
  // handshake.
  Verify();
  handshakeDone_ = true;
  return {true, false};
}

void TlsChannel::Verify() {
  // A resumed session has no fresh certificate to compare; otherwise the SHA-256 of the leaf
  // certificate's DER, chain[0], must match the pin.
  if (!context_->pinned() || resumed()) return;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(S(session_), &count);
  unsigned char digest[32];
  size_t size = sizeof digest;
  // A missing chain, a failed digest or a digest of the wrong size counts as a mismatch, as an
  // unequal digest does.
  if (chain == nullptr || count == 0 ||
      gnutls_fingerprint(GNUTLS_DIG_SHA256, &chain[0], digest, &size) != GNUTLS_E_SUCCESS ||
      size != sizeof digest ||
      std::memcmp(digest, context_->fingerprint().data(), sizeof digest) != 0) {
    throw FtpError(ERROR_INTERNET_SEC_INVALID_CERT,
                   "the server's certificate is not the pinned one");
  }
}

std::optional<std::size_t> TlsChannel::Receive(void* buffer, std::size_t size, bool* wantWrite) {
  {
    const ssize_t n = gnutls_record_recv(S(session_), buffer, size);
    // Zero here is an end with close_notify.
    if (n >= 0) return static_cast<std::size_t>(n);
    // The peer closed the socket without close_notify: an end like any
    // other here; the transfer's final reply judges it.
    if (n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      *wantWrite = gnutls_record_get_direction(S(session_)) == 1;
      return std::nullopt;
    }
    // A renegotiation request or a warning alert: nothing to read yet. The
    // caller's deadline bounds a server that sends only these.
    if (!gnutls_error_is_fatal(static_cast<int>(n))) {
      *wantWrite = false;
      return std::nullopt;
    }
    // errno is still the one left by the failing recv or sendmsg; ECONNRESET maps to a reset,
    // anything else to an abort.
    if (n == GNUTLS_E_PUSH_ERROR || n == GNUTLS_E_PULL_ERROR) {
      throw FtpError(errno == ECONNRESET ? ERROR_INTERNET_CONNECTION_RESET
                                         : ERROR_INTERNET_CONNECTION_ABORTED,
                     "connection broken");
    }
    ChannelError(static_cast<int>(n), "a TLS record failed");
  }
}

// Non-fatal codes are retried at once; after nullopt GnuTLS requires the same data again, which
// the header asks of callers.
std::optional<std::size_t> TlsChannel::Send(const void* data, std::size_t size, bool* wantWrite) {
  for (;;) {
    const ssize_t n = gnutls_record_send(S(session_), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      *wantWrite = gnutls_record_get_direction(S(session_)) == 1;
      return std::nullopt;
    }
    if (n == GNUTLS_E_PUSH_ERROR || n == GNUTLS_E_PULL_ERROR) {
      // EPIPE also counts as a reset: sending after the peer closed gives EPIPE, and MSG_NOSIGNAL
      // keeps it from raising SIGPIPE.
      throw FtpError(errno == ECONNRESET || errno == EPIPE ? ERROR_INTERNET_CONNECTION_RESET
                                                         : ERROR_INTERNET_CONNECTION_ABORTED,
                     "connection broken");
    }
    if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
    ChannelError(static_cast<int>(n), "a TLS record failed");
  }
}

// Needed because poll on the descriptor cannot see records GnuTLS has already decrypted and
// buffered; before the handshake it is always false.
bool TlsChannel::HasPending() const {
  return handshakeDone_ && gnutls_record_check_pending(S(session_)) > 0;
}

TlsChannel::Step TlsChannel::Bye() {
  if (!handshakeDone_ || byeSent_) return {true, false};
  // GNUTLS_SHUT_WR sends close_notify without waiting for the server's.
  const int rc = gnutls_bye(S(session_), GNUTLS_SHUT_WR);
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
    return {false, gnutls_record_get_direction(S(session_)) == 1};
  }
  // Set on every outcome except would-block, errors included, so a failed close_notify is not
  // attempted again.
  byeSent_ = true;
  return {true, false};
}

bool TlsChannel::resumed() const { return gnutls_session_is_resumed(S(session_)) != 0; }

// Empty before the handshake or when the library gives no data; otherwise the library's allocation
// is copied and then freed with gnutls_free.
std::vector<unsigned char> TlsChannel::SessionData() const {
  gnutls_datum_t data{nullptr, 0};
  std::vector<unsigned char> bytes;
  if (!handshakeDone_ || gnutls_session_get_data2(S(session_), &data) != GNUTLS_E_SUCCESS) {
    return bytes;
  }
  bytes.assign(data.data, data.data + data.size);
  gnutls_free(data.data);
  return bytes;
}

}  // namespace platform::ftp
