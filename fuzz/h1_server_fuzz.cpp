// The server's request decoding over a whole connection of outside bytes: heads,
// bodies framed by "content-length" or the chunked coding (with trailers), "expect:
// 100-continue", and pipelined requests, read the way a connection loop reads them
// (the handler reads some or all of the body, the loop drains the rest).
//
// The first byte picks how the connection is cut into reads and how the handler reads;
// the second how much the handler reads. The same bytes are then decoded again in one
// read: what the connection yields (requests, bodies, trailers, errors, interim
// answers) must not depend on where the reads were cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "h1_fuzz_support.h"
#include "quil_async_h1/server/decode.h"
#include "quil_base/log/log.h"

namespace {

using namespace quil_async_h1;
using h1fuzz::InputStream;

constexpr int kMaxRequests = 16;

struct Shape {
  size_t piece;          // bytes per stream read
  size_t handler_buf;    // the handler's read buffer
  uint64_t handler_max;  // the handler stops reading after this many bytes
  bool reset_at_end;
};

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

// One request's body as the handler reads it, then the loop's drain. Appends to the
// record; false when the connection cannot go on.
asio::awaitable<bool> take_body(server::DecodedRequest& d, const Shape& shape, std::string& record) {
  Body& body = d.request.body();
  const std::optional<uint64_t> len = body.len();
  const bool chunked = d.request.has_trailers();
  record += chunked ? "chunked\n" : len ? "length " + std::to_string(*len) + "\n" : "no body\n";
  if (d.body.is_empty()) {
    FUZZ_CHECK(len && *len == 0 && !chunked);
    co_return true;
  }
  FUZZ_CHECK(chunked != len.has_value());

  std::vector<uint8_t> buf(shape.handler_buf);
  uint64_t total = 0;
  bool ended = false;
  while (total < shape.handler_max) {
    // Never more than the handler wants, so where it stops does not depend on the reads.
    const size_t want = size_t(std::min<uint64_t>(buf.size(), shape.handler_max - total));
    auto n = co_await body.read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      record += "handler " + h1fuzz::io_kind_text(n.error()) + "\n";
      co_return false;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    FUZZ_CHECK(*n <= want);
    record.append(reinterpret_cast<const char*>(buf.data()), *n);
    total += *n;
    if (len) FUZZ_CHECK(total <= *len);
  }
  record += "\nread " + std::to_string(total) + (ended ? " to the end\n" : "\n");
  if (ended) {
    if (len) FUZZ_CHECK(total == *len);
    if (chunked) {
      // The body has ended, so its trailers have been handed over.
      auto t = co_await d.request.recv_trailers();
      FUZZ_CHECK(t.has_value());
      record += "trailers\n" + h1fuzz::headers_text(*t);
    }
  }
  if (d.body.continue_pending()) {
    // The client waits for an interim answer that never came: the loop closes.
    FUZZ_CHECK(!ended);
    record += "continue pending\n";
    co_return false;
  }
  auto drained = co_await d.body.drain();
  if (!drained) {
    record += "drain " + h1fuzz::io_kind_text(drained.error()) + "\n";
    co_return false;
  }
  if (ended) FUZZ_CHECK(*drained == 0);
  if (len) FUZZ_CHECK(total + *drained == *len);
  record += "drained " + std::to_string(*drained) + "\n";
  co_return true;
}

asio::awaitable<std::string> connection(std::span<const uint8_t> in, Shape shape) {
  auto stream = std::make_shared<InputStream>(in, shape.piece, shape.reset_at_end);
  auto reader = std::make_shared<BufReader>(stream);
  auto addrs = std::make_shared<const ConnectionAddrs>();
  std::string record;
  for (int i = 0; i < kMaxRequests; ++i) {
    const size_t written_before = stream->written.size();
    auto d = co_await server::decode(reader, addrs);
    if (!d) {
      FUZZ_CHECK(!d.error().message.empty());
      FUZZ_CHECK(d.error().status == 400 || d.error().status == 500);
      record += "error " + std::to_string(d.error().status) + " " +
                (d.error().io_kind ? std::to_string(int(*d.error().io_kind)) : d.error().message) + "\n";
      break;
    }
    if (!*d) {
      record += "end\n";
      break;
    }
    server::DecodedRequest& req = **d;
    const Url& url = req.request.url();
    FUZZ_CHECK(!url.path().empty() && url.path()[0] == '/');
    // The URL always parses back to itself.
    auto again = Url::parse(url.as_str());
    FUZZ_CHECK(again && *again == url);
    auto host = req.request.headers().first("host");
    FUZZ_CHECK(host && server::is_valid_host_header(*host));
    (void)req.request.debug_string();
    record += "request " + std::string(method_name(req.request.method())) + " " + url.as_str() + "\n" +
              h1fuzz::headers_text(req.request.headers());
    const bool go_on = co_await take_body(req, shape, record);
    // Nothing but one interim answer is ever written while a request is decoded.
    const std::string written = stream->written.substr(written_before);
    FUZZ_CHECK(written.empty() || written == server::kContinueResponse);
    if (!written.empty()) {
      auto expect = req.request.headers().first("expect");
      FUZZ_CHECK(expect && *expect == "100-continue");
      record += "sent 100\n";
    }
    if (!go_on) break;
  }
  co_return record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders' warnings would cost more than the decoding.
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  const std::span<const uint8_t> in(data + 2, size - 2);
  Shape shape;
  shape.piece = 1 + (data[0] & 0x0F) * (data[0] & 0x0F);  // 1 to 226 bytes
  shape.handler_buf = 1 + ((data[0] >> 4) & 0x07) * 9;
  shape.handler_max = data[1] == 0xFF ? UINT64_MAX : data[1];
  shape.reset_at_end = (data[0] & 0x80) != 0;
  const std::string cut = h1fuzz::run(connection(in, shape));
  shape.piece = SIZE_MAX;
  const std::string whole = h1fuzz::run(connection(in, shape));
  FUZZ_CHECK(cut == whole);
  return 0;
}
