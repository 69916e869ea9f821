/*
 * Opens the file-backed object store under `<base>/objects`, creating the directory first, so the
 * caller gets either a store or an IoError that is already logged.
 */
#include "quil_noc/blob/blob.h"

#include "quil_base/log/log.h"
#include "quil_noc/blob/file.h"

namespace quil_noc::blob {
namespace {
constexpr std::string_view kLogTarget = "quil_noc::blob";
}  // namespace

Result<std::unique_ptr<NamedObjectBlobStorage>> create_blob_storage(const std::filesystem::path& base) {
  auto root = base / "objects";
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    std::filesystem::create_directories(root, ec);
    // create_directories sets ec afresh, so an error left by the is_directory probe does not
    // count.
    if (ec) {
      std::string msg = fmt::format("create noc blob data dir error! dir={}, {}", root.string(), ec.message());
      QLOG_ERROR("{}", msg);
      return quil_base::err(quil_base::ErrorCode::IoError, std::move(msg));
    }
  }
  return std::unique_ptr<NamedObjectBlobStorage>(std::make_unique<FileBlobStorage>(root));
}

}  // namespace quil_noc::blob
