#include "quil_util/pkg/zip_package.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_platform/file_id.h"

namespace quil_util::pkg {
namespace {

constexpr std::string_view kLogTarget = "quil_util::pkg::zip_package";
namespace fs = std::filesystem;

}  // namespace

namespace pkg_zip_package {
namespace {

constexpr size_t kReadPiece = 8192;

std::string zip_package_io_text(const std::error_code& ec) { return quil_base::IoFailure::from_error_code(ec).text; }

// Component by component, each component by its bytes.
bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

struct Walker {
  std::vector<fs::path>& out;
  std::set<quil_platform::FileId> seen;
  std::optional<quil_base::Error> error;

  void note(const fs::path& dir, const std::error_code& ec) {
    std::string msg = fmt::format("read dir error! dir={}, err={}", dir.string(), zip_package_io_text(ec));
    QLOG_ERROR("{}", msg);
    if (!error) error = quil_base::Error(quil_base::Error::from_error_code(ec).code(), std::move(msg));
  }

  void walk(const fs::path& dir) {
    auto id = quil_platform::file_id(dir);
    if (!id) return note(dir, id.error());
    if (!seen.insert(*id).second) {
      QLOG_WARN("dir reached twice, walked once: {}", dir.string());
      return;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return note(dir, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& e = *it;
      const std::string name = e.path().filename().string();
      if (!name.empty() && name[0] == '.') continue;
      std::error_code sec;
      fs::file_status st = e.symlink_status(sec);
      if (sec) {
        note(e.path(), sec);
        continue;
      }
      if (fs::is_directory(st))
        walk(e.path());
      else
        out.push_back(e.path());
    }
    if (ec) note(dir, ec);
  }
};

}  // namespace
}  // namespace pkg_zip_package

std::string unpadded_upper_hex(const uint8_t* data, size_t len) {
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:X}", data[i]);
  return out;
}

void ZipPackage::load(const fs::path& root) {
  if (!all_.empty()) quil_base::panic("assertion failed: self.all.is_empty()");
  root_ = root;
  walk_error_.reset();
  pkg_zip_package::Walker w{all_, {}, std::nullopt};
  w.walk(root);
  std::sort(all_.begin(), all_.end(), pkg_zip_package::path_less);
  walk_error_ = std::move(w.error);
}

quil_base::Result<void> ZipPackage::load_dir(const fs::path& root) {
  load(root);
  if (walk_error_) return std::unexpected(*walk_error_);
  return {};
}

quil_base::Result<std::string> ZipPackage::calc_hash() {
  if (walk_error_) return std::unexpected(*walk_error_);
  quil_base::crypto::Sha256Hasher hasher;
  std::vector<uint8_t> buf(pkg_zip_package::kReadPiece);
  for (const fs::path& p : all_) {
    std::FILE* f = std::fopen(p.c_str(), "rbe");
    if (!f) {
      std::error_code ec(errno, std::generic_category());
      std::string msg = fmt::format("open file error! file={}, err={}", p.string(), pkg_zip_package::zip_package_io_text(ec));
      QLOG_ERROR("{}", msg);
      return std::unexpected(quil_base::Error(quil_base::Error::from_error_code(ec).code(), std::move(msg)));
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    for (;;) {
      size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n > 0) hasher.update(std::span<const uint8_t>(buf.data(), n));
      if (n == buf.size()) continue;
      if (std::feof(f)) break;
      if (std::ferror(f)) {
        int e = errno;
        if (e == EINTR) {
          std::clearerr(f);
          continue;
        }
        std::error_code ec(e, std::generic_category());
        std::fclose(f);
        std::string msg = fmt::format("read file error! file={}, err={}", p.string(), pkg_zip_package::zip_package_io_text(ec));
        QLOG_ERROR("{}", msg);
        return std::unexpected(quil_base::Error(quil_base::Error::from_error_code(ec).code(), std::move(msg)));
      }
    }
    std::fclose(f);
  }
  quil_base::crypto::HashValue digest = hasher.finish();
  std::string text = unpadded_upper_hex(digest.data(), quil_base::crypto::HashValue::kLen);
  hash_ = text;
  return text;
}

}  // namespace quil_util::pkg
