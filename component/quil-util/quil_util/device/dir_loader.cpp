#include "quil_util/device/dir_loader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "quil_base/base/error.h"
#include "quil_base/log/log.h"
#include "quil_platform/file_id.h"

namespace quil_util::device {
namespace {

constexpr std::string_view kLogTarget = "quil_util::util::dir_loader";

}  // namespace

namespace fs = std::filesystem;

namespace device_dir_loader {
namespace {

std::string dir_loader_io_text(const std::error_code& ec) { return quil_base::IoFailure::from_error_code(ec).text; }

// The extension after the file name's last ".", lower-cased; empty when the name has no
// "." or its only "." is the first character.
std::string lower_extension(const fs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

bool read_whole(const fs::path& path, std::vector<uint8_t>& out, std::error_code& ec) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno ? errno : EIO, std::generic_category());
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  return true;
}
}  // namespace
}  // namespace device_dir_loader

void DirObjectsLoader::load() {
  // Folders already walked, by identity (device and inode), so a link back to an
  // ancestor cannot make the walk go round for ever.
  std::set<quil_platform::FileId> walked;
  for (size_t pos = 0; pos < roots.size(); ++pos) {
    const fs::path dir = roots[pos];
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    fs::path real = fs::canonical(dir, ec);
    if (auto id = quil_platform::file_id(ec ? dir : real); id && !walked.insert(*id).second) continue;
    ec.clear();

    fs::directory_iterator it(dir, ec);
    if (ec) {
      QLOG_ERROR("read object dir failed! dir={}, {}", dir.string(), device_dir_loader::dir_loader_io_text(ec));
      continue;
    }
    for (fs::directory_iterator end; it != end;) {
      const fs::path path = dir / it->path().filename();
      if (fs::is_directory(path, ec)) {
        roots.push_back(path);
      } else if (!fs::is_regular_file(path, ec)) {
        QLOG_WARN("path is not file: {}", path.string());
      } else if (device_dir_loader::lower_extension(path) != "desc") {
        QLOG_DEBUG("not desc file: {}", path.string());
      } else {
        std::vector<uint8_t> content;
        std::error_code rec;
        if (!device_dir_loader::read_whole(path, content, rec)) {
          QLOG_ERROR("load object from file failed! file={}, {}", path.string(), device_dir_loader::dir_loader_io_text(rec));
        } else {
          objects.emplace_back(path, std::move(content));
        }
      }
      it.increment(ec);
      if (ec) {
        QLOG_ERROR("read entry error: {}", device_dir_loader::dir_loader_io_text(ec));
        break;
      }
    }
  }
}

}  // namespace quil_util::device
