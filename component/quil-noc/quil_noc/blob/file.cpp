/*
 * Keeps named objects as one file per id under a root folder, at a path worked out from the id's
 * base36 text. Bytes go through decode_checked_object before a write and after a read, so content
 * that does not match its id comes back as an error. Reading also covers files under the old
 * alphabet: when the current path is empty, get_object has the fixer move the old file there and
 * then loads it as usual. Existence checks and deletes look at the current path alone.
 */
#include "quil_noc/blob/file.h"

#include "quil_base/log/log.h"
#include "quil_noc/blob/path_rule.h"
#include "quil_platform/fs.h"
#include "quil_platform/mapped_file.h"

namespace quil_noc::blob {
namespace {

constexpr std::string_view kLogTarget = "quil_noc::blob::file";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
namespace fs = std::filesystem;

namespace blob_file {
namespace {

std::unexpected<Error> io_fail(std::string msg) {
  // The message is logged first because the next line moves it into the error.
  QLOG_ERROR("{}", msg);
  return std::unexpected(Error(ErrorCode::IoError, std::move(msg)));
}

// Looks at the entry itself without following a link, so a dangling symbolic link counts as
// present. A status that cannot be read counts as absent.
bool exists_meta(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}
}  // namespace
}  // namespace blob_file

Result<fs::path> FileBlobStorage::get_full_path(const ObjectId& id, bool create_dir) const {
  const std::string t = id.to_base36();
  const fs::path file = root_ / object_relative_path(t);
  const fs::path dir = file.parent_path();
  if (create_dir && !blob_file::exists_meta(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return blob_file::io_fail(fmt::format("create dir for object blob error! path={}, {}", dir.string(), ec.message()));
  }
  return file;
}

Result<void> FileBlobStorage::put_object(NONObjectInfo object) {
  // The bytes are the object of that id, or nothing is stored.
  if (auto checked = decode_checked_object(object.object_id, object.object_raw); !checked)
    return std::unexpected(std::move(checked.error()));
  // The folder is made after the check above, so a refused object leaves no empty folders behind.
  QUIL_TRY(auto path, get_full_path(object.object_id, true));
  // A temporary file renamed over the target: a reader never sees half an object.
  if (auto r = quil_platform::fs::write_file_atomic(path, std::span<const uint8_t>(object.object_raw)); !r)
    return blob_file::io_fail(fmt::format("save object blob to file error! path={}, size={}bytes, {}", path.string(),
                               object.object_raw.size(), r.error().message()));
  QLOG_DEBUG("save object blob to file success! object={}, size={}bytes", object.object_id.to_string(),
             object.object_raw.size());
  return {};
}

Result<NONObjectInfo> FileBlobStorage::load_object(const fs::path& path, const ObjectId& id) const {
  auto fail = [&](const std::string& why) {
    return blob_file::io_fail(fmt::format("read object blob from file error! path={}, {}", path.string(), why));
  };
  auto raw = quil_platform::read_file_limited(path, kMaxObjectFile);
  if (!raw) return fail(raw.error().message());
  return decode_checked_object(id, std::move(*raw));
}

Result<std::optional<NONObjectInfo>> FileBlobStorage::get_object(const ObjectId& id) {
  QUIL_TRY(auto path, get_full_path(id, false));
  // The fixer runs only when the current path is empty, so an old file never replaces a current
  // one here. Nothing to move is a success with an empty optional, not an error.
  if (!blob_file::exists_meta(path) && !fixer_.try_update(path, id)) return std::optional<NONObjectInfo>();
  QUIL_TRY(auto info, load_object(path, id));
  return std::optional<NONObjectInfo>(std::move(info));
}

Result<BlobDeleteResult> FileBlobStorage::delete_object(const ObjectId& id, uint32_t flags) {
  QUIL_TRY(auto path, get_full_path(id, false));
  BlobDeleteResult out;
  if (!blob_file::exists_meta(path)) return out;
  if (flags & kDeleteFlagReturnObject) {
    // A load failure is dropped on purpose of the condition: the file is still removed, and
    // out.object stays empty.
    if (auto info = load_object(path, id)) out.object = std::move(*info);
  }
  std::error_code ec;
  // remove() returns false without an error code when the file was already gone, for example after
  // another delete between the check and this call.
  if (!fs::remove(path, ec) || ec)
    return blob_file::io_fail(fmt::format("remove object blob file error! path={}, {}", path.string(),
                               ec ? ec.message() : std::string("file vanished")));
  QLOG_INFO("remove object blob file success! object={}", id.to_string());
  out.delete_count = 1;
  return out;
}

Result<bool> FileBlobStorage::exists_object(const ObjectId& id) {
  QUIL_TRY(auto path, get_full_path(id, false));
  return blob_file::exists_meta(path);
}

bool OldBase36Fixer::try_update(const fs::path& new_path, const ObjectId& id) const {
  constexpr std::string_view kLogTarget = "quil_noc::blob::old_base36";
  const std::string old_text = old_base36_text(id.to_base36());
  // Reserved words make the two paths differ even without a "p" or "q": a text ending in "7k2con"
  // was kept under con/7k2 and now belongs under con_/7k2.
  const fs::path old_path = root_ / old_folders(old_text) / old_text;
  if (!blob_file::exists_meta(old_path)) return false;
  QLOG_INFO("will update blob file for error base36's bug! object={}, {} -> {}", id.to_string(), old_path.string(),
            new_path.string());
  const fs::path dir = new_path.parent_path();
  std::error_code ec;
  if (!blob_file::exists_meta(dir)) {
    fs::create_directories(dir, ec);
    // Not a return: without the folder the rename below fails too, and that failure gives the
    // result.
    if (ec) QLOG_ERROR("create dir for object blob error! path={}, {}", dir.string(), ec.message());
  }
  fs::rename(old_path, new_path, ec);
  if (ec) {
    QLOG_ERROR("move blob file error! object={}, {} -> {}, {}", id.to_string(), old_path.string(), new_path.string(),
               ec.message());
    return false;
  }
  return true;
}

}  // namespace quil_noc::blob
