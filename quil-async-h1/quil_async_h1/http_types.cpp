#include "quil_async_h1/http_types.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "quil_async_h1/char_classes.h"
#include "quil_base/base/debug_text.h"

namespace quil_async_h1 {

namespace h1_http_types {
namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

constexpr std::array<std::string_view, 9> kMethodNames{"CONNECT", "DELETE", "GET",  "HEAD", "OPTIONS",
                                                       "PATCH",   "POST",   "PUT", "TRACE"};

std::string opt_version(std::optional<Version> v) {
  if (!v) return std::string(quil_base::base::kNone);
  return quil_base::base::some(*v == Version::Http1_1 ? "Http1_1" : "Http1_0");
}
}  // namespace
}  // namespace h1_http_types

std::string_view method_name(Method m) { return h1_http_types::kMethodNames[size_t(m)]; }

std::optional<Method> parse_method(std::string_view name) {
  for (size_t i = 0; i < h1_http_types::kMethodNames.size(); ++i)
    if (ascii_iequals(name, h1_http_types::kMethodNames[i])) return Method(i);
  return std::nullopt;
}

std::optional<std::string_view> reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// ---- Headers ----

std::optional<std::string_view> Headers::check_name(std::string_view name) {
  if (name.empty()) return "header name is empty";
  for (unsigned char c : name)
    if (!is_token_char(c)) return "header name holds a byte that is not a token character";
  return std::nullopt;
}

std::optional<std::string_view> Headers::check_value(std::string_view value) {
  for (unsigned char c : value) {
    if (is_ascii_value_char(c)) continue;
    if (c >= 0x80) return "header value is not ASCII";
    return "header value holds a control character";
  }
  return std::nullopt;
}

const Headers::Entry* Headers::find(std::string_view name) const {
  for (const auto& e : *this)
    if (ascii_iequals(e.name, name)) return &e;
  return nullptr;
}
Headers::Entry* Headers::find(std::string_view name) {
  for (size_t i = 0; i < count_; ++i)
    if (ascii_iequals(entries_[i].name, name)) return &entries_[i];
  return nullptr;
}

Headers::Entry& Headers::add_lower(std::string_view lower_name, std::string_view value) {
  if (count_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[count_++];
  // A map reused for message after message mostly gets the same fields in the same
  // order: an entry that holds the name already keeps it.
  if (e.name != lower_name) e.name.assign(lower_name);
  e.values.assign(value);
  return e;
}

void Headers::add(std::string_view name, std::string_view value) {
  if (count_ < entries_.size() && ascii_iequals(entries_[count_].name, name)) {
    entries_[count_++].values.assign(value);
    return;
  }
  Entry& e = add_lower(name, value);
  for (char& c : e.name) c = h1_http_types::lower(c);
}

bool Headers::append(std::string_view name, std::string_view value) {
  if (check_name(name) || check_value(value)) return false;
  if (Entry* e = find(name)) {
    e->values.push_back(value);
    return true;
  }
  add(name, value);
  return true;
}

void Headers::append_parsed(std::string_view name, std::string_view value) {
  if (Entry* e = find(name)) {
    e->values.push_back(value);
    return;
  }
  add(name, value);
}

bool Headers::insert(std::string_view name, std::string_view value) {
  if (check_name(name) || check_value(value)) return false;
  if (Entry* e = find(name)) {
    e->values.assign(value);
    return true;
  }
  add(name, value);
  return true;
}

void Headers::insert_valid(std::string_view lower_name, std::string_view value) {
  if (Entry* e = find(lower_name)) {
    e->values.assign(value);
    return;
  }
  add_lower(lower_name, value);
}

void Headers::remove(std::string_view name) {
  // A removed entry moves behind the fields (the rest keep their order), its storage
  // kept for the next field.
  for (size_t i = 0; i < count_;) {
    if (!ascii_iequals(entries_[i].name, name)) {
      ++i;
      continue;
    }
    std::rotate(entries_.begin() + ptrdiff_t(i), entries_.begin() + ptrdiff_t(i + 1),
                entries_.begin() + ptrdiff_t(count_));
    --count_;
  }
}

const HeaderValues* Headers::get(std::string_view name) const {
  const Entry* e = find(name);
  return e ? &e->values : nullptr;
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  const Entry* e = find(name);
  if (!e || e->values.empty()) return std::nullopt;
  return std::string_view(e->values.front());
}

std::optional<std::string_view> Headers::last(std::string_view name) const {
  const Entry* e = find(name);
  if (!e || e->values.empty()) return std::nullopt;
  return std::string_view(e->values.back());
}

std::string Headers::debug_string() const {
  std::string out = "{";
  bool first_entry = true;
  for (const auto& e : *this) {
    if (!first_entry) out += ", ";
    first_entry = false;
    out += quil_base::base::debug_str(e.name);
    out += ": [";
    bool secret = e.name == "authorization" || e.name == "proxy-authorization" || e.name == "cookie";
    for (size_t i = 0; i < e.values.size(); ++i) {
      if (i) out += ", ";
      if (secret) {
        out += "\"<hidden>\"";
      } else if (e.name == "referer") {
        // a referring URL's query may carry a token
        std::string_view v = e.values[i];
        out += quil_base::base::debug_str(v.substr(0, v.find('?')));
      } else {
        out += quil_base::base::debug_str(e.values[i]);
      }
    }
    out += "]";
  }
  out += "}";
  return out;
}

// ---- Body ----

Body Body::from_bytes(std::string bytes) {
  Body b;
  b.len_ = bytes.size();
  b.bytes_ = std::move(bytes);
  b.mime_static_ = "application/octet-stream";
  return b;
}

Body Body::from_string(std::string text) {
  Body b = from_bytes(std::move(text));
  b.mime_static_ = "text/plain;charset=utf-8";
  return b;
}

Body Body::from_json(std::string json_text) {
  Body b = from_bytes(std::move(json_text));
  b.mime_static_ = "application/json";
  return b;
}

Body Body::from_reader(std::unique_ptr<BodyReader> reader, std::optional<uint64_t> len) {
  Body b;
  b.reader_ = std::move(reader);
  b.len_ = len;
  b.mime_static_ = "application/octet-stream";
  return b;
}

Body Body::from_shared(std::shared_ptr<const std::string> bytes, std::string_view mime) {
  Body b;
  b.len_ = bytes ? bytes->size() : 0;
  b.shared_ = std::move(bytes);
  // The usual types are kept as literals; others are copied.
  for (std::string_view known : {"application/octet-stream", "text/plain;charset=utf-8", "application/json"}) {
    if (mime == known) {
      b.mime_static_ = known;
      return b;
    }
  }
  b.set_mime(std::string(mime));
  return b;
}

void Body::clear() {
  reader_.reset();
  bytes_.clear();
  shared_.reset();
  pos_ = 0;
  len_ = 0;
  read_ = 0;
  mime_static_ = {};
  mime_owned_.clear();
}

Body Body::take() {
  Body out(std::move(*this));
  clear();
  return out;
}

std::span<const uint8_t> Body::memory() const {
  const std::string& s = shared_ ? *shared_ : bytes_;
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::span<const uint8_t> Body::memory_remaining() const {
  if (reader_) return {};
  return memory().subspan(pos_);
}

asio::awaitable<IoResult<size_t>> Body::read(std::span<uint8_t> buf) {
  if (!reader_) {
    auto rest = memory_remaining();
    size_t n = std::min(buf.size(), rest.size());
    std::memcpy(buf.data(), rest.data(), n);
    pos_ += n;
    co_return n;
  }
  if (len_) {
    uint64_t remaining = *len_ - read_;
    if (remaining == 0) co_return size_t(0);
    if (buf.size() > remaining) buf = buf.first(size_t(remaining));
  }
  auto n = co_await reader_->read(buf);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0 && len_ && read_ < *len_)
    co_return io_fail(IoErrorKind::UnexpectedEof,
                      fmt::format("body ended after {} of its {} bytes", read_, *len_));
  read_ += *n;
  co_return *n;
}

asio::awaitable<IoResult<std::string>> Body::read_to_string(size_t limit) {
  if (len_ && *len_ > limit)
    co_return io_fail(IoErrorKind::InvalidData, fmt::format("body is larger than {} bytes", limit));
  std::string out;
  if (len_) out.reserve(size_t(*len_));
  std::array<uint8_t, 8192> chunk;
  for (;;) {
    auto n = co_await read(chunk);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (out.size() + *n > limit)
      co_return io_fail(IoErrorKind::InvalidData, fmt::format("body is larger than {} bytes", limit));
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  co_return out;
}

std::string Body::debug_string() const {
  std::string len = len_ ? quil_base::base::some(std::to_string(*len_)) : std::string(quil_base::base::kNone);
  return fmt::format("Body {{ mime: {}, length: {}, reader: {} }}", quil_base::base::debug_str(mime()), len,
                     reader_ ? "\"<hidden>\"" : "None");
}

namespace h1_http_types {
namespace {
// A body's content type becomes the "content-type" field unless one is set; a built-in
// type is known to be a valid value.
void set_content_type(Headers& h, const Body& body) {
  if (body.mime().empty() || h.contains("content-type")) return;
  if (body.builtin_mime()) h.insert_valid("content-type", body.mime());
  else h.insert("content-type", body.mime());
}
}  // namespace
}  // namespace h1_http_types

// ---- Request ----

Request::Request(Method method, Url&& url) : f_(std::make_unique<Fields>(method, std::move(url))) {}
Request::Request(Method method, const Url& url) : Request(method, Url(url)) {}

bool Request::recycle(Method m) {
  if (!f_) return false;
  f_->method = m;
  f_->version.reset();
  f_->headers.clear();
  f_->body.clear();
  f_->trailers.reset();
  f_->trailers_taken = false;
  f_->addrs.reset();
  return true;
}

void Request::set_body(Body body) {
  h1_http_types::set_content_type(f_->headers, body);
  f_->body = std::move(body);
}

Body Request::take_body() { return f_->body.take(); }

void Request::ensure_trailers() {
  if (!f_->trailers) f_->trailers = std::make_unique<std::pair<OneShotSender<Trailers>, OneShotReceiver<Trailers>>>(one_shot<Trailers>());
}

OneShotSender<Trailers> Request::take_trailers_sender() {
  ensure_trailers();
  f_->trailers_taken = true;
  return std::move(f_->trailers->first);
}

asio::awaitable<std::optional<Trailers>> Request::recv_trailers() {
  // Without a body that delivers trailers none will ever come.
  if (!f_->trailers_taken) co_return std::nullopt;
  co_return co_await f_->trailers->second.recv();
}

namespace h1_http_types {
namespace {
const std::string& no_addr() {
  static const std::string empty;
  return empty;
}
}  // namespace
}  // namespace h1_http_types

const std::string& Request::local_addr() const { return f_->addrs ? f_->addrs->local : h1_http_types::no_addr(); }
const std::string& Request::peer_addr() const { return f_->addrs ? f_->addrs->peer : h1_http_types::no_addr(); }
void Request::set_addrs(std::string local, std::string peer) {
  f_->addrs = std::make_shared<const ConnectionAddrs>(ConnectionAddrs{std::move(local), std::move(peer)});
}

std::string Request::debug_string() const {
  auto addr = [](const std::string& a) {
    return a.empty() ? std::string(quil_base::base::kNone) : quil_base::base::some(a);
  };
  return fmt::format(
      "Request {{ method: {}, url: {}, headers: {}, version: {}, body: {}, local_addr: {}, peer_addr: {}, "
      "has_trailers: {} }}",
      method_name(f_->method), f_->url.redacted(), f_->headers.debug_string(), h1_http_types::opt_version(f_->version), f_->body.debug_string(),
      addr(local_addr()), addr(peer_addr()), f_->trailers_taken);
}

// ---- Response ----

namespace h1_http_types {
namespace {
// Set once the thread's kept response fields are destroyed at its end: a response
// released after that is deleted.
thread_local bool t_response_fields_gone = false;

// The response fields a thread keeps for its next responses.
template <class F>
struct KeptFields {
  static constexpr size_t kMax = 8;
  std::array<F*, kMax> held{};
  size_t count = 0;
  ~KeptFields() {
    for (size_t i = 0; i < count; ++i) delete held[i];
    count = 0;
    t_response_fields_gone = true;
  }
};
template <class F>
KeptFields<F>& kept_fields() {
  thread_local KeptFields<F> kept;
  return kept;
}
}  // namespace
}  // namespace h1_http_types

Response::Fields* Response::take_fields() {
  if (h1_http_types::t_response_fields_gone) return new Fields();
  auto& kept = h1_http_types::kept_fields<Fields>();
  if (kept.count == 0) return new Fields();
  return kept.held[--kept.count];
}

void Response::FieldsRelease::operator()(Fields* f) const noexcept {
  // Reset here, so that what the response held (a body's reader, an upgrade sender)
  // goes now, not when the fields are taken again.
  f->version.reset();
  f->headers.clear();
  f->body.clear();
  f->trailers.reset();
  f->trailers_taken = false;
  f->upgrade_sender.reset();
  if (h1_http_types::t_response_fields_gone) {
    delete f;
    return;
  }
  auto& kept = h1_http_types::kept_fields<Fields>();
  if (kept.count == kept.held.size()) {
    delete f;
    return;
  }
  kept.held[kept.count++] = f;
}

Response::Response(uint16_t status) : f_(take_fields()) {
  f_->status = status;
  // the length, type and date the encoder adds, and a few of the handler's
  f_->headers.reserve(6);
}

void Response::set_body(Body body) {
  h1_http_types::set_content_type(f_->headers, body);
  f_->body = std::move(body);
}

Body Response::take_body() { return f_->body.take(); }

void Response::ensure_trailers() {
  if (!f_->trailers) f_->trailers = std::make_unique<std::pair<OneShotSender<Trailers>, OneShotReceiver<Trailers>>>(one_shot<Trailers>());
}

OneShotSender<Trailers> Response::take_trailers_sender() {
  ensure_trailers();
  f_->trailers_taken = true;
  return std::move(f_->trailers->first);
}

asio::awaitable<std::optional<Trailers>> Response::recv_trailers() {
  if (!f_->trailers_taken) co_return std::nullopt;
  co_return co_await f_->trailers->second.recv();
}

OneShotReceiver<StreamPtr> Response::attach_upgrade() {
  auto [tx, rx] = one_shot<StreamPtr>();
  f_->upgrade_sender = std::make_unique<OneShotSender<StreamPtr>>(std::move(tx));
  return std::move(rx);
}

OneShotSender<StreamPtr> Response::take_upgrade_sender() {
  if (!f_->upgrade_sender) return {};
  OneShotSender<StreamPtr> tx = std::move(*f_->upgrade_sender);
  f_->upgrade_sender.reset();
  return tx;
}

std::string Response::debug_string() const {
  return fmt::format("Response {{ status: {}, headers: {}, version: {}, body: {}, has_trailers: {}, has_upgrade: {} }}",
                     f_->status, f_->headers.debug_string(), h1_http_types::opt_version(f_->version), f_->body.debug_string(), f_->trailers_taken,
                     f_->upgrade_sender != nullptr);
}

// ---- text helpers ----

std::optional<std::string> utf8_error(std::span<const uint8_t> s) {
  size_t i = 0;
  const size_t n = s.size();
  auto bad = [&](size_t len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i); };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return bad(1);
    if (i + 1 >= n) return incomplete();
    uint8_t b1 = s[i + 1];
    uint8_t lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    else if (b == 0xED) hi = 0x9F;
    else if (b == 0xF0) lo = 0x90;
    else if (b == 0xF4) hi = 0x8F;
    if (b1 < lo || b1 > hi) return bad(1);
    if (width >= 3) {
      if (i + 2 >= n) return incomplete();
      if (!cont(s[i + 2])) return bad(2);
    }
    if (width == 4) {
      if (i + 3 >= n) return incomplete();
      if (!cont(s[i + 3])) return bad(3);
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::span<const uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Each maximal invalid subpart becomes one U+FFFD.
    size_t k = 1;
    bool ok = true;
    for (; k < width; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      uint8_t c = s[i + k];
      uint8_t lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (b == 0xE0) lo = 0xA0;
        else if (b == 0xED) hi = 0x9F;
        else if (b == 0xF0) lo = 0x90;
        else if (b == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(s.data() + i), width);
      i += width;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
}

std::string percent_encode_non_alnum(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (h1_http_types::lower(a[i]) != h1_http_types::lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_list(const HeaderValues& lines) {
  std::vector<std::string_view> out;
  for (const auto& line : lines) {
    std::string_view rest = line;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view part = trim_ows(rest.substr(0, comma));
      if (!part.empty()) out.push_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace quil_async_h1
