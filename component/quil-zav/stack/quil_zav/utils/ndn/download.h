#pragma once
// Download starters of the named-data utilities: `download_chunk` files a chunk task and
// `download_file` a chunk-list task over a file's chunks in the stack's download tree,
// each with the reader that takes the bytes out. Dropping the reader of a task that has
// not finished cancels it with Interrupted "user canceled".
//
//   auto ctx = SourceListContext::from_descs("", {b_device});
//   auto got = download_chunk(stack, id, std::nullopt, *ctx);
//   ... co_await got->reader.read_some(buf) ...
#include <memory>
#include <optional>
#include <string>

#include "quil_base/base/error.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_zav/ndn/download/chunk.h"
#include "quil_zav/ndn/download/chunk_list.h"
#include "quil_zav/ndn/source.h"

namespace quil_zav::ndn {
class NdnStack;
}
namespace quil_zav::stack {
class ZavStack;
}

namespace quil_zav::utils::ndn {

using quil_base::Result;
using quil_base::objects::ChunkId;

struct ChunkDownload {
  std::shared_ptr<quil_zav::ndn::download::ChunkTask> task;
  quil_zav::ndn::download::DownloadTaskReader reader;
};

struct FileDownload {
  std::shared_ptr<quil_zav::ndn::download::ChunkListTask> task;
  quil_zav::ndn::download::ChunkListTaskReader reader;
};

// The chunk task of `chunk` with a reader at offset 0 over the chunk's cache, filed at
// `group_path` of the download tree (the root when none) so the download starts. On a
// filing error (a bad path, a full group) nothing stays filed and the error is
// returned; ErrorState when the named-data part is missing.
Result<ChunkDownload> download_chunk(const std::shared_ptr<quil_zav::ndn::NdnStack>& ndn, const ChunkId& chunk,
                                     const std::optional<std::string>& group_path,
                                     std::shared_ptr<quil_zav::ndn::DownloadContext> context);
// The chunk-list task over `file`'s chunks, named by the file's object id (base58), with
// its reader, filed as `download_chunk` files. A file without a body is InvalidFormat
// "file object should has body: <id>"; a body without a chunk list is NotSupport "file
// object should has chunk list: <id>"; a file whose id cannot be computed is refused
// with that error, and one whose chunks do not add up to its length is InvalidData.
Result<FileDownload> download_file(const std::shared_ptr<quil_zav::ndn::NdnStack>& ndn,
                                   const quil_base::objects::File& file, const std::optional<std::string>& group_path,
                                   std::shared_ptr<quil_zav::ndn::DownloadContext> context);

// The same over a transport stack's named-data part; ErrorState "stack closed" once the
// stack closes.
Result<ChunkDownload> download_chunk(const std::shared_ptr<stack::ZavStack>& stack, const ChunkId& chunk,
                                     const std::optional<std::string>& group_path,
                                     std::shared_ptr<quil_zav::ndn::DownloadContext> context);
Result<FileDownload> download_file(const std::shared_ptr<stack::ZavStack>& stack, const quil_base::objects::File& file,
                                   const std::optional<std::string>& group_path,
                                   std::shared_ptr<quil_zav::ndn::DownloadContext> context);

}  // namespace quil_zav::utils::ndn
