#pragma once
// The system's one HTTP client (libcurl underneath). Blocking: callers run it on the
// blocking pool. https URLs always go over TLS with certificate and host-name
// verification; nothing turns that off, and a redirect never leaves https for http.
// Failures come back as HttpError (this layer cannot use the system's Error; callers
// convert with Error::from_http(err.to_string())).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil_platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  // Absolute http or https URL. A URL without a scheme is refused, never guessed.
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};
  // Time limit of the whole exchange; the client's default when absent.
  std::optional<std::chrono::milliseconds> timeout{};
  // Redirects followed before the final response is returned (0: none, the 3xx is the
  // response). From an https URL only https redirects are followed.
  unsigned max_redirects = 0;
  // When set, the response body is handed over in pieces instead of being kept in
  // Response::body; returning false aborts the exchange with HttpErrorKind::Aborted.
  std::function<bool(std::string_view)> body_sink{};
  // Called once with the final response's status and header fields, before any body
  // byte reaches body_sink; returning false aborts with HttpErrorKind::Aborted.
  std::function<bool(uint16_t, const std::vector<Header>&)> head_sink{};
  // Streaming downloads: when set, `timeout` no longer bounds the whole exchange but
  // only connecting, sending and receiving the response head, and the exchange fails
  // with HttpErrorKind::Timeout once no body byte arrived for `idle_timeout`.
  std::optional<std::chrono::milliseconds> idle_timeout{};
  // Polled while the exchange runs (several times a second); returning true aborts it
  // with HttpErrorKind::Aborted.
  std::function<bool()> should_abort{};
  // When set, asked before every connection the exchange opens, with the address it
  // goes to (IPv4 dotted, IPv6 in its standard text form); false refuses it, and the
  // exchange fails with HttpErrorKind::Connect. With a proxy this is the proxy's
  // address. An exchange with a check never reuses a kept connection.
  std::function<bool(std::string_view ip)> allow_peer{};
};

struct Response {
  uint16_t status = 0;
  // The final response's header fields, in arrival order.
  std::vector<Header> headers;
  std::string body;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind : uint8_t {
  InvalidUrl,         // not an absolute URL
  UnsupportedScheme,  // neither http nor https
  Resolve,            // host name not resolved
  Connect,            // connection refused or unreachable
  Tls,                // handshake or certificate verification failed
  Timeout,
  Send,
  Receive,            // connection closed early, empty or malformed reply
  TooLarge,           // body beyond the client's limit
  Aborted,            // the body sink asked to stop
  TooManyRedirects,
  Other,
};
// "InvalidUrl", "Tls", ...
std::string_view error_kind_name(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  // What failed, in libcurl's words. Never holds the request URL's query or userinfo.
  std::string message;
  // "Tls: SSL peer certificate or SSH remote key was not OK"
  std::string to_string() const;
};

template <class T>
using HResult = std::expected<T, HttpError>;

struct ClientConfig {
  // Default time limit of one exchange.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Requests in flight at once to one host and port; further ones wait.
  unsigned max_connections_per_host = 50;
  // Trust these roots instead of the system's (tests use their own CA).
  std::optional<std::filesystem::path> ca_bundle;
  // Bodies kept in memory are refused beyond this size (body_sink is not limited).
  size_t max_body_bytes = size_t(256) << 20;
  // Honour the http_proxy family of environment variables.
  bool use_environment_proxy = true;
};

// A client keeps connections alive between requests and may be used from several
// threads at once.
class Client {
 public:
  explicit Client(ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one exchange and blocks until it has a final response or failed.
  // Any status is a response; only transport failures are errors.
  HResult<Response> send(const Request& request) const;

  const ClientConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client in the default configuration, created on first use and
// shared by every one-off request of the process.
Client& shared_client();

// URL helpers on libcurl's parser (RFC 3986; scheme and host lower-cased).

// Checks that the text is an absolute http or https URL with a host.
HResult<void> check_url(std::string_view url);
// Resolves a reference against an absolute base URL (RFC 3986 section 5): a relative
// path replaces the base path's last segment; the base's query and fragment are dropped.
HResult<std::string> resolve_reference(std::string_view base, std::string_view reference);
// The URL for logs: scheme, host, port and path; userinfo, query and fragment left
// out. "<invalid url>" for a text that is not an absolute http(s) URL.
std::string redacted_url(std::string_view url);
// The host of an absolute URL.
std::optional<std::string> url_host(std::string_view url);

}  // namespace quil_platform::http
