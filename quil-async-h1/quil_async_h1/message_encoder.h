#pragma once
// What the request encoder and the response encoder share: a pull-style byte source
// that hands out a head built in memory and then the body, framed by its declared
// length (Fixed) or in chunks (Chunked).
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quil_async_h1/chunked/encoder.h"
#include "quil_async_h1/http_types.h"

namespace quil_async_h1 {

enum class EncoderState : uint8_t { Start, Head, Body, End };
enum class BodyEncoder : uint8_t { None, Fixed, Chunked };

class MessageEncoder {
 public:
  // The largest body take_in_memory() copies behind its head.
  static constexpr size_t kJoinedBodyLimit = 1024;
  virtual ~MessageEncoder() = default;
  EncoderState state() const { return state_; }
  BodyEncoder body_encoder() const { return body_kind_; }

  // Builds the head into `buf` instead of a buffer of its own, so a connection reuses
  // one buffer for all its messages. `buf` must outlive the encoder; call before the
  // first read.
  void set_head_buffer(std::string& buf) { head_ = &buf; }

  // For a message held wholly in memory (its body in memory, or no body to send):
  // builds the head and returns the head and the body bytes, to be written as they
  // are; they stay valid while the encoder lives, and the encoder is then at End. A body
  // of at most kJoinedBodyLimit bytes comes joined to the head, as the first part (the
  // second is then empty).
  // nullopt when the body has to be read (read() then hands out the message as usual).
  // Call before the first read.
  IoResult<std::optional<std::array<std::span<const uint8_t>, 2>>> take_in_memory();

 protected:
  // Reads the next bytes of the message into `buf` (not empty); 0 once it is complete.
  // While a chunked body is handed out `buf` must hold at least 6 bytes.
  asio::awaitable<IoResult<size_t>> read_message(std::span<uint8_t> buf);
  // "state: Head" etc. for debug forms.
  std::string state_debug() const;

  // Builds the head (called once, at the first read).
  virtual IoResult<std::string> build_head() = 0;
  // Builds the head into `out` (empty); the default moves build_head()'s text there.
  virtual IoResult<void> build_head_into(std::string& out);
  // The body to hand out after the head; nullopt when none may follow it.
  virtual std::optional<Body> take_body_for_sending() = 0;

 private:
  void start_body();
  IoResult<void> make_head();

  EncoderState state_ = EncoderState::Start;
  BodyEncoder body_kind_ = BodyEncoder::None;
  std::string own_head_;
  std::string* head_ = &own_head_;
  size_t pos_ = 0;
  // A body taken out by take_in_memory() that must be read after all.
  std::optional<Body> taken_;
  Body fixed_;
  std::optional<chunked::ChunkedEncoder> chunked_;
};

// Writes one "name: value\r\n" line per value, names in ascending byte order; with
// `host_first` the "host" field sorts as if it were named "0".
void append_header_lines(std::string& out, const Headers& headers, bool host_first);
// The same with `extra` lines (name, value) that the map does not hold, each sorted in
// among the map's names.
void append_header_lines(std::string& out, const Headers& headers, bool host_first,
                         std::span<const std::pair<std::string_view, std::string_view>> extra);

}  // namespace quil_async_h1
