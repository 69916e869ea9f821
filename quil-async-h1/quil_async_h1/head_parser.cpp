#include "quil_async_h1/head_parser.h"

#include "quil_async_h1/char_classes.h"

namespace quil_async_h1 {

std::string_view parse_error_text(ParseError e) {
  switch (e) {
    case ParseError::HeaderName: return "invalid header name";
    case ParseError::HeaderValue: return "invalid header value";
    case ParseError::NewLine: return "invalid new line";
    case ParseError::Status: return "invalid response status";
    case ParseError::Token: return "invalid token";
    case ParseError::TooManyHeaders: return "too many headers";
    case ParseError::Version: return "invalid HTTP version";
  }
  return "invalid token";
}

namespace h1_head_parser {
namespace {
// The outcome of one parsing step: done, needs more bytes, or failed.
enum class Step : uint8_t { Ok, Partial, Fail };

struct Cursor {
  std::span<const uint8_t> buf;
  size_t pos = 0;
  ParseError error = ParseError::Token;

  bool at_end() const { return pos >= buf.size(); }
  uint8_t peek() const { return buf[pos]; }
  Step fail(ParseError e) {
    error = e;
    return Step::Fail;
  }
  std::string_view text(size_t from, size_t to) const {
    return {reinterpret_cast<const char*>(buf.data()) + from, to - from};
  }
};

// CR LF or a bare LF; `on_other` is the error for any other byte.
Step line_end(Cursor& c, ParseError on_other) {
  if (c.at_end()) return Step::Partial;
  if (c.peek() == '\n') {
    ++c.pos;
    return Step::Ok;
  }
  if (c.peek() != '\r') return c.fail(on_other);
  if (c.pos + 1 >= c.buf.size()) return Step::Partial;
  if (c.buf[c.pos + 1] != '\n') return c.fail(ParseError::NewLine);
  c.pos += 2;
  return Step::Ok;
}

// "HTTP/1." and one digit.
Step version(Cursor& c, uint8_t& minor) {
  static constexpr std::string_view kPrefix = "HTTP/1.";
  for (char expected : kPrefix) {
    if (c.at_end()) return Step::Partial;
    if (c.peek() != uint8_t(expected)) return c.fail(ParseError::Version);
    ++c.pos;
  }
  if (c.at_end()) return Step::Partial;
  if (c.peek() < '0' || c.peek() > '9') return c.fail(ParseError::Version);
  minor = uint8_t(c.peek() - '0');
  ++c.pos;
  return Step::Ok;
}

// A run of bytes accepted by `accept`, which must be followed by a space.
template <class Pred>
Step word(Cursor& c, Pred accept, std::string_view& out) {
  size_t start = c.pos;
  while (!c.at_end() && accept(c.peek())) ++c.pos;
  if (c.at_end()) return Step::Partial;
  if (c.pos == start || c.peek() != ' ') return c.fail(ParseError::Token);
  out = c.text(start, c.pos);
  ++c.pos;
  return Step::Ok;
}

Step fields(Cursor& c, std::span<HeaderSlot> slots, size_t& count) {
  count = 0;
  for (;;) {
    if (c.at_end()) return Step::Partial;
    if (c.peek() == '\r' || c.peek() == '\n') return line_end(c, ParseError::NewLine);
    if (count == slots.size()) return c.fail(ParseError::TooManyHeaders);
    size_t name_start = c.pos;
    while (!c.at_end() && is_token_char(c.peek())) ++c.pos;
    if (c.at_end()) return Step::Partial;
    if (c.pos == name_start || c.peek() != ':') return c.fail(ParseError::HeaderName);
    std::string_view name = c.text(name_start, c.pos);
    ++c.pos;
    while (!c.at_end() && (c.peek() == ' ' || c.peek() == '\t')) ++c.pos;
    size_t value_start = c.pos;
    // CR and LF are no value bytes: the run stops at the line end, or at a byte that
    // no value may hold.
    while (!c.at_end() && is_value_char(c.peek())) ++c.pos;
    if (c.at_end()) return Step::Partial;
    if (c.peek() != '\r' && c.peek() != '\n') return c.fail(ParseError::HeaderValue);
    size_t value_end = c.pos;
    while (value_end > value_start && (c.buf[value_end - 1] == ' ' || c.buf[value_end - 1] == '\t')) --value_end;
    Step s = line_end(c, ParseError::NewLine);
    if (s != Step::Ok) return s;
    slots[count++] = HeaderSlot{name, c.buf.subspan(value_start, value_end - value_start)};
  }
}

template <class T>
ParseResult<T> finish(Step s, const Cursor& c, T value) {
  if (s == Step::Fail) return std::unexpected(c.error);
  if (s == Step::Partial) return std::optional<T>();
  return std::optional<T>(value);
}
}  // namespace
}  // namespace h1_head_parser

ParseResult<RequestHead> parse_request_head(std::span<const uint8_t> buf, std::span<HeaderSlot> slots) {
  h1_head_parser::Cursor c{buf};
  RequestHead h{};
  // Empty lines before the request line are tolerated.
  for (;;) {
    if (c.at_end()) return std::optional<RequestHead>();
    if (c.peek() != '\r' && c.peek() != '\n') break;
    h1_head_parser::Step s = h1_head_parser::line_end(c, ParseError::NewLine);
    if (s != h1_head_parser::Step::Ok) return h1_head_parser::finish(s, c, h);
  }
  h1_head_parser::Step s = h1_head_parser::word(c, is_token_char, h.method);
  if (s == h1_head_parser::Step::Ok) s = h1_head_parser::word(c, is_target_char, h.target);
  if (s == h1_head_parser::Step::Ok) s = h1_head_parser::version(c, h.minor_version);
  if (s == h1_head_parser::Step::Ok) s = h1_head_parser::line_end(c, ParseError::Version);
  if (s == h1_head_parser::Step::Ok) s = h1_head_parser::fields(c, slots, h.header_count);
  h.length = c.pos;
  return h1_head_parser::finish(s, c, h);
}

ParseResult<ResponseHead> parse_response_head(std::span<const uint8_t> buf, std::span<HeaderSlot> slots) {
  h1_head_parser::Cursor c{buf};
  ResponseHead h{};
  h1_head_parser::Step s = h1_head_parser::version(c, h.minor_version);
  if (s == h1_head_parser::Step::Ok) {
    if (c.at_end()) s = h1_head_parser::Step::Partial;
    else if (c.peek() != ' ') s = c.fail(ParseError::Status);
    else ++c.pos;
  }
  for (int i = 0; i < 3 && s == h1_head_parser::Step::Ok; ++i) {
    if (c.at_end()) s = h1_head_parser::Step::Partial;
    else if (c.peek() < '0' || c.peek() > '9') s = c.fail(ParseError::Status);
    else {
      h.code = uint16_t(h.code * 10 + (c.peek() - '0'));
      ++c.pos;
    }
  }
  if (s == h1_head_parser::Step::Ok) {
    // " reason", or the line ends right after the code
    if (c.at_end()) s = h1_head_parser::Step::Partial;
    else if (c.peek() == ' ') {
      ++c.pos;
      size_t start = c.pos;
      while (!c.at_end() && c.peek() != '\r' && c.peek() != '\n') {
        if (!is_value_char(c.peek())) {
          s = c.fail(ParseError::Status);
          break;
        }
        ++c.pos;
      }
      if (s == h1_head_parser::Step::Ok && c.at_end()) s = h1_head_parser::Step::Partial;
      if (s == h1_head_parser::Step::Ok) h.reason = c.text(start, c.pos);
    } else if (c.peek() != '\r' && c.peek() != '\n') {
      s = c.fail(ParseError::Status);
    }
  }
  if (s == h1_head_parser::Step::Ok) s = h1_head_parser::line_end(c, ParseError::Status);
  if (s == h1_head_parser::Step::Ok) s = h1_head_parser::fields(c, slots, h.header_count);
  h.length = c.pos;
  return h1_head_parser::finish(s, c, h);
}

ParseResult<FieldsHead> parse_header_fields(std::span<const uint8_t> buf, std::span<HeaderSlot> slots) {
  h1_head_parser::Cursor c{buf};
  FieldsHead h{};
  h1_head_parser::Step s = h1_head_parser::fields(c, slots, h.header_count);
  h.length = c.pos;
  return h1_head_parser::finish(s, c, h);
}

}  // namespace quil_async_h1
