#pragma once
// The HTTP/1 head parser: splits a request line or status line and the header lines
// held in one buffer into their parts, without copying. Lines end in CR LF or a bare
// LF; a bare CR, folded header lines, white space before a header's colon and control
// bytes in values are errors. Header values may carry bytes above 0x7F; the decoders
// decide what to do with them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace quil_async_h1 {

enum class ParseError : uint8_t { HeaderName, HeaderValue, NewLine, Status, Token, TooManyHeaders, Version };
std::string_view parse_error_text(ParseError e);

// One parsed header line; both parts point into the parsed buffer.
struct HeaderSlot {
  std::string_view name;
  std::span<const uint8_t> value;  // trimmed of blanks at both ends
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  uint8_t minor_version;
  size_t header_count;
  size_t length;  // bytes of the head, blank line included
};

struct ResponseHead {
  uint8_t minor_version;
  uint16_t code;
  std::string_view reason;
  size_t header_count;
  size_t length;
};

struct FieldsHead {
  size_t header_count;
  size_t length;
};

// nullopt: the buffer ends before the head does. Headers go into `slots`; one more
// header than there are slots is TooManyHeaders.
template <class T>
using ParseResult = std::expected<std::optional<T>, ParseError>;

// Empty lines before the request line are skipped.
ParseResult<RequestHead> parse_request_head(std::span<const uint8_t> buf, std::span<HeaderSlot> slots);
ParseResult<ResponseHead> parse_response_head(std::span<const uint8_t> buf, std::span<HeaderSlot> slots);
// Header lines up to and including the blank line (a trailer section).
ParseResult<FieldsHead> parse_header_fields(std::span<const uint8_t> buf, std::span<HeaderSlot> slots);

}  // namespace quil_async_h1
