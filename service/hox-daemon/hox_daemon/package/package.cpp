#include "hox_daemon/package/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "hox_daemon/util/fail.h"
#include "quil_base/log/log.h"
#include "quil_platform/fs.h"
#include "quil_platform/process.h"
#include "quil_util/util/path_util.h"

namespace hox_daemon::package {

namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::Result;

namespace {
constexpr std::string_view kLogTarget = "hox_daemon::package::package";

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The entry's name as a relative path of plain components, or the reason it is refused.
// "." parts and empty parts (doubled separators, a trailing one) are dropped; both "/"
// and "\" separate.
Result<fs::path> safe_relative_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) name = name.substr(0, name.find('\0'));
  if (name.empty()) return quil_base::err(ErrorCode::InvalidData, "empty name");
  if (name.front() == '/' || name.front() == '\\') return quil_base::err(ErrorCode::InvalidData, "absolute name");
  fs::path out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return quil_base::err(ErrorCode::InvalidData, "parent folder in name");
    if (part.find(':') != std::string_view::npos) return quil_base::err(ErrorCode::InvalidData, "drive or stream name");
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

// The mode of an extracted file: rw-r--r--, and the execute bits for all when the
// entry's owner may execute it (a start program, a native daemon). Nothing else of the
// entry's mode is kept: no set-id bits, no write for group or others.
fs::perms entry_file_perms(unsigned entry_mode) {
  fs::perms p = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  if (entry_mode & 0100) p |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return p;
}

// Copies a tree (files and folders only) for a swap across file systems.
std::error_code copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive, ec);
  return ec;
}

void remove_tree_logged(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) QLOG_ERROR("remove pkg tmp dir failed! dir={}, {}", dir.string(), ec.message());
}

// A new, empty, private (0700) folder "<name>.tmp.<pid>.<n>" in `parent`: the one form
// every temporary name of the process takes (quil_platform::fs::temp_file_path), so
// that remove_stale_install_temps can tell a folder whose writer has ended, also when a
// later process has taken the writer's id. A name already taken is passed over.
quil_platform::PResult<fs::path> make_staging_dir(const fs::path& parent, std::string_view name) {
  std::error_code ec;
  for (int tries = 0; tries < 64; ++tries) {
    fs::path dir = quil_platform::fs::temp_file_path(parent / std::string(name));
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, ec);
      if (ec) {
        std::error_code rec;
        fs::remove(dir, rec);
        return std::unexpected(ec);
      }
      return dir;
    }
    if (ec) return std::unexpected(ec);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

void remove_stale_install_temps(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto parsed = quil_platform::fs::parse_temp_file_name(it->path().filename().string());
    if (!parsed) continue;
    if (quil_platform::fs::temp_writer_running(*parsed)) continue;
    // Links are removed, never followed.
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec) {
      QLOG_WARN("remove stale install temporary failed! path={}, err={}", it->path().string(), rec.message());
    } else {
      QLOG_INFO("removed stale install temporary: {}", it->path().string());
    }
  }
}

Result<void> replace_folder(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(quil_base::Error::from_error_code(ec));

  // Stage beside the target, so the final step is one rename on one file system.
  fs::path beside = staged;
  if (staged.parent_path() != target.parent_path()) {
    auto sibling = make_staging_dir(target.parent_path(), "." + target.filename().string() + ".new");
    if (!sibling) return std::unexpected(quil_base::Error::from_error_code(sibling.error()));
    // rename() replaces the empty sibling folder; across file systems copy instead.
    fs::rename(staged, *sibling, ec);
    if (ec == std::errc::cross_device_link) {
      fs::remove(*sibling, ec);
      fs::create_directory(*sibling, ec);
      if (!ec) ec = copy_tree(staged, *sibling);
    }
    if (ec) {
      fs::remove_all(*sibling);
      return std::unexpected(quil_base::Error::from_error_code(ec));
    }
    beside = *sibling;
  }
  // Staging folders are made private (0700); the folder this one becomes is as readable
  // as the folders beside it.
  fs::permissions(beside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec, ec);
  if (ec) {
    if (beside != staged) fs::remove_all(beside);
    return std::unexpected(quil_base::Error::from_error_code(ec));
  }
  std::optional<fs::path> old;
  if (fs::exists(fs::symlink_status(target))) {
    auto holder = make_staging_dir(target.parent_path(), fmt::format(".{}.old", target.filename().string()));
    if (!holder) return std::unexpected(quil_base::Error::from_error_code(holder.error()));
    fs::rename(target, *holder, ec);
    if (ec) {
      fs::remove(*holder);
      fs::remove_all(beside);
      return std::unexpected(quil_base::Error::from_error_code(ec));
    }
    old = *holder;
  }
  fs::rename(beside, target, ec);
  if (ec) {
    if (old) fs::rename(*old, target);
    fs::remove_all(beside);
    return std::unexpected(quil_base::Error::from_error_code(ec));
  }
  if (old) fs::remove_all(*old, ec);
  return {};
}

Result<ServicePackage> ServicePackage::new_package(const fs::path& file, const fs::path& tmp_root) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return HOX_FAIL(quil_base::ErrorCode::Unknown, fmt::format("package not exists or not invalid file: {}", file.string()));
  fs::create_directories(tmp_root, ec);
  return ServicePackage(file, tmp_root);
}

Result<ServicePackage> ServicePackage::new_package(const fs::path& file) {
  return new_package(file, quil_util::util::get_temp_path());
}

Result<void> ServicePackage::unpack(const fs::path& dir) const {
  std::unique_ptr<archive, ArchiveDeleter> ar(archive_read_new());
  archive_read_support_format_zip(ar.get());
  archive_read_support_filter_all(ar.get());
  if (archive_read_open_filename(ar.get(), file_.c_str(), size_t(1) << 16) != ARCHIVE_OK)
    return std::unexpected(quil_base::Error::from_zip(archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "open failed"));
  std::vector<char> buf(size_t(1) << 20);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(ar.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected(quil_base::Error::from_zip(archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "bad entry"));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto type = archive_entry_filetype(entry);
    bool is_dir = type == AE_IFDIR || (!name.empty() && (name.back() == '/' || name.back() == '\\'));
    if (!is_dir && type != AE_IFREG)
      return HOX_FAIL(quil_base::ErrorCode::Unknown, fmt::format("unsafe package entry refused! zip={}, entry={}, reason={}", file_.string(), name,
                                     "link or special file"));
    if (archive_entry_hardlink(entry))
      return HOX_FAIL(quil_base::ErrorCode::Unknown, fmt::format("unsafe package entry refused! zip={}, entry={}, reason={}", file_.string(), name, "hard link"));
    auto rel = safe_relative_name(name);
    if (!rel)
      return HOX_FAIL(quil_base::ErrorCode::Unknown, fmt::format("unsafe package entry refused! zip={}, entry={}, reason={}", file_.string(), name,
                                     rel.error().msg()));
    if (archive_entry_is_encrypted(entry))
      return std::unexpected(quil_base::Error::from_zip(fmt::format("encrypted entry: {}", name)));
    fs::path out = dir / *rel;
    std::error_code ec;
    if (is_dir) {
      QLOG_DEBUG("will create dir: {}", out.string());
      fs::create_directories(out, ec);
      if (ec) {
        QLOG_ERROR("create dir error: {}, err={}", out.string(), ec.message());
        return std::unexpected(quil_base::Error::from_error_code(ec));
      }
      continue;
    }
    if (rel->empty()) continue;
    QLOG_DEBUG("will create file: {}, size={}", out.string(), archive_entry_size(entry));
    fs::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(quil_base::Error::from_error_code(ec));
    std::unique_ptr<FILE, FileCloser> f(std::fopen(out.c_str(), "wbe"));
    if (!f) {
      auto e = std::error_code(errno, std::generic_category());
      QLOG_ERROR("create file error: {}, err={}", out.string(), e.message());
      return std::unexpected(quil_base::Error::from_error_code(e));
    }
    uint64_t count = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(ar.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0)
        return std::unexpected(quil_base::Error::from_zip(archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "read failed"));
      if (std::fwrite(buf.data(), 1, size_t(n), f.get()) != size_t(n)) {
        auto e = std::error_code(errno, std::generic_category());
        QLOG_ERROR("write file error: {}, err={}", out.string(), e.message());
        return std::unexpected(quil_base::Error::from_error_code(e));
      }
      count += uint64_t(n);
    }
    if (std::fclose(f.release()) != 0) {
      auto e = std::error_code(errno, std::generic_category());
      QLOG_ERROR("write file error: {}, err={}", out.string(), e.message());
      return std::unexpected(quil_base::Error::from_error_code(e));
    }
    fs::permissions(out, entry_file_perms(archive_entry_perm(entry)), ec);
    if (ec) {
      QLOG_ERROR("set file mode error: {}, err={}", out.string(), ec.message());
      return std::unexpected(quil_base::Error::from_error_code(ec));
    }
    QLOG_DEBUG("write file complete! {}, count={}", out.string(), count);
  }
  return {};
}

Result<void> ServicePackage::extract(const fs::path& target) const {
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  if (fs::exists(st) && !fs::is_directory(st))
    return HOX_FAIL(quil_base::ErrorCode::Unknown, fmt::format("target exists but not folder: {}", target.string()));
  // What killed installs left in the two places an install stages its folders.
  remove_stale_install_temps(tmp_root_);
  remove_stale_install_temps(target.parent_path());
  // A unique folder per extraction: two packages of the same file name never share one.
  std::string stem = file_.stem().string();
  if (stem.empty() || stem.front() == '.') stem = "pkg" + stem;
  auto tmp = make_staging_dir(tmp_root_, stem);
  if (!tmp) return HOX_FAIL(quil_base::ErrorCode::Unknown, fmt::format("create tmp_dir failed! path={}, err={}", tmp_root_.string(), tmp.error().message()));
  Result<void> result = unpack(*tmp);
  if (!result) {
    QLOG_ERROR("extract zip to tmp_dir error, zip={}, tmp_dir={}, err={}", file_.string(), tmp->string(), result.error().to_string());
  } else {
    result = replace_folder(*tmp, target);
    if (!result) {
      std::string msg = fmt::format("move from tmp folder to target folder failed! tmp={}, target={}, err={}", tmp->string(),
                                    target.string(), result.error().to_string());
      result = HOX_FAIL(quil_base::ErrorCode::Unknown, std::move(msg));
    } else {
      QLOG_INFO("copy from tmp to target folder success! tmp={}, target={}", tmp->string(), target.string());
    }
  }
  if (fs::exists(*tmp, ec)) remove_tree_logged(*tmp);
  return result;
}

void ServicePackage::install_version(const fs::path& service_dir, const fs::path& target, std::string_view version) {
  remove_stale_install_temps(service_dir);
  fs::path version_file = service_dir / "version";
  if (auto w = quil_platform::fs::write_file_atomic(version_file, version); !w)
    QLOG_ERROR("create version file error: {} {}", version_file.string(), w.error().message());
  fs::path link = service_dir / "current";
  std::error_code ec;
  auto st = fs::symlink_status(link, ec);
  ec.clear();  // a missing `current` is no failure
  // An old link is replaced in one rename below; a real folder there goes first, but
  // only when it is empty, and anything else not at all.
  if (fs::is_directory(st) && !fs::is_symlink(st)) {
    fs::remove(link, ec);
  } else if (fs::exists(st) && !fs::is_symlink(st)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    QLOG_ERROR("remove current link as dir error! link={}, err={}", link.string(), ec.message());
    ec.clear();
  }
  // The new link is made under a temporary name and renamed over the old one, so that
  // `current` always names a version folder, whatever moment the process is killed.
  fs::path tmp = quil_platform::fs::temp_file_path(link);
  fs::create_directory_symlink(target, tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);
  if (ec) {
    QLOG_ERROR("link target folder to current error! {} => {}, err={}", target.string(), link.string(), ec.message());
    std::error_code rec;
    fs::remove(tmp, rec);
    return;
  }
  (void)quil_platform::fs::sync_dir(service_dir);
}

bool ServicePackage::version_installed(const fs::path& service_dir, const fs::path& target, std::string_view version) {
  std::error_code ec;
  auto link = fs::read_symlink(service_dir / "current", ec);
  if (ec || link != target) return false;
  std::ifstream in(service_dir / "version", std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text == version;
}

}  // namespace hox_daemon::package
