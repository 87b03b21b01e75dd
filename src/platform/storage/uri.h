// Uri: an absolute URI (RFC 3986), parsed once and kept with its text.
// Construction raises E_INVALIDARG for text that is not an absolute URI: no
// scheme, a scheme with characters other than letters, digits, "+", "-", ".",
// spaces or control characters anywhere, an authority with an empty host
// where the scheme needs one (http, https, ftp), or a port that is not a
// decimal number up to 65535.
// Accessors follow Windows.Foundation.Uri: SchemeName() and Host() are lower
// case, Path() is "/" for an empty path under an authority, Port() is the
// explicit port or the scheme's default (80, 443, 21; otherwise -1),
// RawUri() is the text as given.
// Thread-safety: a value; const use from several threads is safe.
#pragma once

#include <cstdint>
#include <string>

namespace winrt::Windows::Foundation {

class Uri {
 public:
  explicit Uri(const std::u16string& text);

  const std::u16string& RawUri() const { return raw_; }
  // The canonical text: scheme and host in lower case, "/" for an empty path
  // under an authority.
  std::u16string AbsoluteUri() const;
  const std::u16string& SchemeName() const { return scheme_; }
  const std::u16string& Host() const { return host_; }
  std::int32_t Port() const { return port_; }
  const std::u16string& Path() const { return path_; }
  const std::u16string& Query() const { return query_; }        // with its "?", or empty
  const std::u16string& Fragment() const { return fragment_; }  // with its "#", or empty
  const std::u16string& UserName() const { return userName_; }

  bool operator==(const Uri& other) const { return AbsoluteUri() == other.AbsoluteUri(); }

 private:
  std::u16string raw_;
  std::u16string scheme_;
  bool hasAuthority_ = false;
  std::u16string userInfo_;
  std::u16string userName_;
  std::u16string host_;
  std::u16string portText_;
  std::int32_t port_ = -1;
  std::u16string path_;
  std::u16string query_;
  std::u16string fragment_;
};

}  // namespace winrt::Windows::Foundation
