/*
 * Wraps libcurl's URL API: `Url::parse` lets libcurl parse and normalise the text, then stores the
 * normalised whole and each part it reports, absent parts as nothing. `UrlComponents` keeps a
 * libcurl URL handle loaded with a `Url` and replaces single parts on it; `url()` asks libcurl for
 * the whole text and parses it again, so the result carries its parts exactly as `parse` would
 * fill them. `percentEncodeQuery` is a plain byte-by-byte encoder that does not use libcurl.
 */
#include "platform/network/Url.h"

#include <curl/curl.h>

namespace platform {
namespace {

// Owns a URL handle of the URL parser.
struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> getPart(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  // A part libcurl reports as absent (such as no query) comes back as an error code, which maps to
  // nothing here; the returned text is libcurl-allocated and freed once copied.
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string result(value);
  curl_free(value);
  return result;
}

// The URL a handle forms, with its parts, or nothing when it forms none.
std::optional<Url> urlOf(CURLU* handle) {
  auto text = getPart(handle, CURLUPART_URL);
  if (!text) return std::nullopt;
  // Parsing the formed text again fills every part the way `Url::parse` does.
  return Url::parse(*text);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  // The view is copied because libcurl needs a NUL-terminated string and a view need not end in
  // one.
  const std::string owned(text);
  // `CURLU_NON_SUPPORT_SCHEME` lets schemes libcurl cannot fetch still parse, so any scheme is
  // accepted.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  // The stored text is libcurl's normalised form of the input, not the input itself, so two
  // spellings of one URL compare equal.
  auto full = getPart(handle.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  Url url;
  url.text_ = std::move(*full);
  url.scheme_ = getPart(handle.get(), CURLUPART_SCHEME);
  url.user_ = getPart(handle.get(), CURLUPART_USER);
  url.password_ = getPart(handle.get(), CURLUPART_PASSWORD);
  url.host_ = getPart(handle.get(), CURLUPART_HOST);
  url.port_ = getPart(handle.get(), CURLUPART_PORT);
  url.path_ = getPart(handle.get(), CURLUPART_PATH);
  url.query_ = getPart(handle.get(), CURLUPART_QUERY);
  url.fragment_ = getPart(handle.get(), CURLUPART_FRAGMENT);
  return url;
}

std::string Url::percentEncodeQuery(std::string_view text) {
  static constexpr std::string_view kAllowedMarks = "-._~!$&'()*+,;=:@/?";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Converted to unsigned so that bytes of 0x80 and above index `kHex` correctly: byte 0xC3
    // gives `kHex[12]` and `kHex[3]`, "%C3"; a space, 0x20, gives "%20".
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The NUL byte is encoded too, as "%00".
    if (alnum || (c != 0 && kAllowedMarks.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

struct UrlComponents::Handle {
  UrlHandle url;
};

UrlComponents::UrlComponents(const Url& url) : handle_(std::make_unique<Handle>()) {
  // When libcurl cannot allocate a handle, `url` stays null: every setter then answers false with
  // "out of memory" and `url()` answers nothing.
  handle_->url.reset(curl_url());
  if (handle_->url && !url.empty()) {
    curl_url_set(handle_->url.get(), CURLUPART_URL, url.string().c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
}

UrlComponents::~UrlComponents() = default;

namespace {

bool setPart(CURLU* handle, CURLUPart part, const std::optional<std::string>& value,
             std::string* error) {
  if (handle == nullptr) {
    if (error) *error = "out of memory";
    return false;
  }
  // Only the scheme is set with `CURLU_NON_SUPPORT_SCHEME`, matching `Url::parse`, so schemes
  // libcurl cannot fetch are still accepted.
  const unsigned flags = part == CURLUPART_SCHEME ? CURLU_NON_SUPPORT_SCHEME : 0;
  // An absent value reaches libcurl as a null pointer.
  const CURLUcode rc = curl_url_set(handle, part, value ? value->c_str() : nullptr, flags);
  if (rc == CURLUE_OK) return true;
  // The reason given is libcurl's own text for the error code.
  if (error) *error = curl_url_strerror(rc);
  return false;
}

}  // namespace

bool UrlComponents::setScheme(const std::optional<std::string>& scheme, std::string* error) {
  return setPart(handle_->url.get(), CURLUPART_SCHEME, scheme, error);
}
bool UrlComponents::setUser(const std::optional<std::string>& user, std::string* error) {
  return setPart(handle_->url.get(), CURLUPART_USER, user, error);
}
bool UrlComponents::setPassword(const std::optional<std::string>& password, std::string* error) {
  return setPart(handle_->url.get(), CURLUPART_PASSWORD, password, error);
}
bool UrlComponents::setHost(const std::optional<std::string>& host, std::string* error) {
  return setPart(handle_->url.get(), CURLUPART_HOST, host, error);
}
bool UrlComponents::setPort(const std::optional<std::string>& port, std::string* error) {
  return setPart(handle_->url.get(), CURLUPART_PORT, port, error);
}
bool UrlComponents::setPath(const std::optional<std::string>& path, std::string* error) {
  return setPart(handle_->url.get(), CURLUPART_PATH, path, error);
}
bool UrlComponents::setQuery(const std::optional<std::string>& query, std::string* error) {
  return setPart(handle_->url.get(), CURLUPART_QUERY, query, error);
}

std::optional<Url> UrlComponents::url() const {
  if (!handle_->url) return std::nullopt;
  return urlOf(handle_->url.get());
}

}  // namespace platform
