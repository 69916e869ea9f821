#pragma once
// What every debug console handler gets, and the handlers themselves. The console server
// (debug/stub) parses a command, builds a `HandlerContext` and calls the handler of the
// command's variant; a handler writes its progress pieces through `conn` and may end with
// one final reply, which the server writes after everything else.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/debug/command.h"

namespace quil_zav::stack {
class ZavStack;
}
namespace quil_zav::utils::ndn {
class MemChunkStore;
}

namespace quil_zav::debug {

// One console connection as the handlers see it. Clones (copies of the shared handle)
// share one socket; pieces are written whole and in order through one strand, so tasks
// of one command (nc's) never interleave inside a piece. A write failure is ignored.
class ConsoleConn {
 public:
  virtual ~ConsoleConn() = default;
  virtual asio::awaitable<void> write(std::string_view piece) = 0;
};
using ConsoleConnPtr = std::shared_ptr<ConsoleConn>;

struct HandlerContext {
  std::shared_ptr<stack::ZavStack> stack;  // strong for the whole command
  std::shared_ptr<utils::ndn::MemChunkStore> chunk_store;
  std::filesystem::path files;  // the console folder; empty: no file argument is accepted
  ConsoleConnPtr conn;
};

// A handler's final reply (absent: nothing more to write).
using Reply = std::optional<std::string>;

// debug/transport
asio::awaitable<Reply> handle_test(const HandlerContext& cx, cmd::Test c);
asio::awaitable<Reply> handle_ping(const HandlerContext& cx, cmd::Ping c);
asio::awaitable<Reply> handle_sn_conn_status(const HandlerContext& cx, cmd::SnConnStatus c);
asio::awaitable<Reply> handle_bench_datagram(const HandlerContext& cx, cmd::BenchDatagram c);
// debug/nc
asio::awaitable<Reply> handle_nc(const HandlerContext& cx, cmd::Nc c);
// debug/chunk
asio::awaitable<Reply> handle_put_chunk(const HandlerContext& cx, cmd::PutChunk c);
asio::awaitable<Reply> handle_get_chunk(const HandlerContext& cx, cmd::GetChunk c);
// debug/file
asio::awaitable<Reply> handle_get_file(const HandlerContext& cx, cmd::GetFile c);
asio::awaitable<Reply> handle_put_file(const HandlerContext& cx, cmd::PutFile c);

// Shared helpers (debug/stub).
// Bytes in runs of ten, each run one freshly drawn random byte.
std::vector<uint8_t> random_data(size_t len);
// Random lowercase letters a-z (low 8 bits of a draw, modulo 26).
std::vector<uint8_t> random_text(size_t len);
// Asks the stack's chunk store for a reader of `chunk` every 200 ms until one is given,
// reads it to its end in 2048-byte reads and returns the byte count. No bound of its
// own: the caller bounds it; it ends (with ErrorState) once the stack closes.
asio::awaitable<quil_base::Result<uint64_t>> get_chunk_wait_finish(std::shared_ptr<stack::ZavStack> stack,
                                                                  ChunkId chunk);

}  // namespace quil_zav::debug
