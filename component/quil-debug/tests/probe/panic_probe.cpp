// A program that panics on purpose, for the panic tests.
//   quil_debug_panic_probe <root> <mode> [report-url]
// mode: "report"  report to the URL (an HTTP collector)
//       "quiet"   bug reports disabled
//       "exit"    report to the URL, then exit with -1 after a short pause
//       "thread"  panic on a thread named "worker", no reports
//       "throw"   an exception nobody catches, no reports
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quil_debug/bug_report/http_reporter.h"
#include "quil_debug/log/quil_log.h"
#include "quil_debug/panic/panic.h"
#include "quil_debug/process_info.h"

namespace {

[[gnu::noinline]] void probe_panicking_function() { quil_debug::panic("probe panic"); }

[[gnu::noinline]] void probe_caller() {
  probe_panicking_function();
  // Keeps the call from becoming a jump.
  asm volatile("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string root = argv[1];
  std::string mode = argv[2];
  std::string url = argc > 3 ? argv[3] : "";
  quil_debug::set_process_args(std::vector<std::string>(argv, argv + argc));

  auto logger = quil_debug::log::QuilLoggerBuilder(root, "panic-probe", true).console("off").disable_file_config(true).build();
  if (!logger) return 3;
  std::move(*logger).start();

  quil_platform::http::ClientConfig cfg;
  cfg.use_environment_proxy = false;
  static quil_platform::http::Client client(cfg);

  quil_debug::PanicBuilder builder(root, "quil-tools", "hox-installer");
  if (mode == "quiet" || mode == "thread" || mode == "throw") {
    builder.disable_bug_report(true);
  } else {
    auto reporter = quil_debug::bug_report::HttpBugReporter::create(url, &client);
    if (!reporter) return 4;
    builder.add_reporter(*reporter);
  }
  if (mode == "exit") builder.exit_on_panic(true).exit_delay(std::chrono::milliseconds(300));
  auto manager = std::move(builder).build();
  manager->start();
  manager.reset();  // the hook keeps it

  if (mode == "thread") {
    std::thread([] {
      quil_debug::set_current_thread_name("worker");
      probe_caller();
    }).join();
  }
  if (mode == "throw") throw std::runtime_error("escaped from main");
  probe_caller();
  return 0;
}
