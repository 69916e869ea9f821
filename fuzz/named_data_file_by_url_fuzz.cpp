// The named-data client's side of a file-by-URL exchange with a hostile hox: the GET is
// written over an in-memory pipe whose other end answers with the outside bytes, then
// the status check, the bounded body read, the object decoder and the id check run
// over whatever came back.
//
// The first byte picks the form: even, the rest is the whole answer as it is; odd, the
// answer is a 200 whose body is a known File's encoding with the rest laid over it
// (pairs of offset and byte), so mutations stay close to a real object.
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
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_client/named_data_client.h"

namespace {

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

using quil_base::ErrorCode;
using namespace quil_base::objects;

const File& known_file() {
  static const File file = [] {
    FileBodyContent body;
    body.chunk_list = ChunkInList{{ChunkId::calculate(std::vector<uint8_t>{1, 2, 3}).value()}};
    FileBuilder b(FileDescContent{3, quil_base::crypto::hash_data(std::vector<uint8_t>{1, 2, 3})}, std::move(body));
    b.create_time(1000).update_time(2000).owner(ObjectId{});
    return std::move(b).build();
  }();
  return file;
}

std::vector<uint8_t> answer_of(std::span<const uint8_t> data) {
  if ((data[0] & 1) == 0) return {data.begin() + 1, data.end()};
  std::vector<uint8_t> body = quil_base::codec::encode_to_vec(known_file()).value();
  for (size_t i = 1; i + 1 < data.size(); i += 2) body[data[i] % body.size()] = data[i + 1];
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

asio::awaitable<void> exchange(std::vector<uint8_t> answer, ObjectId file_id, bool& done) {
  auto [client, server] = quil_async_h1::make_pipe(1 << 20);
  auto w = co_await server->write_all(answer);
  FUZZ_CHECK(w.has_value());
  server->shutdown_write();
  auto fetching = quil_client::fetch_object(client, "http://file-manager.invalid/file_manager/get_file?fileid=" +
                                                        file_id.to_string(),
                                            file_id);
  auto got = co_await std::move(fetching);
  if (got) {
    // Whatever is accepted is the object asked for.
    FUZZ_CHECK(got->calculate_id().value() == file_id);
  } else {
    const auto& c = got.error().code();
    FUZZ_CHECK(c != ErrorCode::Ok);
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
  static const ObjectId file_id = known_file().calculate_id().value();
  bool done = false;
  asio::io_context io(1);
  asio::co_spawn(io, exchange(answer_of({data, size}), file_id, done), asio::detached);
  io.run();
  FUZZ_CHECK(done);
  return 0;
}
