#pragma once
// The server request decoder: reads one request head from a connection, checks it,
// builds the request and attaches a body that goes on reading from the connection.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quil_async_h1/chunked/decoder.h"
#include "quil_async_h1/head_parser.h"
#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"

namespace quil_async_h1::server {

inline constexpr size_t kMaxHeadBytes = 8192;
inline constexpr size_t kMaxHeaders = 128;
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

// How the request body is framed.
struct RequestFraming {
  enum class Kind : uint8_t { Empty, Fixed, Chunked };
  Kind kind = Kind::Empty;
  uint64_t length = 0;           // Fixed
  bool expect_continue = false;  // "expect: 100-continue"
};

struct DecodedHead {
  Request request;
  RequestFraming framing;
};

// Checks a complete head (request line, header lines, blank line) and builds the
// request with its URL, headers and version; the body is left for decode() to attach.
// Failures: status 400 for the framing headers ("content-length", "transfer-encoding")
// and an invalid Host, 500 otherwise.
HttpResult<DecodedHead> decode_head(std::span<const uint8_t> head);

// The absolute URL of a request: an absolute target as it is, an origin-form target
// appended to "http://" and the Host value, a CONNECT authority as "http://" target "/".
// The Host value must be a plain host[:port], so it can never change the path or query.
HttpResult<Url> url_from_request(std::string_view method, std::string_view target, std::span<const HeaderSlot> headers);

// What a connection keeps of its requests' Host to build the next URL: the last Host
// value that passed its checks and the URL of "/" on it. The requests of one
// connection nearly always name one host, which is then read once.
struct UrlCache {
  std::string host;
  std::optional<Url> root;
  // The last target built into a request's URL on that root, and that URL's text: a
  // URL that still reads so is the URL of the same target again (a poll).
  std::string target;
  std::string href;
};
// The same, reading the Host value through `cache` (which may be null): the same URL
// and the same failures.
HttpResult<Url> url_from_request(std::string_view method, std::string_view target, std::span<const HeaderSlot> headers,
                                 UrlCache* cache);
// The same, written into `out` over its storage (left as it was on a failure).
HttpResult<void> url_from_request_into(std::string_view method, std::string_view target,
                                       std::span<const HeaderSlot> headers, UrlCache* cache, Url& out);

// Whether `value` is a Host header value of the form host[:port] (reg-name, IPv4 or
// bracketed IPv6 host).
bool is_valid_host_header(std::string_view value);

// Told when a read of the request body waits for bytes from the connection, so the
// connection loop can bound how long a body may stay silent. Called on the task that
// reads the body.
class BodyReadObserver {
 public:
  virtual ~BodyReadObserver() = default;
  // `delivered`: the body bytes handed out so far (what the rate floor measures).
  virtual void body_read_started(uint64_t delivered) = 0;
  virtual void body_read_ended() = 0;
};

// The request body's reader shared between the request (for the handler) and the
// connection loop (which discards what the handler left).
class ServerBody {
 public:
  ServerBody(std::shared_ptr<BufReader> reader, RequestFraming framing, OneShotSender<Trailers> trailers);

  // `from_handler` reads send the "100 Continue" interim response first when the client
  // asked for it; the loop's drain does not.
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf, bool from_handler);
  // True when the whole body has been read.
  bool finished() const;
  // The bytes still to come of a body with a known length; nullopt for a chunked one.
  std::optional<uint64_t> remaining() const;
  // The client waits for "100 Continue" that was never sent, so the rest of its body
  // will not come: the connection cannot be reused.
  bool continue_pending() const;
  // Watches the reads that have to wait for the connection (none by default).
  void set_observer(std::shared_ptr<BodyReadObserver> observer) { observer_ = std::move(observer); }

 private:
  asio::awaitable<IoResult<size_t>> read_from_connection(std::span<uint8_t> buf);

  std::shared_ptr<BufReader> reader_;
  std::shared_ptr<BodyReadObserver> observer_;
  RequestFraming framing_;
  uint64_t remaining_ = 0;
  uint64_t delivered_ = 0;
  std::unique_ptr<chunked::ChunkedReader> chunked_;
  bool continue_sent_ = false;
  bool ended_ = false;
  std::atomic<bool> busy_{false};
};

// The connection loop's own hold on the request body.
class RequestBodyHandle {
 public:
  RequestBodyHandle() = default;
  explicit RequestBodyHandle(std::shared_ptr<ServerBody> body) : body_(std::move(body)) {}
  bool is_empty() const { return body_ == nullptr; }
  // Reads what the handler left unread and discards it; the number of bytes.
  asio::awaitable<IoResult<uint64_t>> drain();
  // The same through the caller's scratch buffer (not empty), stopping once `limit`
  // bytes have been discarded (the body may then not be finished).
  asio::awaitable<IoResult<uint64_t>> drain(std::span<uint8_t> scratch,
                                            uint64_t limit = std::numeric_limits<uint64_t>::max());
  bool continue_pending() const { return body_ && body_->continue_pending(); }
  // True without a body, or once it has been read to its end.
  bool finished() const { return !body_ || body_->finished(); }
  std::optional<uint64_t> remaining() const { return body_ ? body_->remaining() : std::optional<uint64_t>(0); }
  void set_observer(std::shared_ptr<BodyReadObserver> observer) {
    if (body_) body_->set_observer(std::move(observer));
  }

 private:
  std::shared_ptr<ServerBody> body_;
};

struct DecodedRequest {
  DecodedRequest(Request r, RequestBodyHandle b) : request(std::move(r)), body(std::move(b)) {}
  // The request built in place, without a body yet.
  DecodedRequest(Method method, Url&& url) : request(method, std::move(url)) {}

  Request request;
  RequestBodyHandle body;
};

// Reads the next head through `reader` (the connection's one reader) and sets up the
// request. nullopt: the peer ended the stream before a complete head. `addrs`, when
// given, are the connection's address texts shared by its requests; else they are
// asked of the stream.
asio::awaitable<HttpResult<std::optional<DecodedRequest>>> decode(std::shared_ptr<BufReader> reader,
                                                                  std::shared_ptr<const ConnectionAddrs> addrs = nullptr);

// The same without waiting, when `reader` already holds a complete head (else nullopt,
// and nothing is consumed): what a connection loop tries first.
std::optional<HttpResult<std::optional<DecodedRequest>>> decode_buffered(const std::shared_ptr<BufReader>& reader,
                                                                         std::shared_ptr<const ConnectionAddrs> addrs);
// The same, building the request in `out` where the caller keeps it, over the storage
// of the request `out` holds (its URL, its header map; its body handle is dropped):
// nullopt when the head is not complete (nothing consumed), else whether it decoded,
// `out` then holding the request (emptied on a failure). `urls`, when given, is the
// connection's URL cache.
std::optional<HttpResult<void>> decode_buffered_into(const std::shared_ptr<BufReader>& reader,
                                                     std::shared_ptr<const ConnectionAddrs> addrs,
                                                     std::optional<DecodedRequest>& out, UrlCache* urls = nullptr);
// What decode() gives when its first read fails (`failure`) or finds the end of the
// stream (nullptr) before any byte of a head.
HttpResult<std::optional<DecodedRequest>> decode_stream_end(const IoFailure* failure);

}  // namespace quil_async_h1::server
