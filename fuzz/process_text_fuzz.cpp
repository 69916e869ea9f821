// Fuzzes the texts the process utilities read from outside: script command lines
// (split_command_line) and pid files (PidLock::check_stale and check_fid).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "quil_base/log/log.h"
#include "quil_platform/platform.h"
#include "quil_util/process/pid_lock.h"
#include "quil_util/process/process_util.h"

namespace {

const std::filesystem::path& run_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("quil_process_text_fuzz_" + std::to_string(quil_platform::current_pid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  size_t total = 0;
  for (const auto& w : quil_util::process::split_command_line(text)) {
    if (w.empty()) std::abort();
    total += w.size();
  }
  if (total > size) std::abort();

  // Never a process of ours: check() only reads, and the file is rewritten each time.
  std::ofstream(run_dir() / "fuzz.pid", std::ios::binary | std::ios::trunc) << text;
  quil_util::process::PidLock lock(run_dir(), "fuzz");
  (void)lock.check_fid("abc");
  (void)lock.check();
  return 0;
}
