#pragma once
// `LocalChunkListWriter`: lays a file's chunks, read in chunk order, one after another
// into a local file. The bytes go to "<path>.part" (created 0600, never through a
// symbolic link) whose length is set to the file's length first; once every chunk is
// written, the total length and the SHA-256 of what was written must match the File
// object's desc, and only then is the part file renamed to `path`. A failure removes
// the part file, so nothing is ever left at `path` that is not the whole file.
//
//   auto writer = LocalChunkListWriter::create(path, file);
//   auto done = co_await (*writer)->write(reader);   // a ChunkListTaskReader
//
// Log target: quil_zav::utils::ndn::local_store.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_impl/file_dir.h"

namespace quil_zav::ndn::chunk {
class ChunkListDesc;
}
namespace quil_zav::ndn::download {
class ChunkListTaskReader;
}

namespace quil_zav::utils::ndn {

using quil_base::Result;

// The most of one chunk held in memory at a time (a longer chunk is written in parts).
inline constexpr size_t kWriteBlockMax = size_t(4) << 20;

class LocalChunkListWriter : public std::enable_shared_from_this<LocalChunkListWriter> {
 public:
  // Up to buf.size() bytes of the file's content in chunk order; 0 at the end.
  using ReadSome = std::function<asio::awaitable<Result<size_t>>(std::span<uint8_t>)>;

  // The writer of `file`'s content to `path`; the errors of the file's chunk list
  // (no body, no chunk list), and InvalidData when the chunks do not add up to the
  // length the desc gives.
  static Result<std::shared_ptr<LocalChunkListWriter>> create(std::filesystem::path path,
                                                              const quil_base::objects::File& file);

  // Writes the content read from `reader` (see the class comment). A length of 0 needs
  // no read and touches no file. Open and set-length failures are IoError with the
  // logged text; read and write failures come back as they came (an early end of the
  // content is UnexpectedEof); a length or hash that differs from the desc is
  // InvalidData. `reader` must stay alive until the call completes.
  asio::awaitable<Result<void>> write(quil_zav::ndn::download::ChunkListTaskReader& reader);
  asio::awaitable<Result<void>> write(ReadSome read);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path part_path() const;
  const std::shared_ptr<const quil_zav::ndn::chunk::ChunkListDesc>& desc() const { return desc_; }
  // "LocalChunkListWriter{path:\"<path>\"}"
  std::string to_string() const;

 private:
  LocalChunkListWriter(std::filesystem::path path, std::shared_ptr<const quil_zav::ndn::chunk::ChunkListDesc> desc,
                       uint64_t len, quil_base::crypto::HashValue hash)
      : path_(std::move(path)), desc_(std::move(desc)), len_(len), hash_(hash) {}

  const std::filesystem::path path_;
  const std::shared_ptr<const quil_zav::ndn::chunk::ChunkListDesc> desc_;
  const uint64_t len_;
  const quil_base::crypto::HashValue hash_;
};

}  // namespace quil_zav::utils::ndn
