#include "quil_zav/utils/ndn/download.h"

#include "quil_base/log/log.h"
#include "quil_zav/ndn/chunk/chunk_list.h"
#include "quil_zav/ndn/download/group.h"
#include "quil_zav/ndn/stack.h"

namespace quil_zav::utils::ndn {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::utils::ndn::download";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
namespace dl = quil_zav::ndn::download;
using quil_zav::ndn::DownloadGroup;

Result<ChunkDownload> download_chunk(const std::shared_ptr<quil_zav::ndn::NdnStack>& ndn, const ChunkId& chunk,
                                     const std::optional<std::string>& group_path,
                                     std::shared_ptr<quil_zav::ndn::DownloadContext> context) {
  if (!ndn || !ndn->roots()) return std::unexpected(Error(ErrorCode::ErrorState, "no named-data stack"));
  if (!context) return std::unexpected(Error(ErrorCode::InvalidParam, "no download context"));
  auto opened = dl::ChunkTask::open(ndn, chunk, std::move(context));
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto filed = DownloadGroup::add_task_by_path(*ndn->roots(), group_path.value_or(std::string()), opened->task);
  if (!filed) {
    QLOG_DEBUG("download chunk {} at \"{}\" not filed: {}", chunk.to_string(), group_path.value_or(std::string()),
               filed.error().to_string());
    // The reader goes first: dropped before the end it cancels the unfiled task.
    return std::unexpected(std::move(filed.error()));
  }
  return ChunkDownload{std::move(opened->task), std::move(opened->reader)};
}

Result<FileDownload> download_file(const std::shared_ptr<quil_zav::ndn::NdnStack>& ndn,
                                   const quil_base::objects::File& file, const std::optional<std::string>& group_path,
                                   std::shared_ptr<quil_zav::ndn::DownloadContext> context) {
  if (!ndn || !ndn->roots()) return std::unexpected(Error(ErrorCode::ErrorState, "no named-data stack"));
  if (!context) return std::unexpected(Error(ErrorCode::InvalidParam, "no download context"));
  auto list = quil_zav::ndn::chunk::ChunkListDesc::from_file(file);
  if (!list) return std::unexpected(std::move(list.error()));
  auto id = file.calculate_id();
  if (!id) return std::unexpected(std::move(id.error()));
  // The chunks must add up to the length the file commits to: a reader of such a list
  // would hand out a different file under this file's name.
  if ((*list)->total_len() != file.desc.desc_content.len) {
    return std::unexpected(Error(ErrorCode::InvalidData, "file chunk list length " + std::to_string((*list)->total_len()) +
                                                             " differs from file length " +
                                                             std::to_string(file.desc.desc_content.len) + ": " +
                                                             id->to_string()));
  }
  auto task = dl::ChunkListTask::create(ndn, id->to_string(), std::move(*list), std::move(context));
  dl::ChunkListTaskReader reader(task);
  auto filed = DownloadGroup::add_task_by_path(*ndn->roots(), group_path.value_or(std::string()), task);
  if (!filed) {
    QLOG_DEBUG("download file {} at \"{}\" not filed: {}", id->to_string(), group_path.value_or(std::string()),
               filed.error().to_string());
    return std::unexpected(std::move(filed.error()));
  }
  return FileDownload{std::move(task), std::move(reader)};
}

}  // namespace quil_zav::utils::ndn
