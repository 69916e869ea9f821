// Fuzzes the server request head decoder (with its URL and Host rules) and the chunked
// transfer decoder fed in pieces of varying sizes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quil_async_h1/chunked/decoder.h"
#include "quil_async_h1/head_parser.h"
#include "quil_async_h1/server/decode.h"
#include "quil_base/log/log.h"

namespace {

void fuzz_head(std::span<const uint8_t> in) {
  auto r = quil_async_h1::server::decode_head(in);
  if (!r) {
    if (r.error().message.empty()) __builtin_trap();
    return;
  }
  // A decoded request's Host is always a plain host[:port].
  auto host = r->request.headers().first("host");
  if (!host || !quil_async_h1::server::is_valid_host_header(*host)) __builtin_trap();
  if (r->request.url().path().empty() || r->request.url().path()[0] != '/') __builtin_trap();
  (void)r->request.debug_string();
  std::array<quil_async_h1::HeaderSlot, 128> slots;
  (void)quil_async_h1::parse_response_head(in, slots);
}

void fuzz_chunked(uint8_t shape, std::span<const uint8_t> in) {
  quil_async_h1::chunked::ChunkedDecoder dec;
  std::vector<uint8_t> out(1 + shape % 61);
  size_t piece = 1 + (shape >> 3) % 23;
  size_t pos = 0;
  std::vector<uint8_t> pending;  // what the reader holds, as a buffered reader would
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (dec.done()) {
      (void)dec.take_trailers();
      return;
    }
    bool eof = pos >= in.size();
    if (pending.empty() && !eof) {
      size_t n = std::min(piece, in.size() - pos);
      pending.assign(in.begin() + ptrdiff_t(pos), in.begin() + ptrdiff_t(pos + n));
      pos += n;
      eof = false;
    }
    bool last = pending.empty() && eof;  // nothing follows what is handed over
    auto p = dec.decode(pending, out, last);
    if (!p) return;
    if (p->consumed > pending.size() || p->produced > out.size()) __builtin_trap();
    pending.erase(pending.begin(), pending.begin() + ptrdiff_t(p->consumed));
    // With all input given and nothing produced the decoder must have finished or failed.
    if (last && p->produced == 0 && !dec.done()) __builtin_trap();
    // Without output, the decoder must have used up what it was given (or finished).
    if (p->produced == 0 && !pending.empty() && !dec.done()) __builtin_trap();
  }
  __builtin_trap();  // no progress
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders' warnings would cost more than the decoding.
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) fuzz_head(in.first(std::min<size_t>(in.size(), 8191)));
  else fuzz_chunked(data[0], in);
  return 0;
}
