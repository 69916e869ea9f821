#include "quil_util/util/path_util.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_debug/process_info.h"

namespace quil_util::util {
namespace {

constexpr std::string_view kLogTarget = "quil_util::util::path_util";

}  // namespace

namespace fs = std::filesystem;

namespace util_path_util {
namespace {

struct RootSlot {
  std::mutex mu;
  std::unique_ptr<const fs::path> value;
  // Set once the value is stored; lets readers skip the mutex afterwards.
  std::atomic<const fs::path*> ready{nullptr};
};

RootSlot& slot() {
  static RootSlot s;
  return s;
}

// The system error's display text, as the log lines show it.
std::string path_util_io_text(const std::error_code& ec) { return quil_base::IoFailure::from_error_code(ec).text; }

std::error_code create_root_dir(const fs::path& dir) {
  std::error_code ec = create_dir_all(dir);
  if (ec) QLOG_ERROR("create quil root dir failed! dir={}, err={}", dir.string(), path_util_io_text(ec));
  return ec;
}

// Creates the folder with parents; logs the failure with `what` ("tmp", "service data").
void create_sub_dir(const fs::path& dir, std::string_view what) {
  std::error_code ec = create_dir_all(dir);
  if (ec) QLOG_ERROR("create {} dir failed! dir={}, err={}", what, dir.string(), path_util_io_text(ec));
}

// The diagnostics sit below this component; they learn the root through a provider.
void register_with_diagnostics() {
  static std::once_flag once;
  std::call_once(once, [] { quil_debug::set_root_provider([] { return get_quil_root_path(); }); });
}
}  // namespace
}  // namespace util_path_util

std::error_code create_dir_all(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  ec.clear();
  fs::create_directories(dir, ec);
  // create_directories reports success without creating when the path exists; make
  // sure a folder is there.
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

const fs::path& get_quil_root_path_ref() {
  util_path_util::RootSlot& s = util_path_util::slot();
  if (const fs::path* p = s.ready.load(std::memory_order_acquire)) return *p;
  std::unique_lock lk(s.mu);
  if (!s.value) {
    auto root = std::make_unique<const fs::path>(fs::path(std::string(kDefaultQuilRoot)));
    util_path_util::create_root_dir(*root);
    s.value = std::move(root);
    s.ready.store(s.value.get(), std::memory_order_release);
  }
  const fs::path& root = *s.value;
  lk.unlock();
  util_path_util::register_with_diagnostics();
  return root;
}

fs::path get_quil_root_path() { return get_quil_root_path_ref(); }

quil_base::Result<void> bind_quil_root_path(const fs::path& given) {
  // Made absolute once, here: every path derived from the root (and written into
  // configuration files that other programs read) means the same folder whatever the
  // reader's working folder.
  std::error_code abs_ec;
  fs::path path = given.is_absolute() ? given : fs::absolute(given, abs_ec);
  if (abs_ec) path = given;
  std::fputs(fmt::format("bind quil_root dir: {}\n", path.string()).c_str(), stdout);
  std::fflush(stdout);
  util_path_util::RootSlot& s = util_path_util::slot();
  std::unique_lock lk(s.mu);
  if (s.value) {
    lk.unlock();
    quil_base::panic(fmt::format("internal error: entered unreachable code: change quil root after been inited! {}",
                                 path.string()));
  }
  s.value = std::make_unique<const fs::path>(path);
  s.ready.store(s.value.get(), std::memory_order_release);
  lk.unlock();
  util_path_util::register_with_diagnostics();

  QLOG_INFO("change quil root path to: {}", path.string());
  if (std::error_code ec = util_path_util::create_root_dir(path)) {
    return quil_base::err(quil_base::Error::from_error_code(ec).code(),
                          fmt::format("create quil root dir failed! dir={}, err={}", path.string(), util_path_util::path_util_io_text(ec)));
  }
  return {};
}

fs::path get_temp_path() {
  fs::path dir = get_quil_root_path_ref() / "tmp";
  util_path_util::create_sub_dir(dir, "tmp");
  return dir;
}

fs::path get_log_dir(std::string_view name) { return get_quil_root_path_ref() / "log" / fs::path(std::string(name)); }

fs::path get_etc_dir(std::string_view name) { return get_quil_root_path_ref() / "etc" / fs::path(std::string(name)); }

fs::path get_service_data_dir(std::string_view name) {
  fs::path dir = get_quil_root_path_ref() / "data" / fs::path(std::string(name));
  util_path_util::create_sub_dir(dir, "service data");
  return dir;
}

}  // namespace quil_util::util
