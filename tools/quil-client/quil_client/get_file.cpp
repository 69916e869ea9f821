// NamedDataClient::get_file: a File's chunks from its owner's hox, in order, into the
// caller's writer, checked against the length and hash the File commits to.
#include <cstdint>
#include <span>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_client/named_data_client.h"

namespace quil_client {

namespace {

constexpr std::string_view kLogTarget = "quil_client::named_data_client";

}  // namespace

namespace client_get_file {
namespace {

Error file_mismatch() { return Error(ErrorCode::Unmatch, "file hash mismatch"); }

// Passes every byte on to the caller's writer and keeps their count. A write goes on
// behind the caller: the bytes are copied (or, by write_owned, taken over), then
// written while the next chunk is fetched and checked. At most one write is pending;
// the next write and `finish` wait for it (and report its failure), so the writer
// still sees the chunks in order and whole. (The file's digest is taken by the chunks'
// checks, in the same pass as each chunk's own.)
class BehindSink final : public ByteSink {
 public:
  BehindSink(ByteSink& inner, asio::any_io_executor ex) : inner_(inner), ex_(ex), done_(ex, 1) {}
  ~BehindSink() override = default;

  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
    auto waiting = finish();
    auto prev = co_await std::move(waiting);
    if (!prev) co_return prev;
    buf_.assign(data.begin(), data.end());
    start_behind();
    co_return Result<void>{};
  }
  // The bytes are kept, not copied; the caller gets back the buffer of the write before.
  asio::awaitable<Result<void>> write_owned(std::vector<uint8_t>& bytes) override {
    auto waiting = finish();
    auto prev = co_await std::move(waiting);
    if (!prev) co_return prev;
    buf_.swap(bytes);
    start_behind();
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> flush() override {
    auto waiting = finish();
    auto prev = co_await std::move(waiting);
    if (!prev) co_return prev;
    auto op = inner_.flush();
    co_return co_await std::move(op);
  }

  // Waits for the pending write; its result (or success when none is pending). Every
  // path out of get_file passes here, so no write outlives the sink.
  asio::awaitable<Result<void>> finish() {
    if (!pending_) co_return Result<void>{};
    auto [ec, r] = co_await done_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    pending_ = false;
    if (ec) co_return quil_base::err(Error::from_error_code(ec));
    if (r) len_ += written_;
    co_return r;
  }

  uint64_t len() const { return len_; }

 private:
  void start_behind() {
    pending_ = true;
    asio::co_spawn(ex_, write_behind(this), asio::detached);
  }

  static asio::awaitable<void> write_behind(BehindSink* self) {
    auto op = self->inner_.write_all(self->buf_);
    Result<void> r = co_await std::move(op);
    self->written_ = self->buf_.size();
    // The channel holds one result: the send completes at once.
    co_await self->done_.async_send(std::error_code{}, std::move(r), asio::experimental::as_tuple(asio::use_awaitable));
  }
  ByteSink& inner_;
  asio::any_io_executor ex_;
  asio::experimental::concurrent_channel<void(std::error_code, Result<void>)> done_;
  std::vector<uint8_t> buf_;
  bool pending_ = false;
  uint64_t written_ = 0;
  uint64_t len_ = 0;
};
}  // namespace
}  // namespace client_get_file

asio::awaitable<Result<void>> NamedDataClient::get_file(File file, ByteSink& writer) {
  // Refused before anything is asked or written: without an owner there is no hox to
  // ask, without a body no chunk list.
  if (!file.desc.owner) co_return quil_base::err(ErrorCode::InvalidParam, "file without owner");
  if (!file.body) co_return quil_base::err(ErrorCode::InvalidParam, "file without body");
  const ObjectId owner = *file.desc.owner;

  auto resolving = resolve_owner(owner);
  QUIL_CO_TRY(auto hox, co_await std::move(resolving));

  const auto& list = file.body->content.chunk_list;
  const std::vector<ChunkId>* ids = list.listed_chunks();
  auto file_id = file.calculate_id();
  const std::string file_text = file_id ? file_id->to_string() : std::string("<no id>");
  if (!ids) {
    QLOG_WARN("chunk in file not supported");
    co_return quil_base::err(ErrorCode::UnSupport, "ChunkInFile");
  }
  QLOG_INFO("now get chunks for file {}:", file_text);

  // The chunk ids carry their lengths: a list that cannot add up to the File's length
  // is refused before a byte is fetched.
  uint64_t listed = 0;
  for (const auto& id : *ids) listed += id.len();
  const auto& desc = file.desc.desc_content;
  if (listed != desc.len) {
    QLOG_ERROR("file {} chunks hold {} bytes, its desc says {}", file_text, listed, desc.len);
    co_return std::unexpected(client_get_file::file_mismatch());
  }

  client_get_file::BehindSink sink(writer, co_await asio::this_coro::executor);
  WholeDigest whole{desc.hash, {}};
  auto fetching = get_chunks(*ids, hox, sink, &whole);
  auto r = co_await std::move(fetching);
  auto finishing = sink.finish();
  auto last = co_await std::move(finishing);
  if (!r) co_return r;
  if (!last) co_return last;
  const auto digest = whole.state.finish();
  if (sink.len() != desc.len || digest != desc.hash) {
    QLOG_ERROR("file {} written {} bytes hash {}, its desc says {} bytes hash {}", file_text, sink.len(),
               digest.to_string(), desc.len, desc.hash.to_string());
    co_return std::unexpected(client_get_file::file_mismatch());
  }
  co_return Result<void>{};
}

}  // namespace quil_client
