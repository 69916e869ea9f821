#include "quil_backup/archive_download/unzip.h"

#include <archive.h>
#include <archive_entry.h>

#include <unordered_map>
#include <vector>

#include "quil_backup/object_pack/zip/zip_archive.h"
#include "quil_backup/failure.h"
#include "quil_base/log/log.h"

namespace quil_backup::archive_download {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::archive_download::unzip";

}  // namespace

namespace fs = std::filesystem;
using quil_base::Error;
using quil_base::ErrorCode;

namespace archive_download_unzip {
namespace {

std::unexpected<quil_base::Error> fail(quil_base::ErrorCode code, std::string msg,
                                       std::source_location where = std::source_location::current()) {
  return fail_logged(kLogTarget, code, std::move(msg), where);
}

struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
  std::string error() const {
    const char* e = archive_error_string(a);
    return e ? e : "unknown archive error";
  }
};

// The entry name's components, or none when the name is absolute, carries a drive or
// steps up with "..".
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}
}  // namespace
}  // namespace archive_download_unzip

quil_base::Result<void> unzip_archive(const fs::path& archive_file, const fs::path& target,
                                      ArchiveProgressHolder& progress, const AbortFlag& abort,
                                      const UnzipConfig& config) {
  const std::string file_text = archive_file.string();
  auto raw = quil_platform::RawFile::open(archive_file, quil_platform::RawFile::Mode::Read);
  if (!raw)
    return archive_download_unzip::fail(ErrorCode::IoError, fmt::format("open archive file failed! file={}, {}", file_text, raw.error().message()));
  auto size = raw->size();
  if (!size)
    return archive_download_unzip::fail(ErrorCode::IoError,
                fmt::format("get metadata from archive file failed! file={}, {}", file_text, size.error().message()));
  progress.reset_total(*size);

  // The central directory gives each entry's compressed size; libarchive streams the data.
  auto directory = object_pack::zip::ZipArchive::open(
      std::make_unique<object_pack::zip::FileSource>(std::move(*raw), *size));
  if (!directory)
    return archive_download_unzip::fail(ErrorCode::InvalidData, fmt::format("open archive file failed! file={}, {}", file_text, directory.error()));
  std::unordered_map<std::string, const object_pack::zip::ZipEntry*> by_name;
  for (const auto& e : directory->entries()) by_name.emplace(e.name, &e);
  if (directory->entries().size() > config.max_entries)
    return archive_download_unzip::fail(ErrorCode::OutOfLimit, fmt::format("archive file holds too many entries! file={}, entries={}",
                                                   file_text, directory->entries().size()));

  archive_download_unzip::ArchiveReader reader;
  archive_read_support_format_zip_seekable(reader.a);
  if (archive_read_open_filename(reader.a, archive_file.c_str(), 65536) != ARCHIVE_OK)
    return archive_download_unzip::fail(ErrorCode::InvalidData, fmt::format("open archive file failed! file={}, {}", file_text, reader.error()));
  QUIL_TRY_VOID(abort.check_aborted());

  std::vector<uint8_t> buf(65536);
  uint64_t unpacked = 0;
  for (uint64_t i = 0;; ++i) {
    QUIL_TRY_VOID(abort.check_aborted());
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      return archive_download_unzip::fail(ErrorCode::InvalidData, fmt::format("load file from archive failed! index={}, {}", i, reader.error()));
    const char* pathname = archive_entry_pathname(entry);
    const std::string stored = pathname ? pathname : "";
    auto parts = archive_download_unzip::safe_components(stored);
    if (!parts)
      return archive_download_unzip::fail(ErrorCode::InvalidData, fmt::format("invalid archive entry name! index={}, name={}", i, stored));
    fs::path out = target;
    std::string name;
    for (const auto& p : *parts) {
      out /= p;
      name += name.empty() ? p : "/" + p;
    }
    const auto type = archive_entry_filetype(entry);
    const bool is_dir = stored.ends_with('/') || stored.ends_with('\\') || type == AE_IFDIR;
    if (!is_dir && type != AE_IFREG)
      return archive_download_unzip::fail(ErrorCode::InvalidData,
                  fmt::format("refuse archive entry that is not a file or folder! index={}, name={}", i, stored));
    std::error_code ec;
    if (is_dir) {
      fs::create_directories(out, ec);
      if (ec)
        return archive_download_unzip::fail(ErrorCode::IoError, fmt::format("create archive inner dir failed! file={}, {}", out.string(), ec.message()));
      continue;
    }
    if (parts->empty())
      return archive_download_unzip::fail(ErrorCode::InvalidData, fmt::format("invalid archive entry name! index={}, name={}", i, stored));
    const auto it = by_name.find(stored);
    const uint64_t usize = archive_entry_size_is_set(entry) ? uint64_t(archive_entry_size(entry))
                           : it != by_name.end()            ? it->second->uncompressed_size
                                                            : 0;
    if (usize == 0) {
      QLOG_WARN("got zero byte file! {}", name);
      continue;
    }
    if (usize > config.max_bytes - std::min(unpacked, config.max_bytes))
      return archive_download_unzip::fail(ErrorCode::OutOfLimit, fmt::format("archive unpacks beyond the limit! file={}, limit={}", name,
                                                     config.max_bytes));
    const uint64_t csize = it != by_name.end() ? it->second->compressed_size : usize;
    progress.begin_file(name, csize);

    auto outcome = [&]() -> quil_base::Result<void> {
      const fs::path parent = out.parent_path();
      std::error_code dec;
      if (!fs::is_directory(parent, dec)) {
        fs::create_directories(parent, dec);
        if (dec)
          return archive_download_unzip::fail(ErrorCode::IoError,
                      fmt::format("create local archive dir failed! dir={}, {}", parent.string(), dec.message()));
      }
      auto file = quil_platform::RawFile::open(out, quil_platform::RawFile::Mode::ReadWriteCreate);
      if (file) {
        if (auto t = file->set_len(0); !t) file = std::unexpected(t.error());
      }
      if (!file)
        return archive_download_unzip::fail(ErrorCode::IoError,
                    fmt::format("create local archive file failed! dir={}, {}", out.string(), file.error().message()));
      uint64_t written = 0;
      for (;;) {
        QUIL_TRY_VOID(abort.check_aborted());
        const la_ssize_t n = archive_read_data(reader.a, buf.data(), buf.size());
        if (n < 0)
          return archive_download_unzip::fail(ErrorCode::IoError, fmt::format("read data from archive failed! file={}, {}", name, reader.error()));
        QUIL_TRY_VOID(abort.check_aborted());
        if (n == 0) break;
        written += uint64_t(n);
        // An entry that unpacks to more than its recorded size is damaged or hostile.
        if (written > usize)
          return archive_download_unzip::fail(ErrorCode::InvalidData, fmt::format("read data from archive failed! file={}, more than {} bytes",
                                                          name, usize));
        if (auto w = file->write_all(std::span<const uint8_t>(buf.data(), size_t(n))); !w)
          return archive_download_unzip::fail(ErrorCode::IoError, fmt::format("write buf to local archive file failed! file={}, {}",
                                                      out.string(), w.error().message()));
        const unsigned __int128 scaled = (unsigned __int128)(uint64_t(n)) * csize / usize;
        progress.update_current_file_progress(std::min<uint64_t>(uint64_t(scaled), csize));
      }
      auto flushed = file->sync();
      if (flushed) flushed = file->close();
      if (!flushed)
        return archive_download_unzip::fail(ErrorCode::IoError, fmt::format("flush to local archive file failed! file={}, {}", out.string(),
                                                    flushed.error().message()));
      unpacked += written;
      return {};
    }();
    progress.finish_current_file(outcome);
    QUIL_TRY_VOID(outcome);
  }
  return {};
}

}  // namespace quil_backup::archive_download
