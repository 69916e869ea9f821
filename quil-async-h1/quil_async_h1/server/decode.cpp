#include "quil_async_h1/server/decode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"

namespace quil_async_h1::server {

namespace {

constexpr std::string_view kLogTarget = "quil_async_h1::server::decode";

}  // namespace

  using quil_base::base::ParseIntErrorKind;

namespace server_decode {
namespace {
std::string_view as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool is_unreserved_or_sub_delim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default: return false;
  }
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The request body as the handler sees it: reads may send "100 Continue" first.
class HandlerBodyReader : public BodyReader {
 public:
  explicit HandlerBodyReader(std::shared_ptr<ServerBody> body) : body_(std::move(body)) {}
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf) override { return body_->read(buf, true); }

 private:
  std::shared_ptr<ServerBody> body_;
};

// Digits only, as "content-length" is defined; anything else could be read two ways.
std::expected<uint64_t, std::string_view> parse_length(std::string_view s) {
  if (s.empty()) return std::unexpected(quil_base::base::parse_int_message(ParseIntErrorKind::Empty));
  for (char c : s)
    if (c < '0' || c > '9') return std::unexpected(quil_base::base::parse_int_message(ParseIntErrorKind::InvalidDigit));
  auto v = quil_base::base::parse_int<uint64_t>(s);
  if (!v) return std::unexpected(quil_base::base::parse_int_message(v.error()));
  return *v;
}
}  // namespace
}  // namespace server_decode

bool is_valid_host_header(std::string_view v) {
  if (v.empty()) return false;
  size_t i = 0;
  if (v[0] == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (size_t k = 1; k < close; ++k)
      if (!server_decode::is_hex(v[k]) && v[k] != ':' && v[k] != '.') return false;
    i = close + 1;
  } else {
    while (i < v.size() && v[i] != ':') {
      if (v[i] == '%') {
        if (i + 2 >= v.size() || !server_decode::is_hex(v[i + 1]) || !server_decode::is_hex(v[i + 2])) return false;
        i += 3;
        continue;
      }
      if (!server_decode::is_unreserved_or_sub_delim(v[i])) return false;
      ++i;
    }
    if (i == 0) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (size_t k = i + 1; k < v.size(); ++k)
    if (v[k] < '0' || v[k] > '9') return false;
  return true;
}

HttpResult<Url> url_from_request(std::string_view method, std::string_view target, std::span<const HeaderSlot> headers) {
  return url_from_request(method, target, headers, nullptr);
}

namespace server_decode {
namespace {
// The URL of a request, handed to `emit` (a Url&&), or to `on_root` (the cached root
// URL of the request's host and the target: true when it took the URL from there).
template <class OnRoot, class Emit>
HttpResult<void> url_from_request_with(std::string_view method, std::string_view target,
                                       std::span<const HeaderSlot> headers, UrlCache* cache, OnRoot&& on_root,
                                       Emit&& emit) {
  if (target.empty()) return http_fail("No uri found");
  const HeaderSlot* host = nullptr;
  for (const auto& h : headers) {
    if (!ascii_iequals(h.name, "host")) continue;
    // Two Host lines leave it open which one names the server.
    if (host) return http_fail("Invalid Host header", 400);
    host = &h;
  }
  if (!host) return http_fail("Mandatory Host header missing");
  std::string_view host_value = server_decode::as_text(host->value);
  // A Host value the cache holds has passed the checks below already.
  const bool known = cache && cache->root && cache->host == host_value;
  if (!known) {
    if (auto e = utf8_error(host->value)) return http_fail(*e);
    if (!is_valid_host_header(host_value)) return http_fail("Invalid Host header", 400);
  }

  const bool absolute = target.starts_with("http://") || target.starts_with("https://");
  const bool origin_form = !absolute && target.starts_with("/");
  if (origin_form && cache) {
    if (!known) {
      // A valid Host value holds none of the bytes that would make from_parts join it
      // to the target, so the URL of any target on it is the root's with that target.
      cache->root.reset();
      cache->target.clear();
      cache->href.clear();
      if (auto root = Url::from_parts("http", host_value, "/")) {
        cache->host.assign(host_value);
        cache->root = std::move(*root);
      }
    }
    if (cache->root && cache->host == host_value && on_root(*cache->root, target)) return {};
  }
  quil_base::Result<Url> url = quil_base::err(quil_base::ErrorCode::Unknown, "");
  if (absolute) {
    url = Url::parse(target);
  } else if (origin_form) {
    url = Url::from_parts("http", host_value, target);
  } else if (ascii_iequals(method, "connect")) {
    url = Url::from_parts("http", target, "/");
  } else {
    return http_fail("unexpected uri format");
  }
  if (!url) return http_fail(url.error().msg());
  emit(std::move(*url));
  return {};
}
}  // namespace
}  // namespace server_decode

HttpResult<Url> url_from_request(std::string_view method, std::string_view target, std::span<const HeaderSlot> headers,
                                 UrlCache* cache) {
  std::optional<Url> out;
  auto done = server_decode::url_from_request_with(
      method, target, headers, cache,
      [&out](const Url& root, std::string_view t) {
        out = root.with_target(t);
        return out.has_value();
      },
      [&out](Url&& url) { out.emplace(std::move(url)); });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*out);
}

HttpResult<void> url_from_request_into(std::string_view method, std::string_view target,
                                       std::span<const HeaderSlot> headers, UrlCache* cache, Url& out) {
  return server_decode::url_from_request_with(
      method, target, headers, cache,
      [&out, cache](const Url& root, std::string_view t) {
        // `out` holds the URL built for this target before (the request it belongs to
        // is reused): nothing to build.
        if (!cache->href.empty() && cache->target == t && out.as_str() == cache->href) return true;
        if (!root.with_target_into(t, out)) return false;
        cache->target.assign(t);
        cache->href.assign(out.as_str());
        return true;
      },
      [&out](Url&& url) { out = std::move(url); });
}

namespace server_decode {

// Checks a complete head and builds its request over `reuse` when it is given and
// not moved from (Request::recycle), else through `make(method, url)`, which puts the
// request where it is to stay and returns it; the body's framing.
// Room for the parsed header lines, left unset: the parser sets each slot it fills
// before anything reads it, and a head fills a handful of the 128.
struct HeaderSlotRoom {
  HeaderSlotRoom() {}
  union {
    HeaderSlot slots[kMaxHeaders];
  };
};

template <class Make>
HttpResult<RequestFraming> decode_head_with(std::span<const uint8_t> head, Make&& make, UrlCache* urls = nullptr,
                                            Request* reuse = nullptr) {
  HeaderSlotRoom room;
  const std::span<HeaderSlot> slots(room.slots);
  auto parsed = parse_request_head(head, slots);
  if (!parsed) return http_fail(std::string(parse_error_text(parsed.error())));
  if (!*parsed) return http_fail("Malformed HTTP head");
  const RequestHead& h = **parsed;
  if (h.minor_version != 1) return http_fail(fmt::format("Unsupported HTTP version 1.{}", h.minor_version));

  auto header_slots = std::span<const HeaderSlot>(slots.data(), h.header_count);
  auto method = parse_method(h.method);
  Request* built = nullptr;
  // The URL is checked before the method, in either case.
  if (reuse && reuse->recycle(method.value_or(Method::Get))) {
    auto url = url_from_request_into(h.method, h.target, header_slots, urls, reuse->url());
    if (!url) return std::unexpected(std::move(url.error()));
    if (!method) return http_fail("Invalid HTTP method");
    built = reuse;
  } else {
    auto url = url_from_request(h.method, h.target, header_slots, urls);
    if (!url) return std::unexpected(std::move(url.error()));
    if (!method) return http_fail("Invalid HTTP method");
    built = &make(*method, std::move(*url));
  }
  Request& req = *built;
  req.set_version(Version::Http1_1);
  // Room for the fields a server adds (the caller's address, for one).
  req.headers().reserve(h.header_count + 2);
  for (const auto& slot : header_slots) {
    std::string_view value = server_decode::as_text(slot.value);
    if (is_ascii(value)) {
      // The parser took only a token for the name and tab and printable bytes for the value.
      req.headers().append_parsed(slot.name, value);
      continue;
    }
    if (auto e = utf8_error(slot.value)) return http_fail(*e);
    {
      // Any header may carry a credential (a token header, a cookie): its value stays out of the log.
      QLOG_WARN("got non ascii header: {}, {}", slot.name, *Headers::check_value(value));
      req.headers().append(slot.name, percent_encode_non_alnum(value));
    }
  }

  RequestFraming framing;
  const auto* cl = req.headers().get("content-length");
  const auto* te = req.headers().get("transfer-encoding");
  std::optional<uint64_t> length;
  if (cl) {
    // Every line and list element must give the same length.
    for (std::string_view part : split_list(*cl)) {
      auto v = server_decode::parse_length(part);
      if (!v) return http_fail(std::string(v.error()), 400);
      if (length && *length != *v) return http_fail("Conflicting Content-Length headers", 400);
      length = *v;
    }
    if (!length) return http_fail(std::string(quil_base::base::parse_int_message(quil_base::base::ParseIntErrorKind::Empty)), 400);
  }
  if (length && te) return http_fail("Unexpected Content-Length header", 400);
  if (te) {
    // Only the final coding frames the body, and it must be chunked: anything else
    // leaves the end of the body unknown.
    auto codings = split_list(*te);
    bool chunked_last = !codings.empty() && ascii_iequals(codings.back(), "chunked");
    for (size_t i = 0; i + 1 < codings.size(); ++i)
      if (ascii_iequals(codings[i], "chunked")) chunked_last = false;
    if (!chunked_last) return http_fail("Unsupported Transfer-Encoding", 400);
    framing.kind = RequestFraming::Kind::Chunked;
  } else if (length) {
    framing.kind = RequestFraming::Kind::Fixed;
    framing.length = *length;
  }
  auto expect = req.headers().first("expect");
  framing.expect_continue = expect && *expect == "100-continue";
  return framing;
}

}  // namespace server_decode

HttpResult<DecodedHead> decode_head(std::span<const uint8_t> head) {
  std::optional<DecodedHead> out;
  auto framing = server_decode::decode_head_with(head, [&out](Method m, Url&& url) -> Request& {
    out.emplace(DecodedHead{Request(m, std::move(url)), {}});
    return out->request;
  });
  if (!framing) return std::unexpected(std::move(framing.error()));
  out->framing = *framing;
  return std::move(*out);
}

// ---- body ----

ServerBody::ServerBody(std::shared_ptr<BufReader> reader, RequestFraming framing, OneShotSender<Trailers> trailers)
    : reader_(std::move(reader)), framing_(framing), remaining_(framing.length) {
  if (framing_.kind == RequestFraming::Kind::Chunked)
    chunked_ = std::make_unique<chunked::ChunkedReader>(reader_, std::move(trailers));
}

bool ServerBody::finished() const {
  switch (framing_.kind) {
    case RequestFraming::Kind::Empty: return true;
    case RequestFraming::Kind::Fixed: return remaining_ == 0;
    case RequestFraming::Kind::Chunked: return ended_;
  }
  return true;
}

std::optional<uint64_t> ServerBody::remaining() const {
  switch (framing_.kind) {
    case RequestFraming::Kind::Empty: return uint64_t(0);
    case RequestFraming::Kind::Fixed: return remaining_;
    case RequestFraming::Kind::Chunked: return ended_ ? std::optional<uint64_t>(0) : std::nullopt;
  }
  return std::nullopt;
}

bool ServerBody::continue_pending() const { return framing_.expect_continue && !continue_sent_ && !finished(); }

asio::awaitable<IoResult<size_t>> ServerBody::read(std::span<uint8_t> buf, bool from_handler) {
  if (busy_.exchange(true, std::memory_order_acquire))
    co_return io_fail(IoErrorKind::Other, "the request body is being read by another task");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{busy_};

  if (finished() || buf.empty()) co_return size_t(0);
  if (from_handler && framing_.expect_continue && !continue_sent_) {
    continue_sent_ = true;
    auto text = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kContinueResponse.data()),
                                         kContinueResponse.size());
    // A failed write shows up in the read that follows.
    (void)co_await reader_->stream()->write_all(text);
  }
  co_return co_await read_from_connection(buf);
}

asio::awaitable<IoResult<size_t>> ServerBody::read_from_connection(std::span<uint8_t> buf) {
  // Only a read that has to wait for the connection is watched.
  struct Watch {
    BodyReadObserver* observer;
    Watch(BodyReadObserver* o, uint64_t delivered) : observer(o) {
      if (observer) observer->body_read_started(delivered);
    }
    ~Watch() {
      if (observer) observer->body_read_ended();
    }
  } watch(observer_ && reader_->buffered().empty() ? observer_.get() : nullptr, delivered_);
  if (framing_.kind == RequestFraming::Kind::Fixed) {
    if (buf.size() > remaining_) buf = buf.first(size_t(remaining_));
    auto n = co_await reader_->read(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0)
      co_return io_fail(IoErrorKind::UnexpectedEof,
                        fmt::format("connection ended with {} bytes of the request body still to come", remaining_));
    remaining_ -= *n;
    delivered_ += *n;
    co_return *n;
  }
  auto n = co_await chunked_->read(buf);
  if (n && *n == 0) ended_ = true;
  if (n) delivered_ += *n;
  co_return n;
}

asio::awaitable<IoResult<uint64_t>> RequestBodyHandle::drain() {
  if (!body_) co_return uint64_t(0);
  std::vector<uint8_t> scratch(8192);
  co_return co_await drain(scratch);
}

asio::awaitable<IoResult<uint64_t>> RequestBodyHandle::drain(std::span<uint8_t> scratch, uint64_t limit) {
  if (!body_) co_return uint64_t(0);
  uint64_t total = 0;
  while (total < limit) {
    auto room = std::span<uint8_t>(scratch.data(), size_t(std::min<uint64_t>(scratch.size(), limit - total)));
    auto n = co_await body_->read(room, false);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return total;
    total += *n;
  }
  co_return total;
}

namespace server_decode {
namespace {
// Where a complete head ends in `buf` (the blank line included), when it ends within
// the head limit.
std::optional<size_t> head_end(std::span<const uint8_t> buf) {
  const size_t n = std::min(buf.size(), kMaxHeadBytes - 1);
  // From line end to line end: a head has a few dozen bytes per line.
  for (size_t i = 3; i < n; ++i) {
    const void* lf = std::memchr(buf.data() + i, '\n', n - i);
    if (!lf) break;
    i = size_t(static_cast<const uint8_t*>(lf) - buf.data());
    if (buf[i - 1] == '\r' && buf[i - 2] == '\n' && buf[i - 3] == '\r') return i + 1;
  }
  return std::nullopt;
}
}  // namespace
}  // namespace server_decode

namespace server_decode {
namespace {
// Sets up the body of a request decoded from a head with `framing`, and the
// connection's addresses.
void attach_body(DecodedRequest& out, const RequestFraming& framing, const std::shared_ptr<BufReader>& reader,
                 std::shared_ptr<const ConnectionAddrs> addrs) {
  Request& req = out.request;
  if (addrs) req.set_addrs(std::move(addrs));
  else req.set_addrs(reader->stream()->local_addr(), reader->stream()->peer_addr());
  if (framing.kind != RequestFraming::Kind::Empty) {
    bool is_chunked = framing.kind == RequestFraming::Kind::Chunked;
    OneShotSender<Trailers> trailers;
    if (is_chunked) trailers = req.take_trailers_sender();
    auto body = std::make_shared<ServerBody>(reader, framing, std::move(trailers));
    std::optional<uint64_t> len;
    if (!is_chunked) len = framing.length;
    req.set_body(Body::from_reader(std::make_unique<HandlerBodyReader>(body), len));
    out.body = RequestBodyHandle(body);
  }
}

// The request of a complete head, built in `out` over the request it holds, its body
// set up.
HttpResult<void> decode_request_into(std::span<const uint8_t> head, const std::shared_ptr<BufReader>& reader,
                                     std::shared_ptr<const ConnectionAddrs> addrs, std::optional<DecodedRequest>& out,
                                     UrlCache* urls = nullptr) {
  Request* reuse = nullptr;
  if (out) {
    out->body = RequestBodyHandle();
    reuse = &out->request;
  }
  auto framing = server_decode::decode_head_with(
      head, [&out](Method m, Url&& url) -> Request& { return out.emplace(m, std::move(url)).request; }, urls, reuse);
  if (!framing) {
    out.reset();
    return std::unexpected(std::move(framing.error()));
  }
  attach_body(*out, *framing, reader, std::move(addrs));
  return {};
}

// The same, as decode() gives it.
HttpResult<std::optional<DecodedRequest>> decode_request(std::span<const uint8_t> head,
                                                         const std::shared_ptr<BufReader>& reader,
                                                         std::shared_ptr<const ConnectionAddrs> addrs) {
  HttpResult<std::optional<DecodedRequest>> result = std::optional<DecodedRequest>();
  auto done = decode_request_into(head, reader, std::move(addrs), *result);
  if (!done) return std::unexpected(std::move(done.error()));
  return result;
}
}  // namespace
}  // namespace server_decode

HttpResult<std::optional<DecodedRequest>> decode_stream_end(const IoFailure* failure) {
  // A reset between requests is the peer going away, like the end of the stream.
  if (!failure || failure->kind == IoErrorKind::ConnectionReset) return std::optional<DecodedRequest>();
  return std::unexpected(HttpError::from_io(*failure));
}

std::optional<HttpResult<void>> decode_buffered_into(const std::shared_ptr<BufReader>& reader,
                                                     std::shared_ptr<const ConnectionAddrs> addrs,
                                                     std::optional<DecodedRequest>& out, UrlCache* urls) {
  auto buffered = reader->buffered();
  auto end = server_decode::head_end(buffered);
  if (!end) return std::nullopt;
  // The whole head is in the read buffer: parse it where it is.
  auto done = server_decode::decode_request_into(buffered.first(*end), reader, std::move(addrs), out, urls);
  reader->consume(*end);
  return done;
}

std::optional<HttpResult<std::optional<DecodedRequest>>> decode_buffered(const std::shared_ptr<BufReader>& reader,
                                                                         std::shared_ptr<const ConnectionAddrs> addrs) {
  std::optional<DecodedRequest> out;
  auto done = decode_buffered_into(reader, std::move(addrs), out);
  if (!done) return std::nullopt;
  if (!*done) return HttpResult<std::optional<DecodedRequest>>(std::unexpected(std::move(done->error())));
  return HttpResult<std::optional<DecodedRequest>>(std::move(out));
}

asio::awaitable<HttpResult<std::optional<DecodedRequest>>> decode(std::shared_ptr<BufReader> reader,
                                                                  std::shared_ptr<const ConnectionAddrs> addrs) {
  auto first = co_await reader->fill_buf();
  if (!first) co_return decode_stream_end(&first.error());
  if (first->empty()) co_return decode_stream_end(nullptr);
  if (auto whole = decode_buffered(reader, addrs)) co_return std::move(*whole);

  // Collect the head line by line, up to the limit.
  std::vector<uint8_t> head;
  for (;;) {
    auto n = co_await reader->read_line(head, kMaxHeadBytes);
    if (!n) co_return std::unexpected(HttpError::from_io(n.error()));
    // The peer ended the stream, perhaps in the middle of a head: no request.
    if (*n == 0) co_return std::optional<DecodedRequest>();
    if (head.size() >= kMaxHeadBytes) co_return http_fail("Head byte length should be less than 8kb");
    size_t s = head.size();
    if (s >= 4 && std::memcmp(head.data() + s - 4, "\r\n\r\n", 4) == 0) break;
  }
  co_return server_decode::decode_request(head, reader, std::move(addrs));
}

}  // namespace quil_async_h1::server
