#pragma once
// Strict decoding of the chunked transfer coding: a size line holds hexadecimal digits
// and nothing else (no extensions, no blanks), every line ends in CR LF, and the
// trailer section after the last chunk is parsed into header fields.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"

namespace quil_async_h1::chunked {

enum class DecoderState : uint8_t { ChunkSize, ChunkSizeLf, ChunkData, ChunkDataCr, ChunkDataLf, TrailerSection, Done };

inline constexpr std::string_view kUnexpectedEof = "Unexpected EOF when decoding chunked data";
inline constexpr std::string_view kSizeOverflow = "Chunk size overflowed 64 bits";

// The decoding state machine, free of I/O: it is handed input bytes and writes body
// bytes, so it can be driven over any reader (and by a fuzzer).
class ChunkedDecoder {
 public:
  static constexpr size_t kMaxTrailerBytes = 8192;
  static constexpr size_t kMaxTrailerFields = 16;

  struct Progress {
    size_t consumed = 0;  // input bytes used
    size_t produced = 0;  // body bytes written to `out`
  };

  // Decodes from `in` into `out` (not empty). It stops after writing body bytes (never
  // more than the rest of the current chunk), once the body is complete, or when `in`
  // is used up. `eof` says that nothing follows `in`; needing more then is the
  // end-of-data error. Bytes after the trailer section are not consumed: they belong
  // to whatever follows the message.
  IoResult<Progress> decode(std::span<const uint8_t> in, std::span<uint8_t> out, bool eof);

  DecoderState state() const { return state_; }
  bool done() const { return state_ == DecoderState::Done; }
  // The trailer fields, once done(). Values that are not ASCII are kept percent-encoded.
  Trailers take_trailers() { return std::move(trailers_); }

 private:
  IoResult<void> finish_trailers();

  DecoderState state_ = DecoderState::ChunkSize;
  uint64_t size_ = 0;
  std::vector<uint8_t> trailer_;
  size_t line_start_ = 0;
  Trailers trailers_;
};

// The body reader of a chunked message: decodes through the connection's reader and,
// at the end of the body, hands the trailers to the message's trailers channel.
class ChunkedReader : public BodyReader {
 public:
  ChunkedReader(std::shared_ptr<BufReader> inner, OneShotSender<Trailers> trailers);
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf) override;
  const ChunkedDecoder& decoder() const { return decoder_; }

 private:
  std::shared_ptr<BufReader> inner_;
  ChunkedDecoder decoder_;
  OneShotSender<Trailers> trailers_;
};

}  // namespace quil_async_h1::chunked
