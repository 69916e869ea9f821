// The named-data utilities over a transport stack: what the ZavStack overloads add is
// the stack's lookup (its named-data part, its device cache), kept apart so the
// stack-free parts link without the stack.
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/utils/ndn/context.h"
#include "quil_zav/utils/ndn/download.h"

namespace quil_zav::utils::ndn {

using quil_base::Error;
using quil_base::ErrorCode;

asio::awaitable<Result<std::shared_ptr<SourceListContext>>> SourceListContext::from_ids(
    std::shared_ptr<stack::ZavStack> stack, std::string referer, std::vector<DeviceId> ids) {
  if (!stack || stack->stopping()) co_return std::unexpected(Error(ErrorCode::ErrorState, "stack closed"));
  auto cache = stack->device_cache();
  // The stack is not held across the lookups.
  stack.reset();
  auto op = from_ids(std::move(cache), std::move(referer), std::move(ids));
  co_return co_await std::move(op);
}

Result<ChunkDownload> download_chunk(const std::shared_ptr<stack::ZavStack>& stack, const ChunkId& chunk,
                                     const std::optional<std::string>& group_path,
                                     std::shared_ptr<quil_zav::ndn::DownloadContext> context) {
  if (!stack || stack->stopping()) return std::unexpected(Error(ErrorCode::ErrorState, "stack closed"));
  return download_chunk(stack->ndn(), chunk, group_path, std::move(context));
}

Result<FileDownload> download_file(const std::shared_ptr<stack::ZavStack>& stack, const quil_base::objects::File& file,
                                   const std::optional<std::string>& group_path,
                                   std::shared_ptr<quil_zav::ndn::DownloadContext> context) {
  if (!stack || stack->stopping()) return std::unexpected(Error(ErrorCode::ErrorState, "stack closed"));
  return download_file(stack->ndn(), file, group_path, std::move(context));
}

}  // namespace quil_zav::utils::ndn
