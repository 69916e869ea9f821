// The chunk client's side of an exchange with a hostile chunk manager: the request is
// written over an in-memory pipe whose other end answers with the outside bytes, then
// the status check, the bounded body read (a chunk's length, or the 64 KiB cap of a
// set reply) and the set reply decoder run over whatever came back.
//
// The first byte picks the operation and the limit; the rest is the server's answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quil_async_h1/memory_stream.h"
#include "quil_base/log/log.h"
#include "quil_chunk_client/chunk_client.h"
#include "quil_chunk_client/chunk_request.h"

namespace {

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

using namespace quil_chunk_client;
using quil_base::ErrorCode;

asio::awaitable<void> exchange(std::span<const uint8_t> answer, bool set, size_t limit, bool& done) {
  auto [client, server] = quil_async_h1::make_pipe(1 << 20);
  // The server's whole answer is waiting before the request goes out.
  auto w = co_await server->write_all(answer);
  FUZZ_CHECK(w.has_value());
  server->shutdown_write();

  auto req = set ? chunk_request::build(kStreamServiceUrl, "set_chunk", chunk_set_seq_new(ObjectId{}, ChunkId{}, {}))
                 : chunk_request::build(kStreamServiceUrl, "get_chunk", ChunkGetRequest{});
  FUZZ_CHECK(req.has_value());
  auto sent = chunk_request::send(client, std::move(*req));
  auto resp = co_await std::move(sent);
  if (!resp) {
    FUZZ_CHECK(resp.error().code() == ErrorCode::HttpError);
    done = true;
    co_return;
  }
  FUZZ_CHECK(resp->status() >= 200 && resp->status() <= 299);
  auto read = read_body_within(resp->body(), client, limit, std::nullopt);
  auto bytes = co_await std::move(read);
  if (!bytes) {
    const auto& c = bytes.error().code();
    FUZZ_CHECK(c == ErrorCode::OutOfLimit || c == ErrorCode::HttpError);
    done = true;
    co_return;
  }
  FUZZ_CHECK(bytes->size() <= limit);
  if (set) {
    auto d = ChunkSetResponse::raw_decode(*bytes);
    FUZZ_CHECK(!d || bytes->size() >= ChunkSetResponse::kSize);
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > (1 << 16)) return 0;
  const uint8_t mode = data[0];
  const bool set = mode & 1;
  const size_t limit = set ? kMaxPostReply : size_t(mode >> 1) * 37;
  bool done = false;
  asio::io_context io(1);
  asio::co_spawn(io, exchange(std::span<const uint8_t>(data + 1, size - 1), set, limit, done), asio::detached);
  io.run();
  // Every answer ends the exchange: nothing waits for bytes that never come.
  FUZZ_CHECK(done);
  return 0;
}
