/*
 * Moves single chunks between the console folder, the console's memory store and the network. On
 * the put side a path is resolved, the file is read in a blocking job, the id is calculated from
 * its bytes, and both go into the store. On the get side a download is started from the listed
 * remotes, its reader is drained into the same store, and the chunk is then read back through the
 * stack to count its bytes. A handler either returns its last text as the reply or writes it
 * through the connection and returns nullopt, so no text goes out twice.
 */
#include "quil_zav/debug/chunk.h"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quil_platform/file.h"
#include "quil_zav/debug/say.h"
#include "quil_zav/ndn/stack.h"
#include "quil_zav/stack/stack.h"
#include "quil_base/async/blocking.h"
#include "quil_zav/utils/ndn/context.h"
#include "quil_zav/utils/ndn/download.h"
#include "quil_zav/utils/ndn/mem_store.h"
#include "quil_base/async/timer.h"

namespace quil_zav::debug {

namespace {

using quil_base::Error;
using quil_base::ErrorCode;

}  // namespace

namespace debug_chunk {
namespace {

constexpr size_t kCopyStep = 8192;
constexpr size_t kFileReadStep = size_t(1) << 20;

std::string io_text(const std::error_code& ec) { return quil_base::IoFailure::from_error_code(ec).text; }

}  // namespace
}  // namespace debug_chunk

asio::awaitable<std::expected<std::vector<uint8_t>, ReadFileError>> read_console_file(std::filesystem::path path,
                                                                                      uint64_t max) {
  using Out = std::expected<std::vector<uint8_t>, ReadFileError>;
  // The job takes its own path and limit, so it refers to nothing in the coroutine's frame. Errors
  // after the open carry false, which lets the caller tell an open failure from a read failure.
  auto job = quil_base::async::run_blocking([path = std::move(path), max]() -> Out {
    auto f = quil_platform::file::File::open_read_nofollow(path);
    if (!f) return std::unexpected(ReadFileError{true, debug_chunk::io_text(f.error())});
    auto size = f->size();
    if (!size) return std::unexpected(ReadFileError{false, debug_chunk::io_text(size.error())});
    // Checked before the reserve below, so an oversized file is refused before memory is set aside
    // for it. The size is just a first estimate: the loop reads until a read gives 0 bytes and
    // keeps what it really got.
    if (*size > max) return std::unexpected(ReadFileError{false, "file larger than " + std::to_string(max) + " bytes"});
    std::vector<uint8_t> out;
    out.reserve(size_t(*size));
    std::vector<uint8_t> step(debug_chunk::kFileReadStep);
    for (;;) {
      auto n = f->read(step);
      if (!n) return std::unexpected(ReadFileError{false, debug_chunk::io_text(n.error())});
      if (*n == 0) break;
      // A file that grows while it is read still ends at `max`.
      if (out.size() + *n > max)
        return std::unexpected(ReadFileError{false, "file larger than " + std::to_string(max) + " bytes"});
      // A read may fill only part of the buffer, so just its first n bytes are taken; the rest can
      // be left over from the previous round.
      out.insert(out.end(), step.begin(), step.begin() + long(*n));
    }
    return out;
  });
  co_return co_await std::move(job);
}

asio::awaitable<Reply> handle_put_chunk(const HandlerContext& cx, cmd::PutChunk c) {
  auto path = resolve_console_path(cx.files, c.local_path);
  if (!path) co_return path.error().msg() + "\r\n";
  // The status itself is dropped and only the error code counts. With this overload a missing file
  // sets the code instead of throwing.
  std::error_code ec;
  (void)std::filesystem::status(*path, ec);
  if (ec) co_return "file not exists: " + c.local_path + "\r\n";

  // A chunk's length is 32-bit: a longer file cannot be one.
  auto read = co_await read_console_file(*path, std::numeric_limits<uint32_t>::max());
  if (!read) co_return (read.error().at_open ? "open file err: " : "read file err: ") + read.error().text + "\r\n";
  if (read->empty()) co_return "file size is zero\r\n";

  // The id must be calculated before the bytes are moved into the shared vector further down,
  // since the move empties the source.
  auto id = quil_base::objects::ChunkId::calculate(*read);
  if (!id) {
    co_await say(cx.conn, "put chunk fail, err=" + id.error().to_string() + "\r\n");
    co_return std::nullopt;
  }
  if (!cx.chunk_store) {
    co_await say(cx.conn, "put chunk fail, err=" + Error(ErrorCode::ErrorState, "no chunk store").to_string() + "\r\n");
    co_return std::nullopt;
  }
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*read));
  {
    auto op = cx.chunk_store->add(*id, std::move(bytes));
    co_await std::move(op);
  }
  co_await say(cx.conn, "put chunk success, chunk_id=" + id->to_string() + "\r\n");
  co_return std::nullopt;
}

namespace debug_chunk {
namespace {

// The downloaded chunk read to its end into the console's store; more bytes than the id
// gives is InvalidData.
asio::awaitable<Result<void>> copy_chunk(quil_zav::ndn::download::DownloadTaskReader& reader, const ChunkId& id,
                                         const std::shared_ptr<utils::ndn::MemChunkStore>& store) {
  if (!store) co_return std::unexpected(Error(ErrorCode::ErrorState, "no chunk store"));
  const uint64_t len = id.len();
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  // The length comes from the id typed in the command, not from received data, so the amount
  // reserved up front is capped. A longer chunk still fits, because the vector grows as bytes
  // arrive.
  bytes->reserve(size_t(std::min<uint64_t>(len, utils::ndn::kWriteReserveCap)));
  std::vector<uint8_t> step(kCopyStep);
  for (;;) {
    auto op = reader.read_some(step);
    QUIL_CO_TRY(auto n, co_await std::move(op));
    if (n == 0) break;
    // Tested before the insert, so the buffer never exceeds the id's length. For a length of
    // 10000, reads of 8192 and 1808 bytes are accepted and one further byte is InvalidData. A
    // stream that ends early is not refused by this loop.
    if (bytes->size() + n > len)
      co_return std::unexpected(Error(ErrorCode::InvalidData, "chunk longer than " + std::to_string(len) + " bytes"));
    bytes->insert(bytes->end(), step.begin(), step.begin() + long(n));
  }
  auto add = store->add(id, std::move(bytes));
  co_await std::move(add);
  co_return Result<void>{};
}

}  // namespace
}  // namespace debug_chunk

asio::awaitable<Reply> handle_get_chunk(const HandlerContext& cx, cmd::GetChunk c) {
  std::vector<Device> devices;
  devices.reserve(c.remotes.size());
  for (auto& d : c.remotes) devices.emplace_back(std::move(d));
  auto context = utils::ndn::SourceListContext::from_descs("", devices);
  // Taken before the download starts, so the reported cost covers the download, the copy into the
  // store and the read back.
  const auto start = quil_base::async::mono_now();
  if (!context) {
    co_await say(cx.conn, "download_chunk err=" + context.error().to_string() + "\r\n");
    co_return std::nullopt;
  }
  auto started = utils::ndn::download_chunk(cx.stack, c.chunk_id, std::nullopt, *context);
  if (!started) {
    co_await say(cx.conn, "download_chunk err=" + started.error().to_string() + "\r\n");
    co_return std::nullopt;
  }
  auto reader = std::move(started->reader);
  {
    auto op = debug_chunk::copy_chunk(reader, c.chunk_id, cx.chunk_store);
    auto copied = co_await std::move(op);
    if (!copied) {
      co_await say(cx.conn, "copy chunk err=" + copied.error().to_string() + "\r\n");
      co_return std::nullopt;
    }
  }
  // The wait polls without a limit of its own, so the timeout is put around it here. The result is
  // nested: the outer level says whether time ran out, the inner one holds the wait's own error or
  // the byte count.
  auto wait = quil_base::async::with_timeout(get_chunk_wait_finish(cx.stack, c.chunk_id), kGetChunkWait);
  auto waited = co_await std::move(wait);
  if (!waited) {
    co_await say(cx.conn, "get_chunk_wait_finish err=future has timed out\r\n");
    co_return std::nullopt;
  }
  if (!*waited) {
    co_await say(cx.conn, "get_chunk_wait_finish err=" + waited->error().to_string() + "\r\n");
    co_return std::nullopt;
  }
  const uint64_t n = **waited;
  const double cost = std::chrono::duration<double>(quil_base::async::mono_now() - start).count();
  co_await say(cx.conn, "get success\r\n");
  const uint64_t want = c.chunk_id.len();
  if (n == want) {
    const double len_kb = double(want) / 1024;
    // For a 1 MiB chunk in 0.5 s this gives 1048576 / 0.5 / 1024 = 2048.0KB/s with len=1024.0KB. A
    // cost of zero gets a fixed figure instead of a division by zero.
    const double speed = cost > 0 ? double(want) / cost / 1024 : 999999.9;
    co_await say(cx.conn, fmt::format("cost={:.3f}s len={:.1f}KB speed={:.1f}KB/s\r\n", cost, len_kb, speed));
  } else {
    co_await say(cx.conn, "data wrong, recv_len=" + std::to_string(n) + " want=" + std::to_string(want) + "\r\n");
  }
  co_return std::nullopt;
}

}  // namespace quil_zav::debug
