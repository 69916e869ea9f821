#pragma once
// A small absolute URL type for the schemes the system speaks: http, https, ws and wss.
// Parsing follows the WHATWG URL rules for these schemes: the scheme and the host are
// lower-cased, a default port is dropped, "." and ".." path segments are resolved, and
// path, query, fragment and user info are percent-encoded with the WHATWG sets. Hosts
// are domains (ASCII only; internationalised names are refused), IPv4 addresses (in
// any of the WHATWG number forms) or IPv6 addresses in brackets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/base/error.h"

namespace quil_base::base {

class Url {
 public:
  enum class HostKind : uint8_t { Domain, Ipv4, Ipv6 };

  // Parses an absolute URL. Failures are UrlError with the parser's text
  // ("relative URL without a base", "invalid port number", "empty host", ...).
  static Result<Url> parse(std::string_view text);

  // The URL `scheme` "://" `authority` `target`, built from its parts without joining
  // them first (a server's origin-form target and its Host value); the same result as
  // parse() of the joined text.
  static Result<Url> from_parts(std::string_view scheme, std::string_view authority, std::string_view target);

  // The URL of the origin-form `target` ("/path?query#fragment") on this URL's scheme
  // and authority: for a URL made by from_parts(scheme, authority, ...), the same as
  // from_parts(scheme, authority, target), without reading the authority again (a
  // server whose requests name one host). nullopt when the target is not one that
  // from_parts reads apart from its authority (it then joins the two and parses them).
  std::optional<Url> with_target(std::string_view target) const;
  // The same, written into `out` (which keeps its storage: a server that reuses one
  // URL for every request of a connection allocates nothing for it once it is big
  // enough). False, leaving `out` as it was, where with_target gives nullopt.
  bool with_target_into(std::string_view target, Url& out) const;

  // Resolves `relative` against this URL (an absolute URL in `relative` stands alone).
  Result<Url> join(std::string_view relative) const;

  // The whole serialised URL.
  const std::string& as_str() const { return href_; }
  std::string_view scheme() const { return scheme_; }
  std::string_view username() const { return username_; }
  std::optional<std::string_view> password() const;
  // The serialised host: a lower-case domain, dotted IPv4, or IPv6 in brackets.
  std::string_view host_str() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  // The explicit port; absent when none was given or it was the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  std::optional<uint16_t> port_or_known_default() const;
  // The scheme's default port (80 for http and ws, 443 for https and wss).
  static std::optional<uint16_t> default_port(std::string_view scheme);
  // The percent-encoded path; always begins with "/".
  std::string_view path() const { return path_; }
  // The percent-encoded query without its "?"; absent when the URL has no "?".
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // Replaces the query (percent-encoding what the query set requires); nullopt removes it.
  void set_query(std::optional<std::string_view> query);
  // The query read as application/x-www-form-urlencoded pairs, percent-decoded, in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  // The URL without user info, query and fragment: safe to write into logs.
  std::string redacted() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  Url() = default;
  void rebuild();

  // An optional text that keeps its storage while absent, so a URL assigned over and
  // over reuses its buffers.
  struct OptText {
    std::string text;
    bool present = false;

    explicit operator bool() const { return present; }
    const std::string& operator*() const { return text; }
    const std::string* operator->() const { return &text; }
    void reset() {
      text.clear();
      present = false;
    }
    OptText& operator=(std::string s) {
      text = std::move(s);
      present = true;
      return *this;
    }
    // Present and empty, for the caller to fill.
    std::string& fill() {
      text.clear();
      present = true;
      return text;
    }
  };

  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::string host_;
  HostKind host_kind_ = HostKind::Domain;
  std::optional<uint16_t> port_;
  std::string path_ = "/";
  OptText query_;
  OptText fragment_;
  std::string href_;

  friend struct UrlParser;
};

// Percent-decodes a text ("%41" becomes "A"; a "%" without two hex digits stays as it is).
std::string percent_decode(std::string_view s);

}  // namespace quil_base::base
