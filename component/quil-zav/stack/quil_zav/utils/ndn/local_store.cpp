#include "quil_zav/utils/ndn/local_store.h"

#include <algorithm>
#include <vector>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_platform/file.h"
#include "quil_zav/ndn/chunk/chunk_list.h"
#include "quil_zav/ndn/download/chunk_list.h"
#include "quil_base/async/blocking.h"

namespace quil_zav::utils::ndn {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::utils::ndn::local_store";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_platform::PResult;
using quil_platform::file::File;

}  // namespace

namespace ndn_local_store {
namespace {

// An I/O failure's display text.
std::string io_text(const std::error_code& ec) { return quil_base::IoFailure::from_error_code(ec).text; }

Error unexpected_eof() {
  quil_base::IoFailure f;
  f.kind = quil_base::IoErrorKind::UnexpectedEof;
  f.text = "failed to fill whole buffer";
  return Error::from_io(f);
}

// Reads exactly buf.size() bytes; an early end is UnexpectedEof.
asio::awaitable<Result<void>> read_exact(const LocalChunkListWriter::ReadSome& read, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto op = read(buf.subspan(got));
    QUIL_CO_TRY(auto n, co_await std::move(op));
    if (n == 0)
      co_return std::unexpected(
          unexpected_eof());
    got += std::min(n, buf.size() - got);
  }
  co_return Result<void>{};
}

// Drops a part file that will not become the target.
asio::awaitable<void> discard(std::shared_ptr<File> file, std::filesystem::path part) {
  auto job = quil_base::async::run_blocking([file, part]() -> int {
    (void)file->close();
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return 0;
  });
  co_await std::move(job);
}

}  // namespace
}  // namespace ndn_local_store

Result<std::shared_ptr<LocalChunkListWriter>> LocalChunkListWriter::create(std::filesystem::path path,
                                                                           const quil_base::objects::File& file) {
  auto desc = quil_zav::ndn::chunk::ChunkListDesc::from_file(file);
  if (!desc) return std::unexpected(std::move(desc.error()));
  const auto& content = file.desc.desc_content;
  if ((*desc)->total_len() != content.len)
    return std::unexpected(Error(ErrorCode::InvalidData, "chunk list length " + std::to_string((*desc)->total_len()) +
                                                             " differs from file length " +
                                                             std::to_string(content.len)));
  return std::shared_ptr<LocalChunkListWriter>(
      new LocalChunkListWriter(std::move(path), std::move(*desc), content.len, content.hash));
}

std::filesystem::path LocalChunkListWriter::part_path() const {
  auto p = path_;
  p += ".part";
  return p;
}

std::string LocalChunkListWriter::to_string() const {
  return "LocalChunkListWriter{path:" + quil_base::base::debug_str(path_.string()) + "}";
}

asio::awaitable<Result<void>> LocalChunkListWriter::write(quil_zav::ndn::download::ChunkListTaskReader& reader) {
  ReadSome read = [&reader](std::span<uint8_t> buf) { return reader.read_some(buf); };
  auto op = write(std::move(read));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> LocalChunkListWriter::write(ReadSome read) {
  const uint64_t total = desc_->total_len();
  if (total == 0) {
    // Nothing to write and no file to touch; the desc must still name empty content.
    if (quil_base::crypto::Sha256Hasher().finish() != hash_)
      co_return std::unexpected(Error(ErrorCode::InvalidData, "empty content does not match the file's hash"));
    co_return Result<void>{};
  }
  const auto part = part_path();

  auto opening = quil_base::async::run_blocking([part] { return File::open_write_nofollow(part, 0600); });
  auto opened = co_await std::move(opening);
  if (!opened) {
    auto text = to_string() + " open file failed for " + ndn_local_store::io_text(opened.error());
    QLOG_ERROR("{}", text);
    co_return std::unexpected(Error(ErrorCode::IoError, std::move(text)));
  }
  auto file = std::make_shared<File>(std::move(*opened));
  auto fail = [&](Error e) -> asio::awaitable<Result<void>> {
    co_await ndn_local_store::discard(file, part);
    co_return std::unexpected(std::move(e));
  };

  auto sizing = quil_base::async::run_blocking([file, total] { return file->set_len(total); });
  auto sized = co_await std::move(sizing);
  if (!sized) {
    auto text = to_string() + " create trans data file with len " + std::to_string(total) + " failed for " +
                ndn_local_store::io_text(sized.error());
    QLOG_ERROR("{}", text);
    auto failed = fail(Error(ErrorCode::IoError, std::move(text)));
    co_return co_await std::move(failed);
  }

  quil_base::crypto::Sha256Hasher hasher;
  std::vector<uint8_t> buf;
  for (const auto& chunk : desc_->chunks()) {
    uint64_t left = chunk.len();
    while (left > 0) {
      const size_t n = size_t(std::min<uint64_t>(left, kWriteBlockMax));
      buf.assign(n, 0);
      auto got = co_await ndn_local_store::read_exact(read, buf);
      if (!got) {
        auto failed = fail(std::move(got.error()));
        co_return co_await std::move(failed);
      }
      hasher.update(buf);
      std::span<const uint8_t> data(buf);
      auto writing = quil_base::async::run_blocking([file, data] { return file->write_all(data); });
      auto wrote = co_await std::move(writing);
      if (!wrote) {
        auto failed = fail(Error::from_error_code(wrote.error()));
        co_return co_await std::move(failed);
      }
      left -= n;
    }
  }

  if (hasher.finish() != hash_) {
    QLOG_ERROR("{} content of len {} does not match the file's hash, dropped", to_string(), total);
    auto failed = fail(Error(ErrorCode::InvalidData, "downloaded content does not match the file's hash"));
    co_return co_await std::move(failed);
  }
  auto committing = quil_base::async::run_blocking([file, part, path = path_]() -> PResult<void> {
    if (auto s = file->sync(); !s) return s;
    if (auto c = file->close(); !c) return c;
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
    if (ec) return std::unexpected(ec);
    return {};
  });
  auto committed = co_await std::move(committing);
  if (!committed) {
    auto failed = fail(Error::from_error_code(committed.error()));
    co_return co_await std::move(failed);
  }
  co_return Result<void>{};
}

}  // namespace quil_zav::utils::ndn
