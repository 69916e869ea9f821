// Feeds arbitrary bytes as an application package zip to the store's extraction: the
// bytes are written as a zip below a scratch store and unpacked into a folder there.
// Whatever the archive holds, nothing may appear outside the target folder (besides the
// zip itself), no symbolic link may be created, and a failure must leave the zip.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_manager/package.h"
#include "quil_base/log/log.h"

namespace {
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path p = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    fs::path d = fs::temp_directory_path() / ("package_zip_fuzz_" + std::to_string(::getpid()));
    fs::remove_all(d);
    return d;
  }();
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = scratch() / "root";
  fs::remove_all(scratch());
  const app_manager::package::PackageStore store{root};
  const fs::path app = store.app_repo() / "app";
  fs::create_directories(app);
  fs::create_directories(store.tmp());
  const fs::path zip = app / "service.dl";
  {
    std::ofstream out(zip, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const fs::path target = app / "service";
  auto r = app_manager::package::extract_package_zip(zip, target, store);
  if (!r && !fs::exists(zip)) std::abort();
  for (auto it = fs::recursive_directory_iterator(scratch()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (fs::is_symlink(it->symlink_status())) std::abort();
    if (p == root || p == store.app_repo() || p == store.tmp() || p == app || p == zip || p == target) continue;
    auto rel = p.lexically_relative(target);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
  return 0;
}
