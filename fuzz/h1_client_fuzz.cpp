// The client's response decoding over outside bytes: the status line and headers,
// interim answers, the body framed by "content-length", the chunked coding (with
// trailers) or the end of the stream, and answers that carry no body.
//
// The first byte picks how the stream is cut into reads, how the body is read and
// whether the request was a HEAD. The same bytes are then decoded again in one read:
// the response, its body and its trailers must not depend on where the reads were cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "h1_fuzz_support.h"
#include "quil_async_h1/client/client.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"

namespace {

using namespace quil_async_h1;

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

constexpr uint64_t kBodyLimit = 1 << 20;

asio::awaitable<std::string> exchange(std::span<const uint8_t> in, size_t piece, size_t body_buf, bool head_request,
                                      bool reset_at_end) {
  auto stream = std::make_shared<h1fuzz::InputStream>(in, piece, reset_at_end);
  auto res = co_await client::decode(stream, head_request);
  if (!res) {
    FUZZ_CHECK(!res.error().message.empty());
    FUZZ_CHECK(res.error().status == 500);
    co_return "error " + (res.error().io_kind ? std::to_string(int(*res.error().io_kind)) : res.error().message);
  }
  FUZZ_CHECK(res->status() >= 100 && res->status() <= 999);
  FUZZ_CHECK(res->status() >= 200 || res->status() == 101);
  FUZZ_CHECK(res->headers().contains("date"));
  (void)res->debug_string();
  std::string record = "status " + std::to_string(res->status()) + "\n" + h1fuzz::headers_text(res->headers());
  Body& body = res->body();
  const std::optional<uint64_t> len = body.len();
  const bool no_body = head_request || res->status() == 101 || res->status() == 204 || res->status() == 304;
  if (no_body) FUZZ_CHECK(body.in_memory() && len == 0u);
  record += len ? "length " + std::to_string(*len) + "\n" : "open length\n";

  std::vector<uint8_t> buf(body_buf);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await body.read(buf);
    if (!n) {
      record += "\nbody " + h1fuzz::io_kind_text(n.error()) + "\n";
      co_return record;
    }
    if (*n == 0) break;
    FUZZ_CHECK(*n <= buf.size());
    record.append(reinterpret_cast<const char*>(buf.data()), *n);
    total += *n;
    if (len) FUZZ_CHECK(total <= *len);
    // The body cannot be longer than what came in.
    FUZZ_CHECK(total <= in.size());
    if (total > kBodyLimit) std::abort();
  }
  if (len) FUZZ_CHECK(total == *len);
  record += "\nbody of " + std::to_string(total) + "\n";
  if (res->has_trailers()) {
    // A chunked body has ended, so its trailers have been handed over.
    auto t = co_await res->recv_trailers();
    FUZZ_CHECK(t.has_value());
    record += "trailers\n" + h1fuzz::headers_text(*t);
  }
  co_return record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders' warnings would cost more than the decoding.
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  // A still clock: the "date" a response lacks is the same in both decodes.
  quil_base::base::set_clock(std::make_shared<quil_base::base::ManualClock>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const size_t piece = 1 + (data[0] & 0x0F) * (data[0] & 0x0F);
  const size_t body_buf = 1 + ((data[0] >> 4) & 0x03) * 29;
  const bool head_request = (data[0] & 0x40) != 0;
  const bool reset_at_end = (data[0] & 0x80) != 0;
  const std::string cut = h1fuzz::run(exchange(in, piece, body_buf, head_request, reset_at_end));
  const std::string whole = h1fuzz::run(exchange(in, SIZE_MAX, body_buf, head_request, reset_at_end));
  FUZZ_CHECK(cut == whole);
  return 0;
}
