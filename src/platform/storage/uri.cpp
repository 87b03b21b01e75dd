/*
 * Parses an absolute URI in one left-to-right pass in the constructor: scheme, then an optional
 * authority (user info, host, port), then path, query and fragment. The first rule the text breaks
 * throws platform::HResultError with E_INVALIDARG. The accessors return the pieces that pass
 * stored. AbsoluteUri rebuilds the text from them and leaves out a port equal to the scheme's
 * default. operator== compares those rebuilt texts, so inputs that differ only in scheme or host
 * case, or in an explicit default port, compare equal.
 */
#include "platform/storage/uri.h"

#include "platform/win32/errors.h"

namespace winrt::Windows::Foundation {

namespace {

// Every parse failure leaves through here as E_INVALIDARG; the reason text only becomes the
// exception's message.
[[noreturn]] void Invalid(const char* why) { throw platform::HResultError(E_INVALIDARG, why); }

// ASCII only: letters outside a-z and A-Z, non-Latin ones included, fail the scheme check.
bool IsAlpha(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Lowers only ASCII A-Z; every other character is kept as it is.
std::u16string Lower(std::u16string text) {
  for (auto& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

// -1 marks a scheme with no known default. The constructor also takes a known default as the sign
// that the scheme needs a host.
std::int32_t DefaultPort(const std::u16string& scheme) {
  if (scheme == u"http") return 80;
  if (scheme == u"https") return 443;
  if (scheme == u"ftp") return 21;
  return -1;
}

}  // namespace

Uri::Uri(const std::u16string& text) : raw_(text) {
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F) Invalid("control character in URI");

  // The first colon ends the scheme, so "a:b:c" has scheme "a"; a leading colon would give an
  // empty scheme and is rejected.
  std::size_t colon = text.find(u':');
  if (colon == std::u16string::npos || colon == 0) Invalid("URI without scheme");
  if (!IsAlpha(text[0])) Invalid("bad URI scheme");
  for (std::size_t i = 1; i < colon; ++i) {
    char16_t c = text[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != u'+' && c != u'-' && c != u'.') Invalid("bad URI scheme");
  }
  scheme_ = Lower(text.substr(0, colon));

  std::u16string rest = text.substr(colon + 1);
  std::size_t pos = 0;
  // Only "//" right after the scheme starts an authority. For "mailto:x", hasAuthority_ stays
  // false and all of rest becomes path, query and fragment.
  if (rest.compare(0, 2, u"//") == 0) {
    hasAuthority_ = true;
    std::size_t end = rest.find_first_of(u"/?#", 2);
    if (end == std::u16string::npos) end = rest.size();
    std::u16string authority = rest.substr(2, end - 2);
    pos = end;
    // The last "@" splits user info from host, so in "a@b@host" the user info is "a@b". userName_
    // is the user info up to its first colon, or all of it.
    std::size_t at = authority.rfind(u'@');
    if (at != std::u16string::npos) {
      userInfo_ = authority.substr(0, at);
      userName_ = userInfo_.substr(0, userInfo_.find(u':'));
      authority.erase(0, at + 1);
    }
    std::size_t portColon = std::u16string::npos;
    // A bracketed IPv6 host keeps its brackets and allows a port only right after "]", so its
    // inner colons are never taken as the port separator.
    if (!authority.empty() && authority[0] == u'[') {
      std::size_t close = authority.find(u']');
      if (close == std::u16string::npos) Invalid("unterminated IPv6 host");
      host_ = authority.substr(0, close + 1);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != u':') Invalid("bad URI authority");
        portColon = close + 1;
      }
    } else {
      // Without brackets the last colon separates the port. With no colon, substr(0, npos) keeps
      // the whole authority as the host.
      portColon = authority.rfind(u':');
      host_ = authority.substr(0, portColon);
    }
    for (char16_t c : host_)
      if (c == u' ' || c == u'\\') Invalid("bad URI host");
    host_ = Lower(host_);
    if (portColon != std::u16string::npos) {
      portText_ = authority.substr(portColon + 1);
      // Rejecting more than five characters first keeps the sum below within int32; "65536" passes
      // this check and is refused after the loop.
      if (portText_.size() > 5) Invalid("bad URI port");
      std::int32_t port = 0;
      for (char16_t c : portText_) {
        if (!IsDigit(c)) Invalid("bad URI port");
        port = port * 10 + (c - u'0');
      }
      if (port > 65535) Invalid("bad URI port");
      if (!portText_.empty()) port_ = port;
    }
    if (host_.empty() && DefaultPort(scheme_) != -1) Invalid("URI without host");
  }
  // Also gives a default to URIs without an authority, e.g. "http:x" gets 80.
  if (port_ == -1) port_ = DefaultPort(scheme_);

  // pos is the end of the authority, or 0 without one; the path runs from there to the first "?"
  // or "#".
  std::size_t queryAt = rest.find_first_of(u"?#", pos);
  path_ = rest.substr(pos, queryAt == std::u16string::npos ? std::u16string::npos : queryAt - pos);
  if (hasAuthority_ && path_.empty()) path_.push_back(u'/');
  if (queryAt != std::u16string::npos) {
    std::size_t hash = rest.find(u'#', queryAt);
    // When "#" comes first, query_ stays empty, and a later "?" stays inside fragment_, as in
    // "x:p#a?b".
    if (rest[queryAt] == u'?')
      query_ = rest.substr(queryAt, hash == std::u16string::npos ? std::u16string::npos : hash - queryAt);
    if (hash != std::u16string::npos) fragment_ = rest.substr(hash);
  }
}

std::u16string Uri::AbsoluteUri() const {
  std::u16string out = scheme_ + u":";
  if (hasAuthority_) {
    out += u"//";
    if (!userInfo_.empty()) out += userInfo_ + u"@";
    out += host_;
    if (!portText_.empty() && port_ != DefaultPort(scheme_)) out += u":" + portText_;
  }
  return out + path_ + query_ + fragment_;
}

}  // namespace winrt::Windows::Foundation
