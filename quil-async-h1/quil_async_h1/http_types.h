#pragma once
// The HTTP message types: methods, status codes, header maps, bodies, requests,
// responses and the codec's error value.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_async_h1/io.h"
#include "quil_async_h1/sync.h"
#include "quil_base/base/error.h"
#include "quil_base/base/url.h"

namespace quil_async_h1 {

using quil_base::base::Url;

enum class Method : uint8_t { Connect, Delete, Get, Head, Options, Patch, Post, Put, Trace };
// The upper-case name ("GET").
std::string_view method_name(Method m);
// Parses a method name without regard to case.
std::optional<Method> parse_method(std::string_view name);

enum class Version : uint8_t { Http1_0, Http1_1 };

// The canonical reason phrase of a registered status code ("Not Found" for 404);
// nullopt for codes outside the registry.
std::optional<std::string_view> reason_phrase(uint16_t status);

// The codec's error value: a status (500 unless a Part of the codec says otherwise) and
// a message; `io_kind` is set when an I/O failure caused it.
struct HttpError {
  uint16_t status = 500;
  std::string message;
  std::optional<IoErrorKind> io_kind;

  static HttpError msg(std::string message, uint16_t status = 500) { return {status, std::move(message), {}}; }
  static HttpError from_io(const IoFailure& f, uint16_t status = 500) { return {status, f.text, f.kind}; }
};
template <class T>
using HttpResult = std::expected<T, HttpError>;
inline std::unexpected<HttpError> http_fail(std::string message, uint16_t status = 500) {
  return std::unexpected(HttpError::msg(std::move(message), status));
}

// The values of one header name, in order. The first is held inline, so the usual
// single value costs no separate allocation.
class HeaderValues {
 public:
  HeaderValues() = default;
  explicit HeaderValues(std::string first) : first_(std::move(first)), has_first_(true) {}

  size_t size() const { return has_first_ ? 1 + rest_.size() : 0; }
  bool empty() const { return !has_first_; }
  const std::string& operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  const std::string& front() const { return first_; }
  const std::string& back() const { return rest_.empty() ? first_ : rest_.back(); }
  void push_back(std::string v) {
    if (!has_first_) {
      first_ = std::move(v);
      has_first_ = true;
    } else {
      rest_.push_back(std::move(v));
    }
  }
  // The same, copied into the storage held (the first value's buffer is reused).
  void push_back(std::string_view v) {
    if (!has_first_) {
      first_.assign(v);
      has_first_ = true;
    } else {
      rest_.emplace_back(v);
    }
  }
  // Leaves `v` as the one value.
  void assign(std::string_view v) {
    rest_.clear();
    // The value of a reused field is often the one it held (a connection's Host).
    if (first_ != v) first_.assign(v);
    has_first_ = true;
  }
  void clear() {
    first_.clear();
    rest_.clear();
    has_first_ = false;
  }

  class const_iterator {
   public:
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const HeaderValues* v, size_t i) : v_(v), i_(i) {}
    const std::string& operator*() const { return (*v_)[i_]; }
    const std::string* operator->() const { return &(*v_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const HeaderValues* v_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::string first_;
  std::vector<std::string> rest_;
  bool has_first_ = false;
};

// Header names are tokens, stored lower-cased, so lookups ignore case. Values are
// printable ASCII (space and tab allowed inside); anything else is refused, so no
// value can break the message framing. A name keeps all its values in order. A map
// keeps the storage of the fields it held once they are cleared or removed, and
// reuses it for the next ones: a message reused for request after request (a server
// connection's) allocates nothing for its fields once it has held as many as large.
class Headers {
 public:
  struct Entry {
    std::string name;
    HeaderValues values;
  };

  // Why a name or value is refused; nullopt when it is acceptable.
  static std::optional<std::string_view> check_name(std::string_view name);
  static std::optional<std::string_view> check_value(std::string_view value);

  // Adds a value after the ones held for the name. False (nothing stored) when the
  // name or value is refused.
  bool append(std::string_view name, std::string_view value);
  // The same for a name and value that pass both checks (a head parser's token name
  // and a value of tab and printable ASCII): not looked at again.
  void append_parsed(std::string_view name, std::string_view value);
  // Replaces every value held for the name.
  bool insert(std::string_view name, std::string_view value);
  // The same for a lower-case name and a value that pass both checks (the codec's own
  // fields: a length, a built-in content type, a peer address): not looked at again.
  void insert_valid(std::string_view lower_name, std::string_view value);
  void remove(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // All values of a name, or nullptr.
  const HeaderValues* get(std::string_view name) const;
  std::optional<std::string_view> first(std::string_view name) const;
  std::optional<std::string_view> last(std::string_view name) const;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void reserve(size_t names) { entries_.reserve(names); }
  auto begin() const { return entries_.cbegin(); }
  auto end() const { return entries_.cbegin() + ptrdiff_t(count_); }
  // Removes every field, keeping their storage for the next ones.
  void clear() { count_ = 0; }

  // {"name": ["v1", "v2"], ...}, with the values of credential headers
  // ("authorization", "proxy-authorization", "cookie") hidden and the query of a
  // "referer" cut off.
  std::string debug_string() const;

 private:
  const Entry* find(std::string_view name) const;
  Entry* find(std::string_view name);
  // A new field at the end: the storage of the first unused entry, or a new one.
  void add(std::string_view name, std::string_view value);
  // The same for a name in lower case already.
  Entry& add_lower(std::string_view lower_name, std::string_view value);
  // The fields are the first count_ entries; the rest is storage kept for reuse.
  std::vector<Entry> entries_;
  size_t count_ = 0;
};

// A source of body bytes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes; 0 at the end of the body.
  virtual asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf) = 0;
};

// A message body: empty, bytes in memory, or a reader with an optional length.
// A body of declared length never yields more than that length, and a reader that
// ends before it fails with UnexpectedEof.
class Body {
 public:
  Body() = default;  // empty, length 0
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;

  static Body from_bytes(std::string bytes);            // application/octet-stream
  static Body from_string(std::string text);            // text/plain;charset=utf-8
  static Body from_json(std::string json_text);         // application/json
  static Body from_reader(std::unique_ptr<BodyReader> reader, std::optional<uint64_t> len);
  // Immutable bytes shared with other bodies (a page answered many times): nothing is
  // copied per response. `bytes` must not change while any body holds it.
  static Body from_shared(std::shared_ptr<const std::string> bytes,
                          std::string_view mime = "application/octet-stream");

  // Makes this the empty body (length 0), keeping the storage of its bytes.
  void clear();
  // Moves the body out, leaving this the empty body.
  Body take();

  // The declared length; nullopt for a reader of unknown length.
  std::optional<uint64_t> len() const { return len_; }
  // The content type the body brings; empty for the empty body.
  std::string_view mime() const { return mime_owned_.empty() ? mime_static_ : std::string_view(mime_owned_); }
  void set_mime(std::string mime) {
    mime_owned_ = std::move(mime);
    mime_static_ = {};
  }
  // Whether the content type is one of the built-in ones (not set by the caller).
  bool builtin_mime() const { return !mime_static_.empty(); }
  // True for bytes held in memory (also the empty body).
  bool in_memory() const { return reader_ == nullptr; }
  // The in-memory bytes not yet read.
  std::span<const uint8_t> memory_remaining() const;
  void advance_memory(size_t n) { pos_ += n; }

  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf);
  // Reads the rest of the body; fails with InvalidData past `limit` bytes.
  asio::awaitable<IoResult<std::string>> read_to_string(size_t limit);

  std::string debug_string() const;

 private:
  std::span<const uint8_t> memory() const;

  std::unique_ptr<BodyReader> reader_;
  std::string bytes_;
  std::shared_ptr<const std::string> shared_;
  size_t pos_ = 0;
  std::optional<uint64_t> len_ = 0;
  uint64_t read_ = 0;
  // The built-in types are literals, so giving a body its type allocates nothing.
  std::string_view mime_static_;
  std::string mime_owned_;
};

using Trailers = Headers;

// The address texts of a connection, for diagnostics.
struct ConnectionAddrs {
  std::string local;
  std::string peer;
};

class Request {
 public:
  Request(Method method, Url&& url);
  Request(Method method, const Url& url);
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  // Makes this a new request of method `m` over the storage of the one it was: its
  // URL stays until it is assigned over, its header map is emptied but keeps its
  // storage, and body, trailers, addresses and version are reset. False for a request
  // that was moved from (it holds nothing to reuse).
  bool recycle(Method m);

  Method method() const { return f_->method; }
  const Url& url() const { return f_->url; }
  Url& url() { return f_->url; }
  std::optional<Version> version() const { return f_->version; }
  void set_version(std::optional<Version> v) { f_->version = v; }
  Headers& headers() { return f_->headers; }
  const Headers& headers() const { return f_->headers; }

  Body& body() { return f_->body; }
  const Body& body() const { return f_->body; }
  // Sets the body; its content type becomes the "content-type" header unless one is set.
  void set_body(Body body);
  Body take_body();

  // The trailers channel. The sender can be taken once; whoever wants the trailers
  // awaits recv_trailers() after reading the body to its end (the body delivers them).
  OneShotSender<Trailers> take_trailers_sender();
  bool has_trailers() const { return f_->trailers_taken; }
  asio::awaitable<std::optional<Trailers>> recv_trailers();

  // The connection's address texts ("127.0.0.1:80"); empty when unknown.
  const std::string& local_addr() const;
  const std::string& peer_addr() const;
  void set_addrs(std::string local, std::string peer);
  // The same texts shared by every request of one connection.
  void set_addrs(std::shared_ptr<const ConnectionAddrs> addrs) { f_->addrs = std::move(addrs); }

  // A diagnostic form for logs: the URL without user info, query and fragment, and
  // credentials headers hidden.
  std::string debug_string() const;

 private:
  // A request is handed by value through several layers (the decoder, the connection,
  // the listener, the router, a handler): its fields live in one allocation, so each
  // hand-over moves a pointer, not a URL, a header list and a body of many strings.
  struct Fields {
    Fields(Method m, Url&& u) : method(m), url(std::move(u)) {}
    Method method;
    Url url;
    std::optional<Version> version;
    Headers headers;
    Body body;
    std::unique_ptr<std::pair<OneShotSender<Trailers>, OneShotReceiver<Trailers>>> trailers;
    bool trailers_taken = false;
    std::shared_ptr<const ConnectionAddrs> addrs;
  };
  void ensure_trailers();
  // Null only in a request that was moved from.
  std::unique_ptr<Fields> f_;
};

class Response {
 public:
  explicit Response(uint16_t status);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;

  uint16_t status() const { return f_->status; }
  void set_status(uint16_t s) { f_->status = s; }
  std::optional<Version> version() const { return f_->version; }
  void set_version(std::optional<Version> v) { f_->version = v; }
  Headers& headers() { return f_->headers; }
  const Headers& headers() const { return f_->headers; }

  Body& body() { return f_->body; }
  const Body& body() const { return f_->body; }
  void set_body(Body body);
  Body take_body();

  OneShotSender<Trailers> take_trailers_sender();
  bool has_trailers() const { return f_->trailers_taken; }
  asio::awaitable<std::optional<Trailers>> recv_trailers();

  // Attaches an upgrade channel (for a 101 answer); the connection arrives on the
  // returned receiver once the 101 head has been written.
  OneShotReceiver<StreamPtr> attach_upgrade();
  bool has_upgrade() const { return f_->upgrade_sender != nullptr; }
  OneShotSender<StreamPtr> take_upgrade_sender();

  std::string debug_string() const;

 private:
  // Its fields live in one allocation, as a request's do: a response goes back through
  // the same layers. A released one is reset and kept by its thread for the next
  // response (a few at most), its header map's storage with it: a server answering
  // request after request allocates nothing for its responses.
  struct Fields;
  struct FieldsRelease {
    void operator()(Fields* f) const noexcept;
  };
  static Fields* take_fields();
  struct Fields {
    uint16_t status;
    std::optional<Version> version;
    Headers headers;
    Body body;
    std::unique_ptr<std::pair<OneShotSender<Trailers>, OneShotReceiver<Trailers>>> trailers;
    bool trailers_taken = false;
    std::unique_ptr<OneShotSender<StreamPtr>> upgrade_sender;
  };
  void ensure_trailers();
  // Null only in a response that was moved from.
  std::unique_ptr<Fields, FieldsRelease> f_;
};

// Text helpers of the head decoders.
// The UTF-8 validation failure of `bytes`, or nullopt when they are valid UTF-8.
std::optional<std::string> utf8_error(std::span<const uint8_t> bytes);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
bool is_ascii(std::string_view s);
// Every byte that is not an ASCII letter or digit as "%" and two upper-case hex digits.
std::string percent_encode_non_alnum(std::string_view s);
// Compares ASCII texts without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);
std::string_view trim_ows(std::string_view s);
// The elements of a comma-separated header list over all its lines, trimmed, empty
// elements left out.
std::vector<std::string_view> split_list(const HeaderValues& lines);

}  // namespace quil_async_h1
