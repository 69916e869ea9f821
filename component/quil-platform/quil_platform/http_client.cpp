/*
 * Sends HTTP requests through libcurl and handles the URLs they use. A request's URL is parsed and
 * checked first, then the call waits for one of its host's slots, sets up a fresh easy handle and
 * blocks until the transfer ends. While it runs, libcurl calls back into the functions here, which
 * collect headers and body, feed the caller's sinks and note in one per-transfer record why they
 * stopped it. Those notes are read before libcurl's own error code, which cannot tell the reasons
 * apart. Concurrent sends on one client share its DNS, TLS session and connection caches and its
 * per-host counts, both kept under locks.
 */
#include "quil_platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace quil_platform::http {
namespace platform_http_client {
namespace {

// Runs libcurl's process-wide set-up once, however many threads arrive together. Both the client's
// constructor and the URL parser call it, so the URL helpers work before any client exists.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only ASCII letters, so the result does not depend on the locale: "Expect" equals "EXPECT",
// while bytes outside A-Z must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips CR and LF only at the back, because libcurl hands over header lines with their line
// ending. The result is a view into the caller's buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::unexpected<HttpError> fail(HttpErrorKind kind, std::string message) {
  return std::unexpected(HttpError{kind, std::move(message)});
}

// A parsed URL handle (libcurl's CURLU), freed on scope exit.
struct UrlHandle {
  CURLU* u = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(u); }

  // Gives nullopt both for a part the URL lacks and for a failed lookup. The string belongs to
  // libcurl, so it is copied and then released with curl_free.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Parses an absolute http(s) URL; a missing scheme is an error, never guessed.
HResult<std::unique_ptr<UrlHandle>> parse_http_url(std::string_view text) {
  global_init();
  auto h = std::make_unique<UrlHandle>();
  if (!h->u) return fail(HttpErrorKind::Other, "out of memory");
  // The text goes to libcurl as a C string, which would end at the first NUL, so the URL used
  // would be shorter than the one passed in.
  if (text.find('\0') != std::string_view::npos) return fail(HttpErrorKind::InvalidUrl, "URL holds a NUL byte");
  std::string s(text);
  // The flag lets libcurl accept schemes it does not support, so that an ftp URL gets past this
  // call and is reported below as UnsupportedScheme rather than InvalidUrl.
  CURLUcode rc = curl_url_set(h->u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(HttpErrorKind::InvalidUrl, curl_url_strerror(rc));
  auto scheme = h->get(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return fail(HttpErrorKind::UnsupportedScheme, "scheme " + scheme.value_or("") + " is not http or https");
  auto host = h->get(CURLUPART_HOST);
  if (!host || host->empty()) return fail(HttpErrorKind::InvalidUrl, "URL has no host");
  // Host names compare without case; keep them in lower case like the scheme.
  std::string lower = *host;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The lower-case host is written back to the handle, so "Example.COM" and "example.com" give the
  // same slot key in send and the same result from url_host.
  if (lower != *host) curl_url_set(h->u, CURLUPART_HOST, lower.c_str(), 0);
  return h;
}

// Used only when no callback flag explains the failure. Codes that merely say a callback stopped
// the transfer have no case here and would come out as Other.
HttpErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT: return HttpErrorKind::InvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::UnsupportedScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::Tls;
    case CURLE_SEND_ERROR: return HttpErrorKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return HttpErrorKind::Receive;
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrorKind::TooManyRedirects;
    default: return HttpErrorKind::Other;
  }
}

// Accepts the characters HTTP allows in a method or header name: visible ASCII without the listed
// separators. "X-Id" passes; "X Id", "X:Id" and the empty string do not. The loop variable is
// unsigned so that bytes from 0x80 up compare as large values and are refused.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(char(c)) != std::string_view::npos) return false;
  }
  return true;
}

// A CR or LF would end the header line and let the rest of the value be sent as further headers,
// and a NUL would cut the C string built in send. An empty value is accepted.
bool is_field_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The state of one transfer. It lives on send's stack, and each libcurl callback gets it through
// its user pointer. The flags record which callback ended the transfer and why; head_done switches
// the time check from head_limit, counted from started, to the idle limit, counted from
// last_activity.
struct Exchange {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  size_t limit = 0;
  Response response;
  bool too_large = false;
  bool aborted = false;
  bool timed_out = false;
  bool peer_refused = false;
  bool head_done = false;
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point last_activity{};
  std::chrono::milliseconds head_limit{0};
};

// The end of one response head: hands the final one to head_sink.
bool finish_head(Exchange* ex) {
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // interim 1xx
  // The same condition under which libcurl goes on to the next URL, so the sink does not see the
  // head of a redirect being followed. A 3xx without a Location header, such as a usual 304,
  // counts as final.
  if (ex->request->max_redirects > 0 && status >= 300 && status < 400 && ex->response.header("location"))
    return true;  // followed
  ex->head_done = true;
  // Restarts the idle clock, so a slow head does not eat into the time allowed for the first piece
  // of body.
  ex->last_activity = std::chrono::steady_clock::now();
  if (ex->request->head_sink && !ex->request->head_sink(uint16_t(status), ex->response.headers)) {
    ex->aborted = true;
    return false;
  }
  return true;
}

// Opens the socket of a connection once the request's check allows its address.
curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* a) {
  auto* ex = static_cast<Exchange*>(user);
  char text[INET6_ADDRSTRLEN] = {0};
  bool known = false;
  if (a->family == AF_INET) {
    known = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, text, sizeof text);
  } else if (a->family == AF_INET6) {
    known = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, text, sizeof text);
  }
  if (!known || !ex->request->allow_peer(text)) {
    // If another address of the host is allowed and connects, the transfer succeeds and this flag
    // is ignored; send reads it only after a failure.
    ex->peer_refused = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process executes.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// libcurl calls this regularly, also while no data moves, which is what lets a silent connection
// be ended. A non-zero return stops the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->request->should_abort && ex->request->should_abort()) {
    ex->aborted = true;
    return 1;
  }
  if (ex->request->idle_timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (!ex->head_done) {
      // The start time is not reset by redirects, so one head_limit covers connecting, the
      // followed redirects and the final head together.
      if (now - ex->started > ex->head_limit) {
        ex->timed_out = true;
        return 1;
      }
    } else if (now - ex->last_activity > *ex->request->idle_timeout) {
      ex->timed_out = true;
      return 1;
    }
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view piece(data, len);
  ex->last_activity = std::chrono::steady_clock::now();
  // With a sink the pieces are passed on and not kept: response.body stays empty and the size
  // limit does not apply.
  if (ex->request->body_sink) {
    if (!ex->request->body_sink(piece)) {
      ex->aborted = true;
      return 0;
    }
    return len;
  }
  // Checked before appending, so the stored body never exceeds the limit. With a limit of 10 and 8
  // bytes held, a piece of 2 fits, while a piece of 3 makes 11 and ends the transfer.
  if (ex->response.body.size() + len > ex->limit) {
    ex->too_large = true;
    return 0;
  }
  ex->response.body.append(piece);
  return len;
}

// libcurl calls this once per complete header line, and the data is not NUL-terminated. Returning
// anything but the length passed in stops the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx or a followed redirect): only the last counts.
    ex->response.headers.clear();
    return len;
  }
  line = trim(line);
  // The blank line ends a head. All its headers are stored by now, which finish_head needs for its
  // Location lookup and for the sink.
  if (line.empty()) return finish_head(ex) ? len : 0;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  // Splits at the first colon only, so a value that holds colons itself, such as a URL with a
  // port, stays whole.
  ex->response.headers.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return len;
}

struct EasyHandle {
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  // The handle goes first because it still points at the header list; libcurl does not copy the
  // list.
  ~EasyHandle() {
    curl_easy_cleanup(e);
    curl_slist_free_all(headers);
  }
};

}  // namespace
}  // namespace platform_http_client

std::string_view error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidUrl: return "InvalidUrl";
    case HttpErrorKind::UnsupportedScheme: return "UnsupportedScheme";
    case HttpErrorKind::Resolve: return "Resolve";
    case HttpErrorKind::Connect: return "Connect";
    case HttpErrorKind::Tls: return "Tls";
    case HttpErrorKind::Timeout: return "Timeout";
    case HttpErrorKind::Send: return "Send";
    case HttpErrorKind::Receive: return "Receive";
    case HttpErrorKind::TooLarge: return "TooLarge";
    case HttpErrorKind::Aborted: return "Aborted";
    case HttpErrorKind::TooManyRedirects: return "TooManyRedirects";
    case HttpErrorKind::Other: break;
  }
  // Reached for Other and for a value outside the enumeration, so the function returns a name in
  // either case.
  return "Other";
}

std::string HttpError::to_string() const {
  std::string s(error_kind_name(kind));
  if (!message.empty()) s += ": " + message;
  return s;
}

// Returns the first match when a header is repeated. The view points into this response and is
// valid only while its headers stay unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (platform_http_client::iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// The client's shared state. libcurl keeps a pointer to it for the lock callbacks, so it must stay
// at one address for as long as the share handle exists. share_locks guards libcurl's caches, one
// mutex per kind of data; hosts_mu guards in_flight.
struct Client::Impl {
  ClientConfig config;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex hosts_mu;
  std::condition_variable hosts_cv;
  std::map<std::string, unsigned> in_flight;

  // The access mode is ignored, so callers that only read a cache also exclude one another.
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // Holds one of the host's request slots for its lifetime.
  struct HostSlot {
    Impl* impl;
    std::string key;
    // Blocks until the host has a free slot, with no time limit of its own. A configured limit of
    // 0 is treated as 1, since otherwise the wait could never end.
    HostSlot(Impl* i, std::string k) : impl(i), key(std::move(k)) {
      std::unique_lock lk(impl->hosts_mu);
      unsigned limit = impl->config.max_connections_per_host ? impl->config.max_connections_per_host : 1;
      // Looking up the key creates a zero entry when there is none, so a waiter still works after
      // the destructor below has erased the host's entry.
      impl->hosts_cv.wait(lk, [&] { return impl->in_flight[key] < limit; });
      ++impl->in_flight[key];
    }
    ~HostSlot() {
      {
        std::lock_guard lk(impl->hosts_mu);
        // Dropping the entry at zero keeps the map to hosts in use instead of growing with each
        // host ever contacted.
        if (--impl->in_flight[key] == 0) impl->in_flight.erase(key);
      }
      // Waiters for all hosts share one condition variable. Waking just one could pick a waiter
      // for another host and leave the one that can proceed asleep.
      impl->hosts_cv.notify_all();
    }
  };
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>()) {
  platform_http_client::global_init();
  impl_->config = std::move(config);
  impl_->share = curl_share_init();
  // Without a share handle the client still works; each send then simply has no caches in common
  // with the others.
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
}

Client::~Client() {
  // Runs before impl_ is destroyed, so the mutexes still exist if libcurl locks them during the
  // clean-up. Every send on this client must have returned by then.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

const ClientConfig& Client::config() const { return impl_->config; }

// Blocks until the transfer ends. An error means that the exchange itself failed or was stopped; a
// 404 or 500 is a normal result with that status. The parsed URL and the slot are declared before
// the easy handle, so they outlive it: libcurl reads the URL handle during the transfer, and the
// slot is freed only after the handle's clean-up.
HResult<Response> Client::send(const Request& request) const {
  auto parsed = platform_http_client::parse_http_url(request.url);
  if (!parsed) return std::unexpected(parsed.error());
  platform_http_client::UrlHandle& url = **parsed;
  const bool https = url.get(CURLUPART_SCHEME) == "https";

  if (!platform_http_client::is_token(request.method)) return platform_http_client::fail(HttpErrorKind::Other, "invalid request method");
  for (const auto& h : request.headers)
    if (!platform_http_client::is_token(h.name) || !platform_http_client::is_field_value(h.value))
      return platform_http_client::fail(HttpErrorKind::Other, "invalid header field");

  // The default port is filled in, so an https URL without a port and one with port 443 count
  // towards the same limit. A redirect to another host stays on the slot of the first one.
  std::string host_key = url.get(CURLUPART_SCHEME).value_or("") + "://" + url.get(CURLUPART_HOST).value_or("") +
                         ":" + url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  Impl::HostSlot slot(impl_.get(), host_key);

  platform_http_client::EasyHandle easy;
  if (!easy.e) return platform_http_client::fail(HttpErrorKind::Other, "out of memory");
  CURL* e = easy.e;
  platform_http_client::Exchange ex;
  ex.request = &request;
  ex.easy = e;
  // Set after the slot was obtained, so time spent waiting for it does not count towards the time
  // limits.
  ex.started = ex.last_activity = std::chrono::steady_clock::now();
  ex.limit = impl_->config.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_CURLU, url.u);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (impl_->share) curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Certificate and host-name verification are always on.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->config.ca_bundle) curl_easy_setopt(e, CURLOPT_CAINFO, impl_->config.ca_bundle->c_str());
  // An empty proxy string turns proxies off explicitly; leaving the option unset would let libcurl
  // read the proxy environment variables.
  if (!impl_->config.use_environment_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // With 0 redirects allowed, libcurl does not follow any, and a 3xx comes back as an ordinary
  // response.
  if (request.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(request.max_redirects));
    // Never downgrade: from https only https redirects are followed.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  }
  auto timeout = request.timeout.value_or(impl_->config.timeout);
  // Zero would mean "no limit" or libcurl's default to the options below, so zero and negative
  // values become 1 ms.
  const long timeout_ms = long(timeout.count() > 0 ? timeout.count() : 1);
  ex.head_limit = std::chrono::milliseconds(timeout_ms);
  // With an idle limit there is no cap on the whole transfer: the timeout bounds connecting here
  // and the wait for the head in on_progress. Otherwise it covers everything, including the body.
  if (request.idle_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  } else {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  }
  if (request.idle_timeout || request.should_abort) {
    // libcurl leaves the progress callback off by default; without this line neither the idle
    // limit nor should_abort would be looked at.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &platform_http_client::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  }

  if (request.method == "HEAD") {
    // Tells libcurl that no body follows; it would otherwise wait for the bytes a HEAD response's
    // Content-Length announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets a body contain NUL bytes. libcurl does not copy the data, so the
    // request must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // Changes only the method word; the rest is still handled as a POST. A GET with a body and a
    // DELETE without one both take this path.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  bool has_expect = false;
  for (const auto& h : request.headers) {
    if (platform_http_client::iequals(h.name, "expect")) has_expect = true;
    // "Name;" is libcurl's form for a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // The result goes into a separate variable because a failed append returns null while the old
    // list still exists; easy.headers keeps it for the destructor to free.
    curl_slist* next = curl_slist_append(easy.headers, line.c_str());
    if (!next) return platform_http_client::fail(HttpErrorKind::Other, "out of memory");
    easy.headers = next;
  }
  // No "Expect: 100-continue" round trip unless the caller asks for it.
  if (!has_expect) {
    curl_slist* next = curl_slist_append(easy.headers, "Expect:");
    if (!next) return platform_http_client::fail(HttpErrorKind::Other, "out of memory");
    easy.headers = next;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, easy.headers);

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &platform_http_client::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &platform_http_client::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  if (request.allow_peer) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &platform_http_client::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
    // A reused connection would not open a socket, and the address check in on_open_socket would
    // be skipped.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // A stop by a callback reaches this point only as a general libcurl error, so the flags are
    // asked first to give the caller the real cause.
    if (ex.too_large) return platform_http_client::fail(HttpErrorKind::TooLarge, "response body larger than the client's limit");
    if (ex.aborted) return platform_http_client::fail(HttpErrorKind::Aborted, "stopped by the caller");
    if (ex.peer_refused) return platform_http_client::fail(HttpErrorKind::Connect, "the address is not allowed");
    if (ex.timed_out) return platform_http_client::fail(HttpErrorKind::Timeout, ex.head_done ? "no body data within the idle time limit"
                                                                         : "no response head within the time limit");
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return platform_http_client::fail(platform_http_client::kind_of(rc), std::move(msg));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = uint16_t(status);
  return std::move(ex.response);
}

// Created on first use, which the language makes thread-safe, with the default configuration.
// Callers share its caches and its per-host limit.
Client& shared_client() {
  static Client client;
  return client;
}

HResult<void> check_url(std::string_view url) {
  auto parsed = platform_http_client::parse_http_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

// Resolves as a browser does for a link: "c" against a base with path /a/b gives /a/c, and an
// absolute reference replaces the base entirely.
HResult<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  auto parsed = platform_http_client::parse_http_url(base);
  if (!parsed) return std::unexpected(parsed.error());
  if (reference.find('\0') != std::string_view::npos)
    return platform_http_client::fail(HttpErrorKind::InvalidUrl, "reference holds a NUL byte");
  std::string ref(reference);
  // Setting a relative URL on a handle that holds an absolute one resolves it.
  CURLUcode rc = curl_url_set((*parsed)->u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return platform_http_client::fail(HttpErrorKind::InvalidUrl, curl_url_strerror(rc));
  auto out = (*parsed)->get(CURLUPART_URL);
  if (!out) return platform_http_client::fail(HttpErrorKind::InvalidUrl, "cannot form the resolved URL");
  // An absolute reference may bring its own scheme, which the flag above lets through, so the
  // result has to pass the http(s) check again.
  if (auto ok = check_url(*out); !ok) return std::unexpected(ok.error());
  return *out;
}

// Builds the text from chosen parts only, so user name, password, query and fragment are left out.
// The port appears only if the URL states one. Text that does not parse is not echoed.
std::string redacted_url(std::string_view url) {
  auto parsed = platform_http_client::parse_http_url(url);
  if (!parsed) return "<invalid url>";
  const platform_http_client::UrlHandle& h = **parsed;
  std::string out = h.get(CURLUPART_SCHEME).value_or("") + "://" + h.get(CURLUPART_HOST).value_or("");
  if (auto port = h.get(CURLUPART_PORT)) out += ":" + *port;
  out += h.get(CURLUPART_PATH).value_or("/");
  return out;
}

// The host comes back in lower case, as the parser stores it, and without the port.
std::optional<std::string> url_host(std::string_view url) {
  auto parsed = platform_http_client::parse_http_url(url);
  if (!parsed) return std::nullopt;
  return (*parsed)->get(CURLUPART_HOST);
}

}  // namespace quil_platform::http
