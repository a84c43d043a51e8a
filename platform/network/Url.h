// URLs: an immutable parsed absolute URL, and components to build a changed one from it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An absolute URL with a scheme, as parsed and normalised by the URL parser. A default-constructed
// URL is the empty URL: it names nothing and no request can reach it.
class Url {
 public:
  Url() = default;

  // The URL of the text, or nothing when it is not an absolute URL (no scheme, white space,
  // a port out of range, an invalid host name and the like).
  static std::optional<Url> parse(std::string_view text);

  // The whole URL as text; empty for the empty URL.
  const std::string& string() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The parts of the URL as written (percent-encoded); nothing when absent. The path of a URL
  // with a host is never absent: it is at least "/".
  const std::optional<std::string>& scheme() const { return scheme_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<std::string>& port() const { return port_; }
  const std::optional<std::string>& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The text with every character that may not stand in a URL query percent-encoded (UTF-8
  // bytes). Letters, digits and "-._~!$&'()*+,;=:@/?" stay as they are.
  static std::string percentEncodeQuery(std::string_view text);

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  friend class UrlComponents;

  std::string text_;
  std::optional<std::string> scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<std::string> port_;
  std::optional<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The parts of a URL, each of which may be replaced; `url()` forms the URL they make up.
class UrlComponents {
 public:
  // Components of the URL; of the empty URL, components with no part set.
  explicit UrlComponents(const Url& url);
  ~UrlComponents();
  UrlComponents(const UrlComponents&) = delete;
  UrlComponents& operator=(const UrlComponents&) = delete;

  // Each setter replaces one part; nothing removes it. A value that is not valid for the part
  // leaves the components unchanged and answers false with the reason in `error`.
  bool setScheme(const std::optional<std::string>& scheme, std::string* error = nullptr);
  bool setUser(const std::optional<std::string>& user, std::string* error = nullptr);
  bool setPassword(const std::optional<std::string>& password, std::string* error = nullptr);
  bool setHost(const std::optional<std::string>& host, std::string* error = nullptr);
  bool setPort(const std::optional<std::string>& port, std::string* error = nullptr);
  bool setPath(const std::optional<std::string>& path, std::string* error = nullptr);
  bool setQuery(const std::optional<std::string>& query, std::string* error = nullptr);

  // The URL the components form, or nothing when they form none (no scheme or no host).
  std::optional<Url> url() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace platform
