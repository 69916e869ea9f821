/*
 * Decodes an HTTP/1 chunked body as a resumable state machine. `ChunkedReader` lends the decoder
 * whatever the connection has buffered, then consumes what the decoder reports as used, so chunk
 * framing may be split at any byte between calls. Payload is copied straight to the caller's
 * buffer, while the trailer section is gathered whole and parsed once its blank line arrives. The
 * trailers are sent through the one-shot sender when the body ends.
 */
#include "quil_async_h1/chunked/decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "quil_async_h1/head_parser.h"

namespace quil_async_h1::chunked {

namespace chunked_decoder {
namespace {
std::unexpected<IoFailure> eof_error() { return io_fail(IoErrorKind::UnexpectedEof, std::string(kUnexpectedEof)); }

// The byte is formatted as a number, so a stray LF shows as 10.
std::unexpected<IoFailure> unexpected_byte(uint8_t b, std::string_view expected) {
  return io_fail(IoErrorKind::InvalidData, fmt::format("Unexpected byte {}; expected {}", b, expected));
}

int hex_value(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}
}  // namespace
}  // namespace chunked_decoder

// Runs until it has copied payload, needs more input, finishes or fails. `state_`, `size_` and the
// trailer buffer carry over, so the next call must start at the first byte not counted in
// `consumed`. `eof` matters only once `in` is used up.
IoResult<ChunkedDecoder::Progress> ChunkedDecoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out,
                                                          bool eof) {
  Progress p;
  // Reads the single byte that must come next, or reports why it cannot.
  auto expect = [&](uint8_t want, std::string_view name) -> IoResult<bool> {
    if (p.consumed == in.size()) {
      if (eof) return chunked_decoder::eof_error();
      return false;
    }
    uint8_t b = in[p.consumed];
    if (b != want) return chunked_decoder::unexpected_byte(b, name);
    ++p.consumed;
    return true;
  };
  for (;;) {
    switch (state_) {
      case DecoderState::ChunkSize: {
        if (p.consumed == in.size()) {
          if (eof) return chunked_decoder::eof_error();
          return p;
        }
        uint8_t b = in[p.consumed];
        int v = chunked_decoder::hex_value(b);
        if (v >= 0) {
          // Checked before multiplying, so the size cannot wrap. A value equal to the limit still
          // fits: times 16 plus 15 gives exactly UINT64_MAX. For "1A" the size goes 0, 1, 26.
          if (size_ > (UINT64_MAX >> 4)) return io_fail(IoErrorKind::InvalidData, std::string(kSizeOverflow));
          size_ = size_ * 16 + uint64_t(v);
        } else if (b == '\r') {
          state_ = DecoderState::ChunkSizeLf;
        } else {
          return chunked_decoder::unexpected_byte(b, "hex digit or CR");
        }
        ++p.consumed;
        break;
      }
      case DecoderState::ChunkSizeLf: {
        auto got = expect('\n', "LF");
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got) return p;
        // A size of zero marks the last chunk, which has no data and leads to the trailers.
        if (size_ > 0) {
          state_ = DecoderState::ChunkData;
        } else {
          state_ = DecoderState::TrailerSection;
          trailer_.clear();
          line_start_ = 0;
        }
        break;
      }
      case DecoderState::ChunkData: {
        if (p.consumed == in.size()) {
          if (eof) return chunked_decoder::eof_error();
          return p;
        }
        // Limited by the input at hand, the room in `out` and the rest of the chunk. The inner
        // clamp keeps a 64-bit size from being truncated where size_t is narrower.
        size_t n = std::min({in.size() - p.consumed, out.size(), size_t(std::min<uint64_t>(size_, SIZE_MAX))});
        std::memcpy(out.data(), in.data() + p.consumed, n);
        p.consumed += n;
        // Assigned rather than added, as a call returns after a single copy; the CR and LF behind
        // the data are left to later calls.
        p.produced = n;
        size_ -= n;
        if (size_ == 0) state_ = DecoderState::ChunkDataCr;
        return p;
      }
      case DecoderState::ChunkDataCr: {
        auto got = expect('\r', "CR");
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got) return p;
        state_ = DecoderState::ChunkDataLf;
        break;
      }
      case DecoderState::ChunkDataLf: {
        auto got = expect('\n', "LF");
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got) return p;
        state_ = DecoderState::ChunkSize;
        size_ = 0;
        break;
      }
      case DecoderState::TrailerSection: {
        if (p.consumed == in.size()) {
          if (!eof) return p;
          // The peer ending the stream right after the last chunk's size line ends
          // the body with no trailers; ending inside the section is an error.
          if (!trailer_.empty()) return chunked_decoder::eof_error();
          state_ = DecoderState::Done;
          return p;
        }
        auto rest = in.subspan(p.consumed);
        // Bounds what a peer can make the decoder hold, however long the section is.
        size_t room = kMaxTrailerBytes - trailer_.size();
        size_t scan = std::min(rest.size(), room);
        const void* lf = std::memchr(rest.data(), '\n', scan);
        size_t take = lf ? size_t(static_cast<const uint8_t*>(lf) - rest.data()) + 1 : scan;
        trailer_.insert(trailer_.end(), rest.begin(), rest.begin() + take);
        p.consumed += take;
        if (lf) {
          size_t line_len = trailer_.size() - line_start_;
          // A lone LF counts as blank too. With "X: 1\r\n\r\n", the first line ends at 6, which
          // becomes `line_start_`; the buffer then grows to 8, so the line length is 2 and starts
          // with CR.
          bool blank = line_len == 1 || (line_len == 2 && trailer_[line_start_] == '\r');
          if (blank) {
            auto done = finish_trailers();
            if (!done) return std::unexpected(std::move(done.error()));
            state_ = DecoderState::Done;
            return p;
          }
          line_start_ = trailer_.size();
        }
        // Tested after the blank-line check, so a section that ends exactly at the limit is still
        // accepted.
        if (trailer_.size() >= kMaxTrailerBytes) return chunked_decoder::eof_error();
        break;
      }
      case DecoderState::Done:
        return p;
    }
  }
}

// Parses the gathered section in one go. The parser must account for every byte of it, blank line
// included; an incomplete parse is reported as an early end, and leftover bytes as unexpected.
IoResult<void> ChunkedDecoder::finish_trailers() {
  std::array<HeaderSlot, kMaxTrailerFields> slots;
  auto parsed = parse_header_fields(trailer_, slots);
  if (!parsed) return io_fail(IoErrorKind::InvalidData, std::string(parse_error_text(parsed.error())));
  if (!*parsed) return chunked_decoder::eof_error();
  if ((*parsed)->length != trailer_.size())
    return chunked_decoder::unexpected_byte(trailer_[(*parsed)->length], "end of trailers");
  for (size_t i = 0; i < (*parsed)->header_count; ++i) {
    std::string value = utf8_lossy(slots[i].value);
    // A later field replaces an earlier one of the same name.
    if (is_ascii(value)) trailers_.insert(slots[i].name, value);
    else trailers_.insert(slots[i].name, percent_encode_non_alnum(value));
  }
  trailer_.clear();
  trailer_.shrink_to_fit();
  return {};
}

ChunkedReader::ChunkedReader(std::shared_ptr<BufReader> inner, OneShotSender<Trailers> trailers)
    : inner_(std::move(inner)), trailers_(std::move(trailers)) {}

// Returning 0 tells the caller the body is over, so the loop keeps going while a pass yields only
// framing bytes.
asio::awaitable<IoResult<size_t>> ChunkedReader::read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t(0);
  for (;;) {
    if (decoder_.done()) {
      // The send never waits, and a receiver that is gone is no failure.
      if (trailers_) trailers_.send(decoder_.take_trailers());
      co_return size_t(0);
    }
    auto avail = co_await inner_->fill_buf();
    if (!avail) co_return std::unexpected(std::move(avail.error()));
    // An empty buffer from `fill_buf` is the end of the stream, not a lack of data for now.
    bool eof = avail->empty();
    auto p = decoder_.decode(*avail, buf, eof);
    if (!p) co_return std::unexpected(std::move(p.error()));
    // Comes after decoding because `avail` views the reader's own buffer, and before returning so
    // that the same bytes are not decoded twice.
    inner_->consume(p->consumed);
    if (p->produced > 0) co_return p->produced;
  }
}

}  // namespace quil_async_h1::chunked
