#include "quil_backup/restore/local.h"

#include <vector>

#include "quil_backup/failure.h"
#include "quil_base/log/log.h"
#include "quil_chunk_lib/mem_chunk.h"
#include "quil_platform/fs.h"
#include "quil_platform/mapped_file.h"

namespace quil_backup::restore {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::restore::local";

}  // namespace

namespace fs = std::filesystem;
using quil_base::Error;
using quil_base::ErrorCode;

namespace restore_local {
namespace {
std::unexpected<quil_base::Error> fail(quil_base::ErrorCode code, std::string msg,
                                       std::source_location where = std::source_location::current()) {
  return fail_logged(kLogTarget, code, std::move(msg), where);
}

// Copies the data into the open file through one 8192-byte buffer.
Result<void> copy_data(quil_platform::RawFile& file, ObjectPackInnerFileData& data) {
  if (auto* buf = std::get_if<std::vector<uint8_t>>(&data.value)) {
    if (auto w = file.write_all(*buf); !w) return std::unexpected(Error::from_error_code(w.error()));
    return {};
  }
  auto& stream = std::get<std::unique_ptr<object_pack::ByteStream>>(data.value);
  if (!stream) return {};
  std::vector<uint8_t> buf(8192);
  for (;;) {
    QUIL_TRY(size_t n, stream->read(buf));
    if (n == 0) return {};
    if (auto w = file.write_all(std::span<const uint8_t>(buf.data(), n)); !w)
      return std::unexpected(Error::from_error_code(w.error()));
  }
}
}  // namespace
}  // namespace restore_local

bool is_safe_inner_path(std::string_view p) {
  if (p.empty() || p.find('\0') != std::string_view::npos) return false;
  if (p.front() == '/' || p.front() == '\\') return false;
  // A drive ("C:") or device prefix, or any colon that could be read as one.
  if (p.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<fs::path> FileStaging::staged(std::string_view inner_path) const {
  std::string rel(inner_path);
  for (char& c : rel)
    if (c == '\\') c = '/';
  // "etc//desc/./device.desc" is etc/desc/device.desc.
  const fs::path norm = fs::path(rel).lexically_normal();
  for (const auto& p : paths)
    if (fs::path(p).lexically_normal() == norm) return dir / norm.filename();
  return std::nullopt;
}

Result<void> LocalObjectRestorer::restore_file(std::string_view inner_path, ObjectPackInnerFileData data) {
  if (!is_safe_inner_path(inner_path))
    return restore_local::fail(ErrorCode::InvalidFormat, fmt::format("invalid restore file's inner path! {}", inner_path));
  std::string rel(inner_path);
  for (char& c : rel)
    if (c == '\\') c = '/';
  std::optional<fs::path> staged = staging_ ? staging_->staged(rel) : std::nullopt;
  const fs::path full = staged ? *staged : (root_ / rel).lexically_normal();
  const fs::path dir = full.parent_path();
  std::error_code ec;
  if (staged && !fs::is_directory(dir, ec)) {
    if (auto made = quil_platform::fs::create_dir_with_mode(dir, 0700); !made)
      return restore_local::fail(ErrorCode::IoError,
                  fmt::format("create restore file's dir error: {}, err={}", dir.string(), made.error().message()));
  } else if (!dir.empty() && !fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec)
      return restore_local::fail(ErrorCode::IoError,
                  fmt::format("create restore file's dir error: {}, err={}", dir.string(), ec.message()));
  }
  // Restored files are key material (device identity and keys): they are written
  // private and appear under their name only once whole.
  const fs::path tmp = quil_platform::fs::temp_file_path(full);
  auto file = quil_platform::RawFile::open(tmp, quil_platform::RawFile::Mode::CreateNew);
  if (!file)
    return quil_base::err(ErrorCode::IoError,
                          fmt::format("create file error: {}, err={}", full.string(), file.error().message()));
  auto drop_tmp = [&] {
    (void)file->close();
    std::error_code rm;
    fs::remove(tmp, rm);
  };
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) {
    drop_tmp();
    return quil_base::err(ErrorCode::IoError, fmt::format("create file error: {}, err={}", full.string(), ec.message()));
  }
  if (auto w = restore_local::copy_data(*file, data); !w) {
    drop_tmp();
    return restore_local::fail(ErrorCode::IoError,
                fmt::format("write data to restore file error: {}, err={}", full.string(), w.error().to_string()));
  }
  auto synced = file->sync();
  if (synced) synced = file->close();
  if (synced) synced = quil_platform::fs::commit_temp_file(tmp, full);
  if (!synced) {
    drop_tmp();
    return restore_local::fail(ErrorCode::IoError, fmt::format("flush data to restore file error: {}, err={}", full.string(),
                                                synced.error().message()));
  }
  QLOG_INFO("restore local file complete! file={}", full.string());
  return {};
}

Result<void> LocalObjectRestorer::restore_object(const ObjectId& id, ObjectArchiveInnerFile entry) {
  auto bytes = std::move(entry.data).into_buffer();
  if (!bytes)
    return restore_local::fail(bytes.error().code(),
                fmt::format("restore object failed! id={}, {}", id.to_string(), bytes.error().to_string()));
  if (auto r = blob_->put_object(quil_noc::NONObjectInfo::new_info(id, std::move(*bytes))); !r)
    return restore_local::fail(r.error().code(), fmt::format("restore object to object blob cache failed! id={}, {}",
                                              id.to_string(), r.error().to_string()));
  return {};
}

Result<void> LocalObjectRestorer::restore_chunk(const ChunkId& id, ObjectArchiveInnerFile entry) {
  auto bytes = std::move(entry.data).into_buffer();
  if (!bytes)
    return restore_local::fail(bytes.error().code(),
                fmt::format("restore chunk failed! id={}, {}", id.to_string(), bytes.error().to_string()));
  auto chunk = std::make_unique<quil_chunk_lib::MemChunk>(std::move(*bytes));
  if (auto r = chunks_->put_chunk(id, std::move(chunk)); !r)
    return restore_local::fail(r.error().code(), fmt::format("restore chunk to chunk cache failed! id={}, {}", id.to_string(),
                                              r.error().to_string()));
  return {};
}

}  // namespace quil_backup::restore
